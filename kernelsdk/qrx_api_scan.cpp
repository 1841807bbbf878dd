// The exported scan time: the text the writer stamped on the scan configuration, and its fields as
// numbers, for programs that must date the scan (a DICOM export's acquisition time) rather than the
// file. Argument checks as in qrx_api.cpp: one line on standard error and a code of this module.
// No C++ exception leaves this file.
#define QRX_MODULE QRX_MODULE_QRX_API_SCAN

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernelsdk/file_decode.h"
#include "kernelsdk/qrx_api_check.h"
#include "kernelsdk/qrx_api_role.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

namespace {

// The fields of "YYYY-MM-DD HH:MM:SS.m" (1 to 3 digits of milliseconds, the writer's time string);
// false, leaving `out`'s numbers zero, for any other text.
bool ParseScanTime(const std::string& text, QrxScanTime* out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  unsigned millis = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3u%n", &year, &month, &day, &hour, &minute, &second, &millis,
             &consumed) != 7 ||
      static_cast<size_t>(consumed) != text.size() || text.size() < 21 || text[4] != '-' || text[19] != '.') {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1) {
    return false;
  }
  out->year = year;
  out->month = month;
  out->day = day;
  out->hour = hour;
  out->minute = minute;
  out->second = second;
  out->millis = static_cast<int32_t>(millis);
  return true;
}

}  // namespace

uint32_t QrxGetScanTime(QrxFormatFileObj* fp, QrxScanTime* out) {
  QRX_CHECK_ARGS(fp == nullptr || out == nullptr, "fp=%p, out=%p\n", QrxArg(fp), QrxArg(out));
  std::memset(out, 0, sizeof(*out));
  return QrxGuarded(QRX_MODULE, __func__, [&]() -> uint32_t {
    QrxReader* reader = QrxReaderOf(fp);
    if (reader == nullptr) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    QrxScanConfig config;
    QRX_RETURN_IF_ERROR(reader->ReadScanConfiguration(config, 0, 0));
    // The text as recorded, cut to the record's room (the writer's text is 23 bytes at most).
    const size_t kept = std::min(config.scanTime.size(), sizeof(out->text) - 1);
    std::memcpy(out->text, config.scanTime.data(), kept);
    (void)ParseScanTime(config.scanTime.substr(0, kept), out);
    out->duration = config.scanDuration;
    return QRX_OK;
  });
}
