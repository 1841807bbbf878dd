#include "tools/qrx/serve_draw.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "tools/qrx/report.h"
#include "tools/qrx/serve_encode.h"

namespace qrx_tool {

namespace {

// Source pixels read at once: bounds the memory of one request (12 MiB of RGB).
constexpr uint64_t kBandPixels = 4u << 20;

// ---- pass-through ----

// The stored level and tile that are exactly the request, if any.
bool FindStoredTile(const OpenedSlide& slide, const IiifRequest& request, uint32_t* level, const QrxTileRecord** tile) {
  if (!request.PlainColorJpeg()) return false;
  const Rect& r = request.region;
  for (uint32_t l = 0; l < slide.Levels().size(); ++l) {
    const uint64_t d = slide.WholeDownsample(l);
    if (d == 0 || r.x % d != 0 || r.y % d != 0) continue;
    if (QrxCeilDiv(r.w, d) != request.width || QrxCeilDiv(r.h, d) != request.height) continue;
    const QrxTileRecord* record = slide.StoredTile(l, static_cast<uint32_t>(r.x / d), static_cast<uint32_t>(r.y / d),
                                                   request.width, request.height);
    if (record != nullptr) {
      *level = l;
      *tile = record;
      return true;
    }
  }
  return false;
}

// ---- computed ----

// The source level of a computed picture, by area: the coarsest level (with a whole downsample)
// whose pixels under the region are at least as many as the answer's (level 0 when the request
// enlarges). Choosing by area, not per axis, keeps a thin answer (8192 x 10 of a whole slide)
// from decoding level 0: its few pixels come from a level of about as many, upscaled along the
// long side. The whole slide at a level's own size is that level's pixels.
uint32_t SourceLevel(const OpenedSlide& slide, const IiifRequest& request, uint64_t* downsample) {
  std::vector<uint64_t> downsamples(slide.Levels().size());
  for (uint32_t l = 0; l < downsamples.size(); ++l) downsamples[l] = slide.WholeDownsample(l);
  return ChooseSourceLevel(downsamples, request.region, request.width, request.height, downsample);
}

// Output pixel i of `count` covers source pixels [start[i], end[i]) of the level: the edges of
// the region's even split, in level pixels, rounded to the nearest pixel; at least one pixel, and
// none at or past `limit` (the level's extent: an upscaled edge pixel repeats the last one).
void SplitAxis(uint64_t origin, uint64_t extent, uint32_t count, uint64_t downsample, uint32_t limit,
               std::vector<uint32_t>* start, std::vector<uint32_t>* end) {
  start->resize(count);
  end->resize(count);
  const uint64_t unit = static_cast<uint64_t>(count) * downsample;  // level pixels are unit/count... apart
  auto edge = [&](uint64_t i) { return (2 * (origin * count + i * extent) + unit) / (2 * unit); };
  uint64_t left = edge(0);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t right = edge(i + 1);
    const uint64_t first = std::min<uint64_t>(left, limit - 1);
    (*start)[i] = static_cast<uint32_t>(first);
    (*end)[i] = static_cast<uint32_t>(std::min<uint64_t>(std::max(first + 1, right), limit));
    left = right;
  }
}

// After a failed read of `rect` (pixels of `level`): the stored tiles under it that the index
// records with 0 bytes, named as `qrx read` names them; empty when there is none.
std::string NameEmptyTiles(const OpenedSlide& slide, uint32_t level, const Rect& rect) {
  std::string names;
  for (const QrxTileRecord& r : slide.Records(level)) {
    const bool under = uint64_t{r.x} < uint64_t{rect.x} + rect.w && uint64_t{rect.x} < uint64_t{r.x} + r.width &&
                       uint64_t{r.y} < uint64_t{rect.y} + rect.h && uint64_t{rect.y} < uint64_t{r.y} + r.height;
    if (r.bytes != 0 || !under) continue;
    names += std::string(names.empty() ? "" : "; ") + "damaged stored tile at level " + std::to_string(level) + " (" +
             std::to_string(r.x) + ", " + std::to_string(r.y) + "): the file records it with 0 bytes";
  }
  return names;
}

// The drawn picture (s->output, RGB) in the request's colour form, turn and format.
bool Finish(const IiifRequest& request, uint32_t quality, DrawScratch* s, std::vector<uint8_t>* picture,
            std::string* why) {
  const uint32_t w = request.width, h = request.height;
  const size_t pixels = size_t{w} * h;
  const uint8_t* drawn = s->output.data();
  uint32_t channels = 3;
  if (request.quality != IiifQuality::kColor) {  // before the turn: a third of the bytes to move
    s->gray.resize(pixels);
    ToGray(drawn, pixels, request.quality == IiifQuality::kBitonal, s->gray.data());
    drawn = s->gray.data();
    channels = 1;
  }
  if (request.mirrored || request.turns != 0) {
    s->turned.resize(pixels * channels);
    MirrorAndTurn(drawn, w, h, channels, request.mirrored, request.turns, s->turned.data());
    drawn = s->turned.data();
  }
  const uint32_t outW = request.OutputWidth(), outH = request.OutputHeight();
  if (request.format == IiifFormat::kPng) {
    const PngPixels layout = channels == 3                              ? PngPixels::kRgb
                             : request.quality == IiifQuality::kBitonal ? PngPixels::kBits
                                                                        : PngPixels::kGray;
    return EncodePng(drawn, outW, outH, layout, picture, why);
  }
  if (channels == 1) return EncodeGrayJpeg(drawn, outW, outH, quality, picture, why);
  const uint32_t code = s->codec.Encode(drawn, outW, outH, size_t{outW} * 3, quality, picture);
  if (code != 0) *why = "the picture cannot be encoded: " + DescribeCode(code);
  return code == 0;
}

bool Compute(const OpenedSlide& slide, const IiifRequest& request, uint64_t maxDecodePixels, DrawScratch* s,
             std::vector<uint8_t>* picture, int* status, std::string* why) {
  uint64_t d = 1;
  const uint32_t level = SourceLevel(slide, request, &d);
  const Rect& r = request.region;
  const uint32_t outW = request.width, outH = request.height;
  SplitAxis(r.x, r.w, outW, d, slide.Levels()[level].width, &s->colStart, &s->colEnd);
  SplitAxis(r.y, r.h, outH, d, slide.Levels()[level].height, &s->rowStart, &s->rowEnd);
  const uint32_t readX = s->colStart[0];
  const uint32_t readW = s->colEnd[outW - 1] - readX;
  const uint64_t sourcePixels = uint64_t{readW} * (s->rowEnd[outH - 1] - s->rowStart[0]);
  if (sourcePixels > maxDecodePixels) {
    *status = 400;
    *why = "drawing this picture would decode " + std::to_string(sourcePixels) + " pixels of level " +
           std::to_string(level) + ", more than the server's limit of " + std::to_string(maxDecodePixels) +
           " (the slide has no coarser level for it); ask for a smaller region or size";
    return false;
  }
  const bool identity = readW == outW && s->rowEnd[outH - 1] - s->rowStart[0] == outH;
  const size_t outStride = static_cast<size_t>(outW) * 3;
  s->output.resize(outStride * outH);
  uint32_t row = 0;
  while (row < outH) {
    // A band of output rows whose source rows fit kBandPixels (at least one output row).
    uint32_t bandEnd = row + 1;
    while (bandEnd < outH && static_cast<uint64_t>(s->rowEnd[bandEnd] - s->rowStart[row]) * readW <= kBandPixels) {
      ++bandEnd;
    }
    const uint32_t readY = s->rowStart[row];
    const uint32_t readH = s->rowEnd[bandEnd - 1] - readY;
    if (static_cast<uint64_t>(readH) * readW > 4 * kBandPixels) {
      *status = 400;
      *why = "the slide has no level coarse enough to draw this size";
      return false;
    }
    const size_t readStride = static_cast<size_t>(readW) * 3;
    uint8_t* target = s->output.data() + row * outStride;
    uint8_t* source = target;  // an identity read goes straight into the output
    if (!identity) {
      s->source.resize(readStride * readH);
      source = s->source.data();
    }
    const uint32_t code =
        slide.ReaderOfPlane().RegionPixels(level, readX, readY, readW, readH, QRX_PIXEL_RGB, source, readStride);
    if (code != 0) {
      *status = 500;
      const std::string empty = NameEmptyTiles(slide, level, Rect(readX, readY, readW, readH));
      *why = empty.empty() ? "level " + std::to_string(level) + " cannot be read here: " + DescribeCode(code)
                           : empty + " (" + DescribeCode(code) + ")";
      return false;
    }
    if (!identity) {
      for (uint32_t y = row; y < bandEnd; ++y) {  // the mean of each output pixel's box
        uint8_t* out = s->output.data() + y * outStride;
        const uint32_t y0 = s->rowStart[y] - readY, y1 = s->rowEnd[y] - readY;
        for (uint32_t x = 0; x < outW; ++x) {
          const uint32_t x0 = s->colStart[x] - readX, x1 = s->colEnd[x] - readX;
          uint64_t sum[3] = {0, 0, 0};
          for (uint32_t sy = y0; sy < y1; ++sy) {
            const uint8_t* p = source + sy * readStride + x0 * 3;
            for (uint32_t sx = x0; sx < x1; ++sx, p += 3) {
              sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
            }
          }
          const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
          for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
      }
    }
    row = bandEnd;
  }
  if (!Finish(request, slide.Quality(level), s, picture, why)) {
    *status = 500;
    return false;
  }
  return true;
}

}  // namespace

bool ReadStoredTile(const OpenedSlide& slide, uint32_t level, uint32_t x, uint32_t y, TileCodec* codec,
                    std::vector<uint8_t>* jpeg, int* status, std::string* why) {
  QrxImageInfo tile = {};
  uint32_t code = slide.ReaderOfPlane().StoredTile(level, x, y, &tile);
  QrxJpegHeader meta{};
  if (code == 0) code = codec->ReadHeader(tile.data, tile.dataLen, &meta);
  if (code == 0) jpeg->assign(tile.data, tile.data + tile.dataLen);
  QrxDestroyImage(&tile);
  if (code == 0) return true;
  *status = 500;
  *why = "the stored tile at (" + std::to_string(x) + ", " + std::to_string(y) + ") of level " + std::to_string(level) +
         " does not read: " + DescribeCode(code);
  return false;
}

uint32_t ChooseSourceLevel(const std::vector<uint64_t>& downsamples, const Rect& region, uint32_t width,
                           uint32_t height, uint64_t* downsample) {
  const uint64_t wanted = uint64_t{width} * height;
  uint32_t best = 0;
  *downsample = 1;
  for (uint32_t l = 0; l < downsamples.size(); ++l) {
    const uint64_t d = downsamples[l];
    // Pixels of a level coarser than the answer along both axes only lose detail: a small region
    // (where a partial pixel of a coarse level counts whole) would be drawn from pixels that
    // cover far more than the region.
    const bool coarserOnBothAxes = d > QrxCeilDiv(region.w, width) && d > QrxCeilDiv(region.h, height);
    if (d != 0 && d > *downsample && !coarserOnBothAxes &&
        QrxCeilDiv(region.w, d) * QrxCeilDiv(region.h, d) >= wanted) {
      best = l;
      *downsample = d;
    }
  }
  return best;
}

void ToGray(const uint8_t* rgb, size_t count, bool bitonal, uint8_t* gray) {
  // 0.299, 0.587 and 0.114 in units of 1/65536, as libjpeg's colour converter holds them; they
  // sum to 65536, so white stays 255.
  for (size_t i = 0; i < count; ++i, rgb += 3) {
    const uint32_t luma = (19595u * rgb[0] + 38470u * rgb[1] + 7471u * rgb[2] + 32768u) >> 16;
    gray[i] = bitonal ? (luma >= 128 ? 255 : 0) : static_cast<uint8_t>(luma);
  }
}

void MirrorAndTurn(const uint8_t* in, uint32_t width, uint32_t height, uint32_t channels, bool mirrored, uint32_t turns,
                   uint8_t* out) {
  // Output pixel (X, Y) of the turned picture is pixel (x, y) of the mirrored one, with x and y
  // moving by a fixed step as X goes along a row; a mirror reverses x. The source position of
  // (0, Y) and the step per X, in source pixels, for each number of quarter turns clockwise:
  //   0: (0, Y), (+1, 0)   1: (Y, h-1), (0, -1)   2: (w-1, h-1-Y), (-1, 0)   3: (w-1-Y, 0), (0, +1)
  const uint32_t outW = turns % 2 == 0 ? width : height, outH = turns % 2 == 0 ? height : width;
  const ptrdiff_t pixel = channels, row = static_cast<ptrdiff_t>(width) * channels;
  const ptrdiff_t w1 = static_cast<ptrdiff_t>(width) - 1, h1 = static_cast<ptrdiff_t>(height) - 1;
  for (uint32_t y = 0; y < outH; ++y) {
    const ptrdiff_t Y = y;
    ptrdiff_t x0 = 0, y0 = 0, dx = 0, dy = 0;
    switch (turns % 4) {
      case 0:
        x0 = 0, y0 = Y, dx = 1;
        break;
      case 1:
        x0 = Y, y0 = h1, dy = -1;
        break;
      case 2:
        x0 = w1, y0 = h1 - Y, dx = -1;
        break;
      default:
        x0 = w1 - Y, y0 = 0, dy = 1;
        break;
    }
    if (mirrored) x0 = w1 - x0, dx = -dx;
    // Offsets, not pointers: the one past a row's last pixel may lie before the picture.
    ptrdiff_t from = y0 * row + x0 * pixel;
    const ptrdiff_t step = dy * row + dx * pixel;
    uint8_t* to = out + static_cast<size_t>(y) * outW * channels;
    if (channels == 1) {
      for (uint32_t x = 0; x < outW; ++x, from += step) to[x] = in[from];
    } else {
      for (uint32_t x = 0; x < outW; ++x, from += step, to += 3)
        to[0] = in[from], to[1] = in[from + 1], to[2] = in[from + 2];
    }
  }
}

void ReleaseLargeScratch(DrawScratch* scratch) {
  const size_t held = scratch->source.capacity() + scratch->output.capacity() + scratch->gray.capacity() +
                      scratch->turned.capacity() +
                      4 * (scratch->colStart.capacity() + scratch->colEnd.capacity() + scratch->rowStart.capacity() +
                           scratch->rowEnd.capacity());
  if (held <= kKeptScratchBytes) return;
  *scratch = DrawScratch();
  // The allocator keeps freed memory of its arenas for later; after a large picture it is handed
  // back, so that a burst of large answers does not leave the server at its peak for good.
  malloc_trim(0);
}

void BoundDrawingMemory() {
  // A fixed threshold (the allocator raises it after every large free by default): buffers of a
  // megabyte or more are mapped on their own and returned to the system when freed, whichever
  // thread freed them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

bool DrawIiif(const OpenedSlide& slide, const IiifRequest& request, uint64_t maxDecodePixels, DrawScratch* scratch,
              std::vector<uint8_t>* picture, DrawKind* kind, int* status, std::string* why) {
  uint32_t level = 0;
  const QrxTileRecord* record = nullptr;
  if (FindStoredTile(slide, request, &level, &record)) {
    *kind = DrawKind::kPassedThrough;
    return ReadStoredTile(slide, level, record->x, record->y, &scratch->codec, picture, status, why);
  }
  *kind = DrawKind::kComputed;
  return Compute(slide, request, maxDecodePixels, scratch, picture, status, why);
}

}  // namespace qrx_tool
