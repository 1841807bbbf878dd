/*
 * Plumbing shared by the subcommands: error and usage text, opening a slide from a path or a URL,
 * and writing an output file. OpenReader and ShownName decide with the same IsUrl test, so a name
 * that is opened over HTTP is also one that messages shorten through UrlForMessages.
 */
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/qrx/commands.h"
#include "tools/qrx/output_file.h"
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

// What failed when a file did not open as a slide: the file itself, or its content.
static std::string OpeningFailure(const std::string& name, uint32_t code) {
  return IsFileNotOpened(code) ? "cannot open " + name : name + " is not a readable container file";
}

QrxFormatFileObj* OpenReader(const char* command, const std::string& path) {
  if (IsUrl(path)) {
    char error[1024] = {0};
    QrxFormatFileObj* reader = GetQrxReaderFromUrlEx(path.c_str(), nullptr, error, sizeof(error));
    // The library's own reason is preferred; the fallback names the URL through UrlForMessages, so
    // credentials in it are not printed.
    if (reader == nullptr) PrintError(command, error[0] != '\0' ? error : UrlForMessages(path) + ": cannot be opened");
    return reader;
  }
  QrxFormatFileObj* reader = nullptr;
  const uint32_t code = GetQrxReaderEx(path.c_str(), &reader);
  if (code != 0) PrintLibraryError(command, OpeningFailure(path, code), code);
  return reader;
}

std::string ShownName(const std::string& path) { return IsUrl(path) ? UrlForMessages(path) : path; }

bool IsUrl(const std::string& text) {
  // The comparison stops at the terminating NUL, so a text shorter than the prefix simply does not
  // match.
  return strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0;
}

std::string UrlForMessages(const std::string& url) {
  char shown[2048];
  // If the library cannot give the shortened form, a placeholder is shown rather than the raw URL.
  return QrxUrlForMessages(url.c_str(), shown, sizeof(shown)) == 0 ? std::string(shown) : std::string("(url)");
}

bool WriteOutputFile(const char* command, const std::string& path, const uint8_t* data, size_t length) {
  std::string error;
  if (!WriteWholeFile(path, data, length, &error)) {
    PrintError(command, error);
    return false;
  }
  return true;
}

}  // namespace qrx_tool
