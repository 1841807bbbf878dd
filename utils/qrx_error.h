// Error codes: a 32-bit result, 0 on success, otherwise
//   bits 31..24 module byte, bits 23..8 source line of the failing check, bits 7..0 kind.
// Each .cpp that returns codes defines QRX_MODULE once (before use) and writes
//   return QRX_ERR(QRX_KIND_INVALID);
#ifndef QRX_UTILS_QRX_ERROR_H
#define QRX_UTILS_QRX_ERROR_H

#include <cstdint>

// Module bytes.
#define QRX_MODULE_FILE_ENCODE 0xA0u
#define QRX_MODULE_FILE_DECODE 0xA1u
#define QRX_MODULE_FILE_COMMON 0xA2u
#define QRX_MODULE_DATA_ENTRY 0xA3u
#define QRX_MODULE_QRX_API 0xA4u
#define QRX_MODULE_READER_PIXELS 0xA5u
// Region drawing over a reader handle (region_draw.cpp): memory it cannot take.
#define QRX_MODULE_REGION_DRAW 0xA6u
#define QRX_MODULE_KREL_RESIZE 0xE5u
#define QRX_MODULE_KREL_SIMPLIFY 0xE6u
#define QRX_MODULE_KREL_JPEG 0xE8u
#define QRX_MODULE_KREL_DECODE 0xE9u
#define QRX_MODULE_KREL_DECODE_HEADER 0xEAu
#define QRX_MODULE_KREL_ENCODE 0xEBu

// Kind bytes.
#define QRX_KIND_MEMORY 0xFBu
#define QRX_KIND_INVALID 0xFCu
#define QRX_KIND_STATE 0xFDu
#define QRX_KIND_READ 0xFEu
#define QRX_KIND_CREATE 0xFFu

#define QRX_MAKE_ERR(module, line, kind) \
  ((((uint32_t)(module)&0xFFu) << 24) | (((uint32_t)(line)&0xFFFFu) << 8) | ((uint32_t)(kind)&0xFFu))
#define QRX_ERR(kind) QRX_MAKE_ERR(QRX_MODULE, __LINE__, kind)

#define QRX_OK 0u

// Returns the code of `expr` from the calling function unless it is QRX_OK. The code keeps the
// module and line of the check that failed where it was detected, so it travels upward unchanged.
#define QRX_RETURN_IF_ERROR(expr)          \
  do {                                     \
    const uint32_t qrxRet_ = (expr);       \
    if (qrxRet_ != QRX_OK) return qrxRet_; \
  } while (0)

inline uint32_t QrxErrModule(uint32_t code) { return code >> 24; }
inline uint32_t QrxErrLine(uint32_t code) { return (code >> 8) & 0xFFFFu; }
inline uint32_t QrxErrKind(uint32_t code) { return code & 0xFFu; }

#endif  // QRX_UTILS_QRX_ERROR_H
