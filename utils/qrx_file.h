// File and heap wrappers: C streams with 64-bit offsets, and the allocator whose blocks the
// library hands to callers (released only through the library's own release functions).
#ifndef QRX_UTILS_QRX_FILE_H
#define QRX_UTILS_QRX_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

using QrxFileHandle = FILE*;

QrxFileHandle QrxOpenFile(const char* path, const char* mode);
// Opens the existing file `path` for reading and stores its size in `*size`; null with the
// reason's kind in `*kind` when that fails (QrxKindOfErrno of the system's answer; a directory is
// QRX_KIND_DIRECTORY, refused here because opening one for reading succeeds and only its reads
// fail).
QrxFileHandle QrxOpenFileToRead(const char* path, uint32_t* kind, uint64_t* size);
// The kind that names an operating-system error number: no such file, permission denied, a
// directory, memory, no space left; `otherwise` for every other number.
uint32_t QrxKindOfErrno(int err, uint32_t otherwise);
// Bytes read; 0 without reading when `buffer` is null.
[[nodiscard]] size_t QrxReadFile(QrxFileHandle file, void* buffer, size_t length);
// Bytes written; 0 without writing when `data` is null.
[[nodiscard]] size_t QrxWriteFile(QrxFileHandle file, const void* data, size_t length);
// Reads up to `length` bytes at the absolute `offset` with positioned reads: the stream's position
// and buffer stay as they were, so any number of threads may read one file at once. Bytes read
// (fewer at the end of the file or on an error); 0 without reading when `buffer` is null.
[[nodiscard]] size_t QrxReadFileAt(QrxFileHandle file, uint64_t offset, void* buffer, size_t length);
// Absolute seek: 0 on success, -1 on failure.
[[nodiscard]] int QrxSeekFile(QrxFileHandle file, uint64_t offset);
// Current absolute position, -1 on failure.
[[nodiscard]] int64_t QrxTellFile(QrxFileHandle file);
// Closes the stream; 0 on success.
[[nodiscard]] int QrxCloseFile(QrxFileHandle file);
// 0 and the size from the file's status; -1 (size untouched) and a line on standard error on
// failure.
[[nodiscard]] int QrxGetFileSize(const char* path, uint64_t* size);

void* QrxMalloc(size_t size);
void* QrxMallocZero(size_t size);
void QrxFree(void* block);

#endif  // QRX_UTILS_QRX_FILE_H
