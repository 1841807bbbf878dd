// The exported slide functions of the tools family: a reader handle's size and identity, its raw
// bytes, where its pixel data lies and which private entries it holds. They read the decoded
// records through the handle's read-only accessors and never change the handle.
#define QRX_MODULE QRX_MODULE_QRX_API_TOOLS

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kernelsdk/byte_source.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/pyramid_geometry.h"
#include "kernelsdk/qrx_api_check.h"
#include "kernelsdk/url_source.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

namespace {

// A reader's byte source; null (logged) for a handle that reads no slide.
QrxByteSource* SourceOf(const QrxFormatFileObj& fp) {
  QrxByteSource* source = fp.Source();
  if (source == nullptr) QRX_LOG_ERROR("the handle reads no slide!\n");
  return source;
}

// The first image of the first scan, whose levels every reader function addresses; null (logged)
// for a handle that reads no slide or a slide without an image.
const ImageInfo* FirstImage(const QrxFormatFileObj& fp) {
  // The source is checked before the scans, so a handle that reads no slide gets its own log line
  // and not the one about a missing image.
  if (SourceOf(fp) == nullptr) return nullptr;
  const auto& scans = fp.ScanResults();
  if (scans.empty() || scans.front().images.empty()) {
    QRX_LOG_ERROR("the slide holds no scanned image!\n");
    return nullptr;
  }
  return &scans.front().images.front();
}

// The largest single read handed to the source: a URL source answers one read with one request.
constexpr uint64_t kReadPiece = 64ull << 20;

// These records are filled for callers of the exported functions, so a field added or moved by
// accident stops the build here instead of shifting what a caller reads.
static_assert(sizeof(QrxSourceInfo) == 296 && offsetof(QrxSourceInfo, etag) == 40, "QrxSourceInfo layout");
static_assert(sizeof(QrxLevelLayout) == 32 && offsetof(QrxLevelLayout, bytes) == 16, "QrxLevelLayout layout");
static_assert(sizeof(QrxSlideLayout) == 64 && offsetof(QrxSlideLayout, reserved) == 28, "QrxSlideLayout layout");

}  // namespace

// The answer is built in a local record and copied out only after Identity succeeds, so a failure
// leaves the caller's record as it was.
uint32_t QrxGetSourceInfo(QrxFormatFileObj* fp, QrxSourceInfo* info) {
  QRX_CHECK_ARGS(fp == nullptr || info == nullptr, "fp=%p, info=%p\n", QrxArg(fp), QrxArg(info));
  const QrxByteSource* source = SourceOf(*fp);
  if (source == nullptr) return QRX_ERR(QRX_KIND_STATE);
  QrxSourceInfo filled;
  memset(&filled, 0, sizeof(filled));
  filled.size = source->Size();
  if (!source->Identity(filled)) return QRX_ERR(QRX_KIND_READ);
  *info = filled;
  return QRX_OK;
}

// Reads exactly `length` bytes or fails. After a read failure the buffer may already hold the
// pieces that arrived before it.
uint32_t QrxReadSourceBytes(QrxFormatFileObj* fp, uint64_t offset, void* buffer, uint64_t length) {
  QRX_CHECK_ARGS(fp == nullptr || buffer == nullptr, "fp=%p, buffer=%p\n", QrxArg(fp), QrxArg(buffer));
  QrxByteSource* source = SourceOf(*fp);
  if (source == nullptr) return QRX_ERR(QRX_KIND_STATE);
  const uint64_t size = source->Size();
  // The order matters: once offset <= size is known, size - offset cannot wrap, whereas offset +
  // length could. With size 100, offset 90 and length 20, 20 > 10 is refused; offset 100 with
  // length 0 passes and reads nothing.
  QRX_CHECK_ARGS(offset > size || length > size - offset, "offset=%llu, length=%llu, size=%llu\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(size));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    // A length of 150 MiB is asked for as 64, 64 and 22 MiB when every read is answered in full.
    const size_t piece = static_cast<size_t>(std::min(kReadPiece, length - done));
    const size_t got = source->ReadAt(offset + done, out + done, piece);
    // A short but non-zero read is accepted and the loop asks for the rest. Zero must end it, or
    // it would never finish; more than was asked for would push `done` past `length` and make
    // length - done wrap.
    if (got == 0 || got > piece) {
      QRX_LOG_ERROR("read slide bytes at %" PRIu64 " failed!\n", offset + done);
      return QRX_ERR(QRX_KIND_READ);
    }
    done += got;
  }
  return QRX_OK;
}

uint32_t QrxGetSlideLayout(QrxFormatFileObj* fp, QrxSlideLayout* layout) {
  QRX_CHECK_ARGS(fp == nullptr || layout == nullptr, "fp=%p, layout=%p\n", QrxArg(fp), QrxArg(layout));
  // Besides refusing the wrong handle, this guarantees that the scan list is not empty, which both
  // scans.front() calls below rely on.
  if (FirstImage(*fp) == nullptr) return QRX_ERR(QRX_KIND_STATE);
  const auto& scans = fp->ScanResults();
  QrxSlideLayout filled;
  // Zeroing first gives the reserved bytes a defined value, as no line below sets them.
  memset(&filled, 0, sizeof(filled));
  filled.pixelDataOffset = fp->PixelData().fileOffset;
  filled.pixelDataLength = fp->PixelData().pixeLen;
  filled.blockWidth = scans.front().config.downsamplingWidth;
  filled.blockHeight = scans.front().config.downsamplingHeight;
  filled.privateCount = static_cast<uint32_t>(fp->PrivateInfos().size());
  *layout = filled;
  return QRX_OK;
}

// Needs no handle: the block follows from the tile size and the ratio alone. Both outputs are
// written only on success.
uint32_t QrxGetDownsamplingBlock(uint32_t tileWidth, uint32_t tileHeight, uint32_t ratio, uint32_t* blockWidth,
                                 uint32_t* blockHeight) {
  QRX_CHECK_ARGS(blockWidth == nullptr || blockHeight == nullptr, "blockWidth=%p, blockHeight=%p\n", QrxArg(blockWidth),
                 QrxArg(blockHeight));
  QRX_CHECK_ARGS(tileWidth == 0 || tileHeight == 0 || (ratio != 2 && ratio != 4),
                 "tileWidth=%u, tileHeight=%u, ratio=%u\n", tileWidth, tileHeight, ratio);
  const std::optional<pyramid::DownSampleBlock> block = pyramid::ComputeDownSampleBlock(tileWidth, tileHeight, ratio);
  if (!block) {
    QRX_LOG_ERROR("the block of tiles %u x %u at ratio %u passes 2^32 - 1 pixels!\n", tileWidth, tileHeight, ratio);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  *blockWidth = block->width;
  *blockHeight = block->height;
  return QRX_OK;
}

// Succeeds even when the text is cut to fit, and the result always ends in a null byte. A capacity
// of 0 is refused because outCap - 1 would wrap and leave no room for that byte.
uint32_t QrxUrlForMessages(const char* url, char* out, size_t outCap) {
  QRX_CHECK_ARGS(url == nullptr || out == nullptr || outCap == 0, "url=%p, out=%p, outCap=%zu\n", QrxArg(url),
                 QrxArg(out), outCap);
  std::string shown;
  try {
    shown = QrxRedactUrl(url);
  } catch (const std::bad_alloc&) {
    // When the redacted text cannot be built, a fixed word stands in, so the raw URL is never
    // shown instead.
    shown = "(url)";
  }
  // With outCap 8 and a text of 20 characters, 7 are copied and the null byte goes to out[7].
  const size_t n = std::min(shown.size(), outCap - 1);
  memcpy(out, shown.data(), n);
  out[n] = '\0';
  return QRX_OK;
}

uint32_t QrxGetLevelLayout(QrxFormatFileObj* fp, uint32_t level, QrxLevelLayout* info) {
  QRX_CHECK_ARGS(fp == nullptr || info == nullptr, "fp=%p, info=%p\n", QrxArg(fp), QrxArg(info));
  const ImageInfo* image = FirstImage(*fp);
  if (image == nullptr) return QRX_ERR(QRX_KIND_STATE);
  // Levels count from 0, so a slide with 5 levels accepts 0 to 4.
  QRX_CHECK_ARGS(level >= image->frames.size(), "level=%u, layerNum=%zu\n", level, image->frames.size());
  const FrameInfo& frame = image->frames[level];
  QrxLevelLayout filled;
  memset(&filled, 0, sizeof(filled));
  filled.level = level;
  filled.frameWidth = frame.frameWidth;
  filled.frameHeight = frame.frameHeight;
  filled.tileCount = static_cast<uint32_t>(std::min<size_t>(frame.tiles.size(), UINT32_MAX));
  // The sum starts from the zero set by memset and covers the tile list as stored, so an entry
  // listed twice counts twice.
  for (const QrxJpegInfo& tile : frame.tiles) filled.bytes += tile.jpegLen;
  *info = filled;
  return QRX_OK;
}

// Meant to be called twice: with null `entries` it gives the total, then with an array it copies
// up to `capacity` records. In the second form `count` is the number copied, not the total: with 5
// stored and a capacity of 3, the 3 lowest uids are returned and `count` is 3.
uint32_t QrxGetPrivateTags(QrxFormatFileObj* fp, QrxPrivateInfo* entries, uint32_t capacity, uint32_t* count) {
  QRX_CHECK_ARGS(fp == nullptr || count == nullptr, "fp=%p, count=%p\n", QrxArg(fp), QrxArg(count));
  if (SourceOf(*fp) == nullptr) return QRX_ERR(QRX_KIND_STATE);
  const auto& stored = fp->PrivateInfos();
  if (entries == nullptr) {
    *count = static_cast<uint32_t>(stored.size());
    return QRX_OK;
  }
  std::vector<QrxPrivateInfo> sorted;
  try {
    // Reserving the full size here keeps the only allocation inside the try; the push_back calls
    // below then never need to grow the vector.
    sorted.reserve(stored.size());
  } catch (const std::bad_alloc&) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  for (const auto& entry : stored) {
    QrxPrivateInfo record;
    memset(&record, 0, sizeof(record));
    record.uid = entry.first;
    // An entry without data is still listed, with length 0.
    record.length = entry.second != nullptr ? entry.second->length : 0;
    sorted.push_back(record);
  }
  // Sorting by uid makes the order independent of how the handle stores its entries, and decides
  // which ones a small capacity keeps.
  std::sort(sorted.begin(), sorted.end(),
            [](const QrxPrivateInfo& a, const QrxPrivateInfo& b) { return a.uid < b.uid; });
  const size_t n = std::min<size_t>(capacity, sorted.size());
  std::copy(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), entries);
  *count = static_cast<uint32_t>(n);
  return QRX_OK;
}
