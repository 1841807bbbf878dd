/*
 * libqrx_sdk: writer and reader of digital-pathology slide container files.
 *
 * Every function returns an error code (0 on success) unless stated otherwise. A code is
 * 32 bits: module byte (bits 31..24), source line (23..8) and kind (7..0):
 *   0xFB memory, 0xFC invalid argument or data, 0xFD state, 0xFE read failure, 0xFF create failure.
 * Buffers handed out by the library are released with the library's release functions.
 */
#ifndef QRX_SDK_H
#define QRX_SDK_H

#include <stddef.h>
#include <stdint.h>

#if defined(QRX_BUILDING_LIBRARY)
#define QRX_API __attribute__((visibility("default")))
#else
#define QRX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QRX_SDK_H */
