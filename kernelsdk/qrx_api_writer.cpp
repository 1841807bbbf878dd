// The exported writer summary: how many full-resolution tiles a writer received and how many
// places it had to fill with white fillers at the flush, so that a caller can tell a complete scan
// from one that lost tiles on the way. Argument checks as in qrx_api.cpp: one line on standard
// error and a code of this module. No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_QRX_API_WRITER

#include <cstddef>
#include <cstring>

#include "kernelsdk/file_encode.h"
#include "kernelsdk/qrx_api_check.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

// The record's documented layout.
static_assert(sizeof(QrxWriterSummary) == 32 && offsetof(QrxWriterSummary, tilesReceived) == 0 &&
                  offsetof(QrxWriterSummary, fillerTiles) == 8 && offsetof(QrxWriterSummary, flushed) == 16 &&
                  offsetof(QrxWriterSummary, writeErrno) == 20 && offsetof(QrxWriterSummary, reserved) == 24,
              "QrxWriterSummary is 32 bytes as qrx_sdk.h describes it");

uint32_t QrxGetWriterSummary(QrxFormatFileObj* fp, QrxWriterSummary* summary) {
  QRX_CHECK_ARGS(fp == nullptr || summary == nullptr, "fp=%p, summary=%p\n", QrxArg(fp), QrxArg(summary));
  std::memset(summary, 0, sizeof(*summary));
  const QrxWriter* writer = fp->AsWriter();
  if (writer == nullptr) {
    QRX_LOG_ERROR("a writer summary is asked of a reader handle!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  // The counters are atomic: a summary may be taken while tiles still arrive.
  summary->tilesReceived = writer->receivedTiles.load();
  summary->fillerTiles = writer->fillerTiles.load();
  summary->flushed = writer->writerState == WriterState::kClosed ? 1u : 0u;
  summary->writeErrno = static_cast<uint32_t>(writer->firstWriteErrno.load());
  return QRX_OK;
}
