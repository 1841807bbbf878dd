// The opening shared by the URL functions of the interface (qrx_api_open.cpp).
#ifndef QRX_KERNELSDK_QRX_API_OPEN_H
#define QRX_KERNELSDK_QRX_API_OPEN_H

#include <cstdint>
#include <string>

#include "qrx_sdk.h"

// Opens the slide at `url` (not null) into `*reader` (null on failure); on failure returns the
// code and stores the one-line reason in `why`, which is also logged.
[[nodiscard]] uint32_t QrxOpenUrlReader(const char* url, const QrxUrlOptions* options, QrxFormatFileObj** reader,
                                        std::string& why);

#endif  // QRX_KERNELSDK_QRX_API_OPEN_H
