// The qrx subcommands. Each takes the arguments after its own name and returns the process exit
// status: 0 success (for verify: the file is sound), 1 failure (for verify: damage found), 2 bad
// arguments (usage printed).
#ifndef QRX_TOOLS_QRX_COMMANDS_H
#define QRX_TOOLS_QRX_COMMANDS_H

#include <string>

#include "qrx_sdk.h"

namespace qrx_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

[[nodiscard]] int RunInfo(int argc, char** argv);
[[nodiscard]] int RunRegion(int argc, char** argv);
[[nodiscard]] int RunAttached(int argc, char** argv);
[[nodiscard]] int RunCreate(int argc, char** argv);
[[nodiscard]] int RunVerify(int argc, char** argv);
[[nodiscard]] int RunExport(int argc, char** argv);
[[nodiscard]] int RunServe(int argc, char** argv);
[[nodiscard]] int RunRecover(int argc, char** argv);

extern const char kInfoUsage[];
extern const char kRegionUsage[];
extern const char kAttachedUsage[];
extern const char kCreateUsage[];
extern const char kVerifyUsage[];
extern const char kExportUsage[];
extern const char kServeUsage[];
extern const char kRecoverUsage[];

// Prints "qrx <command>: <message>" and the command's usage to standard error; returns kExitUsage.
int UsageError(const char* command, const char* usage, const std::string& message);
// Prints the usage to standard output; returns kExitOk.
int PrintUsage(const char* usage);

// Opens a reader handle on a file, or on a slide at an http:// or https:// URL (range requests);
// on failure prints why (for a URL the server's reason and HTTP status) and returns null.
[[nodiscard]] QrxFormatFileObj* OpenReader(const char* command, const std::string& path);
// How messages name a slide: the path, or the URL without credentials, query and fragment.
std::string ShownName(const std::string& path);
// True for a text starting with http:// or https:// (any case): what the readers open by URL.
bool IsUrl(const std::string& text);
// The URL as the library's messages show it (QrxUrlForMessages): no credentials, no query.
std::string UrlForMessages(const std::string& url);

// Writes `length` bytes to `path` ("-" is standard output) under a temporary name renamed into
// place when whole (output_file.h). False with a message printed.
[[nodiscard]] bool WriteOutputFile(const char* command, const std::string& path, const uint8_t* data, size_t length);

// The document of `qrx info --json` (without the tile lists) for an open reader, with `shownPath`
// as the file's path and `fileBytes` as its size. False, with the failing step printed, when the
// reader cannot give it.
[[nodiscard]] bool InfoJsonDocument(QrxFormatFileObj* reader, const std::string& shownPath, uint64_t fileBytes,
                                    std::string* json);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_COMMANDS_H
