// The exported source check: whether the object behind a long-lived reader is still the one it
// opened (a slide replaced at its URL), so that a tile server opens the new one instead of
// refusing every read of the old. Argument checks as in qrx_api.cpp: one line on standard error
// and a code of this module. No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_QRX_API_SOURCE

#include <string>
#include <utility>

#include "kernelsdk/byte_source.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/qrx_api_check.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

uint32_t QrxCheckSourceChanged(QrxFormatFileObj* fp, uint32_t* changed) {
  QRX_CHECK_ARGS(fp == nullptr || changed == nullptr, "fp=%p, changed=%p\n", QrxArg(fp), QrxArg(changed));
  *changed = 0;
  return QrxGuarded(QRX_MODULE, __func__, [&]() -> uint32_t {
    QrxByteSource* source = fp->Source();
    if (source == nullptr) {
      QRX_LOG_ERROR("a source check is asked of a handle that reads no slide!\n");
      return QRX_ERR(QRX_KIND_STATE);
    }
    bool differs = false;
    std::string error;
    if (!source->CheckChanged(differs, error)) {
      QRX_LOG_ERROR("cannot tell whether the source changed: %s\n", error.c_str());
      return QRX_ERR(QRX_KIND_READ);
    }
    *changed = differs ? 1u : 0u;
    return QRX_OK;
  });
}
