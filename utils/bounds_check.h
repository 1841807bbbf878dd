// Bounds-checked copies with the documented behaviour of libboundscheck:
// a copy longer than its destination fails and clears the destination; a zero-byte copy
// succeeds without writing; the formatting functions never write past destMax and return -1
// (destination cleared) when the text does not fit.
#ifndef QRX_UTILS_BOUNDS_CHECK_H
#define QRX_UTILS_BOUNDS_CHECK_H

#include <cstdarg>
#include <cstddef>

#ifndef EOK
#define EOK 0
#endif

using errno_t = int;

[[nodiscard]] errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
[[nodiscard]] errno_t memset_s(void* dest, size_t destMax, int c, size_t count);
// Number of characters written (without the terminator), or -1.
[[nodiscard]] int sprintf_s(char* dest, size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));
[[nodiscard]] int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args);

#endif  // QRX_UTILS_BOUNDS_CHECK_H
