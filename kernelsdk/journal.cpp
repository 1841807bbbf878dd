// The writer's journal: building and queueing records, the syncer that makes them durable after
// the bytes they point at, and reading a journal back up to its last whole record.
#define QRX_MODULE QRX_MODULE_JOURNAL

#include "kernelsdk/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include "imagekernels/simd/crc32c_kernels.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace qrxjournal {

// Carries records through three stages: a Payload collects little-endian fields, Append frames
// them into the queue shared with the syncer thread, and Sync takes the whole queue and writes it
// out behind the data it describes. Two locks divide the shared state: mutex_ guards the queue,
// the interval and the stop flag, syncMutex_ spans a whole sync, and where both are held
// syncMutex_ is taken first. Read undoes the framing and Fields undoes the payload encoding, so
// writing and reading code must change together. Detach, Remove and the destructor stop the thread
// before they close descriptors.
std::string PathFor(const std::string& fileName) { return fileName + ".journal"; }

uint32_t Crc32c(const uint8_t* data, size_t length) {
  // The formula below would also give 0 for no bytes (all ones XOR all ones), so this shortcut
  // agrees with it.
  if (length == 0 || data == nullptr) {
    return 0;
  }
  // Chosen once, on the first call that has bytes; the language makes this initialisation safe
  // across threads.
  static const KrelCrc32cKernels* const kernels = KrelCrc32cKernelsChosen();
  return kernels->update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

// ---- building records ----

Payload& Payload::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return *this;
}

Payload& Payload::U64(uint64_t v) {
  // Low half first, matching Fields::U64: 0x0000000100000002 is stored as 02 00 00 00 01 00 00 00.
  U32(static_cast<uint32_t>(v));
  return U32(static_cast<uint32_t>(v >> 32));
}

Payload& Payload::F32(float v) {
  uint32_t bits = 0;
  // Copies the bit pattern instead of converting the value, so F32 on the reading side restores
  // exactly the same float.
  memcpy(&bits, &v, sizeof(bits));
  return U32(bits);
}

Payload& Payload::Bytes(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + length);
  return *this;
}

Payload& Payload::Text(const std::string& text) {
  U32(static_cast<uint32_t>(text.size()));
  return Bytes(text.data(), text.size());
}

namespace {

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Appends one whole record (type, length, payload, CRC) to `out`.
void Frame(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& payload) {
  // `out` may already hold earlier records, so positions are kept as indices: the resize and
  // insert calls can move the buffer and would leave a pointer dangling.
  const size_t start = out.size();
  out.resize(start + 8);
  StoreU32(&out[start], type);
  StoreU32(&out[start + 4], static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // Computed before room for the CRC is added, so it covers type, length and payload only. A tile
  // record has a payload of 32 bytes and so takes 8 + 32 + 4 = 44 bytes.
  const uint32_t crc = Crc32c(&out[start], out.size() - start);
  out.resize(out.size() + 4);
  StoreU32(&out[out.size() - 4], crc);
}

[[nodiscard]] bool WriteAllFd(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as a failure too; retrying it could loop forever.
    if (n <= 0) {
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The kind of a failed write or sync: a full disk by its name, anything else a write failure.
uint32_t WriteKind() { return errno == ENOSPC || errno == EDQUOT ? QRX_KIND_NO_SPACE : QRX_KIND_CREATE; }

}  // namespace

// ---- reading back ----

uint32_t Read(const std::string& path, Contents& contents) {
  contents = Contents{};
  uint32_t kind = 0;
  uint64_t size = 0;
  QrxFileHandle file = QrxOpenFileToRead(path.c_str(), &kind, &size);
  if (file == nullptr) {
    QRX_LOG_ERROR("open journal %s failed!\n", path.c_str());
    return QRX_MAKE_ERR(QRX_MODULE, __LINE__, kind);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // An empty file skips the read and is then refused by the head check, as it is shorter than
  // kHeadSize.
  const size_t got = size == 0 ? 0 : QrxReadFileAt(file, 0, bytes.data(), bytes.size());
  (void)QrxCloseFile(file);
  if (got != bytes.size()) {
    QRX_LOG_ERROR("read journal %s failed!\n", path.c_str());
    return QRX_ERR(QRX_KIND_READ);
  }
  if (bytes.size() < kHeadSize || memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0 || LoadU32(&bytes[8]) != kVersion) {
    QRX_LOG_ERROR("%s is not a journal of version %u!\n", path.c_str(), kVersion);
    return QRX_ERR(QRX_KIND_NOT_CONTAINER);
  }
  size_t pos = kHeadSize;
  // 12 is the smallest record: 8 bytes of type and length, no payload, 4 of CRC. `pos` never
  // passes the end, so the unsigned subtraction cannot wrap.
  while (bytes.size() - pos >= 12) {
    const uint32_t type = LoadU32(&bytes[pos]);
    const uint32_t length = LoadU32(&bytes[pos + 4]);
    // The length is tested before anything is read through it. With 20 bytes left and a length of
    // 32, only 20 - 12 = 8 payload bytes could exist, so the loop stops and those 20 bytes become
    // ignoredBytes.
    if (length > kMaxPayload || bytes.size() - pos - 12 < length) {
      break;
    }
    if (Crc32c(&bytes[pos], 8 + static_cast<size_t>(length)) != LoadU32(&bytes[pos + 8 + length])) {
      break;
    }
    Record record;
    record.type = type;
    record.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                          bytes.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
    contents.records.push_back(std::move(record));
    pos += 12 + static_cast<size_t>(length);
  }
  // A damaged tail is a warning, not an error: the records before it are returned with QRX_OK.
  contents.ignoredBytes = bytes.size() - pos;
  if (contents.ignoredBytes != 0) {
    QRX_LOG_WARN("journal %s: %" PRIu64 " bytes after record %zu are torn or damaged, ignored\n", path.c_str(),
                 contents.ignoredBytes, contents.records.size());
  }
  return QRX_OK;
}

uint32_t Fields::U32() {
  // Failure is sticky: after one short read every later U32, U64, F32 and Text fails as well, so a
  // caller can read a run of fields and test Ok() once at the end.
  if (!ok_ || bytes_.size() - pos_ < 4) {
    ok_ = false;
    return 0;
  }
  const uint32_t v = LoadU32(&bytes_[pos_]);
  pos_ += 4;
  return v;
}

uint64_t Fields::U64() {
  // The low half is read in a statement of its own, because the operands of | have no fixed order
  // of evaluation and both calls move pos_.
  const uint64_t low = U32();
  return low | static_cast<uint64_t>(U32()) << 32;
}

float Fields::F32() {
  const uint32_t bits = U32();
  float v = 0;
  memcpy(&v, &bits, sizeof(v));
  return v;
}

std::string Fields::Text() {
  const uint32_t length = U32();
  // Compares with what remains, so a damaged length cannot lead to a read beyond the payload.
  if (!ok_ || bytes_.size() - pos_ < length) {
    ok_ = false;
    return {};
  }
  std::string text(reinterpret_cast<const char*>(&bytes_[pos_]), length);
  pos_ += length;
  return text;
}

std::vector<uint8_t> Fields::Rest() {
  // Does not look at ok_: after a failed read it still returns the bytes from pos_ on, and only
  // Ok() tells the difference.
  std::vector<uint8_t> rest(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
  pos_ = bytes_.size();
  return rest;
}

// ---- recovery helpers ----

bool ReadTile(FILE* file, uint64_t offset, uint32_t length, uint32_t crc, std::vector<uint8_t>& out) {
  out.resize(length);
  // A length of 0 is refused outright; otherwise a record with length 0 and CRC 0 would pass as a
  // whole tile, since the CRC of no bytes is 0.
  if (length == 0 || QrxReadFileAt(file, offset, out.data(), length) != length) {
    return false;
  }
  return Crc32c(out.data(), length) == crc;
}

uint32_t CommitFile(const std::string& tempPath, const std::string& finalPath) {
  const int fd = open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  // The sync comes before the rename: in the other order a power loss could leave the final name
  // on a file whose bytes never reached the disk.
  if (fd < 0 || fsync(fd) != 0) {
    QRX_LOG_ERROR("sync %s failed: %s\n", tempPath.c_str(), strerror(errno));
    // Taken before close(), which may change errno.
    const uint32_t kind = WriteKind();
    if (fd >= 0) {
      close(fd);
    }
    return QRX_MAKE_ERR(QRX_MODULE, __LINE__, kind);
  }
  close(fd);
  if (rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    QRX_LOG_ERROR("rename %s to %s failed: %s\n", tempPath.c_str(), finalPath.c_str(), strerror(errno));
    return QRX_MAKE_ERR(QRX_MODULE, __LINE__, QrxKindOfErrno(errno, QRX_KIND_CREATE));
  }
  const size_t slash = finalPath.find_last_of('/');
  // "out/a" gives "out", "/a" gives "/", and a bare "a" gives the current folder.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder makes the rename itself durable. It is best effort: the file is already in
  // place, so a failure here does not change the result.
  if (dirFd >= 0) {
    (void)fsync(dirFd);
    close(dirFd);
  }
  return QRX_OK;
}

uint32_t NothingToRecover(const std::string& path, const char* what) {
  QRX_LOG_ERROR("journal %s holds %s, nothing to recover!\n", path.c_str(), what);
  return QRX_ERR(QRX_KIND_STATE);
}

uint32_t ArgumentRefused() { return QRX_ERR(QRX_KIND_INVALID); }

uint32_t WrongRole() { return QRX_ERR(QRX_KIND_STATE); }

uint32_t OpenFailed(const std::string& path, uint32_t kind) {
  QRX_LOG_ERROR("open %s failed!\n", path.c_str());
  // The code carries the journal's module and this line whoever calls; only the kind is the
  // caller's.
  return QRX_MAKE_ERR(QRX_MODULE, __LINE__, kind);
}

uint32_t CreateFailed(const std::string& path) {
  QRX_LOG_ERROR("create %s failed!\n", path.c_str());
  return QRX_ERR(QRX_KIND_CREATE);
}

uint32_t MemoryExhausted() {
  QRX_LOG_ERROR("allocate memory error!\n");
  return QRX_ERR(QRX_KIND_MEMORY);
}

}  // namespace qrxjournal

// ---- the writer's journal ----

std::unique_ptr<QrxJournal> QrxJournal::Create(const std::string& fileName, int dataFd, uint32_t intervalMs,
                                               uint32_t& code) {
  const std::string path = qrxjournal::PathFor(fileName);
  // O_TRUNC empties any journal left under this name, so an earlier one has to be recovered before
  // the writer is created.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    QRX_LOG_ERROR("create journal %s failed: %s\n", path.c_str(), strerror(errno));
    code = QRX_MAKE_ERR(QRX_MODULE, __LINE__, QrxKindOfErrno(errno, QRX_KIND_CREATE));
    return nullptr;
  }
  // Zero-filled, which supplies the last four bytes of the head.
  uint8_t head[qrxjournal::kHeadSize] = {0};
  memcpy(head, qrxjournal::kMagic, sizeof(qrxjournal::kMagic));
  qrxjournal::StoreU32(head + 8, qrxjournal::kVersion);
  if (!qrxjournal::WriteAllFd(fd, head, sizeof(head))) {
    QRX_LOG_ERROR("write journal %s failed: %s\n", path.c_str(), strerror(errno));
    code = QRX_MAKE_ERR(QRX_MODULE, __LINE__, qrxjournal::WriteKind());
    // From here on a failure also deletes the file, so no journal without a writer stays behind.
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  // A descriptor of its own on the data file: the syncer never depends on the writer's stream.
  const int ownDataFd = fcntl(dataFd, F_DUPFD_CLOEXEC, 0);
  if (ownDataFd < 0) {
    QRX_LOG_ERROR("duplicate the descriptor of %s failed: %s\n", fileName.c_str(), strerror(errno));
    code = QRX_ERR(QRX_KIND_CREATE);
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  code = QRX_OK;
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<QrxJournal>(new QrxJournal(path, fd, ownDataFd, intervalMs));
}

QrxJournal::QrxJournal(std::string path, int fd, int dataFd, uint32_t intervalMs)
    : path_(std::move(path)), fd_(fd), dataFd_(dataFd), intervalMs_(intervalMs) {}

QrxJournal::~QrxJournal() {
  // The thread is joined first, so the last Sync below runs alone and picks up what was still
  // queued. After Remove fd_ is -1 and that step is skipped; after Detach Sync finds no data
  // descriptor and writes nothing.
  StopSyncer();
  if (fd_ >= 0) {
    (void)Sync();
    close(fd_);
  }
  CloseData();
}

void QrxJournal::CloseData() {
  // Waits for a running sync, so the descriptor is not closed between its check and its fdatasync.
  std::lock_guard<std::mutex> syncLock(syncMutex_);
  if (dataFd_ >= 0) {
    close(dataFd_);
    dataFd_ = -1;
  }
}

void QrxJournal::SetInterval(uint32_t intervalMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  intervalMs_ = intervalMs;
  // Ends the current wait, so the new interval applies at once; Run then also syncs whatever is
  // queued without waiting longer.
  wake_.notify_all();
}

void QrxJournal::Append(uint32_t type, const qrxjournal::Payload& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Framing under the lock keeps records whole and in the order of the calls. No wake-up is sent,
  // so records gather until the interval ends and share one sync.
  qrxjournal::Frame(queued_, type, payload.Data());
  // The syncer starts with the first record: a writer that journals nothing runs no thread.
  if (!stop_ && !syncer_.joinable()) {
    // The new thread blocks on mutex_ until this call returns. It uses `this`, which is why the
    // destructor must join it.
    syncer_ = std::thread([this] { Run(); });
  }
}

void QrxJournal::AppendTile(uint32_t scan, uint32_t level, uint32_t x, uint32_t y, uint64_t offset, uint32_t length,
                            uint32_t crc) {
  qrxjournal::Payload p;
  p.U32(scan).U32(level).U32(x).U32(y).U64(offset).U32(length).U32(crc);
  Append(qrxjournal::kTile, p);
}

void QrxJournal::AppendPlaneTile(uint32_t scan, uint32_t position, uint32_t x, uint32_t y, uint64_t offset,
                                 uint32_t length, uint32_t crc) {
  qrxjournal::Payload p;
  p.U32(scan).U32(position).U32(x).U32(y).U64(offset).U32(length).U32(crc);
  Append(qrxjournal::kPlaneTile, p);
}

uint32_t QrxJournal::Sync() {
  std::lock_guard<std::mutex> syncLock(syncMutex_);
  std::vector<uint8_t> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is taken before the data is synced. A record queued during that sync stays for the
    // next batch, since its tile's bytes may not be covered by this one.
    batch.swap(queued_);
  }
  if (batch.empty() || fd_ < 0 || dataFd_ < 0) {
    return failed_;
  }
  // Tested after the queue was emptied, so it does not grow after a failure. A failed write may
  // leave half a record, and Read would stop there, so appending more would be useless.
  if (failed_ != QRX_OK) {
    return failed_;
  }
  // The bytes the records point at first, then the records.
  if (fdatasync(dataFd_) != 0) {
    QRX_LOG_ERROR("sync of the data behind journal %s failed: %s\n", path_.c_str(), strerror(errno));
    failed_ = QRX_MAKE_ERR(QRX_MODULE, __LINE__, qrxjournal::WriteKind());
    return failed_;
  }
  if (!qrxjournal::WriteAllFd(fd_, batch.data(), batch.size()) || fdatasync(fd_) != 0) {
    QRX_LOG_ERROR("write journal %s failed: %s\n", path_.c_str(), strerror(errno));
    failed_ = QRX_MAKE_ERR(QRX_MODULE, __LINE__, qrxjournal::WriteKind());
    return failed_;
  }
  return QRX_OK;
}

void QrxJournal::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // No predicate: a timeout, a notification and a spurious wake-up all lead to the same tests of
    // stop_ and the queue.
    wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_));
    if (stop_) {
      break;
    }
    if (queued_.empty()) {
      continue;
    }
    // Sync locks mutex_ itself, so holding it here would deadlock; releasing it also lets Append
    // go on during the slow disk work. A stop requested meanwhile is seen by the loop condition.
    lock.unlock();
    (void)Sync();
    lock.lock();
  }
}

void QrxJournal::StopSyncer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  // Joined with mutex_ released, because Run needs it to see stop_ and leave. Append starts no
  // thread once stop_ is set, and a second call finds nothing to join.
  if (syncer_.joinable()) {
    syncer_.join();
  }
}

void QrxJournal::Detach() {
  StopSyncer();
  CloseData();
}

void QrxJournal::Remove() {
  // Records still queued are not written, as the journal is about to go.
  StopSyncer();
  CloseData();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  // A journal that is already gone counts as removed.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    QRX_LOG_WARN("remove journal %s failed: %s\n", path_.c_str(), strerror(errno));
  }
}
