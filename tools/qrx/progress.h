// The progress line of long subcommands: "<label> 1234/4096 tiles (30%), 250 tiles/s, 0:11 left",
// redrawn in place on standard error at most a few times a second, only when standard error is
// a terminal and --quiet was not given.
#ifndef QRX_TOOLS_QRX_PROGRESS_H
#define QRX_TOOLS_QRX_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qrx_tool {

class Progress {
 public:
  // `enabled` false (quiet, or standard error not a terminal) makes every call a no-op.
  Progress(std::string label, uint64_t total, bool enabled);
  ~Progress() { Finish(); }
  // Adds `count` finished items; may be called from several threads.
  void Add(uint64_t count);
  // Ends the line (once).
  void Finish();
  // True when standard error is a terminal.
  static bool StderrIsTerminal();

 private:
  void Draw(bool force);
  std::string label_;
  uint64_t total_;
  bool enabled_;
  bool finished_ = false;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::mutex mutex_;
};

// "1:02:03" or "2:03".
std::string FormatDuration(double seconds);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_PROGRESS_H
