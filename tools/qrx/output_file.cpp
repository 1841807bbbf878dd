#include "tools/qrx/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "tools/qrx/report.h"

namespace qrx_tool {
namespace {

// ---- the registry of live temporaries, read by the signal handler ----

constexpr int kSlots = 32;
constexpr size_t kPathBytes = 4096;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 live
  bool tree = false;          // a folder: removed with all it holds
  char path[kPathBytes] = {0};
};

Slot gSlots[kSlots];
std::once_flag gHandlerOnce;
std::atomic<bool> gHandling{false};

// Removes the folder `name` under `parent` and everything in it, with system calls only (the
// signal handler may not allocate or use stdio). Depth is bounded: our folders are shallow.
void RemoveTreeAt(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 16) {
    return;
  }
  // Worker threads may still add files while we remove them: a few passes until rmdir succeeds.
  for (int pass = 0; pass < 50; ++pass) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
      const long got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* entryName = entry->d_name;
        if (strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0) continue;
        if (entry->d_type == DT_DIR) {
          RemoveTreeAt(fd, entryName, depth + 1);
        } else if (unlinkat(fd, entryName, 0) != 0 && errno == EISDIR) {
          RemoveTreeAt(fd, entryName, depth + 1);
        }
      }
    }
    close(fd);
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
  }
}

void RemoveSlot(Slot& slot) {
  if (slot.tree) {
    RemoveTreeAt(AT_FDCWD, slot.path, 0);
  } else {
    unlink(slot.path);
  }
}

extern "C" void RemoveTemporariesOnSignal(int signal) {
  if (!gHandling.exchange(true)) {
    for (Slot& slot : gSlots) {
      if (slot.state.load(std::memory_order_acquire) == 2) RemoveSlot(slot);
    }
  }
  // Ends the process by the same signal, so that its parent sees the usual status (128 + signal).
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  kill(getpid(), signal);
}

void InstallHandler() {
  std::call_once(gHandlerOnce, [] {
    for (const int signal : kSignals) {
      struct sigaction old {};
      sigaction(signal, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // started with the signal ignored (nohup): keep it so
      struct sigaction action {};
      action.sa_handler = RemoveTemporariesOnSignal;
      sigemptyset(&action.sa_mask);
      for (const int other : kSignals) sigaddset(&action.sa_mask, other);
      sigaction(signal, &action, nullptr);
    }
  });
}

// A registry slot holding `path`, or -1 when the path is too long or every slot is taken.
int Register(const std::string& path, bool tree) {
  InstallHandler();
  if (path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!gSlots[i].state.compare_exchange_strong(expected, 1)) continue;
    memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].tree = tree;
    gSlots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) gSlots[slot].state.store(0, std::memory_order_release);
}

// Blocks the removing signals in this thread while a temporary becomes the target, so that the
// handler never removes a target just renamed into place.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class Sync { kFile, kFolderEntries, kFolderTree };

bool SyncPath(const std::string& path, Sync what, std::string* error) {
  const int fd = open(path.c_str(), (what == Sync::kFile ? O_RDONLY : O_RDONLY | O_DIRECTORY) | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + " to make it durable: " + strerror(errno);
    return false;
  }
  // A folder of many files is made durable at once with its file system.
  const int synced = what == Sync::kFolderTree ? syncfs(fd) : fsync(fd);
  const int why = errno;
  close(fd);
  if (synced != 0 && why != EINVAL) {  // some file systems cannot sync a folder; nothing is lost there
    *error = "cannot make " + path + " durable: " + strerror(why);
    return false;
  }
  return true;
}

}  // namespace

bool OutputFile::Create(const std::string& target, OutputKind kind, std::string* error) {
  Discard();
  target_ = target;
  kind_ = kind;
  const std::string folder = Folder(target);
  std::string base = BaseName(target);
  if (base.empty() || base == "." || base == "..") {
    *error = "cannot write " + target + ": not a file name";
    return false;
  }
  if (base.size() > 200) base.resize(200);  // room for the suffix within a name's 255 bytes
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".tmp-%ld-%08x", static_cast<long>(getpid()), random());
    const std::string path = (folder == "/" ? "/" : folder + "/") + "." + base + suffix;
    int made = 0;
    if (kind == OutputKind::kFolder) {
      made = mkdir(path.c_str(), 0777);
    } else {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      made = fd < 0 ? -1 : close(fd);
    }
    if (made != 0 && errno == EEXIST) continue;
    if (made != 0) {
      *error = "cannot create a file in " + folder + " for " + target + ": " + strerror(errno);
      return false;
    }
    temporary_ = path;
    const int slot = Register(path, kind == OutputKind::kFolder);
    if (slot < 0) {
      *error = "cannot write " + target + ": its path is too long";
      Discard();
      return false;
    }
    slots_.push_back(slot);
    return true;
  }
  *error = "cannot find a free temporary name in " + folder + " for " + target;
  return false;
}

void OutputFile::AlsoRemove(const std::string& path, bool tree) {
  const int slot = Register(path, tree);
  if (slot >= 0) slots_.push_back(slot);
}

bool OutputFile::Commit(std::string* error) { return CommitTogether({this}, error); }

bool OutputFile::MakeDurable(std::string* error) {
  if (temporary_.empty()) {
    *error = "nothing was written for " + target_;
    return false;
  }
  return SyncPath(temporary_, kind_ == OutputKind::kFolder ? Sync::kFolderTree : Sync::kFile, error);
}

bool OutputFile::Place(std::string* error) {
  if (rename(temporary_.c_str(), target_.c_str()) == 0) {
    // The output is whole: nothing registered with it is to be removed any more (a writer removes
    // its own journal when it flushes).
    for (const int slot : slots_) Unregister(slot);
    slots_.clear();
    temporary_.clear();
    return true;
  }
  const int why = errno;
  struct stat st {};
  // A folder in place of an earlier one: the two are exchanged in one step, and the earlier
  // one, now under the temporary name, is removed afterwards (a signal removes it as well).
  if (kind_ == OutputKind::kFolder && (why == ENOTEMPTY || why == EEXIST) && lstat(target_.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    for (size_t i = 1; i < slots_.size(); ++i) Unregister(slots_[i]);
    slots_.resize(1);
    replaced_ = true;
    return true;
  }
  *error = "cannot rename the finished " + std::string(kind_ == OutputKind::kFolder ? "folder" : "file") + " to " +
           target_ + ": " + strerror(why);
  return false;
}

void OutputFile::Finish() {
  if (replaced_) {  // the earlier folder, under the temporary name
    Discard();
    replaced_ = false;
  }
  // The new name is durable once the folder is; a failure there leaves the rename done all the same.
  std::string ignored;
  (void)SyncPath(Folder(target_), Sync::kFolderEntries, &ignored);
}

bool OutputFile::CommitTogether(const std::vector<OutputFile*>& outputs, std::string* error) {
  auto discardAll = [&outputs] {
    for (OutputFile* output : outputs) {
      // An earlier folder already exchanged goes back to its name before the new one is removed.
      if (output->replaced_) {
        (void)renameat2(AT_FDCWD, output->temporary_.c_str(), AT_FDCWD, output->target_.c_str(), RENAME_EXCHANGE);
        output->replaced_ = false;
      }
      output->Discard();
    }
  };
  for (OutputFile* output : outputs) {
    if (!output->MakeDurable(error)) {
      discardAll();
      return false;
    }
  }
  {
    // The renames follow one another with the removing signals held: a Ctrl-C lands before all
    // of them or after all of them.
    SignalsHeld held;
    for (OutputFile* output : outputs) {
      if (!output->Place(error)) {
        discardAll();
        return false;
      }
    }
  }
  for (OutputFile* output : outputs) output->Finish();
  return true;
}

void OutputFile::Discard() {
  for (const int slot : slots_) {
    RemoveSlot(gSlots[slot]);
    Unregister(slot);
  }
  slots_.clear();
  temporary_.clear();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool RefuseOutputIsInput(const char* command, const std::string& input, const std::string& output) {
  if (!SameFile(input, output)) return false;
  PrintError(command, output + " is the file being read; writing it would destroy it (choose another output)");
  return true;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t length, std::string* error) {
  if (path == "-") {
    if (fwrite(data, 1, length, stdout) != length || fflush(stdout) != 0) {
      *error = "cannot write to standard output: " + std::string(strerror(errno));
      return false;
    }
    return true;
  }
  OutputFile out;
  if (!out.Create(path, OutputKind::kFile, error)) return false;
  const int fd = open(out.Path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fd, bytes + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *error = "cannot write " + path + ": " + strerror(put < 0 ? errno : ENOSPC);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  if (close(fd) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return out.Commit(error);
}

}  // namespace qrx_tool
