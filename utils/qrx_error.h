// Error codes: a 32-bit result, 0 on success, otherwise
//   bits 31..24 module byte, bits 23..8 source line of the failing check, bits 7..0 kind.
// Each .cpp that returns codes defines QRX_MODULE once (before use) and writes
//   return QRX_ERR(QRX_KIND_INVALID);
// The module bytes and the kinds are each one list below: the constants and the words the
// library gives for a code (QrxErrorText) both come from it, so a new row is all a new module or
// kind needs.
#ifndef QRX_UTILS_QRX_ERROR_H
#define QRX_UTILS_QRX_ERROR_H

#include <cstdint>

// Module bytes: X(byte, constant, source name, words). One row per source file that returns
// codes, in byte order; the kernels (0xE0..0xEF) are told apart by QrxIsKernelModule.
#define QRX_MODULE_LIST(X)                                                                                     \
  X(0xA0u, QRX_MODULE_FILE_ENCODE, "file_encode", "writer")                                                    \
  X(0xA1u, QRX_MODULE_FILE_DECODE, "file_decode", "reader")                                                    \
  X(0xA2u, QRX_MODULE_FILE_COMMON, "file_common", "handle and shared JPEG helpers")                            \
  X(0xA3u, QRX_MODULE_DATA_ENTRY, "data_entry", "data entry")                                                  \
  X(0xA4u, QRX_MODULE_QRX_API, "qrx_api", "C interface")                                                       \
  X(0xA5u, QRX_MODULE_READER_PIXELS, "reader_pixels", "pixel and tile reader")                                 \
  X(0xA6u, QRX_MODULE_REGION_DRAW, "region_draw", "region drawing")                                            \
  X(0xA8u, QRX_MODULE_RECORD_SCHEMA, "record_schema", "record fields")                                         \
  X(0xAAu, QRX_MODULE_QRX_API_TOOLS, "qrx_api_tools", "slide tools interface")                                 \
  X(0xABu, QRX_MODULE_QRX_API_CODEC, "qrx_api_codec", "JPEG codec interface")                                  \
  X(0xACu, QRX_MODULE_QRX_API_OPEN, "qrx_api_open", "opening")                                                 \
  X(0xAEu, QRX_MODULE_LEVEL_CODING, "qrx_api_coding", "level coding")                                          \
  X(0xB0u, QRX_MODULE_JOURNAL, "journal", "write journal and recovery")                                        \
  X(0xB1u, QRX_MODULE_QRX_API_WRITER, "qrx_api_writer", "writer summary interface")                            \
  X(0xB2u, QRX_MODULE_QRX_API_SCAN, "qrx_api_scan", "scan time interface")                                     \
  X(0xB3u, QRX_MODULE_QRX_API_PROPS, "qrx_api_props", "slide fingerprint interface")                           \
  X(0xB6u, QRX_MODULE_QRX_API_SOURCE, "qrx_api_source", "source change check interface")                       \
  X(0xE5u, QRX_MODULE_KREL_RESIZE, "krel_simp_resize", "image resizer")                                        \
  X(0xE6u, QRX_MODULE_KREL_SIMPLIFY, "krel_simplify", "pyramid simplification")                                \
  X(0xE8u, QRX_MODULE_KREL_JPEG, "krel_simp_jpeg", "JPEG coder facade")                                        \
  X(0xE9u, QRX_MODULE_KREL_DECODE, "krel_simp_jpeg_pri_decode", "JPEG decoder")                                \
  X(0xEAu, QRX_MODULE_KREL_DECODE_HEADER, "krel_simp_jpeg_pri_decode_header", "JPEG marker parser")            \
  X(0xEBu, QRX_MODULE_KREL_ENCODE, "krel_simp_jpeg_pri_encode", "JPEG encoder")                                \
  X(0xECu, QRX_MODULE_KREL_DECODE_HUFF, "krel_simp_jpeg_pri_decode_huff", "JPEG Huffman decoder")              \
  X(0xEDu, QRX_MODULE_KREL_DECODE_COEF, "krel_simp_jpeg_pri_decode_coef", "JPEG coefficients and inverse DCT") \
  X(0xEEu, QRX_MODULE_KREL_DECODE_UPSAMPLE, "krel_simp_jpeg_pri_decode_upsample", "JPEG up-sampler")           \
  X(0xEFu, QRX_MODULE_KREL_DECODE_COLOR, "krel_simp_jpeg_pri_decode_color", "JPEG colour converter")

// Kinds: X(byte, constant, words, words in the image kernels). The five original kinds
// (0xFB..0xFF) say something else in the kernels; the kinds below them name the reason an
// operation on a file failed, as the operating system or the file's own bytes tell it.
#define QRX_KIND_LIST(X)                                                                                               \
  X(0xF5u, QRX_KIND_NO_SPACE, "no space left on device", "no space left on device")                                    \
  X(0xF6u, QRX_KIND_TRUNCATED, "truncated: the file ends before its data", "truncated: the file ends before its data") \
  X(0xF7u, QRX_KIND_NOT_CONTAINER, "not a container file", "not a container file")                                     \
  X(0xF8u, QRX_KIND_DIRECTORY, "is a directory", "is a directory")                                                     \
  X(0xF9u, QRX_KIND_PERMISSION, "permission denied", "permission denied")                                              \
  X(0xFAu, QRX_KIND_NOT_FOUND, "no such file", "no such file")                                                         \
  X(0xFBu, QRX_KIND_MEMORY, "memory cannot be allocated", "memory cannot be allocated")                                \
  X(0xFCu, QRX_KIND_INVALID, "invalid argument or data", "invalid or unsupported input")                               \
  X(0xFDu, QRX_KIND_STATE,                                                                                             \
    "state conflict (duplicate, overlap, missing record, earlier failure or call out of order)",                       \
    "malformed stream or step not allowed in this state")                                                              \
  X(0xFEu, QRX_KIND_READ, "file cannot be read", "pool or buffer exhausted")                                           \
  X(0xFFu, QRX_KIND_CREATE, "file cannot be created or written", "unsupported case or step cannot complete")

#define QRX_DEFINE_MODULE_CONSTANT(byte, constant, source, words) constexpr uint32_t constant = byte;
#define QRX_DEFINE_KIND_CONSTANT(byte, constant, words, kernelWords) constexpr uint32_t constant = byte;
QRX_MODULE_LIST(QRX_DEFINE_MODULE_CONSTANT)
QRX_KIND_LIST(QRX_DEFINE_KIND_CONSTANT)
#undef QRX_DEFINE_MODULE_CONSTANT
#undef QRX_DEFINE_KIND_CONSTANT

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
// The image kernels' bytes, whose kinds read differently (the fourth column of QRX_KIND_LIST).
inline bool QrxIsKernelModule(uint32_t moduleByte) { return moduleByte >= 0xE0u && moduleByte <= 0xEFu; }

#endif  // QRX_UTILS_QRX_ERROR_H
