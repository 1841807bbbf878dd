// The argument checks of the exported functions: a refused call writes one line beginning
// "check input param error! " to standard error, whether or not a log is on, and returns.
#ifndef QRX_KERNELSDK_QRX_API_CHECK_H
#define QRX_KERNELSDK_QRX_API_CHECK_H

#include <cstdio>

#include "utils/qrx_error.h"

// Any pointer as the `const void*` that "%p" prints.
template <typename T>
const void* QrxArg(const T* pointer) {
  return pointer;
}

// Refuses the call when `failed` holds: the line "check input param error! " + `fmt` (with its
// arguments) on standard error, then `result` is returned (nothing for a function without one).
#define QRX_CHECK_ARGS_OR_RETURN(failed, result, fmt, ...)             \
  do {                                                                 \
    if (failed) {                                                      \
      fprintf(stderr, "check input param error! " fmt, ##__VA_ARGS__); \
      return result;                                                   \
    }                                                                  \
  } while (0)

// The same for a function returning a code: the code of the file's module, the line of the
// check and kind QRX_KIND_INVALID.
#define QRX_CHECK_ARGS(failed, fmt, ...) QRX_CHECK_ARGS_OR_RETURN(failed, QRX_ERR(QRX_KIND_INVALID), fmt, ##__VA_ARGS__)

#endif  // QRX_KERNELSDK_QRX_API_CHECK_H
