// The optional text log: one process-wide destination guarded by g_logMutex, switched on per
// handle by the file "qrxConfig" in the working directory holding the line "isPrintLog=1".
#ifndef QRX_UTILS_QRX_LOG_H
#define QRX_UTILS_QRX_LOG_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

extern std::mutex g_logMutex;

// Writes one formatted line to the log destination and flushes it; returns at once when
// there is no destination. A null format writes nothing.
void QrxPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Makes `stream` the destination (null switches logging off).
void QrxSetLogFile(FILE* stream);
// True when the switch file asks for a log. Read afresh on every call.
bool IsPrintLog();
// Local time as "%Y-%m-%d_%H_%M_%S".
std::string GetTimeStr();
// Local time as "%Y-%m-%d %H:%M:%S.<ms>" with the milliseconds written without leading zeros.
std::string GetTimeStr2();
// The two time strings for a given instant (nanoseconds since the epoch).
std::string FormatTimeStr(int64_t nanosSinceEpoch);
std::string FormatTimeStr2(int64_t nanosSinceEpoch);
// True when a log destination exists (lets callers skip building expensive arguments).
bool IsLogActive();

// Base name of a source path, computed at compile time for __FILE__.
constexpr const char* QrxBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// One macro per level. The message format is given exactly as the line's text after the
// four bracketed fields; the line is produced by a single QrxPrint call.
#define QRX_LOG_AT(level, fmt, ...)                                                                     \
  do {                                                                                                  \
    if (IsLogActive()) {                                                                                \
      QrxPrint("[%s][" level "][%s:%d][%s]" fmt, GetTimeStr2().c_str(), QrxBaseName(__FILE__), __LINE__, \
               __func__, ##__VA_ARGS__);                                                                \
    }                                                                                                   \
  } while (0)
#define QRX_LOG_DEBUG(fmt, ...) QRX_LOG_AT("DEBUG", fmt, ##__VA_ARGS__)
#define QRX_LOG_INFO(fmt, ...) QRX_LOG_AT("INFO", fmt, ##__VA_ARGS__)
#define QRX_LOG_WARN(fmt, ...) QRX_LOG_AT("WARN", fmt, ##__VA_ARGS__)
#define QRX_LOG_ERROR(fmt, ...) QRX_LOG_AT("ERROR", fmt, ##__VA_ARGS__)
// For lines whose function field must name another function (a constructor, a helper).
#define QRX_LOG_AT_FUNC(level, func, fmt, ...)                                                          \
  do {                                                                                                  \
    if (IsLogActive()) {                                                                                \
      QrxPrint("[%s][" level "][%s:%d][%s]" fmt, GetTimeStr2().c_str(), QrxBaseName(__FILE__), __LINE__, \
               func, ##__VA_ARGS__);                                                                    \
    }                                                                                                   \
  } while (0)

#endif  // QRX_UTILS_QRX_LOG_H
