// Every file and folder qrx writes goes through OutputFile: it is made under a temporary name in
// the target's folder (".NAME.tmp-PID-RANDOM"), synced, and renamed onto the target only when
// whole, so that a failure, a signal or a crash never leaves a damaged target. An existing target
// is replaced on success and left untouched otherwise. SIGINT, SIGTERM and SIGHUP remove the live
// temporaries (and the files registered beside them, such as a writer's journal) and end the
// process by the same signal.
#ifndef QRX_TOOLS_QRX_OUTPUT_FILE_H
#define QRX_TOOLS_QRX_OUTPUT_FILE_H

#include <string>
#include <vector>

namespace qrx_tool {

enum class OutputKind { kFile, kFolder };

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Discard(); }

  // Creates the temporary beside `target` (an empty file, or an empty folder) and registers it
  // for removal on a signal. False with *error set (the system's reason in words).
  [[nodiscard]] bool Create(const std::string& target, OutputKind kind, std::string* error);
  // The temporary's path, to be written.
  const std::string& Path() const { return temporary_; }
  const std::string& Target() const { return target_; }
  // Another path that belongs to the temporary and goes with it on a failure or a signal (a
  // writer's journal; a folder, with all it holds, when `tree`). Commit leaves it in place.
  void AlsoRemove(const std::string& path, bool tree = false);
  // Makes the temporary durable (the file, or the folder's file system), renames it onto the
  // target and syncs the target's folder. A folder in place of an earlier folder is exchanged with
  // it in one step (the earlier one is then removed): replace on success, as for files.
  [[nodiscard]] bool Commit(std::string* error);
  // Commits outputs that belong together (a DeepZoom tile folder and its .dzi): every one is made
  // durable first, then all are renamed with the removing signals held.
  [[nodiscard]] static bool CommitTogether(const std::vector<OutputFile*>& outputs, std::string* error);
  // Removes the temporary and its companions; the target is never touched.
  void Discard();

 private:
  [[nodiscard]] bool MakeDurable(std::string* error);
  [[nodiscard]] bool Place(std::string* error);
  void Finish();

  std::string target_;
  std::string temporary_;
  OutputKind kind_ = OutputKind::kFile;
  bool replaced_ = false;   // the temporary name holds the earlier folder the target replaced
  std::vector<int> slots_;  // registry slots of the temporary and its companions
};

// True when both paths exist and name the same file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);
// When `output` is the file `input` (the one being read), prints why it is refused and returns
// true; nothing has been written then.
bool RefuseOutputIsInput(const char* command, const std::string& input, const std::string& output);

// Writes `length` bytes to `path` through an OutputFile; "-" is standard output. False with
// *error set.
[[nodiscard]] bool WriteWholeFile(const std::string& path, const void* data, size_t length, std::string* error);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_OUTPUT_FILE_H
