// The writer: creates the container file, keeps metadata, builds the pyramid geometry from the
// scan configuration and regions, takes the full-resolution tiles into sample blocks, turns
// complete blocks into the tiles of the lower levels on the worker threads, and finishes the
// file with the record tree and the header.
#define QRX_MODULE QRX_MODULE_FILE_ENCODE

#include "kernelsdk/file_encode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <utility>

#include "imagekernels/krel_simplify.h"
#include "kernelsdk/level_coding.h"
#include "kernelsdk/pyramid_geometry.h"
#include "kernelsdk/qrx_tags.h"
#include "kernelsdk/record_builders.h"
#include "utils/bounds_check.h"
#include "utils/qrx_const.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

// Byte sizes are computed in 64 bits and compared with this bound before they are narrowed,
// because the codec and simplifier parameters carry lengths as uint32_t.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Largest tile edge and image edge a configuration may declare.
constexpr uint32_t kMaxTileEdge = 65536;
constexpr uint32_t kMaxImageEdge = 134217728;
// Room for the headers of one encoded JPEG beyond its pixel bytes: a tile re-encoded to fit its
// slot or a filler tile must fit even when the tile is tiny and the JPEG is mostly header.
constexpr uint64_t kJpegHeaderRoom = 4096;
// Decode room beyond the pixels of the larger of the two rectangles of a fitted tile.
constexpr uint64_t kResizeDecodeExtra = 0x100000;
// Quality of fitted and filler tiles.
constexpr uint32_t kFittedJpegQuality = QRX_DEFAULT_FITTED_QUALITY;

// The configured ratio as the whole number the pipeline works with (a validated ratio is within
// 0.001 of 2 or 4).
uint32_t IntRatio(const QrxScanConfig& config) { return pyramid::WholeRatio(config.downsamplingRatio).value_or(2u); }

// The geometry of an accepted configuration whose images have `levelCount` frames.
pyramid::PyramidGeometry GeometryOf(const QrxScanConfig& config, size_t levelCount) {
  pyramid::PyramidGeometry geometry;
  geometry.tileWidth = config.tileWidth;
  geometry.tileHeight = config.tileHeight;
  geometry.ratio = IntRatio(config);
  // The block size and shrink count were stored in the configuration by SetScanConfiguration.
  // Rebuilding the geometry from them gives the same block grid on each call, which WriteToRoi
  // relies on when it turns a position into an index of roi.samples.
  geometry.block = pyramid::DownSampleBlock{config.downsamplingWidth, config.downsamplingHeight, config.downSampTimes};
  geometry.levelCount = static_cast<uint32_t>(levelCount);
  return geometry;
}

// Logged and returned when a rectangle has no grid: its edges pass the 32-bit coordinates (the
// checks on the caller's regions keep every grid within them).
uint32_t NoGrid(const Rect& area, const char* func) {
  QRX_LOG_AT_FUNC("ERROR", func, "%s has no tile grid within the pixel coordinates!\n", area.ToString().c_str());
  return QRX_ERR(QRX_KIND_STATE);
}

// Writes all `length` bytes at the current position; false on a short write.
[[nodiscard]] bool WriteAll(QrxFileHandle file, const void* data, uint64_t length) {
  if (length == 0) {
    return true;
  }
  return QrxWriteFile(file, data, static_cast<size_t>(length)) == length;
}

// The kind of a write, seek or close of the file that just failed: the kind the interface documents
// for it (a file that cannot be written). errno is read before anything else can change it: the
// writer keeps the first one (its summary names why the writer failed), and a full device or
// quota is named in a log line under `func`.
uint32_t FailedWriteKind(QrxWriter& writer, const char* func) {
  const int err = errno;
  int none = 0;
  // The exchange succeeds only while the stored value is still 0. When several tasks fail one
  // after another the first errno stays, and an errno of 0 leaves the place open for a later one.
  writer.firstWriteErrno.compare_exchange_strong(none, err);
  if (QrxKindOfErrno(err, QRX_KIND_CREATE) == QRX_KIND_NO_SPACE) {
    QRX_LOG_AT_FUNC("ERROR", func, "no space left on device!\n");
  }
  return QRX_KIND_CREATE;
}

// Current position, or false when it cannot be taken.
[[nodiscard]] bool TellPos(QrxFileHandle file, uint64_t& pos) {
  const int64_t p = QrxTellFile(file);
  if (p < 0) {
    return false;
  }
  pos = static_cast<uint64_t>(p);
  return true;
}

// Buffer size for one encoded JPEG of w x h pixels, or 0 when it would not fit 32 bits.
uint32_t JpegCapacity(uint32_t w, uint32_t h) {
  // For a 256 x 256 tile this gives 196608 + 4096 = 200704 bytes. A 65536 x 65536 tile passes
  // CheckScanConfig but needs over 12 billion bytes, so the result is 0, which callers treat like
  // a failed allocation.
  const uint64_t cap = static_cast<uint64_t>(w) * h * 3 + kJpegHeaderRoom;
  return cap > kU32Max ? 0u : static_cast<uint32_t>(cap);
}

// A copy of `length` bytes in a buffer of exactly that size.
QrxBuffer CopyBytes(const uint8_t* data, uint32_t length) {
  // An empty input still gets a one-byte buffer, so a null result means a failed allocation and
  // nothing else. The source pointer is not read when the length is 0.
  QrxBuffer copy = QrxAllocBuffer(length == 0 ? 1 : length);
  if (copy && length != 0) {
    memcpy(copy.get(), data, length);
  }
  return copy;
}

// The checks of a private entry, logged under their own name.
[[nodiscard]] uint32_t CheckPrivateInfoValid(const QrxPrivateInfo& info,
                                             const std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>>& infos) {
  if (info.uid < kUidPrivateFirst) {
    QRX_LOG_ERROR("invalid uid! uid must be in range [0xFF000000, 0xFFFFFFFF]\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // A uid that is already taken is refused, not replaced: the first entry keeps its bytes.
  // WritePrivateInfo runs this check under opMutex, so two callers cannot both pass with the same
  // uid.
  if (infos.find(info.uid) != infos.end()) {
    QRX_LOG_ERROR("this uid(%04X, %04X) is already exist!\n", info.uid >> 16, info.uid & 0xFFFFu);
    return QRX_ERR(QRX_KIND_STATE);
  }
  return QRX_OK;
}

// Log text of a writer state refusal.
[[nodiscard]] uint32_t RefuseState(WriterState state, const char* func) {
  // The text is picked by the numeric value of the state. The array must follow the order of the
  // WriterState enumerators and grow with them, or the index would name the wrong state or run
  // past the end.
  static const char* const kNames[] = {"open", "broken by a failed file step", "closed", "stopped"};
  QRX_LOG_AT_FUNC("ERROR", func, "the writer is %s, no more data is accepted!\n", kNames[static_cast<int>(state)]);
  return QRX_ERR(QRX_KIND_STATE);
}

// The level-coding entry of a caller that stated the coding of its tiles: its statement for
// level 0, and the same coding for every level the writer built from them. Nothing without the
// statement (the file stays as such callers' files always were), and nothing over a caller's own
// entry under the tag.
[[nodiscard]] uint32_t AddLevelCodingEntry(const QrxWriter& writer,
                                           std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>>& infos) {
  if (writer.statedQuality == 0 || writer.ScanResults().empty() || writer.ScanResults().front().images.empty()) {
    return QRX_OK;
  }
  if (infos.find(QRX_UID_LEVEL_CODING) != infos.end()) {
    QRX_LOG_WARN("private uid(%04X, %04X) holds the caller's bytes, the level coding is not recorded!\n",
                 QRX_UID_LEVEL_CODING >> 16, QRX_UID_LEVEL_CODING & 0xFFFFu);
    return QRX_OK;
  }
  const size_t levelCount = writer.ScanResults().front().images.front().frames.size();
  const uint32_t sampling = QrxSamplingOfFactor(writer.statedSampling);
  // All levels start as built by the writer, then level 0 is changed to stated by the caller. With
  // five frames the entry reads: level 0 stated, levels 1 to 4 built, all with the same quality
  // and sampling.
  std::vector<QrxLevelCoding> levels(levelCount,
                                     QrxLevelCoding{writer.statedQuality, sampling, QRX_CODING_RECORDED_BUILT, 0});
  if (!levels.empty()) {
    levels[0].source = QRX_CODING_RECORDED_STATED;
  }
  const std::vector<uint8_t> bytes = QrxEncodeLevelCoding(levels);
  // An encoding that yields nothing costs only this entry: a warning is logged and the file is
  // still finished. A failed allocation further down, in contrast, fails the flush.
  if (bytes.empty()) {
    QRX_LOG_WARN("the coding of %zu levels cannot be recorded!\n", levelCount);
    return QRX_OK;
  }
  auto record = std::make_shared<PrivateInfo>();
  record->data = CopyBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!record->data) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  record->uid = QRX_UID_LEVEL_CODING;
  record->length = static_cast<uint32_t>(bytes.size());
  infos.emplace(QRX_UID_LEVEL_CODING, std::move(record));
  return QRX_OK;
}

}  // namespace

// ---- task slots ----

void QrxTaskSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked again under the mutex after each wake-up, so a spurious wake-up
  // cannot take a slot that is not there. A caller that submits blocks faster than the workers
  // handle them is held back here.
  cond_.wait(lock, [this] { return count_ > 0; });
  count_--;
}

void QrxTaskSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_++;
  }
  // One returned slot lets one waiter go on, so a single notification is enough. It is sent after
  // the mutex is free, so the woken thread does not run straight into a held lock.
  cond_.notify_one();
}

// ---- work buffers of the tasks ----

QrxBuffer QrxWorkBufferCache::Take(uint64_t size, uint64_t allocSize, uint64_t& bufSize) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      // The first kept buffer that is large enough is taken, not the tightest fit. bufSize reports
      // its real size, not the requested one, so that Give can store the buffer again without
      // losing track of its capacity.
      if (kept_[i].size >= size) {
        QrxBuffer buffer = std::move(kept_[i].buffer);
        bufSize = kept_[i].size;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        return buffer;
      }
    }
  }
  // A new buffer may be larger than the request. A small block at a region's edge thus allocates
  // the size of a whole block, and the kept buffer serves full blocks later. The allocation runs
  // after the mutex is released, so other tasks are not held up by it.
  allocSize = std::max(size, allocSize);
  QrxBuffer buffer = QrxAllocBuffer(allocSize);
  bufSize = buffer ? allocSize : 0;
  return buffer;
}

// Takes over the buffer. When capacity_ buffers are already kept, this one is freed as the
// parameter goes out of scope, which bounds the memory held between tasks. A null buffer is
// ignored, since keeping it would use up a place.
void QrxWorkBufferCache::Give(QrxBuffer buffer, uint64_t bufSize) {
  if (!buffer) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() < capacity_) {
    kept_.push_back(Entry{std::move(buffer), bufSize});
  }
}

// Called once the tasks have been waited for, to give the work memory back between images and
// after a stop. A buffer in use by a task is not touched in any case, because Take removed it from
// the list.
void QrxWorkBufferCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

// ---- the writer handle's lifecycle ----

QrxWriter::QrxWriter(uint32_t parallelNum)
    : QrxFormatFileObj(kWriterType), parallelNum(parallelNum), taskSlots(parallelNum), workBuffers(parallelNum) {}

QrxWriter::~QrxWriter() {
  // No task may outlive the records it works on, whichever destroy path led here.
  for (auto& future : futures) {
    // A future whose result was already fetched with get() is no longer valid, and waiting on it
    // would be undefined behaviour.
    if (future.valid()) {
      future.wait();
    }
  }
  futures.clear();
  timeCostStat.Show(Type());
  // The writer's members go next, the thread pool (declared first) joining its idle workers last;
  // then the base closes the file and the log file.
}

// A second call changes nothing. Without a pool TryUnloadSample refuses each block that is meant
// for a worker, so this has to run before the first tile.
void QrxWriter::StartWorkers() {
  if (!threadPool) {
    threadPool = std::make_unique<ThreadPool>(parallelNum);
  }
}

// ======== one-shot JPEG helpers: fitting a tile to its slot, filler tiles ========

uint32_t ResizeJpeg(const Rect& src, const uint8_t* srcJpeg, uint32_t srcLen, const Rect& dst, uint8_t* dstBuf,
                    uint32_t& dstLen) {
  // The larger width and the larger height are combined, so the room covers both rectangles. For a
  // 200 x 256 tile and a 256 x 256 slot this is 196608 + 1048576 = 1245184 bytes.
  const uint64_t decodeSize =
      static_cast<uint64_t>(std::max(src.w, dst.w)) * std::max(src.h, dst.h) * 3 + kResizeDecodeExtra;
  QrxBuffer decoded = decodeSize > kU32Max ? nullptr : QrxAllocBuffer(decodeSize);
  if (!decoded) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  // This length goes in as the capacity of the buffer and comes back as the number of bytes
  // decoded. The check below therefore compares real output, not the allocated size.
  uint32_t decodedLen = static_cast<uint32_t>(decodeSize);
  const uint32_t ret = KrelJpegDecompress(srcJpeg, srcLen, decoded.get(), &decodedLen);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("resize jpeg failed! ret=%d\n", static_cast<int>(ret));
    return ret;
  }
  // The rows are addressed as src.w x src.h RGB pixels: the stream must hold exactly that.
  if (decodedLen != static_cast<uint64_t>(src.w) * src.h * 3) {
    QRX_LOG_ERROR("decoded jpeg holds %u bytes, expect %s in RGB!\n", decodedLen, src.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return ResizeRawDataToJpeg(src, decoded.get(), dst, dstBuf, dstLen);
}

// Nothing is scaled. The overlap is copied onto a white canvas of the destination size, so a small
// source is padded on the right and below, and a large one is cropped. For 200 x 256 pixels going
// into a 256 x 256 slot, 600 bytes of each 768-byte row are copied and 168 stay white. dstLen
// brings the capacity of dstBuf and returns the encoded length.
uint32_t ResizeRawDataToJpeg(const Rect& src, const uint8_t* pixels, const Rect& dst, uint8_t* dstBuf,
                             uint32_t& dstLen) {
  const uint64_t pictureSize = static_cast<uint64_t>(dst.w) * dst.h * 3;
  QrxBuffer picture = pictureSize > kU32Max ? nullptr : QrxAllocBuffer(pictureSize == 0 ? 1 : pictureSize);
  if (!picture) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  memset(picture.get(), 0xFF, pictureSize);
  const uint64_t srcSize = static_cast<uint64_t>(src.w) * src.h * 3;
  const uint64_t rows = std::min(dst.h, src.h);
  const uint64_t copyLen = static_cast<uint64_t>(std::min(src.w, dst.w)) * 3;
  // Offsets are taken in 64 bits so that a destination left of or above the source cannot wrap.
  const int64_t colOffset = static_cast<int64_t>(dst.x) - static_cast<int64_t>(src.x);
  const int64_t rowOffset = static_cast<int64_t>(dst.y) - static_cast<int64_t>(src.y);
  for (uint64_t i = 0; i < rows; ++i) {
    const int64_t srcRow = rowOffset + static_cast<int64_t>(i);
    const uint64_t dstOff = static_cast<uint64_t>(dst.w) * 3 * i;
    // The column test keeps a copy from running on into the next source row, which the total size
    // test alone would not notice. Two 100-pixel-wide rectangles shifted by 10 pixels need bytes
    // 30 to 329 of a 300-byte row and are refused. Tiles placed by WriteToSample share the slot's
    // corner, so both offsets are 0 there.
    if (colOffset < 0 || srcRow < 0 ||
        static_cast<uint64_t>(colOffset) * 3 + copyLen > static_cast<uint64_t>(src.w) * 3 ||
        (static_cast<uint64_t>(src.w) * static_cast<uint64_t>(srcRow) + static_cast<uint64_t>(colOffset)) * 3 +
                copyLen >
            srcSize ||
        dstOff + copyLen > pictureSize) {
      QRX_LOG_ERROR("memcpy out of range!\n");
      return QRX_ERR(QRX_KIND_STATE);
    }
    const uint64_t srcOff =
        (static_cast<uint64_t>(src.w) * static_cast<uint64_t>(srcRow) + static_cast<uint64_t>(colOffset)) * 3;
    memcpy(picture.get() + dstOff, pixels + srcOff, copyLen);
  }
  KrelJpegCompInParam param{};
  param.width = dst.w;
  param.height = dst.h;
  param.channels = 3;
  param.data = picture.get();
  param.dataLen = static_cast<uint32_t>(pictureSize);
  param.quality = kFittedJpegQuality;
  const uint32_t ret = KrelJpegCompress(&param, dstBuf, &dstLen);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("KrelJpegCompress failed! ret=%d\n", static_cast<int>(ret));
    return ret;
  }
  return QRX_OK;
}

// Fills the whole picture with the given color; the white comes from the fillColor that
// SetScanConfiguration stores. outLen is set only on success, and a failure of the encoder is
// reported as a state error whatever code it returned.
uint32_t FillWhiteJpeg(uint32_t width, uint32_t height, uint8_t* out, uint32_t outCap, uint32_t& outLen,
                       const QrxColor& color) {
  const uint64_t pictureSize = static_cast<uint64_t>(width) * height * 3;
  QrxBuffer picture = pictureSize > kU32Max ? nullptr : QrxAllocBuffer(pictureSize == 0 ? 1 : pictureSize);
  if (!picture) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  uint8_t* p = picture.get();
  for (uint64_t i = 0; i < pictureSize; i += 3) {
    p[i] = color.r;
    p[i + 1] = color.g;
    p[i + 2] = color.b;
  }
  KrelJpegCompInParam param{};
  param.width = width;
  param.height = height;
  param.channels = 3;
  param.data = picture.get();
  param.dataLen = static_cast<uint32_t>(pictureSize);
  param.quality = kFittedJpegQuality;
  uint32_t len = outCap;
  const uint32_t ret = KrelJpegCompress(&param, out, &len);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("Jpeg compress failed. ret(%d)\n", static_cast<int>(ret));
    return QRX_ERR(QRX_KIND_STATE);
  }
  outLen = len;
  return QRX_OK;
}

// ======== file layout ========

uint32_t QrxWriter::CreateQrxFormatFile(const std::string& name) {
  const QrxTimePoint start = NowTimePoint();
  QRX_LOG_DEBUG("Create QrxFormatFile start--------------.\n");
  // The mode creates the file or empties an existing one of that name, so the earlier content is
  // gone even if a later step of the creation fails.
  file = QrxOpenFile(name.c_str(), "wb+");
  if (file == nullptr) {
    QRX_LOG_ERROR("open file %s failed!\n", name.c_str());
    return QRX_ERR(QRX_KIND_CREATE);
  }
  // The zeros reserve the place of the header. The signature and the offset of the record tree are
  // written over them only by FlushQrxFormatFile, so a file whose writing was cut short before
  // that carries no signature.
  const uint8_t zeros[kQrxHeaderSize] = {0};
  if (!WriteAll(file, zeros, sizeof(zeros))) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("write file header of %s failed!\n", name.c_str());
    return QRX_ERR(failedKind);
  }
  fileName = name;
  // A regular file gets a journal; a device or a pipe (nothing to recover afterwards) does not.
  struct stat st {};
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
    uint32_t journalRet = QRX_OK;
    // The journal works on the same descriptor as the file. If it cannot be created, the creation
    // of the container fails too, instead of going on without a journal.
    journal = QrxJournal::Create(name, fileno(file), qrxjournal::kDefaultIntervalMs, journalRet);
    QRX_RETURN_IF_ERROR(journalRet);
  }
  // The order of these slots is the order of their entries in the file. UpdateAddiImgData later
  // walks the same list beside attachedEntrySizes, so the list must not change once the first tile
  // has been written.
  attachedImages.clear();
  attachedImages.emplace_back(LABEL_IMAGE);
  attachedImages.emplace_back(PREVIEW_IMAGE);
  attachedImages.emplace_back(THUMBNAIL_IMAGE);
  TimeCostStat::Record(timeCostStat.apiCreateQrxFileCost, start);
  return QRX_OK;
}

// Serializes the node into one buffer and writes it at the current file position, so callers that
// rewrite an entry must seek first. A persist length of 0 stands for an entry too large to store.
// written is 0 on each failure and the stored size on success, which UpdateAddiImgData uses to
// step to the next entry.
uint32_t QrxWriter::WriteEntry(const DataEntryNode& node, uint32_t& written) {
  const QrxTimePoint start = NowTimePoint();
  written = 0;
  const uint32_t size = node.GetPersistLength(offsetType);
  if (size == 0) {
    QRX_LOG_ERROR("entry %s is too large to be written!\n", node.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QrxBuffer buf = QrxAllocBuffer(size);
  if (!buf) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  uint64_t produced = 0;
  const uint32_t ret = node.SerializeToStr(offsetType, buf.get(), size, produced);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("serialize entry %s failed! ret=%u\n", node.ToString().c_str(), ret);
    return ret;
  }
  if (!WriteAll(file, buf.get(), produced)) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("write entry %s failed!\n", node.ToString().c_str());
    return QRX_ERR(failedKind);
  }
  written = static_cast<uint32_t>(produced);
  TimeCostStat::Record(timeCostStat.writeFileCost, start);
  return QRX_OK;
}

// Writes at the current position, so the caller has to seek to 0 beforehand and back afterwards.
// scanResultOffset is an absolute file position, unlike the tile offsets, which count from
// pixelDataStart.
uint32_t QrxWriter::WriteQrxHeader() {
  uint8_t header[kQrxHeaderSize] = {0};
  memcpy(header, QrxConst::SIGNATURE, sizeof(QrxConst::SIGNATURE));
  QrxConst::UInt16ToBytes(static_cast<uint16_t>(offsetType), header + kQrxOffsetTypePos, true);
  QrxConst::UInt64ToBytes(scanResultOffset, header + kQrxScanResultOffsetPos, true);
  if (!WriteAll(file, header, sizeof(header))) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("write file header failed!\n");
    return QRX_ERR(failedKind);
  }
  return QRX_OK;
}

// The header was written with no length when the first tile arrived, because the amount of pixel
// data was unknown then. It ends exactly at pixelDataStart, so it starts hdrSize bytes earlier:
// with pixelDataStart at 1000 and a 20-byte header the rewrite begins at 980.
uint32_t QrxWriter::UpdatePixelDataHdr(uint64_t pixelLength) {
  DataEntryNode node;
  node.uid = kUidPixelData;
  node.dt = QrxTagType(kUidPixelData);
  node.count = 1;
  node.length = pixelLength;
  uint8_t header[kDeHdrSize64];
  const uint32_t hdrSize = node.SerializeHdr(offsetType, header);
  uint64_t pos = 0;
  if (!TellPos(file, pos) || pixelDataStart < hdrSize) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("locate pixel data header failed! pixelDataStart=%" PRIu64 "\n", pixelDataStart);
    return QRX_ERR(failedKind);
  }
  // The last seek restores the position found on entry. FlushQrxFormatFile takes the file size
  // from the position right after this call, and would otherwise get the start of the pixel data
  // instead.
  if (QrxSeekFile(file, pixelDataStart - hdrSize) != 0 || !WriteAll(file, header, hdrSize) ||
      QrxSeekFile(file, pos) != 0) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("rewrite pixel data header failed!\n");
    return QRX_ERR(failedKind);
  }
  return QRX_OK;
}

// Runs once, when WriteSingleImg gets the first tile, and lays down the equipment entry, the
// picture entries and the header of the pixel data. The equipment data must be set before that
// tile, as it is written here. The picture entries are provisional: their position and sizes are
// noted so that UpdateAddiImgData can rewrite them in place.
uint32_t QrxWriter::FlushAttachedImages() {
  uint32_t written = 0;
  QRX_RETURN_IF_ERROR(WriteEntry(GetEntry(equipmentInfo), written));
  if (!TellPos(file, attachedEntriesOffset)) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("tell file position failed!\n");
    return QRX_ERR(failedKind);
  }
  attachedEntrySizes.clear();
  for (const auto& slot : attachedImages) {
    QRX_RETURN_IF_ERROR(WriteEntry(GetEntry(slot), written));
    attachedEntrySizes.push_back(written);
  }
  const QrxTimePoint start = NowTimePoint();
  DataEntryNode pixel;
  pixel.uid = kUidPixelData;
  pixel.dt = QrxTagType(kUidPixelData);
  uint8_t header[kDeHdrSize64];
  const uint32_t hdrSize = pixel.SerializeHdr(offsetType, header);
  // The position right after the header becomes the origin of all tile and picture offsets. No
  // tile may be written before this value is known.
  if (!WriteAll(file, header, hdrSize) || !TellPos(file, pixelDataStart)) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("write pixel data header failed!\n");
    return QRX_ERR(failedKind);
  }
  TimeCostStat::Record(timeCostStat.writeFileCost, start);
  return QRX_OK;
}

// Two positions advance together: p through the picture bytes appended behind the tiles, and q
// through the entries written at the first tile. For each slot the bytes are written at p, then
// the entry, now holding the final offset, is written over the old one at q.
uint32_t QrxWriter::UpdateAddiImgData() {
  uint64_t p = 0;
  if (!TellPos(file, p)) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("tell file position failed!\n");
    return QRX_ERR(failedKind);
  }
  uint64_t q = attachedEntriesOffset;
  if (attachedEntrySizes.size() != attachedImages.size()) {
    QRX_LOG_ERROR("picture slots changed since the first tile!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  for (size_t i = 0; i < attachedImages.size(); ++i) {
    QrxAttachedImageInfo& slot = attachedImages[i];
    QRX_LOG_DEBUG("%s exist=%d\n", slot.GetName(), slot.present ? 1 : 0);
    if (QrxSeekFile(file, p) != 0) {
      const uint32_t failedKind = FailedWriteKind(*this, __func__);
      QRX_LOG_ERROR("seek to %" PRIu64 " failed!\n", p);
      return QRX_ERR(failedKind);
    }
    // Offsets count from the start of the pixel data. With pixelDataStart at 1000 and p at 9000
    // the offset is 8000, and a picture of 500 bytes moves the next one to 8500.
    slot.dataOffset = p - pixelDataStart;
    if (slot.data && !WriteAll(file, slot.data.get(), slot.dataLength)) {
      const uint32_t failedKind = FailedWriteKind(*this, __func__);
      QRX_LOG_ERROR("write %s failed!\n", slot.GetName());
      return QRX_ERR(failedKind);
    }
    slot.data.reset();
    if (QrxSeekFile(file, q) != 0) {
      const uint32_t failedKind = FailedWriteKind(*this, __func__);
      QRX_LOG_ERROR("seek to %" PRIu64 " failed!\n", q);
      return QRX_ERR(failedKind);
    }
    // The entry is rewritten in place: it must keep the size it had at the first tile.
    const DataEntryNode entry = GetEntry(slot);
    if (entry.GetPersistLength(offsetType) != attachedEntrySizes[i]) {
      QRX_LOG_ERROR("%s entry changed its size since the first tile!\n", slot.GetName());
      return QRX_ERR(QRX_KIND_STATE);
    }
    uint32_t written = 0;
    QRX_RETURN_IF_ERROR(WriteEntry(entry, written));
    q += written;
    p += slot.dataLength;
  }
  // The last step of the loop left the position behind a picture entry near the start of the file.
  // Going back to the end of the pictures matters because FlushQrxFormatFile places the record
  // tree at the position it finds after this call.
  if (QrxSeekFile(file, p) != 0) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("seek to %" PRIu64 " failed!\n", p);
    return QRX_ERR(failedKind);
  }
  return QRX_OK;
}

uint32_t QrxWriter::FlushQrxFormatFile() {
  if (writerState != WriterState::kOpen || file == nullptr) {
    return RefuseState(writerState, __func__);
  }
  const QrxTimePoint start = NowTimePoint();
  // Until the file is complete, a failure leaves it unusable and refuses any retry.
  writerState = WriterState::kBroken;
  QRX_RETURN_IF_ERROR(UpdateAddiImgData());
  if (!TellPos(file, scanResultOffset)) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("tell file position failed!\n");
    return QRX_ERR(failedKind);
  }
  // The pictures were appended just before, so this length covers the tiles and the pictures
  // together.
  const uint64_t pixelLength = scanResultOffset - pixelDataStart;

  const QrxTimePoint metaStart = NowTimePoint();
  uint32_t written = 0;
  QRX_RETURN_IF_ERROR(WriteEntry(GetMultiScanResultEntry(scanResults), written));
  TimeCostStat::Record(timeCostStat.flushImageMetaCost, metaStart);
  QRX_LOG_DEBUG("flush scanResult at: %" PRIu64 "\n", scanResultOffset);

  QRX_RETURN_IF_ERROR(WriteEntry(GetEntry(specimenInfo), written));
  QRX_RETURN_IF_ERROR(UpdatePixelDataHdr(pixelLength));
  uint64_t fileSize = 0;
  if (!TellPos(file, fileSize) || QrxSeekFile(file, 0) != 0) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("seek to file header failed!\n");
    return QRX_ERR(failedKind);
  }
  // The header is written after the record tree it points to and after the length of the pixel
  // data, so the signature does not appear before those parts have been written without an error.
  QRX_RETURN_IF_ERROR(WriteQrxHeader());
  // Writing the header left the position just behind it, where the equipment entry lies. Without
  // this seek the private entries would overwrite the leading entries instead of being appended.
  if (QrxSeekFile(file, fileSize) != 0) {
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("seek to %" PRIu64 " failed!\n", fileSize);
    return QRX_ERR(failedKind);
  }
  QRX_RETURN_IF_ERROR(AddLevelCodingEntry(*this, privateInfos));
  QRX_RETURN_IF_ERROR(FlushPrivateInfos());
  QRX_LOG_INFO("Flush all file data success, fileName(%s), fileSize(%" PRIu64 ")\n", fileName.c_str(), fileSize);

  // The journal was given the file's descriptor at creation and the close below ends that
  // descriptor, so the journal has to be detached first.
  if (journal) {
    journal->Detach();
  }
  const QrxTimePoint closeStart = NowTimePoint();
  const int closed = QrxCloseFile(file);
  // Cleared even when the close failed: a stream must not be closed twice, and the base would
  // close a handle that is still set.
  file = nullptr;
  TimeCostStat::Record(timeCostStat.closeFileCost, closeStart);
  TimeCostStat::Record(timeCostStat.apiFlushFileCost, start);
  if (closed != 0) {
    // Buffered bytes that could not be written surface here (a full disk).
    const uint32_t failedKind = FailedWriteKind(*this, __func__);
    QRX_LOG_ERROR("close file %s failed!\n", fileName.c_str());
    return QRX_ERR(failedKind);
  }
  // Reached only when all steps succeeded. After any failure above the state stays broken and the
  // journal is kept, so the tiles recorded there can still be recovered.
  writerState = WriterState::kClosed;
  // The file is complete: its journal has nothing more to prove.
  if (journal) {
    journal->Remove();
    journal.reset();
  }
  return QRX_OK;
}

// ======== metadata ========

uint32_t QrxWriter::SetEquipmentInfo(const EquipmentInfo& info) {
  const QrxTimePoint start = NowTimePoint();
  std::lock_guard<std::mutex> lock(opMutex);
  equipmentInfo = info;
  Journal(qrxjournal::kScanner, qrxjournal::Payload()
                                    .Text(info.manufacturer)
                                    .Text(info.modelName)
                                    .Text(info.serialNumber)
                                    .Text(info.softwareVersion));
  TimeCostStat::Record(timeCostStat.apiSetEquipCost, start);
  return QRX_OK;
}

// Copies the picture into its slot and keeps it in memory; the bytes reach the file only when
// UpdateAddiImgData runs at the end. A second picture of the same type replaces the first with a
// warning.
uint32_t QrxWriter::SetAttachedImage(const QrxAttachedImageInfo& info, const uint8_t* data) {
  const QrxTimePoint start = NowTimePoint();
  std::lock_guard<std::mutex> lock(opMutex);
  QRX_LOG_DEBUG("set %s, dataLen=%u\n", info.GetName(), static_cast<uint32_t>(info.dataLength));
  for (auto& slot : attachedImages) {
    if (slot.imageType != info.imageType) {
      continue;
    }
    if (slot.present) {
      QRX_LOG_WARN("%s is exist! old image width=%u, height=%u, dataLen=%u\n", slot.GetName(), slot.width, slot.height,
                   static_cast<uint32_t>(slot.dataLength));
      slot.data.reset();
    }
    slot.imageType = info.imageType;
    slot.width = info.width;
    slot.height = info.height;
    slot.dataOffset = info.dataOffset;
    slot.dataLength = info.dataLength;
    slot.barcodeValue = info.barcodeValue;
    slot.imageRemarks = info.imageRemarks;
    slot.present = true;
    slot.data = QrxAllocBuffer(info.dataLength == 0 ? 1 : info.dataLength);
    if (!slot.data) {
      QRX_LOG_ERROR("allocate memory error!\n");
      slot.present = false;
      // The length goes back to 0 with the missing data, because UpdateAddiImgData moves its write
      // position by dataLength and would otherwise leave a gap for bytes that were not written.
      slot.dataLength = 0;
      return QRX_ERR(QRX_KIND_MEMORY);
    }
    if (info.dataLength != 0) {
      memcpy(slot.data.get(), data, info.dataLength);
    }
    Journal(qrxjournal::kPicture, qrxjournal::Payload()
                                      .U32(static_cast<uint32_t>(info.imageType))
                                      .U32(info.width)
                                      .U32(info.height)
                                      .Bytes(data, info.dataLength));
  }
  TimeCostStat::Record(timeCostStat.apiSetAddiImgCost, start);
  return QRX_OK;
}

// The bytes are copied, so the caller may free its buffer on return. They stay in memory until
// FlushPrivateInfos appends them behind the other records, but the journal gets them right away.
uint32_t QrxWriter::WritePrivateInfo(const QrxPrivateInfo& info) {
  std::lock_guard<std::mutex> lock(opMutex);
  QRX_LOG_DEBUG("try insert private info: uid(%04X, %04X), privateLength=%u\n", info.uid >> 16, info.uid & 0xFFFFu,
                info.length);
  QRX_RETURN_IF_ERROR(CheckPrivateInfoValid(info, privateInfos));
  auto record = std::make_shared<PrivateInfo>();
  record->data = CopyBytes(info.data, info.length);
  if (!record->data) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  record->uid = info.uid;
  record->length = info.length;
  privateInfos.emplace(info.uid, std::move(record));
  Journal(qrxjournal::kPrivate, qrxjournal::Payload().U32(info.uid).Bytes(info.data, info.length));
  return QRX_OK;
}

uint32_t QrxWriter::FlushPrivateInfos() {
  // Written in tag order so that equal inputs give equal files.
  std::map<uint32_t, std::shared_ptr<PrivateInfo>> ordered(privateInfos.begin(), privateInfos.end());
  for (auto& entry : ordered) {
    uint32_t written = 0;
    QRX_RETURN_IF_ERROR(WriteEntry(GetEntry(*entry.second), written));
  }
  privateInfos.clear();
  return QRX_OK;
}

// ======== journal ========

void QrxWriter::Journal(uint32_t type, const qrxjournal::Payload& payload) {
  // Does nothing when there is no journal, which is the case for a device or a pipe and after
  // SetJournalInterval(0). Callers therefore need no check of their own.
  if (journal) {
    journal->Append(type, payload);
  }
}

uint32_t QrxWriter::SetJournalInterval(uint32_t intervalMs) {
  std::lock_guard<std::mutex> lock(opMutex);
  if (writerState != WriterState::kOpen) {
    return RefuseState(writerState, __func__);
  }
  // tileCount also counts tiles that were refused, so even a failed first tile ends the time in
  // which the interval may be changed.
  if (tileCount != 0) {
    QRX_LOG_ERROR("the journal interval is set before the first tile!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  // Without a journal a further 0 is a harmless repeat. Any other value is refused, because
  // configuration, regions and pictures set in the meantime were not recorded and a journal
  // started now would lack them.
  if (!journal) {
    if (intervalMs == 0) {
      return QRX_OK;
    }
    QRX_LOG_ERROR("the journal was turned off, it cannot be turned on again!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (intervalMs == 0) {
    journal->Remove();
    journal.reset();
    return QRX_OK;
  }
  journal->SetInterval(intervalMs);
  return QRX_OK;
}

// ======== scan configuration and pyramid geometry ========

uint32_t CheckScanConfig(QrxScanConfig* config) {
  const float ratio = config->downsamplingRatio;
  if (!pyramid::WholeRatio(ratio)) {
    QRX_LOG_ERROR("only support downSamplingRatio 2:1 or 4:1, but got %.1f:1\n", static_cast<double>(ratio));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // Written as a negated comparison so that NaN is refused as well: NaN is not greater than 0,
  // while a test for values of 0 or less would let it pass.
  if (!(config->scanRatio > 0.0f)) {
    QRX_LOG_ERROR("scanRatio(%.2f) error!\n", static_cast<double>(config->scanRatio));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (config->tileWidth < 1 || config->tileWidth > kMaxTileEdge || config->tileHeight < 1 ||
      config->tileHeight > kMaxTileEdge) {
    QRX_LOG_ERROR("tileWidth(%u) or tileHeight(%u) invalid!\n", config->tileWidth, config->tileHeight);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (config->imageWidth < 1 || config->imageWidth > kMaxImageEdge || config->imageHeight < 1 ||
      config->imageHeight > kMaxImageEdge) {
    QRX_LOG_ERROR("imageWidth(%u) or imageHeight(%u) invalid!\n", config->imageWidth, config->imageHeight);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (config->tileWidth > config->imageWidth || config->tileHeight > config->imageHeight) {
    QRX_LOG_ERROR("tile scale is large than image scale!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

// Derives the level's size and magnification by projecting the whole image. The tile count is only
// logged; the tile slots come from the regions, so a frame without regions holds none.
void InitFrameInfo(QrxScanConfig* config, uint32_t frameId, FrameInfo& frame, uint64_t scale) {
  const Rect level = pyramid::ProjectRect(Rect(0, 0, config->imageWidth, config->imageHeight), scale);
  frame.frameId = frameId;
  frame.frameWidth = level.w;
  frame.frameHeight = level.h;
  frame.frameRatio = pyramid::LevelMagnification(config->scanRatio, scale);
  const std::optional<pyramid::Grid> tiles = pyramid::Grid::Of(level, config->tileWidth, config->tileHeight);
  const uint64_t numMaxTile = tiles ? tiles->CellCount() : 0;
  QRX_LOG_DEBUG("frameId[%u], frameRatio[%f], scale[%" PRIu64 "],frameWidth[%u], frameHeight[%u], numMaxTile[%" PRIu64
                "]\n",
                frameId, static_cast<double>(frame.frameRatio), scale, frame.frameWidth, frame.frameHeight, numMaxTile);
}

// Works on a copy that joins scanResults only at the end, so a refused configuration leaves the
// writer unchanged. Each accepted call adds another scan. Regions and tiles that follow belong to
// the latest one, since AddRoiInfoForImage and WriteSingleImg use the last element.
uint32_t QrxWriter::SetScanConfiguration(const QrxScanConfig& config) {
  const QrxTimePoint start = NowTimePoint();
  std::lock_guard<std::mutex> lock(opMutex);
  if (writerState != WriterState::kOpen) {
    return RefuseState(writerState, __func__);
  }
  ScanResult result;
  QrxScanConfig& c = result.config;
  c = config;
  c.scanMode = 0;
  c.downsamplingMode = 12;
  c.compressMethod = 12;
  c.fillColor = QrxColor{255, 255, 255};
  c.scanId = static_cast<uint32_t>(scanResults.size());
  // The scan's own number is added as one more focal position. If the caller's list is empty, the
  // second configuration gets scanId 1 and one image at position 1, and its tiles must then arrive
  // with imageIdx 1.
  c.imagePositionZList.push_back(c.scanId);
  c.scanTime = GetTimeStr2();
  QRX_RETURN_IF_ERROR(CheckScanConfig(&c));
  // An accepted ratio is taken as exactly 2 or 4: every level of the pyramid, the regions'
  // projections and the reader's scale factors then agree with the whole-number shrink.
  c.downsamplingRatio = static_cast<float>(IntRatio(c));
  const std::optional<pyramid::PyramidGeometry> geometry =
      pyramid::PyramidGeometry::ForImage(c.tileWidth, c.tileHeight, c.imageWidth, c.imageHeight, c.downsamplingRatio);
  if (!geometry) {
    QRX_LOG_ERROR("no pyramid for tiles %ux%u on image %ux%u!\n", c.tileWidth, c.tileHeight, c.imageWidth,
                  c.imageHeight);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // Levels are rounded up to whole bands; a reader refuses a level reduced beyond 32 bits.
  const std::optional<uint64_t> topScale = geometry->Scale(geometry->levelCount - 1);
  if (!topScale || *topScale > pyramid::kMaxLevelScale) {
    QRX_LOG_ERROR(
        "image %ux%u with tiles %ux%u needs %u levels, more than a reader takes (top factor above %" PRIu64 ")!\n",
        c.imageWidth, c.imageHeight, c.tileWidth, c.tileHeight, geometry->levelCount, pyramid::kMaxLevelScale);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // The computed block geometry is stored in the configuration because the later steps take it
  // from there: GeometryOf rebuilds the pyramid from it, and CacheLastTile uses it to find the
  // block of a higher frame.
  c.downsamplingWidth = geometry->block.width;
  c.downsamplingHeight = geometry->block.height;
  c.downSampTimes = geometry->block.times;

  offsetType = kQrxWriterOffsetType;
  QRX_LOG_DEBUG(
      "scanMode=%d, offsetType=%u, tileW=%u, tileH=%u, imgW=%u, imgH=%u, scanRatio=%.2lf, mpp=%.2lf, "
      "downSampMode=%d, downSampRatio=%.2lf, downSampW=%u, downSampH=%u, downSampTimes=%u\n",
      static_cast<int>(c.scanMode), offsetType, c.tileWidth, c.tileHeight, c.imageWidth, c.imageHeight,
      static_cast<double>(c.scanRatio), static_cast<double>(c.mpp), static_cast<int>(c.downsamplingMode),
      static_cast<double>(c.downsamplingRatio), c.downsamplingWidth, c.downsamplingHeight, c.downSampTimes);

  result.images.reserve(c.imagePositionZList.size());
  for (const uint32_t z : c.imagePositionZList) {
    ImageInfo image;
    image.imagePositionZ = z;
    image.frames.resize(geometry->levelCount);
    for (uint32_t i = 0; i < geometry->levelCount; ++i) {
      InitFrameInfo(&c, i, image.frames[i], *geometry->Scale(i));
    }
    result.images.push_back(std::move(image));
  }
  Journal(qrxjournal::kConfig, qrxjournal::Payload()
                                   .U32(c.tileWidth)
                                   .U32(c.tileHeight)
                                   .U32(c.imageWidth)
                                   .U32(c.imageHeight)
                                   .F32(c.scanRatio)
                                   .F32(c.downsamplingRatio)
                                   .F32(c.mpp));
  // c refers into result, so the journal record above has to be made before this move.
  scanResults.push_back(std::move(result));
  scanState = ScanState::kScanning;
  TimeCostStat::Record(timeCostStat.apiSetConfigCost, start);
  return QRX_OK;
}

// ======== regions of interest ========

uint32_t CheckRoiValid(ImageInfo& image, const RoiInfo& roi) {
  // The comparisons include equality, so regions that merely touch count as intersecting. With a
  // region from x = 0 and a width of 256, a new one in the same rows is refused at x = 256 and
  // accepted at 257. The caller checks the coordinate range first, which keeps these 32-bit sums
  // from wrapping.
  for (const FrameRoi& e : image.frames[0].frameRois) {
    if (e.x <= roi.startX + roi.width && e.y <= roi.startY + roi.height && roi.startX <= e.x + e.w &&
        roi.startY <= e.y + e.h) {
      QRX_LOG_ERROR("input roi[%u, %u] (W=%u, h=%u) and roi%s has intersections!\n", roi.startX, roi.startY, roi.width,
                    roi.height, e.ToString().c_str());
      return QRX_ERR(QRX_KIND_STATE);
    }
  }
  return QRX_OK;
}

namespace {
// Upper bound of the tile slots the grids of a region (within the pixel coordinates) create over
// all frames: per frame, the tile grid and the block grid of the region, each widened by the other.
uint64_t CountRoiSlots(const pyramid::PyramidGeometry& geometry, const Rect& region) {
  // Each block has a tile grid of its own, so a block edge can split a tile column or row in two.
  // Adding the block counts covers that: 10 x 8 tiles and 2 x 2 blocks give (10 + 2) * (8 + 2) =
  // 120. A rectangle without a grid yields the largest value, which the caller's limit refuses.
  uint64_t total = 0;
  for (uint32_t f = 0; f < geometry.levelCount; ++f) {
    const Rect onLevel = geometry.Down(region, f);
    const std::optional<pyramid::Grid> tiles = geometry.TileGrid(onLevel);
    const std::optional<pyramid::Grid> blocks = geometry.BlockGrid(onLevel);
    if (!tiles || !blocks) {
      return UINT64_MAX;
    }
    total += (static_cast<uint64_t>(tiles->Cols()) + blocks->Cols()) *
             (static_cast<uint64_t>(tiles->Rows()) + blocks->Rows());
    // Once the limit is passed the exact total no longer matters, and stopping here keeps the sum
    // from growing through the remaining frames.
    if (total > kMaxRoiSlots) {
      break;
    }
  }
  return total;
}

// A reader takes no list of more than kMaxSequenceCount records: the regions, the sample blocks of
// the full-resolution frame, the tiles of one frame. A region that would make one of them longer is
// refused here, before its grids exist, instead of giving a file that no reader opens.
uint32_t CheckRecordCounts(const pyramid::PyramidGeometry& geometry, const ImageInfo& image, const Rect& region) {
  if (image.frames.empty()) {
    return QRX_OK;
  }
  const std::vector<FrameRoi>& rois = image.frames[0].frameRois;
  if (rois.size() + 1 > kMaxSequenceCount) {
    QRX_LOG_ERROR("input roi%s would be region %" PRIu64 ", more than a reader takes(%" PRIu64 ")!\n",
                  region.ToString().c_str(), static_cast<uint64_t>(rois.size() + 1), kMaxSequenceCount);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  uint64_t blocks = 0;
  for (const FrameRoi& roi : rois) {
    blocks += roi.samples.size();
  }
  const std::optional<pyramid::Grid> regionBlocks = geometry.BlockGrid(region);
  // Half of the largest value is far above the limit, yet leaves room to add further counts
  // without wrapping around to a small, acceptable number.
  blocks += regionBlocks ? regionBlocks->CellCount() : UINT64_MAX / 2;
  if (blocks > kMaxSequenceCount) {
    QRX_LOG_ERROR("input roi%s brings the sample blocks to %" PRIu64 ", more than a reader takes(%" PRIu64 ")!\n",
                  region.ToString().c_str(), blocks, kMaxSequenceCount);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // Each frame is checked by itself, since the limit applies to the tile list of one frame. The
  // new region's tiles are added to those of the regions already present on the same frame.
  for (uint32_t f = 0; f < geometry.levelCount && f < image.frames.size(); ++f) {
    const std::optional<pyramid::Grid> added = geometry.TileGrid(geometry.Down(region, f));
    uint64_t tiles = added ? added->CellCount() : UINT64_MAX / 2;
    for (const FrameRoi& roi : image.frames[f].frameRois) {
      const std::optional<pyramid::Grid> grid = geometry.TileGrid(roi);
      tiles += grid ? grid->CellCount() : 0;
    }
    if (tiles > kMaxSequenceCount) {
      QRX_LOG_ERROR("input roi%s brings frame(%u) to %" PRIu64 " tiles, more than a reader takes(%" PRIu64 ")!\n",
                    region.ToString().c_str(), f, tiles, kMaxSequenceCount);
      return QRX_ERR(QRX_KIND_INVALID);
    }
  }
  return QRX_OK;
}

// The sample blocks of a region on one frame, each with its empty tile slots.
uint32_t BuildRoiGrid(const pyramid::PyramidGeometry& geometry, const Rect& onLevel, uint32_t roiIdx,
                      FrameRoi& frameRoi) {
  const std::optional<pyramid::Grid> blocks = geometry.BlockGrid(onLevel);
  if (!blocks) {
    return NoGrid(onLevel, "AddRoiInfoForImage");
  }
  frameRoi.blocksPerRow = blocks->Cols();
  frameRoi.samples.reserve(static_cast<size_t>(blocks->CellCount()));
  // Blocks are stored row by row, and so are the slots within a block. WriteToRoi, FindSlot,
  // CacheLastTile and BuildSampleBlock compute indexes on that assumption, so the order of these
  // loops must not change. With 2 x 2 blocks the list holds (0,0), (1,0), (0,1), (1,1) as column
  // and row.
  for (uint32_t i = 0; i < blocks->Rows(); ++i) {
    for (uint32_t j = 0; j < blocks->Cols(); ++j) {
      const Rect b = blocks->Cell(j, i);
      auto block = std::make_shared<SampleAsyncInfo>(b.x, b.y, b.w, b.h);
      block->roiIdx = roiIdx;
      const std::optional<pyramid::Grid> slots = geometry.TileGrid(b);
      if (!slots) {
        return NoGrid(b, "AddRoiInfoForImage");
      }
      block->tiles.reserve(static_cast<size_t>(slots->CellCount()));
      for (uint32_t sr = 0; sr < slots->Rows(); ++sr) {
        for (uint32_t sc = 0; sc < slots->Cols(); ++sc) {
          const Rect slot = slots->Cell(sc, sr);
          block->tiles.push_back(std::make_shared<QrxJpegInfo>(slot.x, slot.y, slot.w, slot.h));
        }
      }
      frameRoi.samples.push_back(std::move(block));
    }
  }
  return QRX_OK;
}
}  // namespace

uint32_t QrxWriter::AddRoiInfoForImage(uint32_t imageId, const RoiInfo& roi) {
  const QrxTimePoint start = NowTimePoint();
  std::lock_guard<std::mutex> lock(opMutex);
  if (writerState != WriterState::kOpen) {
    return RefuseState(writerState, __func__);
  }
  if (scanResults.empty()) {
    QRX_LOG_ERROR("no scan result found!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  ScanResult& result = scanResults.back();
  if (imageId >= result.images.size()) {
    QRX_LOG_ERROR("imageId is out of range!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  ImageInfo& image = result.images[imageId];
  const QrxScanConfig& c = result.config;
  const Rect asRect(roi.startX, roi.startY, roi.width, roi.height);
  QRX_LOG_DEBUG("add roiInfo: %s\n", asRect.ToString().c_str());
  // Edges are compared and blocks placed in 32-bit pixel coordinates.
  if (!pyramid::WithinCoordinates(asRect)) {
    QRX_LOG_ERROR("input roi%s passes the largest pixel coordinate!\n", asRect.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QRX_RETURN_IF_ERROR(CheckRoiValid(image, roi));
  const pyramid::PyramidGeometry geometry = GeometryOf(c, image.frames.size());
  const uint64_t slots = CountRoiSlots(geometry, asRect);
  if (slots > kMaxRoiSlots) {
    QRX_LOG_ERROR("input roi%s needs too many tile slots(%" PRIu64 ")!\n", asRect.ToString().c_str(), slots);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QRX_RETURN_IF_ERROR(CheckRecordCounts(geometry, image, asRect));

  // All frames' grids are built before any becomes visible, so a failed allocation leaves the
  // image unchanged.
  std::vector<FrameRoi> grids;
  grids.reserve(image.frames.size());
  for (uint32_t f = 0; f < geometry.levelCount; ++f) {
    const Rect onLevel = geometry.Down(asRect, f);
    FrameRoi frameRoi(onLevel.x, onLevel.y, onLevel.w, onLevel.h);
    // The index passed on is the place this region will take in the frame's list. Each call adds
    // one region to each frame, so the same index names the same region on all levels, and
    // CacheLastTile finds the next block by it.
    QRX_RETURN_IF_ERROR(
        BuildRoiGrid(geometry, onLevel, static_cast<uint32_t>(image.frames[f].frameRois.size()), frameRoi));
    grids.push_back(std::move(frameRoi));
  }
  {
    // Tasks of earlier regions look up regions of higher frames while this one is added.
    std::lock_guard<std::mutex> listLock(roiListMutex);
    // Room is reserved on all frames before anything is added, so the additions below need no
    // reallocation and cannot leave a region on some levels only. The lists may move in memory
    // here, but the blocks are shared objects and stay where the tasks expect them.
    for (auto& frame : image.frames) {
      frame.frameRois.reserve(frame.frameRois.size() + 1);
    }
    for (size_t f = 0; f < image.frames.size(); ++f) {
      image.frames[f].frameRois.push_back(std::move(grids[f]));
    }
  }
  Journal(qrxjournal::kRegion, qrxjournal::Payload().U32(roi.startX).U32(roi.startY).U32(roi.width).U32(roi.height));
  TimeCostStat::Record(timeCostStat.apiAddRoiCost, start);
  return QRX_OK;
}

// ======== tile ingestion ========

uint32_t CheckUpdateTileInfo(QrxImageInfo* tile) {
  // A JPEG stream begins with the marker FF D8 and ends with FF D9. The null and length tests come
  // first, because the later conditions read the first and last two bytes.
  const uint8_t* d = tile->data;
  const uint32_t len = tile->dataLen;
  if (d == nullptr || len <= 5 || d[0] != 0xFF || d[1] != 0xD8 || d[len - 2] != 0xFF || d[len - 1] != 0xD9) {
    // Bytes that do not exist are shown as 00.
    const uint8_t s0 = (d != nullptr && len >= 1) ? d[0] : 0;
    const uint8_t s1 = (d != nullptr && len >= 2) ? d[1] : 0;
    const uint8_t e0 = (d != nullptr && len >= 2) ? d[len - 2] : 0;
    const uint8_t e1 = (d != nullptr && len >= 1) ? d[len - 1] : 0;
    QRX_LOG_ERROR("input image is not jpeg! start: %02X %02X, end: %02X, %02X\n", s0, s1, e0, e1);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  uint32_t width = 0, height = 0;
  const uint32_t ret = KrelJpegGetDim(d, len, &width, &height);
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("get input jpeg dim error! ret = %d\n", static_cast<int>(ret));
    return ret;
  }
  // The size found in the stream replaces the declared one. The size limit and the fitting in
  // WriteToSample therefore work with the real dimensions, and a wrong declaration costs only a
  // warning.
  if (width != tile->width || height != tile->height) {
    QRX_LOG_WARN("input tileInfo: [W=%u, H=%u], but jpeg data realInfo: [W=%u, H=%u]\n", tile->width, tile->height,
                 width, height);
    tile->width = width;
    tile->height = height;
  }
  return QRX_OK;
}

// Takes one full-resolution tile. The call holds opMutex to its end, so tiles are taken in one at
// a time, while the down-sampling runs on the workers. A failure on a worker shows up here at a
// later tile, through failedCnt.
uint32_t QrxWriter::WriteSingleImg(QrxImageInfo* tile, uint32_t imageIdx) {
  std::lock_guard<std::mutex> lock(opMutex);
  tileCount++;
  if (writerState != WriterState::kOpen) {
    return RefuseState(writerState, __func__);
  }
  const int32_t failed = failedCnt.load();
  if (failed > 0) {
    QRX_LOG_ERROR("return error because of failedCnt(%u) > 0\n", static_cast<uint32_t>(failed));
    // A task that found the device full: every later tile says so in the log (the code stays the
    // documented one of a failed task).
    if (QrxKindOfErrno(firstWriteErrno.load(), QRX_KIND_CREATE) == QRX_KIND_NO_SPACE) {
      QRX_LOG_ERROR("no space left on device!\n");
    }
    return QRX_ERR(QRX_KIND_STATE);
  }
  // The flag is cleared before the attempt because a failure marks the writer as broken, so the
  // leading entries are tried only once.
  if (attachedImagesPending) {
    attachedImagesPending = false;
    const uint32_t ret = FlushAttachedImages();
    if (ret != QRX_OK) {
      // Without its leading entries the file cannot be completed.
      writerState = WriterState::kBroken;
      return ret;
    }
  }
  QRX_RETURN_IF_ERROR(CheckUpdateTileInfo(tile));
  int32_t imagePos = -1;
  if (!scanResults.empty()) {
    const auto& images = scanResults.back().images;
    for (size_t i = 0; i < images.size(); ++i) {
      // imageIdx is compared with the focal position, not with the place in the list. Position 1
      // can well be element 0, and the element's index is what the rest of the call uses.
      if (images[i].imagePositionZ == imageIdx) {
        imagePos = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (imagePos < 0) {
    QRX_LOG_ERROR("can not find data stream imageIdx!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const int32_t scanPos = static_cast<int32_t>(scanResults.size() - 1);
  // A tile for another image ends the current one: its blanks are filled and all tasks are waited
  // for. Returning to the earlier image does not work, because its blocks are complete and refuse
  // further tiles. A value of -1 means that no tile has selected an image yet.
  if (curImageIdx != -1 && (imagePos != curImageIdx || scanPos != curScanIdx)) {
    QRX_RETURN_IF_ERROR(UnloadCachedFrame());
  }
  curImageIdx = imagePos;
  curScanIdx = scanPos;

  const QrxTimePoint start = NowTimePoint();
  ScanResult& result = scanResults.back();
  ImageInfo& image = result.images[imagePos];
  FrameRoi* found = nullptr;
  for (auto& roi : image.frames[0].frameRois) {
    // A tile's top-left pixel lies inside a region (its right and bottom edges are outside).
    if (pyramid::Contains(roi, tile->x, tile->y)) {
      // Regions of one image neither overlap nor touch, so the first match is the only one.
      found = &roi;
      break;
    }
  }
  uint32_t ret = QRX_OK;
  if (found == nullptr) {
    QRX_LOG_ERROR("cannot find any roi contains input!\n");
    ret = QRX_ERR(QRX_KIND_INVALID);
  } else {
    ret = WriteToRoi(tile, *found, &result.config, &image);
  }
  if (ret == QRX_OK) {
    receivedTiles.fetch_add(1);
  }
  TimeCostStat::Record(timeCostStat.apiWriteAreaCost, start);
  return ret;
}

uint32_t QrxWriter::WriteToRoi(const QrxImageInfo* tile, FrameRoi& roi, QrxScanConfig* config, ImageInfo* image) {
  const pyramid::PyramidGeometry geometry = GeometryOf(*config, image->frames.size());
  const std::optional<pyramid::Grid> tiles = geometry.TileGrid(roi);
  const std::optional<pyramid::Grid> blocks = geometry.BlockGrid(roi);
  if (!tiles || !blocks) {
    return NoGrid(roi, __func__);
  }
  // A tile has to start on a corner of the region's tile grid. For a region at 0 with 256-pixel
  // tiles, x = 256 is accepted and x = 100 is refused instead of being moved to the nearest slot.
  if (!tiles->OnCellCorner(tile->x, tile->y)) {
    QRX_LOG_ERROR("invalid input tile position, tile(%u,%u), roi(%u,%u), config(%u,%u)!\n", tile->x, tile->y, roi.x,
                  roi.y, config->tileWidth, config->tileHeight);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const std::optional<pyramid::CellPos> cell = blocks->CellAt(tile->x, tile->y);
  // A position outside the grid becomes the largest index, so the one range check below covers
  // this case as well.
  const uint64_t sampIdx = cell ? blocks->Index(cell->col, cell->row) : UINT64_MAX;
  if (sampIdx >= roi.samples.size()) {
    QRX_LOG_ERROR("cannot find any sample block contains input!, sampMaxNum=%lu, sampIdx=%u\n",
                  static_cast<unsigned long>(roi.samples.size()), static_cast<uint32_t>(sampIdx));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // The 0 stands for the full-resolution frame, and the 1 asks for a worker thread once the block
  // is complete. The struct copied below still points to the caller's bytes; WriteToSample
  // duplicates them, so the caller keeps its buffer.
  WriteToBlockParam param{0, roi.samples[sampIdx], *config, *image, 1, *this};
  QrxImageInfo copy = *tile;
  return WriteToSample(&copy, param, false);
}

namespace {
// Finds the slot of `block` whose top-left pixel is (x, y); null when the block has none.
std::shared_ptr<QrxJpegInfo> FindSlot(const SampleAsyncInfo& block, const QrxScanConfig& c, uint32_t x, uint32_t y) {
  // The grid is rebuilt from the block and the tile size, as BuildRoiGrid did, and the index runs
  // row by row. In a block with four columns the slot at column 1, row 2 has index 2 * 4 + 1 = 9.
  const std::optional<pyramid::Grid> slots = pyramid::Grid::Of(block, c.tileWidth, c.tileHeight);
  if (!slots || !slots->OnCellCorner(x, y)) {
    return nullptr;
  }
  const std::optional<pyramid::CellPos> cell = slots->CellAt(x, y);
  if (!cell || slots->Index(cell->col, cell->row) >= block.tiles.size()) {
    return nullptr;
  }
  return block.tiles[static_cast<size_t>(slots->Index(cell->col, cell->row))];
}
}  // namespace

// Common path for full-resolution tiles from WriteToRoi, whose bytes are copied, and for reduced
// tiles from CacheLastTile, whose bytes are taken over. It checks the size, finds the slot, fits
// the tile if needed and fills the slot. The caller that fills the last one goes on to submit the
// block.
uint32_t QrxWriter::WriteToSample(QrxImageInfo* tile, WriteToBlockParam& param, bool takeData) {
  const QrxScanConfig& c = param.config;
  QrxJpegInfo local(tile->x, tile->y, tile->width, tile->height);
  local.jpegLen = tile->dataLen;
  if (takeData) {
    // Ownership moves at once and the caller's pointer is cleared, so each return from here on
    // frees the bytes exactly once. CacheLastTile relies on the cleared pointer when it frees what
    // is left.
    local.data.reset(tile->data);
    tile->data = nullptr;
  } else {
    local.data = CopyBytes(tile->data, tile->dataLen);
    if (!local.data) {
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
  }
  // QrxAddJpegToSample: the tile must not be larger than a configured tile.
  if (local.w > c.tileWidth || local.h > c.tileHeight) {
    QRX_LOG_ERROR("Unsupport input[W=%u, H=%u]! expect tile input[W=%u, H=%u].\n", local.w, local.h, c.tileWidth,
                  c.tileHeight);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // QrxAddTileJpegToSample: find the slot, fit the tile to it, fill it.
  SampleAsyncInfo& block = *param.block;
  const std::shared_ptr<QrxJpegInfo> slot = FindSlot(block, c, local.x, local.y);
  if (!slot) {
    QRX_LOG_ERROR("cannot find any tile slot contains input!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  {
    std::lock_guard<std::mutex> blockLock(block.lock);
    // An early test that spares a repeated tile the costly fitting. The lock is released
    // afterwards, so the same test below decides. complete has to be looked at as well, because
    // BuildSampleBlock empties the slots and a finished block would otherwise seem free.
    if (block.complete || slot->data) {
      QRX_LOG_ERROR("repeated input jpeg!\n");
      return QRX_ERR(QRX_KIND_INVALID);
    }
  }
  if (slot->w != local.w || slot->h != local.h) {
    QRX_LOG_WARN("input jpeg %s is not equal to expect %s.\n", local.ToString().c_str(), slot->ToString().c_str());
    uint32_t fittedLen = JpegCapacity(c.tileWidth, c.tileHeight);
    QrxBuffer fitted = fittedLen == 0 ? nullptr : QrxAllocBuffer(fittedLen);
    if (!fitted) {
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
    // The fitting runs without any lock held.
    QRX_RETURN_IF_ERROR(ResizeJpeg(local, local.data.get(), local.jpegLen, *slot, fitted.get(), fittedLen));
    // The fitting buffer has room for the worst case, about 200 KB for a 256 x 256 tile. Copying
    // to the exact size keeps the waiting blocks from holding that much for each fitted tile.
    local.data = CopyBytes(fitted.get(), fittedLen);
    if (!local.data) {
      QRX_LOG_ERROR("allocate memory error!\n");
      return QRX_ERR(QRX_KIND_MEMORY);
    }
    local.jpegLen = fittedLen;
  }
  bool completedNow = false;
  {
    std::lock_guard<std::mutex> blockLock(block.lock);
    if (block.complete || slot->data) {
      QRX_LOG_ERROR("repeated input jpeg!\n");
      return QRX_ERR(QRX_KIND_INVALID);
    }
    slot->data = std::move(local.data);
    slot->jpegLen = local.jpegLen;
    block.filledCount++;
    // Counted under the block's lock, so two threads filling the last two slots cannot both see
    // the full count. With 16 slots only the call that raises the count to 16 gets completedNow.
    if (block.filledCount == block.tiles.size()) {
      block.complete = true;
      completedNow = true;
    }
  }
  // Exactly the caller that filled the last slot submits the block.
  return completedNow ? TryUnloadSample(param) : QRX_OK;
}

// ======== sample blocks and down-sampling tasks ========

uint32_t QrxWriter::TryUnloadSample(WriteToBlockParam& param) {
  {
    std::lock_guard<std::mutex> blockLock(param.block->lock);
    if (!param.block->complete) {
      return QRX_OK;
    }
  }
  // Used for blocks of higher frames, which are completed inside a running task. The work goes on
  // in the same thread without a slot: a task waiting here for a slot could wait on other tasks
  // doing the same. The result is dropped because a failure is already counted in failedCnt.
  if (param.async == 0) {
    (void)DownSampleAndWriteFile(param);
    return QRX_OK;
  }
  // Only a handle made by GetQrxWriter has workers; no slot would ever come back without them.
  if (!threadPool) {
    QRX_LOG_ERROR("the handle has no worker threads, it is not a writer!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  // Makes sure that storing the future cannot fail after the task was queued. Otherwise the
  // handler below would release a slot that the running task releases too, and nobody would wait
  // for that task. It comes before Acquire, so a failure here holds no slot.
  futures.reserve(futures.size() + 1);
  // This can block while the caller holds opMutex, and only running tasks give slots back. A task
  // must therefore not take opMutex itself, or both sides would wait forever.
  taskSlots.Acquire();
  try {
    futures.push_back(threadPool->Enqueue(DownSampleAndWriteFile, param));
  } catch (const std::bad_alloc&) {
    taskSlots.Release();
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  } catch (const std::exception& e) {
    taskSlots.Release();
    QRX_LOG_ERROR("submit down sample task failed! %s\n", e.what());
    return QRX_ERR(QRX_KIND_STATE);
  }
  return QRX_OK;
}

namespace {

// Gathers the block's slots column by column into one buffer and empties the slots.
[[nodiscard]] uint32_t BuildSampleBlock(WriteToBlockParam& param, QrxSampleBlock& sb) {
  SampleAsyncInfo& block = *param.block;
  const QrxScanConfig& c = param.config;
  // The lock is held during the whole gathering, so the slots cannot change between the summing of
  // their lengths and the copying.
  std::lock_guard<std::mutex> blockLock(block.lock);
  sb.x = block.x;
  sb.y = block.y;
  sb.w = block.w;
  sb.h = block.h;
  const std::optional<pyramid::Grid> slots = pyramid::Grid::Of(block, c.tileWidth, c.tileHeight);
  if (!slots) {
    return NoGrid(block, __func__);
  }
  sb.rows = slots->Rows();
  sb.cols = slots->Cols();
  if (slots->CellCount() != block.tiles.size()) {
    QRX_LOG_ERROR("block %s has %lu slots, expect %u x %u!\n", block.ToString().c_str(),
                  static_cast<unsigned long>(block.tiles.size()), sb.cols, sb.rows);
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint64_t total = 0;
  for (const auto& slot : block.tiles) {
    total += slot->jpegLen;
  }
  if (total > kU32Max) {
    QRX_LOG_ERROR("block %s holds too many bytes(%" PRIu64 ")!\n", block.ToString().c_str(), total);
    return QRX_ERR(QRX_KIND_STATE);
  }
  sb.inBufLen = static_cast<uint32_t>(total);
  sb.inBuf = QrxAllocBuffer(total == 0 ? 1 : total);
  if (!sb.inBuf) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  sb.inTiles.reserve(block.tiles.size());
  uint64_t pos = 0;
  // The slots lie row by row but the simplifier gets them column by column. With 3 columns and 2
  // rows the slots 0 to 5 are copied in the order 0, 3, 1, 4, 2, 5. inTiles is filled in the same
  // order, and WriteSampleBlock derives the file offsets from that.
  for (uint32_t col = 0; col < sb.cols; ++col) {
    for (uint32_t row = 0; row < sb.rows; ++row) {
      QrxJpegInfo& slot = *block.tiles[static_cast<size_t>(row) * sb.cols + col];
      sb.inTiles.push_back(std::make_shared<QrxJpegInfo>(slot.CopyWithoutData()));
      if (slot.jpegLen != 0) {
        memcpy(sb.inBuf.get() + pos, slot.data.get(), slot.jpegLen);
      }
      pos += slot.jpegLen;
    }
  }
  // The bytes now live in the gathered buffer, so the slots' copies are freed to avoid holding
  // them twice. The block stays marked complete, which keeps the emptied slots from being filled
  // again.
  for (const auto& slot : block.tiles) {
    slot->data.reset();
  }
  return QRX_OK;
}

// The inputs, work memory and outputs of one simplification.
struct SimplifyJob {
  // These three structures hold plain pointers into the vectors and buffers of this job and of the
  // sample block. The vectors must not be resized, nor the buffers released, between the setup and
  // the end of KrelSimplify.
  KrelSimplifyInParam in{};
  KrelSimplifyWorkMem work{};
  KrelSimplifyOutParam out{};
  std::vector<uint32_t> jpegLens;
  std::vector<KrelSimpTileInfo> tileInfo;
  QrxBuffer workBuf;
  uint64_t workBufSize = 0;
  uint32_t ratio = 0;
  uint32_t levels = 0;
};

// The tile grid of what a block makes `k` levels further down; its tiles are produced column by
// column.
std::optional<pyramid::Grid> OutputGrid(const Rect& block, const QrxScanConfig& c, uint32_t ratio, uint32_t k) {
  return pyramid::Grid::Of(pyramid::ProjectToLevel(block, ratio, k), c.tileWidth, c.tileHeight);
}

// Number of tiles the block produces over `levels` shrinks.
uint64_t CountOutputTiles(const Rect& block, const QrxScanConfig& c, uint32_t ratio, uint32_t levels) {
  // A 2048 x 2048 block with 256-pixel tiles and ratio 2 shrinks to 1024, 512 and 256 pixels over
  // three levels. That makes 16 + 4 + 1 = 21 tiles.
  uint64_t total = 0;
  for (uint32_t k = 1; k <= levels; ++k) {
    const std::optional<pyramid::Grid> grid = OutputGrid(block, c, ratio, k);
    total += grid ? grid->CellCount() : 0;
  }
  return total;
}

[[nodiscard]] uint32_t InitKrelSimplifyParam(QrxSampleBlock& sb, const QrxScanConfig& c, uint32_t levels,
                                             QrxWorkBufferCache& cache, SimplifyJob& job) {
  const uint32_t jpegNum = static_cast<uint32_t>(sb.inTiles.size());
  if (jpegNum > kDownSampleMaxJpegNum - 1) {
    QRX_LOG_ERROR("jpegNum(%u) is large than downSample maxJpegNum(%u)\n", jpegNum, kDownSampleMaxJpegNum);
    return QRX_ERR(QRX_KIND_STATE);
  }
  job.ratio = IntRatio(c);
  job.levels = levels;
  job.jpegLens.reserve(jpegNum);
  for (const auto& t : sb.inTiles) {
    job.jpegLens.push_back(t->jpegLen);
  }
  const uint64_t workSize = static_cast<uint64_t>(sb.w) * sb.h * 9 + kDownSampleWorkExtra;
  const uint64_t outTiles = CountOutputTiles(sb, c, job.ratio, levels);
  // The room grows with the input bytes and with the number of output tiles, because each produced
  // JPEG brings its own headers, which dominate when tiles are nearly empty. Sizes beyond 32 bits
  // are refused before anything is allocated.
  const uint64_t outSize = static_cast<uint64_t>(sb.inBufLen) * 3 + outTiles * kDownSampleOutHeaderRoom;
  if (workSize > kU32Max || outSize > kU32Max) {
    QRX_LOG_ERROR("block %s needs too much memory! work=%" PRIu64 ", out=%" PRIu64 "\n", sb.ToString().c_str(),
                  workSize, outSize);
    return QRX_ERR(QRX_KIND_STATE);
  }
  // Work memory is sized for a whole block, so that one kept buffer serves every block.
  const uint64_t blockWorkSize =
      static_cast<uint64_t>(c.downsamplingWidth) * c.downsamplingHeight * 9 + kDownSampleWorkExtra;
  // The block's own need is the minimum, and the size of a whole block is used if a new buffer
  // must be made. If a whole block would pass 32 bits, only the actual need is allocated.
  job.workBuf = cache.Take(workSize, blockWorkSize > kU32Max ? workSize : blockWorkSize, job.workBufSize);
  if (!job.workBuf) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  sb.outBuf = QrxAllocBuffer(outSize);
  if (!sb.outBuf) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  sb.outBufLen = static_cast<uint32_t>(outSize);
  job.tileInfo.resize(std::max<uint64_t>(outTiles, static_cast<uint64_t>(jpegNum) * levels));
  job.in.data = sb.inBuf.get();
  job.in.dataLen = sb.inBufLen;
  job.in.jpegNum = jpegNum;
  job.in.jpegLens = job.jpegLens.data();
  job.in.cols = sb.cols;
  job.in.rows = sb.rows;
  job.in.ratio = job.ratio;
  job.in.times = levels;
  job.in.order = 1;
  job.work.buf = job.workBuf.get();
  job.work.size = static_cast<uint32_t>(std::min<uint64_t>(job.workBufSize, kU32Max));
  job.out.buf = sb.outBuf.get();
  job.out.bufSize = sb.outBufLen;
  job.out.tileInfo = job.tileInfo.data();
  return QRX_OK;
}

[[nodiscard]] uint32_t DoDownSample(QrxSampleBlock& sb, const QrxScanConfig& c, QrxWorkBufferCache& cache,
                                    SimplifyJob& job) {
  const int32_t ret = KrelSimplify(&job.in, &job.work, &job.out);
  // The work memory goes back before the result is looked at, so a failed block returns it too and
  // the next task can use it while this one is still writing.
  cache.Give(std::move(job.workBuf), job.workBufSize);
  std::vector<uint32_t>().swap(job.jpegLens);
  if (ret != 0) {
    QRX_LOG_ERROR(
        "krel simplify failed! ret=%d, block: %s, inBufLen=%u, outBufLen=%u, downSampleTimes=%u, "
        "downSampleRatio=%u\n",
        ret, sb.ToString().c_str(), sb.inBufLen, sb.outBufLen, job.levels, job.ratio);
    return static_cast<uint32_t>(ret);
  }
  uint32_t first = 0;
  uint64_t bytes = 0;
  sb.tilesPerFrame.assign(job.levels, 0);
  sb.bytesPerFrame.assign(job.levels, 0);
  // The produced tiles come level by level, and column by column within a level. The number made
  // for each level must match the grid computed here, since positions are taken from the grid and
  // only sizes and lengths from the simplifier.
  for (uint32_t k = 1; k <= job.levels; ++k) {
    const std::optional<pyramid::Grid> grid = OutputGrid(sb, c, job.ratio, k);
    if (!grid) {
      return NoGrid(sb, __func__);
    }
    const uint32_t cols = grid->Cols();
    const uint32_t rows = grid->Rows();
    const uint32_t produced = job.out.tilesPerFrame[k - 1];
    if (grid->CellCount() != produced || static_cast<uint64_t>(first) + produced > job.out.jpegNum) {
      QRX_LOG_ERROR("block %s produced %u tiles for level %u, expect %u x %u!\n", sb.ToString().c_str(), produced, k,
                    cols, rows);
      return QRX_ERR(QRX_KIND_STATE);
    }
    for (uint32_t col = 0; col < cols; ++col) {
      for (uint32_t row = 0; row < rows; ++row) {
        // first is the number of tiles of the levels before this one. After a 4 x 4 level, the
        // tile at column 1, row 0 of a 2 x 2 level is entry 16 + 1 * 2 + 0 = 18.
        const KrelSimpTileInfo& info = job.tileInfo[first + col * rows + row];
        const Rect cell = grid->Cell(col, row);
        auto tile = std::make_shared<QrxJpegInfo>(cell.x, cell.y, info.width, info.height);
        tile->jpegLen = info.length;
        sb.bytesPerFrame[k - 1] += info.length;
        bytes += info.length;
        sb.outTiles.push_back(std::move(tile));
      }
    }
    sb.tilesPerFrame[k - 1] = produced;
    first += produced;
  }
  // The lengths have to add up to the bytes used. WriteSampleBlock computes offsets by adding
  // lengths, so a gap or a surplus would make all following records point to the wrong bytes.
  if (bytes != job.out.used || job.out.used > sb.outBufLen) {
    QRX_LOG_ERROR("block %s produced %u bytes, tiles hold %" PRIu64 "!\n", sb.ToString().c_str(), job.out.used, bytes);
    return QRX_ERR(QRX_KIND_STATE);
  }
  // From here on the length means the used bytes, not the capacity. CacheLastTile counts back from
  // this end to find the last tile.
  sb.outBufLen = job.out.used;
  return QRX_OK;
}

// Appends the block's own tiles and the produced tiles to the file and records where each landed.
[[nodiscard]] uint32_t WriteSampleBlock(WriteToBlockParam& param, QrxSampleBlock& sb, uint32_t levels, bool lastBand,
                                        uint64_t& writeMs) {
  QrxWriter& writer = param.writer;
  std::vector<FrameInfo>& frames = param.image.frames;
  // Full-resolution tiles are journaled once their bytes are handed to the system;
  // their checksums are taken before the file lock, which the other tasks wait for.
  const bool journaled = writer.journal && param.frameId == 0;
  std::vector<uint32_t> crcs;
  if (journaled) {
    crcs.reserve(sb.inTiles.size());
    const uint8_t* bytesAt = sb.inBuf.get();
    for (const auto& t : sb.inTiles) {
      crcs.push_back(qrxjournal::Crc32c(bytesAt, t->jpegLen));
      bytesAt += t->jpegLen;
    }
  }
  // Held from reading the position to the last write. The offsets are computed in advance from
  // that position, so another task writing in between would make them wrong. The lock also guards
  // the tile lists of the frames, which all tasks append to.
  std::lock_guard<std::mutex> fileLock(writer.fileMutex);
  const QrxTimePoint start = NowTimePoint();
  param.block->downSampleTimes = levels;
  uint64_t filePos = 0;
  if (writer.file == nullptr || !TellPos(writer.file, filePos) || filePos < writer.pixelDataStart) {
    const uint32_t failedKind = FailedWriteKind(writer, __func__);
    QRX_LOG_ERROR("tell file position failed!\n");
    return QRX_ERR(failedKind);
  }
  uint64_t pos = filePos - writer.pixelDataStart;
  FrameInfo& own = frames[param.frameId];
  own.tiles.reserve(own.tiles.size() + sb.inTiles.size());
  // Each offset is the sum of the lengths before it. Starting at 5000 with tiles of 100 and 120
  // bytes, the offsets are 5000 and 5100 and the reduced tiles begin at 5220. The records are
  // added in the order in which the bytes lie in the buffer.
  for (const auto& t : sb.inTiles) {
    t->offset = pos;
    pos += t->jpegLen;
    own.tiles.push_back(t->CopyWithoutData());
  }
  if (!WriteAll(writer.file, sb.inBuf.get(), sb.inBufLen)) {
    const uint32_t failedKind = FailedWriteKind(writer, __func__);
    QRX_LOG_ERROR("write tiles of block %s failed!\n", sb.ToString().c_str());
    return QRX_ERR(failedKind);
  }
  sb.inBuf.reset();

  uint64_t bytes = 0;
  size_t idx = 0;
  for (uint32_t k = 1; k <= levels; ++k) {
    FrameInfo& frame = frames[param.frameId + k];
    // The top tile of a band that is not the last becomes input of the next band, whose block
    // writes it among its own tiles. Writing it here too would store and record it twice. For
    // frame 0 and three levels, frames 1 and 2 are written and the tile of frame 3 is handed on.
    const bool handedOn = (k == levels && !lastBand);
    for (uint32_t i = 0; i < sb.tilesPerFrame[k - 1]; ++i, ++idx) {
      if (handedOn) {
        continue;
      }
      QrxJpegInfo& t = *sb.outTiles[idx];
      t.offset = pos;
      pos += t.jpegLen;
      bytes += t.jpegLen;
      frame.tiles.push_back(t.CopyWithoutData());
    }
  }
  // One write of the first part of the buffer is enough: a tile that is handed on belongs to the
  // highest level and so lies behind all the tiles counted in bytes.
  if (!WriteAll(writer.file, sb.outBuf.get(), bytes)) {
    const uint32_t failedKind = FailedWriteKind(writer, __func__);
    QRX_LOG_ERROR("write down sampled tiles of block %s failed!\n", sb.ToString().c_str());
    return QRX_ERR(failedKind);
  }
  if (lastBand) {
    sb.outBuf.reset();
  }
  if (journaled) {
    // Bytes still sitting in the stream's buffer would be lost if the process ended, so they are
    // pushed out before the journal names the tiles.
    if (fflush(writer.file) != 0) {
      QRX_LOG_ERROR("write tiles of block %s failed!\n", sb.ToString().c_str());
      return QRX_ERR(QRX_KIND_CREATE);
    }
    for (size_t i = 0; i < sb.inTiles.size(); ++i) {
      const QrxJpegInfo& t = *sb.inTiles[i];
      // The journal gets absolute file positions, while the records of the frame keep offsets from
      // pixelDataStart. With pixelDataStart at 1000, a tile recorded at 5000 is journaled at 6000.
      writer.journal->AppendTile(param.config.scanId, 0, t.x, t.y, writer.pixelDataStart + t.offset, t.jpegLen,
                                 crcs[i]);
    }
  }
  const int64_t elapsed = GetElapsedMillis(start);
  writeMs += elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  return QRX_OK;
}

// Hands the one tile the block produced for the top of its band to the sample block of that frame.
[[nodiscard]] uint32_t CacheLastTile(WriteToBlockParam& param, QrxSampleBlock& sb, uint32_t levels) {
  const QrxScanConfig& c = param.config;
  // The tile is the last one produced and so ends where the used output ends. With 90000 bytes
  // used and a length of 7000 it starts at byte 83000. It is copied out so that the large output
  // buffer can be freed before the next band begins.
  const QrxJpegInfo& last = *sb.outTiles.back();
  QRX_LOG_DEBUG("samp: %s, lastJpegIdx=%u, jpegLen=%u\n", param.block->ToString().c_str(),
                static_cast<uint32_t>(sb.outTiles.size() - 1), last.jpegLen);
  QrxBuffer bytes = CopyBytes(sb.outBuf.get() + (sb.outBufLen - last.jpegLen), last.jpegLen);
  sb.outBuf.reset();
  if (!bytes) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  const uint32_t target = param.frameId + levels;
  std::shared_ptr<SampleAsyncInfo> targetBlock;
  {
    // AddRoiInfoForImage may be enlarging these lists at the same time, so the lookup needs the
    // lock. It is held for the lookup only: the shared pointer keeps the target block alive
    // afterwards, and the long work below runs without it.
    std::lock_guard<std::mutex> listLock(param.writer.roiListMutex);
    const auto& rois = param.image.frames[target].frameRois;
    uint64_t sampIdx = std::numeric_limits<uint64_t>::max();
    size_t sampMax = 0;
    if (param.block->roiIdx < rois.size()) {
      const FrameRoi& roi = rois[param.block->roiIdx];
      sampMax = roi.samples.size();
      const std::optional<pyramid::Grid> blocks = pyramid::Grid::Of(roi, c.downsamplingWidth, c.downsamplingHeight);
      const std::optional<pyramid::CellPos> cell = blocks ? blocks->CellAt(last.x, last.y) : std::nullopt;
      if (cell) {
        sampIdx = blocks->Index(cell->col, cell->row);
      }
      if (sampIdx < sampMax) {
        targetBlock = roi.samples[sampIdx];
      }
    }
    if (!targetBlock) {
      QRX_LOG_ERROR("cannot find any sample block contains input!, sampMaxNum=%lu, sampIdx=%u\n",
                    static_cast<unsigned long>(sampMax), static_cast<uint32_t>(sampIdx));
      return QRX_ERR(QRX_KIND_INVALID);
    }
  }
  QrxImageInfo tile{};
  tile.x = last.x;
  tile.y = last.y;
  tile.width = last.w;
  tile.height = last.h;
  tile.dataLen = last.jpegLen;
  tile.data = bytes.release();
  // The 0 for async keeps the next band on this thread. If this tile completes the target block,
  // WriteToSample leads back into DownSampleAndWriteFile for the higher frame, and one task can
  // climb several bands this way.
  WriteToBlockParam next{target, targetBlock, param.config, param.image, 0, param.writer};
  const uint32_t ret = param.writer.WriteToSample(&tile, next, true);
  QrxFree(tile.data);  // null unless the hand-over failed before taking the bytes
  return ret;
}

// Steps of one task; `slotHeld` is cleared once the task slot is given back.
[[nodiscard]] uint32_t RunDownSample(WriteToBlockParam& param, ProcStreamStat& stat, bool& slotHeld) {
  const QrxScanConfig& c = param.config;
  // A band covers the levels made from one block in a single run. It can have no level at all, in
  // which case the simplification is skipped and only the block's own tiles are written.
  const pyramid::Band band = GeometryOf(c, param.image.frames.size()).BandAt(param.frameId);
  const uint32_t levels = band.levels;
  const bool lastBand = band.last;
  const QrxTimePoint start = NowTimePoint();
  QrxSampleBlock sb;
  QRX_RETURN_IF_ERROR(BuildSampleBlock(param, sb));
  if (levels > 0) {
    SimplifyJob job;
    QRX_RETURN_IF_ERROR(InitKrelSimplifyParam(sb, c, levels, param.writer.workBuffers, job));
    job.in.quality = param.writer.statedQuality;  // 0: the simplifier estimates it per block
    job.in.downSampleFactor = param.writer.statedSampling;
    QRX_RETURN_IF_ERROR(DoDownSample(sb, c, param.writer.workBuffers, job));
  }
  const int64_t elapsed = GetElapsedMillis(start);
  stat.downSampleMs = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  QRX_RETURN_IF_ERROR(WriteSampleBlock(param, sb, levels, lastBand, stat.writeMs));
  // The block's tiles are in the file and its large input buffer is freed, so the slot is given
  // back before the climb to the next band. A waiting caller can then submit another block.
  // Clearing the flag keeps the slot from being released a second time.
  if (slotHeld) {
    param.writer.taskSlots.Release();
    slotHeld = false;
  }
  if (!lastBand) {
    return CacheLastTile(param, sb, levels);
  }
  return QRX_OK;
}

}  // namespace

// Entry point of a task, used on a worker and also directly for higher bands. Exceptions are
// turned into codes here, so fetching the future's result does not throw them again. The parameter
// is a copy that shares the block, but the writer and the image must stay alive until the task has
// ended.
ProcStreamStat DownSampleAndWriteFile(WriteToBlockParam param) {
  ProcStreamStat stat;
  bool slotHeld = param.async == 1;
  try {
    stat.ret = static_cast<int32_t>(RunDownSample(param, stat, slotHeld));
  } catch (const std::bad_alloc&) {
    QRX_LOG_ERROR("allocate memory error!\n");
    stat.ret = static_cast<int32_t>(QRX_ERR(QRX_KIND_MEMORY));
  } catch (const std::exception& e) {
    QRX_LOG_ERROR("down sample task failed! %s\n", e.what());
    stat.ret = static_cast<int32_t>(QRX_ERR(QRX_KIND_STATE));
  }
  // Covers the ways out that end before RunDownSample gave the slot back, such as an early error
  // or an exception. A slot lost here would leave the submitting thread with fewer slots for the
  // rest of the scan.
  if (slotHeld) {
    param.writer.taskSlots.Release();
  }
  if (stat.ret != 0) {
    // This counter is how a failure in a higher band becomes known, since the result of such a
    // nested run is dropped by TryUnloadSample. WriteSingleImg and UnloadCachedFrame both check
    // it.
    param.writer.failedCnt.fetch_add(1);
  }
  return stat;
}

// ======== finishing a scan ========

uint32_t QrxWriter::QrxFillFrame0Blanks(int32_t scanIdx, int32_t imageIdx) {
  // Two negative indexes select the image that received the latest tiles.
  if (scanIdx < 0 && imageIdx < 0) {
    scanIdx = curScanIdx;
    imageIdx = curImageIdx;
  }
  if (scanIdx < 0 || static_cast<size_t>(scanIdx) >= scanResults.size() || imageIdx < 0 ||
      static_cast<size_t>(imageIdx) >= scanResults[scanIdx].images.size()) {
    QRX_LOG_ERROR("no scan result found!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  ScanResult& result = scanResults[scanIdx];
  ImageInfo& image = result.images[imageIdx];
  const QrxScanConfig& c = result.config;
  const uint32_t capacity = JpegCapacity(c.tileWidth, c.tileHeight);
  // Filler tiles of one size are identical; each size is encoded once.
  std::map<std::pair<uint32_t, uint32_t>, QrxBuffer> fillers;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> fillerLens;
  // Only full-resolution slots are filled. Each completed block hands one tile to the next band,
  // so the blocks of the higher frames fill up by themselves once all blocks here are complete,
  // including those of regions that received no tile.
  for (auto& roi : image.frames[0].frameRois) {
    for (auto& block : roi.samples) {
      {
        std::lock_guard<std::mutex> blockLock(block->lock);
        // The slots of a complete block may already have been emptied by its task. Without this
        // test they would look like blanks and the block would be submitted a second time.
        if (block->complete) {
          continue;
        }
      }
      for (auto& slot : block->tiles) {
        {
          std::lock_guard<std::mutex> blockLock(block->lock);
          if (slot->data) {
            continue;
          }
        }
        QRX_LOG_WARN("fill white jpeg at %s\n", slot->ToString().c_str());
        const auto key = std::make_pair(slot->w, slot->h);
        // The first blank of a size encodes the filler and later ones copy it. Inner slots usually
        // share one size, so a large empty area costs a few encodings rather than one per tile.
        auto it = fillers.find(key);
        if (it == fillers.end()) {
          QrxBuffer buf = capacity == 0 ? nullptr : QrxAllocBuffer(capacity);
          if (!buf) {
            QRX_LOG_ERROR("allocate memory error!\n");
            return QRX_ERR(QRX_KIND_MEMORY);
          }
          uint32_t len = 0;
          const uint32_t ret = FillWhiteJpeg(slot->w, slot->h, buf.get(), capacity, len, c.fillColor);
          if (ret != QRX_OK) {
            QRX_LOG_ERROR("fill white jpeg failed! %s\n", slot->ToString().c_str());
            return ret;
          }
          fillerLens[key] = len;
          it = fillers.emplace(key, std::move(buf)).first;
        }
        const uint32_t len = fillerLens[key];
        QrxBuffer copy = CopyBytes(it->second.get(), len);
        if (!copy) {
          QRX_LOG_ERROR("allocate memory error!\n");
          return QRX_ERR(QRX_KIND_MEMORY);
        }
        std::lock_guard<std::mutex> blockLock(block->lock);
        slot->data = std::move(copy);
        slot->jpegLen = len;
        fillerTiles.fetch_add(1);
      }
      {
        std::lock_guard<std::mutex> blockLock(block->lock);
        // The mark is set directly, without raising filledCount, because all slots now hold data.
        // From here on tiles for this block are refused as repeated, and TryUnloadSample accepts
        // it for submission.
        block->complete = true;
      }
      WriteToBlockParam param{0, block, result.config, image, 1, *this};
      QRX_RETURN_IF_ERROR(TryUnloadSample(param));
    }
  }
  return QRX_OK;
}

// Completes the current image and waits for all tasks, including those of other images, as they
// share one list. When it succeeds, the tile lists of the frames are final and the work buffers
// are released.
uint32_t QrxWriter::UnloadCachedFrame() {
  QRX_RETURN_IF_ERROR(QrxFillFrame0Blanks());
  QRX_LOG_DEBUG("waiting for all task finished......\n");
  int32_t lastErr = 0;
  for (auto& future : futures) {
    if (!future.valid()) {
      continue;
    }
    const ProcStreamStat stat = future.get();
    TimeCostStat::Add(timeCostStat.downSampleCost, stat.downSampleMs);
    TimeCostStat::Add(timeCostStat.writeFileCost, stat.writeMs);
    if (stat.ret != 0) {
      lastErr = stat.ret;
    }
  }
  futures.clear();
  workBuffers.Clear();
  QRX_LOG_DEBUG("waiting for all task finished done!\n");
  // The counter also covers failures in nested higher bands, which appear in no future. lastErr
  // can then still be 0, and a general state error is returned in its place.
  const int32_t failed = failedCnt.load();
  if (failed > 0) {
    QRX_LOG_ERROR("return error because of failedCnt(%u) > 0, ret=%d\n", static_cast<uint32_t>(failed), lastErr);
    return lastErr != 0 ? static_cast<uint32_t>(lastErr) : QRX_ERR(QRX_KIND_STATE);
  }
  return QRX_OK;
}

uint32_t QrxWriter::FlushScanResult() {
  const QrxTimePoint start = NowTimePoint();
  if (writerState != WriterState::kOpen) {
    return RefuseState(writerState, __func__);
  }
  // The entries before the pixel data, and with them pixelDataStart, are written when the first
  // tile arrives. Without a tile there is no origin for the offsets of the filler tiles.
  if (curImageIdx == -1) {
    QRX_LOG_ERROR("you must write at least one tile!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  // Images that received no tiles (another scan configuration, another focal plane) are
  // completed with filler tiles too, so that every level of every image in the file has its tiles;
  // the current image is completed last, by the unloading below.
  for (size_t s = 0; s < scanResults.size(); ++s) {
    for (size_t i = 0; i < scanResults[s].images.size(); ++i) {
      if (static_cast<int32_t>(s) == curScanIdx && static_cast<int32_t>(i) == curImageIdx) {
        continue;
      }
      const uint32_t fillRet = QrxFillFrame0Blanks(static_cast<int32_t>(s), static_cast<int32_t>(i));
      if (fillRet != QRX_OK) {
        QRX_LOG_ERROR("unload cached frame failed!\n");
        return fillRet;
      }
    }
  }
  // The blocks submitted in the loop above may still be running. This call fills the current image
  // and then waits for all of them, so it has to come last. FlushQrxFormatFile may serialize the
  // records only after it has succeeded.
  const uint32_t ret = UnloadCachedFrame();
  if (ret != QRX_OK) {
    QRX_LOG_ERROR("unload cached frame failed!\n");
    return ret;
  }
  scanState = ScanState::kFlushed;
  // What the scan lacked, for whoever reads the log after a scanner lost tiles on the way.
  QRX_LOG_INFO("full-resolution tiles: %" PRIu64 " received, %" PRIu64 " never received and filled white\n",
               receivedTiles.load(), fillerTiles.load());
  TimeCostStat::Record(timeCostStat.apiFlushScanCost, start);
  return QRX_OK;
}

// Abandons the writing: pictures and scan records are dropped and tasks already queued are waited
// for, not cancelled. Nothing is completed in the file here, so without an earlier
// FlushQrxFormatFile its header remains zeros. A second call is refused.
uint32_t QrxWriter::StopWrite() {
  if (writerState == WriterState::kStopped) {
    QRX_LOG_ERROR("the write was already stopped!\n");
    return QRX_ERR(QRX_KIND_STATE);
  }
  const QrxTimePoint start = NowTimePoint();
  for (auto& slot : attachedImages) {
    slot.data.reset();
  }
  attachedImages.clear();
  // All tasks must have ended before the scan records are cleared below, because they append to
  // the frames and read the configuration of those records.
  for (auto& future : futures) {
    if (!future.valid()) {
      continue;
    }
    try {
      const ProcStreamStat stat = future.get();
      TimeCostStat::Add(timeCostStat.downSampleCost, stat.downSampleMs);
      TimeCostStat::Add(timeCostStat.writeFileCost, stat.writeMs);
    } catch (...) {
      // The results of an abandoned scan are not examined.
    }
  }
  futures.clear();
  // A deliberately abandoned scan leaves no journal; a writer broken by a failed write or task
  // keeps it, so that what reached the disk can still be recovered.
  if (journal && writerState == WriterState::kOpen && failedCnt.load() == 0) {
    journal->Remove();
    journal.reset();
  }
  workBuffers.Clear();
  // From here on no scan exists and the state refuses tiles, regions and configurations, so the
  // handle cannot be used for another scan.
  scanResults.clear();
  scanState = ScanState::kNoScan;
  writerState = WriterState::kStopped;
  TimeCostStat::Record(timeCostStat.apiStopWrite, start);
  return QRX_OK;
}
