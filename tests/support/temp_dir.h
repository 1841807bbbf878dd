// A scratch directory that is removed with its contents when the fixture ends, and a
// scoped change of the working directory (the log switch file and log files live there).
#ifndef QRX_TESTS_SUPPORT_TEMP_DIR_H
#define QRX_TESTS_SUPPORT_TEMP_DIR_H

#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

// Whole file as bytes (empty when missing); writes bytes to a file.
std::vector<unsigned char> ReadAllBytes(const std::string& path);
void WriteAllBytes(const std::string& path, const std::vector<unsigned char>& bytes);

#endif  // QRX_TESTS_SUPPORT_TEMP_DIR_H
