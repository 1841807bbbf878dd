// DICOMweb for `qrx export --format dicom` to a PACS: STOW-RS (the instances POSTed to
// BASE/studies as one multipart/related body of application/dicom parts, through libcurl), with
// the answer checked: the HTTP status and the failed-SOP sequence of the response.
#ifndef QRX_TOOLS_QRX_DICOM_WEB_H
#define QRX_TOOLS_QRX_DICOM_WEB_H

#include <string>
#include <vector>

namespace qrx_tool {

struct StowReport {
  long status = 0;       // HTTP status of the answer
  size_t failed = 0;     // instances the remote listed as failed (Failed SOP Sequence items)
  std::string response;  // the answer's body (DICOM JSON), for messages
};

// Sends `files` (DICOM files) to `baseUrl` (the DICOMweb root, e.g. http://host/dicom-web) in one
// STOW-RS request. True when the remote stored every instance (status 200 and no failed SOP);
// otherwise false with `error` saying what the remote answered (status, failed instances and
// their reasons) or why the request did not complete.
[[nodiscard]] bool StowInstances(const std::string& baseUrl, const std::vector<std::string>& files, StowReport* report,
                                 std::string* error);

// Retrieves, by WADO-RS with the transfer syntax as stored, the instances of the series at
// `seriesUrl` (BASE/studies/STUDY/series/SERIES) and of the study's other SM series (a slide's
// label and overview may sit in a series of their own) into files in `folder`; `series` receives
// SERIES. False with `error` naming the request that failed.
[[nodiscard]] bool RetrieveDicomWebSeries(const std::string& seriesUrl, const std::string& folder, std::string* series,
                                          std::string* error);
// True for an http(s) URL whose path ends in /studies/STUDY/series/SERIES.
bool IsDicomWebSeriesUrl(const std::string& text);

// Counts the items of the Failed SOP Sequence (0008,1198) in a STOW-RS answer in DICOM JSON, and
// gathers their Failure Reason (0008,1197) values into `reasons`.
size_t CountFailedSops(const std::string& json, std::string* reasons);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_DICOM_WEB_H
