// Version of the qrx program.
#ifndef QRX_TOOLS_QRX_VERSION_H
#define QRX_TOOLS_QRX_VERSION_H

namespace qrx_tool {

constexpr const char kQrxToolVersion[] = "1.0.0";

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_VERSION_H
