/*
 * Checks pointers and sizes before calling memcpy, memset or vsnprintf, and reports failure by the
 * return value. In the two memory functions a zero count succeeds before any pointer is looked at.
 * A null, empty or oversized destination is rejected without being written, as its size cannot be
 * used for clearing.
 */
#include "utils/bounds_check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// Destinations larger than this are taken as a corrupted size argument.
constexpr size_t kMaxDest = SIZE_MAX >> 1;

// Starts 4 bytes apart overlap for a count of 5 but not for 4; equal starts overlap for any
// nonzero count.
bool Overlaps(const void* a, const void* b, size_t count) {
  const uintptr_t pa = reinterpret_cast<uintptr_t>(a);
  const uintptr_t pb = reinterpret_cast<uintptr_t>(b);
  return (pa < pb) ? (pb - pa < count) : (pa - pb < count);
}
}  // namespace

errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (count == 0) {
    return EOK;
  }
  if (dest == nullptr || destMax == 0 || destMax > kMaxDest) {
    return EINVAL;
  }
  if (src == nullptr) {
    memset(dest, 0, destMax);
    return EINVAL;
  }
  if (count > destMax) {
    memset(dest, 0, destMax);
    return ERANGE;
  }
  if (Overlaps(dest, src, count)) {
    memset(dest, 0, destMax);
    return EOVERFLOW;
  }
  memcpy(dest, src, count);
  return EOK;
}

errno_t memset_s(void* dest, size_t destMax, int c, size_t count) {
  if (count == 0) {
    return EOK;
  }
  if (dest == nullptr || destMax == 0 || destMax > kMaxDest) {
    return EINVAL;
  }
  if (count > destMax) {
    // Fills the whole destination with c, not with zeros as memcpy_s does, and still reports the
    // failure.
    memset(dest, c, destMax);
    return ERANGE;
  }
  memset(dest, c, count);
  return EOK;
}

int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args) {
  if (dest == nullptr || destMax == 0 || destMax > kMaxDest) {
    return -1;
  }
  if (format == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  const int n = vsnprintf(dest, destMax, format, args);
  // vsnprintf returns the length of the full text without its terminator, so 8 characters need a
  // destMax of 9.
  if (n < 0 || static_cast<size_t>(n) >= destMax) {
    dest[0] = '\0';
    return -1;
  }
  return n;
}

int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_s(dest, destMax, format, args);
  va_end(args);
  return n;
}
