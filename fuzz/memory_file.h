// The fuzz input as a file without touching the disk: an anonymous memory file named by its
// descriptor's path, which the reader opens and measures like any other file.
#ifndef QRX_FUZZ_MEMORY_FILE_H
#define QRX_FUZZ_MEMORY_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("container", 0)) {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& Path() const { return path_; }
  bool Ok() const { return fd_ >= 0; }

 private:
  int fd_;
  std::string path_;
};

#endif  // QRX_FUZZ_MEMORY_FILE_H
