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
  std::string text;
  std::string file;
};

struct BodyReader {
  std::vector<Piece> pieces;
  size_t index = 0;
  size_t textAt = 0;
  FILE* open = nullptr;
  std::string failure;

  ~BodyReader() {
    if (open != nullptr) fclose(open);
  }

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

size_t ReadBody(char* out, size_t size, size_t count, void* user) {
  return static_cast<BodyReader*>(user)->Read(out, size * count);
}

size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  if (answer->size() < (1u << 20)) answer->append(data, size * count);
  return size * count;
}

}  // namespace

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
  snprintf(boundary, sizeof(boundary), "qrx-%08x%08x%08x%08x", random(), random(), random(), random());
  BodyReader body;
  curl_off_t length = 0;
  for (const std::string& file : files) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      *error = "cannot read " + file + ": " + strerror(errno);
      return false;
    }
    body.pieces.push_back({std::string("--") + boundary + "\r\nContent-Type: application/dicom\r\n\r\n", ""});
    body.pieces.push_back({"", file});
    body.pieces.push_back({"\r\n", ""});
    length += static_cast<curl_off_t>(body.pieces[body.pieces.size() - 3].text.size()) + st.st_size + 2;
  }
  body.pieces.push_back({std::string("--") + boundary + "--\r\n", ""});
  length += static_cast<curl_off_t>(body.pieces.back().text.size());

  std::string url = baseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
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
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (done != CURLE_OK) {
    *error = !body.failure.empty() ? body.failure : (curlError[0] != '\0' ? curlError : curl_easy_strerror(done));
    return false;
  }
  std::string reasons;
  report->failed = CountFailedSops(report->response, &reasons);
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

}  // namespace qrx_tool
