/*
 * Wraps C streams and the heap, with fixed answers for null handles, null buffers and zero
 * lengths. QrxOpenFileToRead translates the system's error into a QRX_KIND value through
 * QrxKindOfErrno. Reads, writes and seeks on the stream share its position, while QrxReadFileAt
 * goes straight to the descriptor and so does not see written bytes that are still in the stream's
 * buffer.
 */
#include "utils/qrx_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/qrx_error.h"

QrxFileHandle QrxOpenFile(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    return nullptr;
  }
  return fopen64(path, mode);
}

QrxFileHandle QrxOpenFileToRead(const char* path, uint32_t* kind, uint64_t* size) {
  *kind = QRX_KIND_NOT_FOUND;
  if (path == nullptr) {
    return nullptr;
  }
  // Cleared so that a failure that sets no error number falls back to QRX_KIND_READ and not to the
  // kind of a stale one.
  errno = 0;
  QrxFileHandle file = fopen64(path, "rb");
  if (file == nullptr) {
    *kind = QrxKindOfErrno(errno, QRX_KIND_READ);
    return nullptr;
  }
  struct stat64 st {};
  if (fstat64(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
    *kind = S_ISDIR(st.st_mode) ? QRX_KIND_DIRECTORY : QrxKindOfErrno(errno, QRX_KIND_READ);
    // Closed only after the kind is set, because fclose may change errno.
    fclose(file);
    return nullptr;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return file;
}

uint32_t QrxKindOfErrno(int err, uint32_t otherwise) {
  switch (err) {
    case ENOENT:
    // A path that runs through a plain file, such as a.txt/b, cannot exist either.
    case ENOTDIR:
      return QRX_KIND_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return QRX_KIND_PERMISSION;
    case EISDIR:
      return QRX_KIND_DIRECTORY;
    case ENOMEM:
      return QRX_KIND_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return QRX_KIND_NO_SPACE;
    default:
      return otherwise;
  }
}

size_t QrxReadFile(QrxFileHandle file, void* buffer, size_t length) {
  if (file == nullptr || buffer == nullptr || length == 0) {
    return 0;
  }
  return fread(buffer, 1, length, file);
}

size_t QrxWriteFile(QrxFileHandle file, const void* data, size_t length) {
  if (file == nullptr || data == nullptr || length == 0) {
    return 0;
  }
  // A full count means the stream took the bytes; they may still wait in its buffer.
  return fwrite(data, 1, length, file);
}

size_t QrxReadFileAt(QrxFileHandle file, uint64_t offset, void* buffer, size_t length) {
  if (file == nullptr || buffer == nullptr || length == 0) {
    return 0;
  }
  const int fd = fileno(file);
  size_t done = 0;
  // One pread64 may deliver less than asked, so the loop goes on until the length is reached, the
  // file ends or a read fails. The offset tests stop it before the position leaves the signed
  // range of off64_t or wraps round.
  while (fd >= 0 && done < length && offset + done <= static_cast<uint64_t>(INT64_MAX) && offset + done >= offset) {
    const ssize_t got =
        pread64(fd, static_cast<uint8_t*>(buffer) + done, length - done, static_cast<off64_t>(offset + done));
    // A signal came before any byte was read, so the same request is repeated.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

int QrxSeekFile(QrxFileHandle file, uint64_t offset) {
  if (file == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) {
    return -1;
  }
  return fseeko64(file, static_cast<off64_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int64_t QrxTellFile(QrxFileHandle file) {
  if (file == nullptr) {
    return -1;
  }
  return static_cast<int64_t>(ftello64(file));
}

int QrxCloseFile(QrxFileHandle file) {
  if (file == nullptr) {
    return 0;
  }
  // fclose writes out buffered data first, so -1 can mean that earlier writes never reached the
  // file.
  return fclose(file) == 0 ? 0 : -1;
}

int QrxGetFileSize(const char* path, uint64_t* size) {
  struct stat64 st {};
  if (path == nullptr || size == nullptr || stat64(path, &st) != 0) {
    fprintf(stderr, "stat file err: %s\n.", path == nullptr ? "(null)" : path);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Asks for at least one byte, since malloc(0) may return null and would look like a lack of
// memory.
void* QrxMalloc(size_t size) { return malloc(size == 0 ? 1 : size); }

void* QrxMallocZero(size_t size) { return calloc(size == 0 ? 1 : size, 1); }

void QrxFree(void* block) { free(block); }
