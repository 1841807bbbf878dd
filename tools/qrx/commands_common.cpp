#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/qrx/commands.h"
#include "tools/qrx/report.h"

namespace qrx_tool {

int UsageError(const char* command, const char* usage, const std::string& message) {
  PrintError(command, message);
  fputs(usage, stderr);
  return kExitUsage;
}

int PrintUsage(const char* usage) {
  fputs(usage, stdout);
  return kExitOk;
}

QrxFormatFileObj* OpenReader(const char* command, const std::string& path) {
  if (IsUrl(path)) {
    char error[1024] = {0};
    QrxFormatFileObj* reader = GetQrxReaderFromUrlEx(path.c_str(), nullptr, error, sizeof(error));
    if (reader == nullptr) PrintError(command, error[0] != '\0' ? error : UrlForMessages(path) + ": cannot be opened");
    return reader;
  }
  FILE* probe = fopen(path.c_str(), "rb");
  if (probe == nullptr) {
    PrintError(command, "cannot open " + path + ": " + strerror(errno));
    return nullptr;
  }
  fclose(probe);
  QrxFormatFileObj* reader = GetQrxReader(path.c_str());
  if (reader == nullptr) {
    PrintError(command, path +
                            " is not a readable container file (the library gives no code when opening fails; a file "
                            "\"qrxConfig\" holding the line isPrintLog=1 in the working directory makes it log why)");
  }
  return reader;
}

std::string ShownName(const std::string& path) { return IsUrl(path) ? UrlForMessages(path) : path; }

bool IsUrl(const std::string& text) {
  return strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0;
}

std::string UrlForMessages(const std::string& url) {
  char shown[2048];
  return QrxUrlForMessages(url.c_str(), shown, sizeof(shown)) == 0 ? std::string(shown) : std::string("(url)");
}

bool WriteOutputFile(const char* command, const std::string& path, const uint8_t* data, size_t length) {
  const bool toStdout = path == "-";
  FILE* out = toStdout ? stdout : fopen(path.c_str(), "wb");
  if (out == nullptr) {
    PrintError(command, "cannot create " + path + ": " + strerror(errno));
    return false;
  }
  const bool written = fwrite(data, 1, length, out) == length;
  const bool closed = toStdout ? fflush(out) == 0 : fclose(out) == 0;
  if (!written || !closed) {
    PrintError(command, "cannot write " + path + ": " + strerror(errno));
    return false;
  }
  return true;
}

}  // namespace qrx_tool
