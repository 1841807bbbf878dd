// Where a reader handle's bytes come from: a local file (positioned reads), the caller's own I/O
// callbacks (GetQrxReaderFromIo) or a web server (url_source.h). The reader asks for byte ranges
// only; a source that pays per request (a remote one) is asked for all ranges of one read at once.
#ifndef QRX_KERNELSDK_BYTE_SOURCE_H
#define QRX_KERNELSDK_BYTE_SOURCE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qrx_sdk.h"
#include "utils/qrx_file.h"

// One range of a batched read: `length` bytes at `offset` into `buffer`.
struct QrxByteRange {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
};

// Reads are safe from any number of threads at any offset; nothing moves a position.
class QrxByteSource {
 public:
  virtual ~QrxByteSource() = default;
  // Total bytes, as found when the source was opened.
  virtual uint64_t Size() const = 0;
  // Reads up to `length` bytes at `offset`; the count read (fewer at the end or on a failure, which
  // the source reports in the log).
  virtual size_t ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
  // Reads every range in full; false when any came back short. The default reads them in turn.
  virtual bool ReadRanges(const QrxByteRange* ranges, size_t count);
  // True when a read costs a round trip: readers then gather the ranges of one read first and
  // ask for them together.
  virtual bool PrefersBatches() const { return false; }
  // A hint that [offset, offset + length) is about to be read piece by piece (the index at
  // opening); a remote source fetches it in one request. Nothing to do for local sources.
  virtual void WillRead(uint64_t /*offset*/, uint64_t /*length*/) {}
  // Fills the kind and the identity fields of `info` (QrxGetSourceInfo); false when the source
  // can no longer be examined. The default is the caller's callbacks: no identity beyond the size.
  [[nodiscard]] virtual bool Identity(QrxSourceInfo& info) const {
    info.kind = QRX_SOURCE_IO;
    return true;
  }
  // Asks whether the bytes behind the source are still those it opened, and puts the answer in
  // `changed`; false with `error` set when the question cannot be answered (no answer from a
  // server). The default is a source that cannot be asked (the caller's callbacks, a local file
  // whose path the source does not know): unchanged.
  [[nodiscard]] virtual bool CheckChanged(bool& changed, std::string& /*error*/) {
    changed = false;
    return true;
  }
  // The kind of the first read that came back short, as the source saw it: QRX_KIND_TRUNCATED
  // when the bytes asked for lie past the end, the operating system's reason (QrxKindOfErrno) or
  // QRX_KIND_READ when a read failed; 0 while every read was whole. Openers turn it into the code
  // that says why a slide does not open.
  uint32_t FailureKind() const { return failureKind_.load(std::memory_order_relaxed); }

 protected:
  // Keeps the first failure's kind; later ones (often consequences of the first) are dropped.
  void NoteFailure(uint32_t kind) {
    uint32_t none = 0;
    (void)failureKind_.compare_exchange_strong(none, kind, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> failureKind_{0};
};

// A local file read with pread: owns `file`. `size` is the file's size when it was opened.
class QrxFileSource : public QrxByteSource {
 public:
  QrxFileSource(QrxFileHandle file, uint64_t size) : file_(file), size_(size) {}
  ~QrxFileSource() override;
  QrxFileSource(const QrxFileSource&) = delete;
  QrxFileSource& operator=(const QrxFileSource&) = delete;
  uint64_t Size() const override { return size_; }
  void SetSize(uint64_t size) { size_ = size; }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override;
  // The opened file's device, inode and modification time.
  [[nodiscard]] bool Identity(QrxSourceInfo& info) const override;

 private:
  QrxFileHandle file_;
  uint64_t size_;
};

// The caller's callbacks (GetQrxReaderFromIo). Calls `io.release` once, when destroyed.
class QrxIoByteSource : public QrxByteSource {
 public:
  // `size` is what `io.size` answered.
  QrxIoByteSource(const QrxIoSource& io, uint64_t size) : io_(io), size_(size) {}
  ~QrxIoByteSource() override;
  QrxIoByteSource(const QrxIoByteSource&) = delete;
  QrxIoByteSource& operator=(const QrxIoByteSource&) = delete;
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override;

 private:
  QrxIoSource io_;
  uint64_t size_;
};

#endif  // QRX_KERNELSDK_BYTE_SOURCE_H
