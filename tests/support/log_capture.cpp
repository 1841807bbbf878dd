/*
 * Captures log output through a temporary file. The constructor creates the file and hands it to
 * the library, and the queries read it back by path and parse it afresh on each call. The
 * destructor undoes this in reverse and deletes the file.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "utils/qrx_log.h"

ScopedLogCapture::ScopedLogCapture() {
  char tmpl[] = "/tmp/qrx_log_XXXXXX";
  const int fd = mkstemp(tmpl);
  // If no file can be created, the library is given a null log file.
  if (fd >= 0) {
    close(fd);
    path_ = tmpl;
    file_ = fopen(path_.c_str(), "wb");
  }
  QrxSetLogFile(file_);
}

ScopedLogCapture::~ScopedLogCapture() {
  // Detached before fclose, so the library is not left holding a closed stream.
  QrxSetLogFile(nullptr);
  if (file_ != nullptr) {
    fclose(file_);
  }
  if (!path_.empty()) {
    unlink(path_.c_str());
  }
}

namespace {
// The text between `open` at `pos` and the next `close`; advances `pos` past it.
bool Field(const std::string& text, size_t& pos, std::string* out) {
  // The bracket must be exactly at pos, so fields have to follow each other without a gap.
  if (pos >= text.size() || text[pos] != '[') return false;
  const size_t end = text.find(']', pos + 1);
  if (end == std::string::npos) return false;
  *out = text.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  return true;
}
}  // namespace

bool ParseLogLine(const std::string& text, LogLine* line) {
  size_t pos = 0;
  std::string where;
  if (!Field(text, pos, &line->time) || !Field(text, pos, &line->level) || !Field(text, pos, &where) ||
      !Field(text, pos, &line->func)) {
    return false;
  }
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos) return false;
  line->file = where.substr(0, colon);
  line->line = std::atoi(where.c_str() + colon + 1);
  line->message = text.substr(pos);
  return true;
}

std::vector<LogLine> ReadLogLines(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    LogLine line;
    if (!ParseLogLine(text, &line)) {
      // A failed parse may already have filled some fields, so they are reset first.
      line = LogLine();
      line.message = text;  // the continuation of a message holding a line break
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<LogLine> ScopedLogCapture::Lines() const { return ReadLogLines(path_); }

size_t ScopedLogCapture::Count(const std::string& level, const std::string& message) const {
  size_t n = 0;
  for (const auto& line : Lines()) {
    if (line.level == level && line.message == message) {
      n++;
    }
  }
  return n;
}
