// The journal beside a file being written (NAME.journal next to NAME): what the writer's caller
// set (configuration, regions, scanner strings, pictures, private entries, tile coding) and one
// record per level-0 tile once its bytes are in the file, so that a scan cut short by a crash, a
// power loss or a kill can be rebuilt (QrxRecoverFile). Codes of module 0xB0.
//
// Layout (little-endian): a 16-byte head, the magic "QRXJRNL" and a zero byte, the version (u32,
// 1) and a zero u32; then records, each a type (u32), the length of its payload (u32), the
// payload, and the CRC-32C (u32) of the type, the length and the payload. A record that does not
// end inside the file or whose CRC does not match ends the journal: what follows it is ignored.
//
// Durability: a tile's record is queued only after its bytes were handed to the system; a syncer
// thread, at most once per interval, makes the data file durable (fdatasync), then appends the
// queued records and makes the journal durable. A record on disk thus never points at bytes that
// are not.
#ifndef QRX_KERNELSDK_JOURNAL_H
#define QRX_KERNELSDK_JOURNAL_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrxjournal {

constexpr char kMagic[8] = {'Q', 'R', 'X', 'J', 'R', 'N', 'L', '\0'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeadSize = 16;
constexpr uint32_t kDefaultIntervalMs = 1000;
// Largest payload a reader accepts (a picture or a private entry); bounds a damaged length.
constexpr uint32_t kMaxPayload = 1u << 30;

enum RecordType : uint32_t {
  kConfig = 1,     // tileW, tileH, imageW, imageH, scanRatio, downsamplingRatio, mpp (u32 / f32 bits)
  kRegion = 2,     // x, y, width, height: a region of the last configuration
  kScanner = 3,    // four strings, each a u32 length and its bytes
  kPicture = 4,    // kind (0 label, 1 preview, 2 thumbnail), width, height, then the JPEG bytes
  kPrivate = 5,    // tag, then the bytes
  kCoding = 6,     // quality, sampling (QRX_SAMPLING_*) stated for the caller's tiles
  kTile = 7,       // scan, level, x, y, offset (u64, absolute in the file), length, CRC-32C of the bytes
  kPlanes = 8,     // the focal planes: count, then per plane its position (u32) and distance (f32 bits)
  kPlaneTile = 9,  // a level-0 tile of a focal plane: scan, plane position, x, y, offset, length, CRC
};

// The journal's name for the file `fileName`.
std::string PathFor(const std::string& fileName);

// CRC-32C of `length` bytes (0 for none), through the fastest kernel of this machine.
uint32_t Crc32c(const uint8_t* data, size_t length);

// Payload builder: little-endian fields appended in order.
class Payload {
 public:
  Payload& U32(uint32_t v);
  Payload& U64(uint64_t v);
  Payload& F32(float v);
  Payload& Bytes(const void* data, size_t length);
  // A u32 length, then the bytes.
  Payload& Text(const std::string& text);
  const std::vector<uint8_t>& Data() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// One record read back.
struct Record {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// What a journal holds: its whole records in order, and the bytes after the last of them that
// were ignored (a torn or damaged record and everything behind it).
struct Contents {
  std::vector<Record> records;
  uint64_t ignoredBytes = 0;
};

// Reads the journal at `path`. Kind 0xFA/0xF9/0xFE when it cannot be read, 0xF7 for a head
// without the magic or of another version.
[[nodiscard]] uint32_t Read(const std::string& path, Contents& contents);

// Reads `length` bytes at `offset` of `file` into `out` and tells whether they are whole and
// their CRC-32C is `crc`.
bool ReadTile(FILE* file, uint64_t offset, uint32_t length, uint32_t crc, std::vector<uint8_t>& out);

// Makes the complete file `tempPath` durable and renames it to `finalPath` (then syncs the
// folder). Kind 0xFF (0xF5 for a full disk) when a step fails.
[[nodiscard]] uint32_t CommitFile(const std::string& tempPath, const std::string& finalPath);

// The code of a recovery that found nothing to rebuild (no configuration, or no tile whose bytes
// are whole): kind 0xFD.
[[nodiscard]] uint32_t NothingToRecover(const std::string& path, const char* what);

// The codes of the journal's exported functions for what they detect themselves: a refused
// argument (kind 0xFC), a handle of the other role (0xFD), a file that cannot be opened (the
// kind given) or created (0xFF), memory exhausted (0xFB).
[[nodiscard]] uint32_t ArgumentRefused();
[[nodiscard]] uint32_t WrongRole();
[[nodiscard]] uint32_t OpenFailed(const std::string& path, uint32_t kind);
[[nodiscard]] uint32_t CreateFailed(const std::string& path);
[[nodiscard]] uint32_t MemoryExhausted();

// Little-endian field reader over a payload; every read past the end fails the reader.
class Fields {
 public:
  explicit Fields(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint32_t U32();
  uint64_t U64();
  float F32();
  std::string Text();
  // The rest of the payload.
  std::vector<uint8_t> Rest();
  bool Ok() const { return ok_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace qrxjournal

// The writer's journal: created beside its file, fed by the writer's calls, made durable by its
// syncer thread, removed when the file is complete or the scan abandoned.
class QrxJournal {
 public:
  // Creates (or truncates) the journal of `fileName`, whose bytes go through `dataFd` (duplicated
  // for the syncer), with the interval `intervalMs` (above 0); the syncer starts with the first
  // record. Null with `code` set when it cannot be created.
  static std::unique_ptr<QrxJournal> Create(const std::string& fileName, int dataFd, uint32_t intervalMs,
                                            uint32_t& code);
  // Stops the syncer after a last sync; the journal stays on disk.
  ~QrxJournal();
  QrxJournal(const QrxJournal&) = delete;
  QrxJournal& operator=(const QrxJournal&) = delete;

  void SetInterval(uint32_t intervalMs);
  // Queues a record; written at the next sync.
  void Append(uint32_t type, const qrxjournal::Payload& payload);
  // Queues the record of a tile whose bytes were already handed to the system (written and the
  // stream flushed).
  void AppendTile(uint32_t scan, uint32_t level, uint32_t x, uint32_t y, uint64_t offset, uint32_t length,
                  uint32_t crc);
  // The same for a tile of the focal plane at `position` (record kPlaneTile).
  void AppendPlaneTile(uint32_t scan, uint32_t position, uint32_t x, uint32_t y, uint64_t offset, uint32_t length,
                       uint32_t crc);
  // Syncs now what is queued (data file first, then the journal). Kind 0xFF (0xF5 for a full
  // disk) when a write or a sync fails; later syncs then stop.
  [[nodiscard]] uint32_t Sync();
  // When the data file is complete, before it is closed: stops the syncer; nothing more is synced
  // (the journal is removed once the file is closed; should closing fail, it keeps what it
  // holds).
  void Detach();
  // Stops the syncer and deletes the journal (the file is complete, or its scan was abandoned).
  void Remove();
  const std::string& Path() const { return path_; }

 private:
  QrxJournal(std::string path, int fd, int dataFd, uint32_t intervalMs);
  void Run();
  void StopSyncer();
  void CloseData();

  const std::string path_;
  int fd_;
  int dataFd_;        // -1 once detached
  std::mutex mutex_;  // the queue, the interval and the stop flag
  std::condition_variable wake_;
  std::vector<uint8_t> queued_;
  uint32_t intervalMs_;
  bool stop_ = false;
  std::mutex syncMutex_;  // one sync at a time (the syncer, Sync, the destructor)
  uint32_t failed_ = 0;   // the first failure of a sync; later syncs are skipped
  std::thread syncer_;
};

#endif  // QRX_KERNELSDK_JOURNAL_H
