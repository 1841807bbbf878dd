/*
 * Writes formatted lines to one process-wide stream, held in an atomic pointer so that callers can
 * test for it without the lock. QrxSetLogFile only swaps the pointer; opening and closing streams
 * is left to its caller. The time functions format an instant as local time, and the GetTimeStr
 * pair passes them the current clock.
 */
#include "utils/qrx_log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <fstream>

std::mutex g_logMutex;

namespace {
// Read without the mutex by the early test; written under it.
std::atomic<FILE*> g_logFile{nullptr};

struct TimeParts {
  struct tm local;
  int64_t millis;
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimeParts ToLocal(int64_t nanos) {
  TimeParts parts{};
  const time_t seconds = static_cast<time_t>(nanos / 1000000000LL);
  localtime_r(&seconds, &parts.local);
  // 1500000000 ns gives 1 second and 500 milliseconds.
  parts.millis = (nanos / 1000000LL) % 1000;
  return parts;
}
}  // namespace

bool IsLogActive() { return g_logFile.load(std::memory_order_acquire) != nullptr; }

void QrxPrint(const char* format, ...) {
  if (format == nullptr || !IsLogActive()) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_logMutex);
  // Loaded again because the destination may have been switched off between the early test and the
  // lock. Relaxed order is enough, as stores happen under the same mutex.
  FILE* dest = g_logFile.load(std::memory_order_relaxed);
  if (dest == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  (void)vfprintf(dest, format, args);
  va_end(args);
  (void)fflush(dest);
}

void QrxSetLogFile(FILE* stream) {
  // Waits for a line in progress, so once this returns no QrxPrint call still uses the previous
  // stream and it may be closed.
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logFile.store(stream, std::memory_order_release);
}

bool IsPrintLog() {
  std::ifstream in("qrxConfig", std::ios::binary);
  if (!in.is_open()) {
    return false;
  }
  std::string line;
  while (std::getline(in, line, '\n')) {
    const size_t eq = line.find('=');
    // A line without '=' becomes both key and value and so cannot match. The comparison is exact:
    // a space around '=' or a carriage return at the end keeps the log off.
    const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    if (key == "isPrintLog" && value == "1") {
      return true;
    }
  }
  return false;
}

std::string FormatTimeStr(int64_t nanosSinceEpoch) {
  const TimeParts now = ToLocal(nanosSinceEpoch);
  char buf[64];
  const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d_%H_%M_%S", &now.local);
  return std::string(buf, n);
}

std::string FormatTimeStr2(int64_t nanosSinceEpoch) {
  const TimeParts now = ToLocal(nanosSinceEpoch);
  char buf[64];
  const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &now.local);
  char out[96];
  // Five milliseconds past the second ends in ".5", so these strings do not sort by time within a
  // second.
  const int len = snprintf(out, sizeof(out), "%.*s.%lld", static_cast<int>(n), buf, static_cast<long long>(now.millis));
  return std::string(out, len > 0 ? static_cast<size_t>(len) : 0);
}

std::string GetTimeStr() { return FormatTimeStr(NowNanos()); }

std::string GetTimeStr2() { return FormatTimeStr2(NowNanos()); }
