/*
 * Keeps one status line on standard error up to date and formats the times in it. The constructor
 * starts the clock and draws at once; Add and Finish then hold the mutex while they change the
 * counters and call Draw, which takes no lock itself. The destructor also runs Finish, so the line
 * is ended even without an explicit call.
 */
#include "tools/qrx/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace qrx_tool {

Progress::Progress(std::string label, uint64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled) {
  start_ = lastDraw_ = std::chrono::steady_clock::now();
  if (enabled_) Draw(true);
}

bool Progress::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void Progress::Add(uint64_t count) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  done_ += count;
  Draw(false);
}

void Progress::Finish() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  Draw(true);
  fputc('\n', stderr);
  fflush(stderr);
}

void Progress::Draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // A skipped redraw loses nothing: done_ is already raised, and the next draw shows it.
  if (!force && now - lastDraw_ < std::chrono::milliseconds(200)) return;
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0.0 ? static_cast<double>(done_) / elapsed : 0.0;
  char line[256];
  int n =
      snprintf(line, sizeof(line), "\r%s %llu/%llu (%.0f%%)", label_.c_str(), static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(total_), total_ != 0 ? 100.0 * done_ / total_ : 100.0);
  // n is the length the text needed, so a long label that filled the buffer gets no tail; a zero
  // rate would divide by zero below.
  if (n > 0 && static_cast<size_t>(n) < sizeof(line) && rate > 0.0) {
    const double left = done_ < total_ ? static_cast<double>(total_ - done_) / rate : 0.0;
    snprintf(line + n, sizeof(line) - n, ", %.0f/s, %s left, %s elapsed", rate, FormatDuration(left).c_str(),
             FormatDuration(elapsed).c_str());
  }
  fprintf(stderr, "%s\033[K", line);
  fflush(stderr);
}

std::string FormatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounds before splitting, so 59.6 gives 1:00 and not 0:60.
  const uint64_t total = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    snprintf(text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
             static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60));
  } else {
    snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(total / 60),
             static_cast<unsigned long long>(total % 60));
  }
  return text;
}

}  // namespace qrx_tool
