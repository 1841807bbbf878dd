// The argument checks of the exported functions: a refused call writes one line beginning
// "check input param error! " to standard error, whether or not a log is on, and returns. And the
// guard that keeps every C++ exception inside them.
#ifndef QRX_KERNELSDK_QRX_API_CHECK_H
#define QRX_KERNELSDK_QRX_API_CHECK_H

#include <cstdio>
#include <exception>
#include <new>

#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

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

// Runs `operation` and turns an escaping exception into a code of `module` (the calling file's):
// memory exhaustion into kind 0xFB, anything else (threads exhausted, a failed wait) into 0xFF.
template <typename Operation>
[[nodiscard]] uint32_t QrxGuarded(uint32_t module, const char* func, Operation&& operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    QRX_LOG_AT_FUNC("ERROR", func, "allocate memory error!\n");
    return QRX_MAKE_ERR(module, __LINE__, QRX_KIND_MEMORY);
  } catch (const std::exception& e) {
    QRX_LOG_AT_FUNC("ERROR", func, "unexpected failure: %s\n", e.what());
    return QRX_MAKE_ERR(module, __LINE__, QRX_KIND_CREATE);
  } catch (...) {
    QRX_LOG_AT_FUNC("ERROR", func, "unexpected failure!\n");
    return QRX_MAKE_ERR(module, __LINE__, QRX_KIND_CREATE);
  }
}

#endif  // QRX_KERNELSDK_QRX_API_CHECK_H
