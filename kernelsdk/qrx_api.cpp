// The exported C functions: argument checks (one line on standard error and a code of this
// module), then the handle's operation. No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_QRX_API

#include <cstdio>

#include "kernelsdk/file_common.h"
#include "qrx_sdk.h"
#include "utils/qrx_file.h"

// ======== lifecycle ========

void DestroyQrxReader(QrxFormatFileObj* fp) {
  if (fp == nullptr) {
    fprintf(stderr, "fp is nullptr!\n");
    return;
  }
  delete fp;
}

// ======== writer family ========
// The writer's exported functions follow here.

// ======== reader family ========
// The reader's exported functions follow here.

// ======== memory family ========

void QrxDestroyImage(QrxImageInfo* img) {
  if (img == nullptr || img->data == nullptr) {
    return;
  }
  QrxFree(img->data);
  img->data = nullptr;
}

void QrxDestroyPrivateInfo(QrxPrivateInfo* privInfo) {
  if (privInfo == nullptr || privInfo->data == nullptr) {
    return;
  }
  QrxFree(privInfo->data);
  privInfo->data = nullptr;
}
