// Routes the library's log into a scratch file for the life of the object and returns its
// lines split into their four bracketed fields and the message.
#ifndef QRX_TESTS_SUPPORT_LOG_CAPTURE_H
#define QRX_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstdio>
#include <string>
#include <vector>

struct LogLine {
  std::string time;
  std::string level;
  std::string file;  // base name of the source file
  int line = 0;
  std::string func;
  std::string message;  // the text after the four fields, without the final newline
};

// Splits a log line into its fields; false when the line does not have the four fields.
bool ParseLogLine(const std::string& text, LogLine* line);
// Every line of a log file (a line without the fields keeps its whole text as the message).
std::vector<LogLine> ReadLogLines(const std::string& path);

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every line written so far.
  std::vector<LogLine> Lines() const;
  // How many lines carry exactly this level and message.
  size_t Count(const std::string& level, const std::string& message) const;
  bool Has(const std::string& level, const std::string& message) const { return Count(level, message) != 0; }

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

#endif  // QRX_TESTS_SUPPORT_LOG_CAPTURE_H
