#include "kernelsdk/byte_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

bool QrxByteSource::ReadRanges(const QrxByteRange* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (ReadAt(ranges[i].offset, ranges[i].buffer, ranges[i].length) != ranges[i].length) {
      return false;
    }
  }
  return true;
}

// ---- local file ----

QrxFileSource::~QrxFileSource() { (void)QrxCloseFile(file_); }

bool QrxFileSource::Identity(QrxSourceInfo& info) const {
  struct stat status {};
  if (fstat(fileno(file_), &status) != 0) {
    QRX_LOG_ERROR("cannot examine the opened slide file!\n");
    return false;
  }
  info.kind = QRX_SOURCE_FILE;
  info.device = static_cast<uint64_t>(status.st_dev);
  info.inode = static_cast<uint64_t>(status.st_ino);
  info.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return true;
}

size_t QrxFileSource::ReadAt(uint64_t offset, void* buffer, size_t length) {
  errno = 0;
  const size_t got = QrxReadFileAt(file_, offset, buffer, length);
  if (got < length && buffer != nullptr) {
    // A read that ends without an error of the system's met the end of the file.
    NoteFailure(errno != 0 ? QrxKindOfErrno(errno, QRX_KIND_READ) : QRX_KIND_TRUNCATED);
  }
  return got;
}

// ---- caller's callbacks ----

QrxIoByteSource::~QrxIoByteSource() {
  if (io_.release != nullptr) {
    io_.release(io_.user);
  }
}

size_t QrxIoByteSource::ReadAt(uint64_t offset, void* buffer, size_t length) {
  if (buffer == nullptr) {
    return 0;
  }
  if (offset >= size_ || length > size_ - offset) {
    NoteFailure(QRX_KIND_TRUNCATED);  // the caller wants bytes past the size the source declared
    if (offset >= size_) {
      return 0;
    }
  }
  // Never past the size the source declared, whatever the callback would give.
  const uint64_t want = std::min<uint64_t>(length, size_ - offset);
  size_t done = 0;
  // A callback may answer in parts, as pread does; 0 is the end, a negative count a failure.
  while (done < want) {
    const int64_t got = io_.readAt(io_.user, offset + done, want - done, static_cast<uint8_t*>(buffer) + done);
    if (got < 0 || static_cast<uint64_t>(got) > want - done) {
      QRX_LOG_ERROR("io read failed! offset=%lu, length=%lu, result=%ld\n", offset + done, want - done, got);
      NoteFailure(QRX_KIND_READ);
      break;
    }
    if (got == 0) {
      NoteFailure(QRX_KIND_TRUNCATED);  // the callback's storage ends before its declared size
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}
