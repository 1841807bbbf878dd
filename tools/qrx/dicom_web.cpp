// STOW-RS through libcurl: the body is streamed from the files (a level can be gigabytes), part
// by part, with a boundary that the parts cannot hold (checked against each file's bytes is too
// costly; a random 32-hex-digit boundary is what every DICOMweb client uses).
#include "tools/qrx/dicom_web.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace qrx_tool {

namespace {

// One piece of the body: text of our own, or a whole file.
struct Piece {
  // An empty file name marks a text piece; Read chooses by that alone, so a piece carries one or
  // the other.
  std::string text;
  std::string file;
};

// The request body as a list of pieces plus a cursor: index is the current piece, textAt the
// offset within its text, and open its file while that is being read. At most one file is open at
// a time.
struct BodyReader {
  std::vector<Piece> pieces;
  size_t index = 0;
  size_t textAt = 0;
  FILE* open = nullptr;
  // Set when Read aborts the transfer. libcurl only knows that the callback gave up, so
  // StowInstances reports this text first.
  std::string failure;

  // Closes a file left open when the transfer ends in the middle of it.
  ~BodyReader() {
    if (open != nullptr) fclose(open);
  }

  // Hands out at most capacity bytes from the current piece, never joining two pieces in one call.
  // Returning 0 tells libcurl the body is finished, so an exhausted or empty piece must lead on to
  // the next one instead of returning 0.
  size_t Read(char* out, size_t capacity) {
    while (index < pieces.size()) {
      Piece& p = pieces[index];
      if (p.file.empty()) {
        const size_t n = std::min(capacity, p.text.size() - textAt);
        memcpy(out, p.text.data() + textAt, n);
        textAt += n;
        if (textAt == p.text.size()) ++index, textAt = 0;
        if (n > 0) return n;
        continue;
      }
      if (open == nullptr && (open = fopen(p.file.c_str(), "rb")) == nullptr) {
        failure = "cannot read " + p.file + ": " + strerror(errno);
        return CURL_READFUNC_ABORT;
      }
      const size_t n = fread(out, 1, capacity, open);
      if (n > 0) return n;
      // A read of 0 bytes means either end of file or an error; only the former may move on to the
      // next piece.
      if (ferror(open)) {
        failure = "cannot read " + p.file + ": " + strerror(errno);
        return CURL_READFUNC_ABORT;
      }
      fclose(open);
      open = nullptr;
      ++index;
    }
    return 0;
  }
};

// libcurl passes the buffer size as two factors and the CURLOPT_READDATA pointer as user.
size_t ReadBody(char* out, size_t size, size_t count, void* user) {
  return static_cast<BodyReader*>(user)->Read(out, size * count);
}

size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  // The limit of 1 MiB is tested before appending, so the last block kept may run past it. The
  // full size is returned even for dropped data, because any other value makes libcurl abort the
  // transfer.
  if (answer->size() < (1u << 20)) answer->append(data, size * count);
  return size * count;
}

}  // namespace

// Counts by matching brackets in the text rather than parsing the JSON. An attribute 00081198
// whose Value is [{"00081197": {"vr": "US", "Value": [272]}}] returns 1 and sets reasons to "272".
// A missing attribute or Value array returns 0.
size_t CountFailedSops(const std::string& json, std::string* reasons) {
  // The attribute's object: from the brace after the key to its matching brace.
  const size_t key = json.find("\"00081198\"");
  const size_t open = key == std::string::npos ? std::string::npos : json.find('{', key);
  if (open == std::string::npos) return 0;
  size_t close = open;
  for (int depth = 0; close < json.size(); ++close) {
    if (json[close] == '{' || json[close] == '[') ++depth;
    if ((json[close] == '}' || json[close] == ']') && --depth == 0) break;
  }
  const std::string attribute = json.substr(open, close - open + 1);
  // Its "Value" array holds one object per failed instance.
  const size_t value = attribute.find("\"Value\"");
  const size_t array = value == std::string::npos ? std::string::npos : attribute.find('[', value);
  if (array == std::string::npos) return 0;
  size_t items = 0;
  for (int depth = 0, i = static_cast<int>(array); i < static_cast<int>(attribute.size()); ++i) {
    const char c = attribute[static_cast<size_t>(i)];
    // Depth 1 is directly inside the array, so only the items' own braces count, not those of
    // attributes nested in them.
    if (c == '{' && depth == 1) ++items;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) break;
  }
  // Failure Reason (0008,1197) of each: {"vr": "US", "Value": [N]}.
  for (size_t r = attribute.find("\"00081197\""); r != std::string::npos; r = attribute.find("\"00081197\"", r + 1)) {
    const size_t v = attribute.find('[', r);
    const size_t end = v == std::string::npos ? std::string::npos : attribute.find(']', v);
    if (end == std::string::npos) break;
    std::string reason = attribute.substr(v + 1, end - v - 1);
    // Whitespace is removed so that pretty-printed answers give the same compact list.
    reason.erase(
        std::remove_if(reason.begin(), reason.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }),
        reason.end());
    if (!reasons->empty()) *reasons += ", ";
    *reasons += reason;
  }
  return items;
}

bool StowInstances(const std::string& baseUrl, const std::vector<std::string>& files, StowReport* report,
                   std::string* error) {
  std::random_device random;
  char boundary[40];
  // "qrx-" plus four groups of 8 hex digits is 36 characters and a NUL, which fits the 40 bytes.
  snprintf(boundary, sizeof(boundary), "qrx-%08x%08x%08x%08x", random(), random(), random(), random());
  BodyReader body;
  // Must equal exactly the bytes BodyReader will deliver, since it is announced to the server as
  // the body size.
  curl_off_t length = 0;
  for (const std::string& file : files) {
    struct stat st {};
    // Sizes are taken before any connection is made, so a missing file fails without sending
    // anything.
    if (stat(file.c_str(), &st) != 0) {
      *error = "cannot read " + file + ": " + strerror(errno);
      return false;
    }
    body.pieces.push_back({std::string("--") + boundary + "\r\nContent-Type: application/dicom\r\n\r\n", ""});
    body.pieces.push_back({"", file});
    body.pieces.push_back({"\r\n", ""});
    // The third piece from the end is the part header just added; the file's size and the 2 bytes
    // of the closing CRLF complete the part.
    length += static_cast<curl_off_t>(body.pieces[body.pieces.size() - 3].text.size()) + st.st_size + 2;
  }
  body.pieces.push_back({std::string("--") + boundary + "--\r\n", ""});
  length += static_cast<curl_off_t>(body.pieces.back().text.size());

  std::string url = baseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so a base path of /dicom-web/ becomes /dicom-web/studies
  // without a double slash.
  url += "/studies";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *error = "cannot start libcurl";
    return false;
  }
  const std::string type =
      std::string("Content-Type: multipart/related; type=\"application/dicom\"; boundary=") + boundary;
  curl_slist* headers = curl_slist_append(nullptr, type.c_str());
  headers = curl_slist_append(headers, "Accept: application/dicom+json");
  // A header name with no value removes the header libcurl would add itself, so it does not wait
  // for a 100 Continue before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  char curlError[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &report->response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  const CURLcode done = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &report->status);
  // Freed only after the transfer, as libcurl uses the caller's header list without copying it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (done != CURLE_OK) {
    *error = !body.failure.empty() ? body.failure : (curlError[0] != '\0' ? curlError : curl_easy_strerror(done));
    return false;
  }
  std::string reasons;
  report->failed = CountFailedSops(report->response, &reasons);
  // Both conditions are needed: a 200 answer that still lists failed instances is an error, and so
  // is any other status, even a 2xx one.
  if (report->status != 200 || report->failed > 0) {
    *error = "the remote answered HTTP " + std::to_string(report->status);
    if (report->failed > 0) {
      *error += ", " + std::to_string(report->failed) + " of " + std::to_string(files.size()) +
                " instances failed (failure reasons " + (reasons.empty() ? "not given" : reasons) + ")";
    } else if (!report->response.empty()) {
      *error += ": " + report->response.substr(0, 300);
    }
    return false;
  }
  return true;
}

// ---- WADO-RS and QIDO-RS: a series brought in ----

namespace {

// GET `url` with `accept`; the body in `body` and the Content-Type in `type`. False with `error`
// for a failed transfer or a status other than 200.
bool HttpGet(const std::string& url, const char* accept, std::string* body, std::string* type, std::string* error) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *error = "cannot start libcurl";
    return false;
  }
  const std::string header = std::string("Accept: ") + accept;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  char curlError[CURL_ERROR_SIZE] = {0};
  // Callers reuse one string for several requests, and the callback only appends.
  body->clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  const CURLcode done = curl_easy_perform(curl);
  long status = 0;
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The returned pointer belongs to the handle, so the text is copied before curl_easy_cleanup.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  *type = contentType != nullptr ? contentType : "";
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (done != CURLE_OK) {
    *error = "GET " + url + ": " + (curlError[0] != '\0' ? curlError : curl_easy_strerror(done));
    return false;
  }
  if (status != 200) {
    *error = "GET " + url + ": HTTP " + std::to_string(status);
    return false;
  }
  return true;
}

// The string values of attribute `tag` (8 hex digits) in a DICOM JSON answer, in order.
std::vector<std::string> JsonValues(const std::string& json, const std::string& tag) {
  std::vector<std::string> values;
  const std::string key = "\"" + tag + "\"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    const size_t value = json.find("\"Value\"", at);
    const size_t open = value == std::string::npos ? std::string::npos : json.find('[', value);
    // The first closing brace after the key ends a simple attribute's object. A bracket beyond it
    // belongs to a later attribute, so an attribute without a value is skipped, and the result can
    // be shorter than the number of objects in the answer.
    const size_t next = json.find('}', at);
    if (open == std::string::npos || open > next) continue;
    // Takes the first quoted string of the array only: "Value": ["1.2.3", "4"] gives 1.2.3.
    const size_t q1 = json.find('"', open), q2 = q1 == std::string::npos ? q1 : json.find('"', q1 + 1);
    if (q2 == std::string::npos) break;
    values.push_back(json.substr(q1 + 1, q2 - q1 - 1));
  }
  return values;
}

// The first part of a multipart/related body.
bool FirstPart(const std::string& body, const std::string& type, std::string* part) {
  const size_t b = type.find("boundary=");
  if (b == std::string::npos) return false;
  std::string boundary = type.substr(b + 9);
  const size_t end = boundary.find(';');
  if (end != std::string::npos) boundary.resize(end);
  // The parameter may be quoted: boundary="abc" becomes abc, and the delimiter --abc.
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const size_t first = body.find(delimiter);
  // The part's own headers end at the first blank line; the payload starts 4 bytes later, after
  // both line ends.
  const size_t headersEnd = first == std::string::npos ? first : body.find("\r\n\r\n", first);
  if (headersEnd == std::string::npos) return false;
  const size_t start = headersEnd + 4;
  // The CRLF in front of the next delimiter belongs to the delimiter, not to the payload. Without
  // a following delimiter the answer counts as cut short and is refused.
  const size_t stop = body.find("\r\n" + delimiter, start);
  if (stop == std::string::npos) return false;
  *part = body.substr(start, stop - start);
  return true;
}

}  // namespace

bool IsDicomWebSeriesUrl(const std::string& text) {
  const bool web = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
  const size_t studies = text.find("/studies/"), series = text.find("/series/");
  // "/series/" is 8 characters; one non-empty last segment must follow. /studies/1.2/series/3.4
  // passes, while the same path with a trailing slash or /instances added does not.
  return web && studies != std::string::npos && series != std::string::npos && series > studies &&
         text.find('/', series + 8) == std::string::npos && series + 8 < text.size();
}

bool RetrieveDicomWebSeries(const std::string& seriesUrl, const std::string& folder, std::string* series,
                            std::string* error) {
  std::string url = seriesUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Expects a URL of the form IsDicomWebSeriesUrl accepts; the split here gives the series UID and
  // the study's URL.
  const size_t at = url.rfind("/series/");
  *series = url.substr(at + 8);
  const std::string studyUrl = url.substr(0, at);
  std::string body, type;
  // The study's SM series: the named one and those beside it (label, overview).
  std::vector<std::string> all = {*series};
  // Failing to list the study is not fatal: the named series is already in the list and is still
  // fetched.
  if (HttpGet(studyUrl + "/series", "application/dicom+json", &body, &type, error)) {
    const std::vector<std::string> uids = JsonValues(body, "0020000E");
    const std::vector<std::string> modalities = JsonValues(body, "00080060");
    for (size_t i = 0; i < uids.size(); ++i) {
      // The two lists pair up by index only when they are equally long. Otherwise a modality could
      // be matched to the wrong series, so every other series is taken.
      if (uids[i] != *series && (modalities.size() != uids.size() || modalities[i] == "SM")) all.push_back(uids[i]);
    }
  }
  size_t count = 0;
  for (const std::string& uid : all) {
    const std::string base = studyUrl + "/series/" + uid;
    if (!HttpGet(base + "/instances", "application/dicom+json", &body, &type, error)) {
      // The named series must be there; one found beside it is optional and skipped when its
      // instances cannot be listed.
      if (uid == *series) return false;
      continue;
    }
    // The identifiers are extracted once, before the loop body runs, so the requests inside may
    // overwrite body.
    for (const std::string& instance : JsonValues(body, "00080018")) {
      std::string part;
      if (!HttpGet(base + "/instances/" + instance, "multipart/related; type=\"application/dicom\"; transfer-syntax=*",
                   &body, &type, error)) {
        return false;
      }
      if (!FirstPart(body, type, &part)) {
        *error = "GET " + base + "/instances/" + instance + ": the answer holds no DICOM part";
        return false;
      }
      // The count runs on across all series, giving 0.dcm, 1.dcm and so on, so files of different
      // series cannot collide.
      const std::string path = folder + "/" + std::to_string(count++) + ".dcm";
      FILE* out = fopen(path.c_str(), "wb");
      // fclose is checked as well, because buffered bytes may fail to reach the disk only at that
      // point.
      if (out == nullptr || fwrite(part.data(), 1, part.size(), out) != part.size() || fclose(out) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
      }
    }
  }
  if (count == 0) {
    *error = seriesUrl + " lists no instances";
    return false;
  }
  return true;
}

}  // namespace qrx_tool
