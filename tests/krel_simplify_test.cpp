// Pyramid simplification and the one-shot JPEG entry points.
//
// Oracles: libjpeg decodes the input tiles, the test joins and shrinks them with the reference
// rounding rules (support/ref_shrink.h) and cuts the levels; every produced JPEG must decode with
// libjpeg to that reference within the codec's loss, carry the CRC-32C of the block's source bytes
// (computed by the foundation's CRC) as its only comment, and keep the input's sampling and
// quantization. Parameter checks run on bytes that are not JPEGs, so any decoding would show as
// a codec code. Work buffers carry guard bytes on both sides.
//
// QRX_THREADED_TEST: the entry points and KrelSimplify also run from several threads at once.
#include "imagekernels/krel_simplify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagekernels/krel_simp_resize.h"
#include "imagekernels/simd/crc32c_kernels.h"
#include "support/libjpeg_ref.h"
#include "support/ref_shrink.h"
#include "support/synthetic_image.h"
#include "utils/qrx_crc32.h"
#include "utils/qrx_error.h"

namespace {
constexpr uint32_t kMiB = 1u << 20;
constexpr uint8_t kGuardByte = 0xA5;
// Each side gets 4096 bytes of guard. A stray write is noticed only if it lands within that
// distance of the buffer and stores a value other than 0xA5; anything further out falls outside
// the vector altogether.
constexpr size_t kGuard = 4096;

struct Size {
  uint32_t w, h;
  bool operator==(const Size& o) const { return w == o.w && h == o.h; }
};
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.w << "x" << s.h; }

// ---- A block of input tiles ----
struct Block {
  // Widths and heights describe the grid the test meant to build, while the tiles hold whatever
  // JPEG bytes are stored. Tests that swap or damage a tile leave these two lists alone on
  // purpose, so Cols, Rows and the work buffer size stay those of the regular grid.
  std::vector<uint32_t> widths;             // per column
  std::vector<uint32_t> heights;            // per row
  std::vector<std::vector<uint8_t>> tiles;  // [row * cols + col]
  uint32_t Cols() const { return static_cast<uint32_t>(widths.size()); }
  uint32_t Rows() const { return static_cast<uint32_t>(heights.size()); }
  uint32_t Width() const { return std::accumulate(widths.begin(), widths.end(), 0u); }
  uint32_t Height() const { return std::accumulate(heights.begin(), heights.end(), 0u); }
  // The row comes first and the column second, and the storage stays row by row whatever order the
  // tiles are later packed in. In a grid of 3 columns, At(1, 2) is tiles[5].
  std::vector<uint8_t>& At(uint32_t r, uint32_t c) { return tiles[r * Cols() + c]; }
  const std::vector<uint8_t>& At(uint32_t r, uint32_t c) const { return tiles[r * Cols() + c]; }
};

// Cuts one synthetic picture into tiles, so the content runs on across the seams and a misplaced
// tile shows up against the reference. The row loop must stay outside, because push_back then
// yields the row * cols + col order that At relies on. With widths {256, 75} and heights {256,
// 99}, the last tile is cropped at 256,256 and measures 75 x 99.
Block MakeBlock(const std::vector<uint32_t>& widths, const std::vector<uint32_t>& heights, int quality, int factor,
                Pattern pattern = Pattern::kPhoto, uint32_t seed = 1) {
  Block b;
  b.widths = widths;
  b.heights = heights;
  const RgbImage source = MakeSyntheticImage(b.Width(), b.Height(), pattern, seed);
  uint32_t y = 0;
  for (uint32_t r = 0; r < b.Rows(); ++r) {
    uint32_t x = 0;
    for (uint32_t c = 0; c < b.Cols(); ++c) {
      b.tiles.push_back(RefEncode(Crop(source, x, y, widths[c], heights[r]), quality, factor));
      x += widths[c];
    }
    y += heights[r];
  }
  return b;
}

// The block's bytes in the given order, with their lengths.
struct Packed {
  std::vector<uint8_t> data;
  std::vector<uint32_t> lens;
};

// Concatenates the tiles without gaps and records the lengths in the same order, so the two lists
// can only be read together. For a 2 x 2 grid, column order takes the stored tiles 0, 2, 1, 3 and
// row order takes 0, 1, 2, 3.
Packed Pack(const Block& b, uint32_t order) {
  Packed p;
  auto add = [&](const std::vector<uint8_t>& t) {
    p.data.insert(p.data.end(), t.begin(), t.end());
    p.lens.push_back(static_cast<uint32_t>(t.size()));
  };
  if (order == KREL_SIMP_ORDER_COL_MAJOR) {
    for (uint32_t c = 0; c < b.Cols(); ++c)
      for (uint32_t r = 0; r < b.Rows(); ++r) add(b.At(r, c));
  } else {
    for (uint32_t r = 0; r < b.Rows(); ++r)
      for (uint32_t c = 0; c < b.Cols(); ++c) add(b.At(r, c));
  }
  return p;
}

// A heap buffer with guard bytes on both sides.
struct Guarded {
  // The fill covers the middle as well as the guards, so the code under test starts on memory full
  // of 0xA5 and cannot lean on zeroed bytes. In the initializers, size means the argument, so the
  // order in which the two members are set does not matter.
  explicit Guarded(size_t size) : bytes(size + 2 * kGuard, kGuardByte), size(size) {}
  uint8_t* Data() { return bytes.data() + kGuard; }
  bool GuardsIntact() const {
    return std::all_of(bytes.begin(), bytes.begin() + kGuard, [](uint8_t v) { return v == kGuardByte; }) &&
           std::all_of(bytes.end() - kGuard, bytes.end(), [](uint8_t v) { return v == kGuardByte; });
  }
  std::vector<uint8_t> bytes;
  size_t size;
};

// The writer's sizing of the work buffer.
size_t WriterWorkSize(uint32_t width, uint32_t height) { return static_cast<size_t>(width) * height * 9 + 10 * kMiB; }

// The out record holds pointers into outBuf and info. Returning or moving a run keeps them valid
// because the vectors hand over their heap storage, but a copied run would still point into the
// one it was copied from. For that reason the tests read the vectors and not the pointers.
struct SimplifyRun {
  // Starts at a value other than 0, so a run that never reached the call cannot pass for a
  // success.
  int32_t ret = -1;
  KrelSimplifyOutParam out;
  std::vector<uint8_t> outBuf;
  std::vector<KrelSimpTileInfo> info;
  bool workIntact = false;

  // Output streams lie back to back in outBuf with no index of offsets, so each start is the sum
  // of the lengths before it. Lengths 300 and 200, for instance, put a third stream at byte 500.
  // Call it only when jpegNum and the tile records can be trusted, since the ranges are not
  // checked against outBuf.
  std::vector<std::vector<uint8_t>> Jpegs() const {
    std::vector<std::vector<uint8_t>> v;
    size_t pos = 0;
    for (uint32_t i = 0; i < out.jpegNum; ++i) {
      v.emplace_back(outBuf.begin() + pos, outBuf.begin() + pos + info[i].length);
      pos += info[i].length;
    }
    return v;
  }
};

struct RunParams {
  uint32_t ratio = 2;
  uint32_t times = 1;
  uint32_t order = KREL_SIMP_ORDER_COL_MAJOR;
  size_t workSize = 0;  // 0: the writer's sizing
  uint32_t outCap = 16 * kMiB;
  // This capacity is not passed to KrelSimplify, whose output record has no field set for it here.
  // It only sizes the vector of tile records, so it must cover the most tiles the call can
  // produce.
  uint32_t infoCap = 2048;
};

// The input record of a block packed in `rp.order`.
KrelSimplifyInParam InParamOf(const Block& b, const Packed& p, const RunParams& rp) {
  // The record borrows the bytes and the length list of the packed block, so the Packed object has
  // to outlive the call that uses it.
  KrelSimplifyInParam in;
  in.data = p.data.data();
  in.dataLen = static_cast<uint32_t>(p.data.size());
  in.jpegNum = static_cast<uint32_t>(p.lens.size());
  in.jpegLens = p.lens.data();
  in.cols = b.Cols();
  in.rows = b.Rows();
  in.ratio = rp.ratio;
  in.times = rp.times;
  in.order = rp.order;
  return in;
}

// Runs one simplification with fresh buffers and keeps everything the checks need afterwards. The
// packed block is passed separately from the grid, so a caller can hand over bytes that do not fit
// the grid description.
SimplifyRun RunSimplify(const Block& b, const Packed& p, const RunParams& rp) {
  SimplifyRun run;
  KrelSimplifyInParam in = InParamOf(b, p, rp);
  // With the default sizing, a 2048 x 2048 block gets 36 MiB for the nine bytes per pixel plus 10
  // MiB, which makes 46 MiB. The size must fit in 32 bits because the work record takes it as
  // uint32_t.
  Guarded work(rp.workSize != 0 ? rp.workSize : WriterWorkSize(b.Width(), b.Height()));
  KrelSimplifyWorkMem wm;
  wm.buf = work.Data();
  wm.size = static_cast<uint32_t>(work.size);
  run.outBuf.assign(rp.outCap, 0);
  // One record more than the capacity is allocated, and all of them carry the 0xDEAD mark. The
  // record just past the produced count can then be inspected even when the capacity is used up.
  run.info.assign(rp.infoCap + 1, KrelSimpTileInfo{0xDEADu, 0xDEADu, 0xDEADu});
  run.out.buf = run.outBuf.data();
  run.out.bufSize = rp.outCap;
  run.out.tileInfo = run.info.data();
  run.ret = KrelSimplify(&in, &wm, &run.out);
  // The guards have to be examined here, while the work buffer still exists; only the verdict
  // leaves the function.
  run.workIntact = work.GuardsIntact();
  return run;
}

SimplifyRun RunSimplify(const Block& b, const RunParams& rp) { return RunSimplify(b, Pack(b, rp.order), rp); }

// ---- Reference pyramid ----
RgbImage RefJoin(const Block& b) {
  RgbImage canvas;
  canvas.width = b.Width();
  canvas.height = b.Height();
  canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height * 3, 0);
  uint32_t y = 0;
  for (uint32_t r = 0; r < b.Rows(); ++r) {
    uint32_t x = 0;
    for (uint32_t c = 0; c < b.Cols(); ++c) {
      RgbImage t;
      // An EXPECT is used because the ASSERT macros return without a value and so do not compile
      // in a function that returns a picture. After a failed decode the join goes on, and the test
      // is already marked as failed.
      EXPECT_TRUE(RefDecode(b.At(r, c), &t));
      Paste(&canvas, t, x, y);
      x += b.widths[c];
    }
    y += b.heights[r];
  }
  return canvas;
}

// Position and size are in pixels of the tile's own level, not of the input block.
struct RefTile {
  uint32_t x, y, w, h;
  uint32_t level;  // 0 = first level down
};

// Tiles of every level in production order.
std::vector<RefTile> RefCut(uint32_t width, uint32_t height, uint32_t tileW, uint32_t tileH, uint32_t ratio,
                            uint32_t times, uint32_t order, std::vector<Size>* levelSizes) {
  std::vector<RefTile> tiles;
  for (uint32_t k = 0; k < times; ++k) {
    // Width and height are overwritten, so each level is derived from the one above it and not
    // from the block. The division rounds up, which keeps a partial last column: 331 with ratio 2
    // gives 166, then 83.
    width = (width + ratio - 1) / ratio;
    height = (height + ratio - 1) / ratio;
    levelSizes->push_back({width, height});
    const uint32_t across = (width + tileW - 1) / tileW;
    const uint32_t down = (height + tileH - 1) / tileH;
    // The outer loop walks columns in column order and rows in row order, so the list matches the
    // order in which the JPEGs are expected. For a 452 x 1024 level with 256 x 256 tiles and
    // column order, the four tiles at x = 0 come first, then the four at x = 256.
    for (uint32_t a = 0; a < (order == KREL_SIMP_ORDER_COL_MAJOR ? across : down); ++a) {
      for (uint32_t b = 0; b < (order == KREL_SIMP_ORDER_COL_MAJOR ? down : across); ++b) {
        const uint32_t tx = order == KREL_SIMP_ORDER_COL_MAJOR ? a : b;
        const uint32_t ty = order == KREL_SIMP_ORDER_COL_MAJOR ? b : a;
        const uint32_t x = tx * tileW;
        const uint32_t y = ty * tileH;
        // Tiles at the right and bottom edges shrink to what is left of the level. At width 452
        // the second column starts at 256 and is min(256, 196) = 196 pixels wide.
        tiles.push_back({x, y, std::min(tileW, width - x), std::min(tileH, height - y), k});
      }
    }
  }
  return tiles;
}

// ---- JPEG segment inspection (markers up to SOS) ----
struct Segment {
  uint8_t marker;
  std::vector<uint8_t> payload;
};

// Collects the marker segments from just after the two SOI bytes. A JPEG segment is FF, the
// marker, and a big-endian length that counts its own two bytes but not the marker, so the payload
// starts at pos + 4 and the next segment at pos + 2 + len.
std::vector<Segment> Segments(const std::vector<uint8_t>& jpeg) {
  std::vector<Segment> segs;
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const uint8_t marker = jpeg[pos + 1];
    const size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
    // A length below 2 would put the end of the payload before its start, and a length beyond the
    // stream would read outside the vector. Either one ends the walk, and the segments gathered so
    // far are returned.
    if (len < 2 || pos + 2 + len > jpeg.size()) break;
    segs.push_back({marker, std::vector<uint8_t>(jpeg.begin() + pos + 4, jpeg.begin() + pos + 2 + len)});
    // Entropy-coded data follows the SOS header and carries no length field, so the walk cannot
    // continue past it.
    if (marker == 0xDA) break;
    pos += 2 + len;
  }
  return segs;
}

// Returns all COM segments in stream order, so a caller can tell a single comment from none or
// from a repeated one.
std::vector<std::vector<uint8_t>> Comments(const std::vector<uint8_t>& jpeg) {
  std::vector<std::vector<uint8_t>> c;
  for (const Segment& s : Segments(jpeg))
    if (s.marker == 0xFE) c.push_back(s.payload);
  return c;
}

// Sampling byte (H << 4 | V) of the first component of SOF0; 0 when absent.
uint8_t LumaSampling(const std::vector<uint8_t>& jpeg) {
  // The SOF0 payload starts with one byte of precision, two of height, two of width and the
  // component count, then the first component's identifier at index 6 and its sampling at index 7.
  // Eight bytes are therefore the least that can be read.
  for (const Segment& s : Segments(jpeg))
    if (s.marker == 0xC0 && s.payload.size() >= 8) return s.payload[7];
  return 0;
}

// Luminance quantization table (table 0) as stored.
std::vector<uint8_t> LumaDqt(const std::vector<uint8_t>& jpeg) {
  // The first payload byte holds the precision in its high four bits and the table number in its
  // low four, hence the mask. The whole payload is returned, so comparing two results also
  // compares the precision and any further tables stored in the same segment.
  for (const Segment& s : Segments(jpeg))
    if (s.marker == 0xDB && !s.payload.empty() && (s.payload[0] & 0x0F) == 0) return s.payload;
  return {};
}

// The checksum is taken over the tiles in column order whatever order the run used, which is why
// row-order runs must regroup their input before summing. The four bytes are stored lowest first:
// 0xE3069283 becomes 83 92 06 E3.
std::vector<uint8_t> CrcComment(const Block& b) {
  const Packed colMajor = Pack(b, KREL_SIMP_ORDER_COL_MAJOR);
  const uint32_t crc = QrxCrc32(colMajor.data.data(), colMajor.data.size());
  return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
          static_cast<uint8_t>(crc >> 24)};
}

// PSNR of the luminance (BT.601 weights) of two pictures of one size: chroma sub-sampling of
// the codec does not enter, so the figure follows placement and rounding more closely.
double LumaPsnr(const RgbImage& a, const RgbImage& b) {
  // The weights add up to 1000 and the added 500 rounds to nearest, so white gives 255500 / 1000 =
  // 255 and the result fits a byte. Picture b is indexed by the size of a, so both must have the
  // same dimensions; callers compare the sizes first.
  std::vector<uint8_t> ya, yb;
  for (size_t i = 0; i + 2 < a.pixels.size(); i += 3) {
    ya.push_back(
        static_cast<uint8_t>((299 * a.pixels[i] + 587 * a.pixels[i + 1] + 114 * a.pixels[i + 2] + 500) / 1000));
    yb.push_back(
        static_cast<uint8_t>((299 * b.pixels[i] + 587 * b.pixels[i + 1] + 114 * b.pixels[i + 2] + 500) / 1000));
  }
  return Psnr(ya.data(), yb.data(), ya.size());
}

// Every produced JPEG against the reference pyramid of the block.
void ExpectPyramid(const Block& b, const RunParams& rp, const SimplifyRun& run, const std::vector<Size>& expectedSizes,
                   const std::vector<uint32_t>& expectedPerLevel, double minLumaPsnr) {
  // An ASSERT that fails here leaves only this helper and not the calling test. The checks further
  // down index the tile records and streams, so they depend on the counts asserted first.
  ASSERT_EQ(run.ret, 0) << std::hex << run.ret;
  EXPECT_TRUE(run.workIntact);
  EXPECT_EQ(run.out.done, 1u);
  EXPECT_EQ(run.out.frameNum, rp.times);
  // Levels past the requested count must read 0, so the loop covers the whole array and not just
  // the levels that were made.
  for (uint32_t k = 0; k < kKrelSimpMaxTimes; ++k) {
    EXPECT_EQ(run.out.tilesPerFrame[k], k < expectedPerLevel.size() ? expectedPerLevel[k] : 0u) << "level " << k;
  }
  ASSERT_EQ(run.out.jpegNum, expectedSizes.size());
  EXPECT_EQ(run.info[run.out.jpegNum].width, 0xDEADu) << "tile record written past the produced count";

  std::vector<Size> levelSizes;
  const std::vector<RefTile> cut =
      RefCut(b.Width(), b.Height(), b.widths[0], b.heights[0], rp.ratio, rp.times, rp.order, &levelSizes);
  // The hand-written sizes are held against both the reference cut and the produced records. An
  // error shared by the cutting rule and the code under test therefore still has to get past the
  // figures in the case table.
  ASSERT_EQ(cut.size(), expectedSizes.size());
  std::vector<RgbImage> levels;
  RgbImage level = RefJoin(b);
  for (uint32_t k = 0; k < rp.times; ++k) {
    // Each level is shrunk from the previous reference level, rounding included. Shrinking the
    // joined picture once by 4 would give other pixel values than halving it twice.
    level = RefShrink(level, rp.ratio);
    levels.push_back(level);
  }

  const std::vector<uint8_t> crcBytes = CrcComment(b);
  // Tile 0 can stand for the whole block because MakeBlock encodes all tiles with one quality and
  // one sampling factor.
  const uint8_t inputSampling = LumaSampling(b.tiles[0]);
  const std::vector<uint8_t> inputDqt = LumaDqt(b.tiles[0]);
  const std::vector<std::vector<uint8_t>> jpegs = run.Jpegs();
  size_t total = 0;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "output " << i << " level " << cut[i].level);
    total += jpegs[i].size();
    EXPECT_EQ((Size{run.info[i].width, run.info[i].height}), expectedSizes[i]);
    EXPECT_EQ((Size{cut[i].w, cut[i].h}), expectedSizes[i]);
    RgbImage decoded;
    ASSERT_TRUE(RefDecode(jpegs[i], &decoded));
    ASSERT_EQ((Size{decoded.width, decoded.height}), expectedSizes[i]);
    const RgbImage want = Crop(levels[cut[i].level], cut[i].x, cut[i].y, cut[i].w, cut[i].h);
    // The wanted picture is cut from uncompressed reference pixels, so only the loss of one more
    // encoding should separate it from the decoded output. The limit leaves room for that loss but
    // not for a shifted or exchanged tile.
    EXPECT_GE(LumaPsnr(decoded, want), minLumaPsnr);
    const auto comments = Comments(jpegs[i]);
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0], crcBytes);
    EXPECT_EQ(LumaSampling(jpegs[i]), inputSampling);
    EXPECT_EQ(LumaDqt(jpegs[i]), inputDqt) << "quality not carried over";
  }
  // The streams must fill the used part of the output exactly, with no padding between or after
  // them.
  EXPECT_EQ(run.out.used, total);
}

std::vector<Size> Repeat(Size s, size_t n) { return std::vector<Size>(n, s); }
std::vector<Size> Concat(std::initializer_list<std::vector<Size>> parts) {
  std::vector<Size> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
}  // namespace

// ---- CRC of the block ----

// The instruction-based update equals the table on every length and alignment, and both give
// the CRC-32C check value.
TEST(KrelSimpCrc, UpdateRoutinesAgree) {
  const std::string digits = "123456789";
  const auto* d = reinterpret_cast<const uint8_t*>(digits.data());
  // The update routines work on the raw register: the caller starts it at 0xFFFFFFFF and inverts
  // the result. Both steps belong to CRC-32C, and without them the nine digits would not give the
  // standard check value 0xE3069283.
  EXPECT_EQ(~KrelCrc32cUpdate_scalar(0xFFFFFFFFu, d, 9), 0xE3069283u);
  if (KrelCrc32cKernelsSse42() == nullptr) GTEST_SKIP() << "no SSE4.2";
  const KrelCrc32cUpdateFn fast = KrelCrc32cKernelsSse42()->update;
  EXPECT_EQ(~fast(0xFFFFFFFFu, d, 9), 0xE3069283u);
  std::mt19937 rng(3);
  std::vector<uint8_t> bytes(5000);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (int trial = 0; trial < 500; ++trial) {
    // The furthest byte read is at 15 + 4899, which stays inside the 5000 bytes. The first hundred
    // trials keep to lengths of 0 to 39, where unaligned starts and leftover tails make up much of
    // the input, and a length of 0 must return the seed unchanged.
    const size_t offset = rng() % 16;
    const size_t length = rng() % (trial < 100 ? 40 : 4900);
    const uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(fast(seed, bytes.data() + offset, length), KrelCrc32cUpdate_scalar(seed, bytes.data() + offset, length))
        << offset << "+" << length;
  }
}

TEST(KrelSimpCrc, CheckValueAndRowMajorRegrouping) {
  std::vector<uint8_t> pool(1 * kMiB);
  KrelSimpMemMgr mgr(pool.data(), static_cast<uint32_t>(pool.size()));
  const std::string digits = "123456789";
  const uint32_t oneLen = 9;
  KrelSimpFrameInfo info;
  info.data = reinterpret_cast<const uint8_t*>(digits.data());
  info.dataLen = 9;
  info.jpegLens = &oneLen;
  info.cols = info.rows = 1;
  info.isColMajor = 1;
  uint32_t crc = 0;
  ASSERT_EQ(KrelSimpCalMaxFrameJpegCrc(&info, &mgr, &crc), 0);
  EXPECT_EQ(crc, 0xE3069283u);

  // A, B, C, D row-major in a 2 x 2 grid are taken as A, C, B, D.
  const std::string a = "alpha", b = "be", c = "gamma-c", d = "d";
  // With lengths 5, 2, 7 and 1, the third tile starts at byte 7 and must move ahead of the second.
  // The stream alphabegamma-cd is thus summed as alphagamma-cbed.
  const std::string rowMajor = a + b + c + d;
  const std::string regrouped = a + c + b + d;
  const uint32_t lens[4] = {5, 2, 7, 1};
  info.data = reinterpret_cast<const uint8_t*>(rowMajor.data());
  info.dataLen = static_cast<uint32_t>(rowMajor.size());
  info.jpegLens = lens;
  info.cols = info.rows = 2;
  info.isColMajor = 0;
  const uint64_t freeBefore = mgr.GetUsefulBufSize();
  ASSERT_EQ(KrelSimpCalMaxFrameJpegCrc(&info, &mgr, &crc), 0);
  EXPECT_EQ(crc, QrxCrc32(reinterpret_cast<const uint8_t*>(regrouped.data()), regrouped.size()));
  EXPECT_EQ(mgr.GetUsefulBufSize(), freeBefore) << "regrouping copy not released";

  // Lengths that do not cover the data exactly are refused rather than read past.
  const uint32_t longLens[4] = {5, 2, 7, 100};
  // These lengths add up to 114 while dataLen is still 15, so following them would run past the
  // end of the string.
  info.jpegLens = longLens;
  const int32_t ret = KrelSimpCalMaxFrameJpegCrc(&info, &mgr, &crc);
  EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_KREL_SIMPLIFY);
  EXPECT_EQ(QrxErrKind(ret), QRX_KIND_STATE);

  // An empty frame succeeds and writes 0, even though the unfitting length list is still attached.
  // Presetting crc to 77 proves that the value was written and not just left over.
  info.dataLen = 0;
  crc = 77;
  ASSERT_EQ(KrelSimpCalMaxFrameJpegCrc(&info, &mgr, &crc), 0);
  EXPECT_EQ(crc, 0u);
}

// ---- Parameter checks ----

// Each rule broken alone returns its own code (module 0xE6, kind 0xFD) before anything is read or
// cleared; with two rules broken the earlier one answers.
TEST(KrelSimplify, ParameterChecksInOrderBeforeAnyDecoding) {
  // Builds a set of arguments that keeps every rule, which each test step then breaks in place.
  // The records point into the object's own vectors, so it must be passed by reference: a copy
  // would still refer to the buffers of its source.
  struct Params {
    std::vector<uint8_t> data = std::vector<uint8_t>(16, 0x5A);  // not JPEGs
    std::vector<uint32_t> lens = {4, 4, 4, 4};
    std::vector<uint8_t> outBuf = std::vector<uint8_t>(kMiB);
    std::vector<KrelSimpTileInfo> info = std::vector<KrelSimpTileInfo>(64);
    KrelSimplifyInParam in;
    KrelSimplifyWorkMem wm;
    KrelSimplifyOutParam out;
    bool dropIn = false, dropWork = false, dropOut = false;
    Params() {
      in.data = data.data();
      in.dataLen = 16;
      in.jpegNum = 4;
      in.jpegLens = lens.data();
      in.cols = in.rows = 2;
      in.ratio = 2;
      in.times = 1;
      in.order = 1;
      // Being static, the 16 MiB are allocated and cleared once instead of for each of the many
      // objects the pair loop creates.
      static std::vector<uint8_t> work(16 * kMiB);  // shared: only the last run below reaches it
      wm.buf = work.data();
      wm.size = static_cast<uint32_t>(work.size());
      out.buf = outBuf.data();
      out.bufSize = kMiB;
      out.tileInfo = info.data();
    }
  };
  struct Rule {
    const char* what;
    int rule;   // index of the rule in checking order
    // Two breaks of one field would overwrite each other. Setting dataLen to 0 and then to 17, for
    // instance, leaves only the second rule broken, and the expected earlier code would not come.
    int field;  // breaks that touch the same field are not combined
    std::function<void(Params&)> brk;
  };
  enum { kRec, kDataLen, kData, kTimes, kRatio, kOrder, kGrid, kNum, kLens, kWork, kOut, kInfo };
  // Some entries also break a later rule: 33 columns by 2 rows no longer match a jpegNum of 4, and
  // dataLen 0 no longer matches the sum of the lengths. The expected code is that of the listed
  // rule, so the table depends on the checks running in this order.
  const std::vector<Rule> rules = {
      {"input record missing", 0, kRec, [](Params& p) { p.dropIn = true; }},
      {"work record missing", 0, kRec, [](Params& p) { p.dropWork = true; }},
      {"output record missing", 0, kRec, [](Params& p) { p.dropOut = true; }},
      {"dataLen 0", 1, kDataLen, [](Params& p) { p.in.dataLen = 0; }},
      {"data missing", 2, kData, [](Params& p) { p.in.data = nullptr; }},
      {"times 0", 3, kTimes, [](Params& p) { p.in.times = 0; }},
      {"times 11", 3, kTimes, [](Params& p) { p.in.times = 11; }},
      {"ratio 0", 4, kRatio, [](Params& p) { p.in.ratio = 0; }},
      {"ratio 17", 4, kRatio, [](Params& p) { p.in.ratio = 17; }},
      {"order 2", 5, kOrder, [](Params& p) { p.in.order = 2; }},
      {"rows 0", 6, kGrid, [](Params& p) { p.in.rows = 0; }},
      {"33 columns", 6, kGrid, [](Params& p) { p.in.cols = 33; }},
      {"33 rows", 6, kGrid, [](Params& p) { p.in.rows = 33; }},
      {"jpegNum 0", 7, kNum, [](Params& p) { p.in.jpegNum = 0; }},
      {"jpegNum 1025", 7, kNum, [](Params& p) { p.in.jpegNum = 1025; }},
      {"jpegNum not cols x rows", 8, kNum, [](Params& p) { p.in.jpegNum = 3; }},
      {"lengths missing", 9, kLens, [](Params& p) { p.in.jpegLens = nullptr; }},
      {"a zero-length tile", 10, kLens, [](Params& p) { p.lens[2] = 0; }},
      {"a tile above 2 MiB", 10, kLens, [](Params& p) { p.lens[1] = 0x200001; }},
      {"lengths not adding up to dataLen", 11, kDataLen, [](Params& p) { p.in.dataLen = 17; }},
      {"work buffer missing", 12, kWork, [](Params& p) { p.wm.buf = nullptr; }},
      {"work buffer of size 0", 12, kWork, [](Params& p) { p.wm.size = 0; }},
      {"output buffer missing", 13, kOut, [](Params& p) { p.out.buf = nullptr; }},
      {"output buffer of size 0", 13, kOut, [](Params& p) { p.out.bufSize = 0; }},
      {"tile records missing", 14, kInfo, [](Params& p) { p.out.tileInfo = nullptr; }},
  };
  // The counters are set to odd values before the call, so the caller can tell whether a refused
  // call touched the output record.
  auto run = [](Params& p) {
    p.out.used = 77;
    p.out.jpegNum = 5;
    return KrelSimplify(p.dropIn ? nullptr : &p.in, p.dropWork ? nullptr : &p.wm, p.dropOut ? nullptr : &p.out);
  };
  // One slot for each rule index from 0 to 14, with 0 meaning no code seen yet. A new rule needs a
  // larger table. The first break of a rule fills its slot, and later breaks of that rule must
  // return the same code.
  std::vector<int32_t> codeOfRule(15, 0);
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.what);
    Params p;
    r.brk(p);
    const int32_t code = run(p);
    EXPECT_EQ(QrxErrModule(code), QRX_MODULE_KREL_SIMPLIFY);
    EXPECT_EQ(QrxErrKind(code), QRX_KIND_STATE);
    EXPECT_EQ(p.out.used, 77u) << "counters cleared before the checks ended";
    EXPECT_EQ(p.out.jpegNum, 5u);
    if (codeOfRule[r.rule] == 0) codeOfRule[r.rule] = code;
    EXPECT_EQ(code, codeOfRule[r.rule]) << "one rule, one code";
  }
  std::vector<int32_t> distinct(codeOfRule);
  // std::unique only finds neighbouring duplicates, so the codes have to be sorted first.
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "two rules share a code";
  for (const Rule& first : rules) {
    for (const Rule& second : rules) {
      // Each pair is visited once, with the earlier rule first. The codes must already be known
      // from the single-rule loop above, because the expected value is looked up and not written
      // down.
      if (first.rule >= second.rule || first.field == second.field) continue;
      Params p;
      first.brk(p);
      second.brk(p);
      EXPECT_EQ(run(p), codeOfRule[first.rule]) << first.what << " then " << second.what;
    }
  }
  // With every rule kept the bytes reach the codec, whose code is not of this module.
  Params p;
  const int32_t code = run(p);
  EXPECT_NE(code, 0);
  // The code proves that all checks were passed: the bytes are no JPEG, so the failure has to come
  // from another module than the one that checks parameters.
  EXPECT_NE(QrxErrModule(code), QRX_MODULE_KREL_SIMPLIFY);
}

// ---- Whole blocks against the reference pyramid ----

struct PyramidCase {
  const char* name;
  std::vector<uint32_t> widths, heights;
  int factor;  // sampling of the input tiles
  RunParams rp;
  // Sizes are listed by level, and within a level in the order set by rp. The perLevel counts must
  // add up to the length of this list.
  std::vector<Size> sizes;  // produced JPEGs in order
  std::vector<uint32_t> perLevel;
  // Codec loss at q80 leaves about 40 dB of luminance PSNR; sampling the wrong source pixels or
  // misplacing a tile drops it below 30. Tiny aliased levels (ratio 3) lose more to the codec.
  double minLumaPsnr = 36.0;
};

class KrelSimplifyPyramid : public testing::TestWithParam<PyramidCase> {};

TEST_P(KrelSimplifyPyramid, EveryTileMatchesTheReference) {
  const PyramidCase& c = GetParam();
  // The case sizes rest on the first column and first row being the full tile size, because the
  // reference cut takes its tile size from widths[0] and heights[0].
  const Block b = MakeBlock(c.widths, c.heights, 80, c.factor);
  const SimplifyRun run = RunSimplify(b, c.rp);
  ExpectPyramid(b, c.rp, run, c.sizes, c.perLevel, c.minLumaPsnr);
}

std::vector<uint32_t> Many(uint32_t v, size_t n) { return std::vector<uint32_t>(n, v); }

RunParams Levels(uint32_t ratio, uint32_t times, uint32_t order = KREL_SIMP_ORDER_COL_MAJOR) {
  RunParams rp;
  rp.ratio = ratio;
  rp.times = times;
  rp.order = order;
  return rp;
}

// The sizes follow from rounding up at each level. The 904 x 2048 block becomes 452 x 1024, cut
// into four 256 x 256 and four 196 x 256 tiles, then 226 x 512 in two tiles, then 113 x 256 in
// one. With ratio 3, 192 x 144 becomes 64 x 48, 22 x 16 and 8 x 6. Case names become test names,
// so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Blocks, KrelSimplifyPyramid,
    testing::Values(
        PyramidCase{"EightByEightTilesThreeLevels",
                    Many(256, 8),
                    Many(256, 8),
                    7,
                    Levels(2, 3),
                    Repeat({256, 256}, 21),
                    {16, 4, 1}},
        PyramidCase{"RightEdgeBlock904x2048",
                    {256, 256, 256, 136},
                    Many(256, 8),
                    3,
                    Levels(2, 3),
                    Concat({Repeat({256, 256}, 4), Repeat({196, 256}, 4), Repeat({226, 256}, 2), {{113, 256}}}),
                    {8, 2, 1}},
        PyramidCase{"NarrowRegionCutsTilesOfItsWidth",
                    Many(200, 4),
                    Many(256, 4),
                    7,
                    Levels(2, 2),
                    Repeat({200, 256}, 5),
                    {4, 1}},
        PyramidCase{"OddEdgesRowMajor444",
                    {256, 75},
                    {256, 99},
                    1,
                    Levels(2, 2, KREL_SIMP_ORDER_ROW_MAJOR),
                    {{166, 178}, {83, 89}},
                    {1, 1}},
        PyramidCase{"RatioOneCopiesRowByRow",
                    {128, 128},
                    {96, 96},
                    3,
                    Levels(1, 2, KREL_SIMP_ORDER_ROW_MAJOR),
                    Repeat({128, 96}, 8),
                    {4, 4}},
        PyramidCase{
            "RatioThree", Many(64, 3), Many(48, 3), 1, Levels(3, 3), {{64, 48}, {22, 16}, {8, 6}}, {1, 1, 1}, 31.0},
        PyramidCase{"RatioFourWideBlock", Many(256, 8), Many(256, 2), 7, Levels(4, 1), Repeat({256, 128}, 2), {2}}),
    [](const testing::TestParamInfo<PyramidCase>& i) { return std::string(i.param.name); });

// Level 1 made row of tiles by row of tiles equals the joined picture halved, pixel for pixel:
// odd widths, a last row of odd height, a single row, 4:2:0 and 4:4:4 tiles, both input orders.
// Blocks whose rows would split a 2x2 block (an odd row above the last) and ratio 4 are left to
// the joined path.
TEST(KrelSimplify, LevelOneFromRowsOfTilesEqualsTheJoinedPictureHalved) {
  struct Case {
    std::vector<uint32_t> widths, heights;
    int factor;
    uint32_t ratio;
    bool halved;
  };
  const Case cases[] = {
      {{64, 64, 37}, {64, 64, 41}, 7, 2, true},  {{256}, {256}, 1, 2, true},
      {{48, 17}, {32}, 1, 2, true},              {{64, 64}, {33}, 7, 2, true},
      {{64, 63}, {40, 40, 40, 16}, 3, 2, true}, {{32, 32}, {31, 32}, 7, 2, false},
      {{64, 64}, {64, 64}, 7, 4, false},
  };
  for (const Case& c : cases) {
    for (uint32_t order : {KREL_SIMP_ORDER_COL_MAJOR, KREL_SIMP_ORDER_ROW_MAJOR}) {
      const Block b = MakeBlock(c.widths, c.heights, 85, c.factor, Pattern::kNoise, 5);
      SCOPED_TRACE(testing::Message() << b.Width() << "x" << b.Height() << " factor " << c.factor << " ratio "
                                      << c.ratio << " order " << order);
      const Packed p = Pack(b, order);
      RunParams rp;
      rp.ratio = c.ratio;
      rp.order = order;
      KrelSimplifyInParam in = InParamOf(b, p, rp);
      std::vector<uint8_t> work(WriterWorkSize(b.Width(), b.Height()));
      KrelSimpMemMgr pool(work.data(), static_cast<uint32_t>(work.size()));
      const uint64_t freeBefore = pool.GetUsefulBufSize();
      KrelSimpImage rows;
      // Starts as true, so in the declined cases the call itself must have cleared it. Declining
      // is not an error: the return value is 0 either way, and this flag is the only sign.
      bool done = true;
      ASSERT_EQ(KrelSimpJoinHalved(&in, &pool, &rows, &done), 0);
      ASSERT_EQ(done, c.halved);
      // A declined block must leave the pool as it was, since the caller then goes on to the
      // joined path with the same pool and there is no picture to release.
      if (!done) {
        EXPECT_EQ(pool.GetUsefulBufSize(), freeBefore);
        continue;
      }
      KrelSimpImage joined;
      ASSERT_EQ(KrelSimpJoinImg(&in, &pool, &joined), 0);
      KrelSimpImage halved;
      halved.memMgr = &pool;
      KrelImgResizer resizer(&pool);
      // This is the ordinary path: join everything first, then halve the picture. It serves as the
      // expected result for the rows built tile row by tile row.
      ASSERT_EQ(resizer.KrelSimpResize(&joined, &halved, 2, 2), 0u);
      ASSERT_EQ(rows.width, halved.width);
      ASSERT_EQ(rows.height, halved.height);
      // The equal lengths asserted here also bound the comparison that follows, which walks the
      // second picture by the length of the first.
      ASSERT_EQ(rows.dataLen, halved.dataLen);
      EXPECT_TRUE(std::equal(rows.data, rows.data + rows.dataLen, halved.data));
      // All three pictures live in the one pool and are released by hand. The free size returns to
      // its starting value only if the calls also gave back their temporary blocks, since each
      // block left behind would cost its header as well.
      pool.KrelFree(halved.data);
      pool.KrelFree(joined.data);
      pool.KrelFree(rows.data);
      EXPECT_EQ(pool.GetUsefulBufSize(), freeBefore) << "every block went back";
    }
  }
}

// The same block given row by row or column by column yields the same tiles, produced in the
// matching order, and the same comment.
TEST(KrelSimplify, RowMajorAndColumnMajorAgree) {
  // Ratio 1 and a single level leave the tile grid at 4 x 4, so the outputs differ only in their
  // order.
  const Block b = MakeBlock(Many(128, 4), Many(128, 4), 75, 3, Pattern::kTissue, 5);
  RunParams colRp = Levels(1, 1, KREL_SIMP_ORDER_COL_MAJOR);
  RunParams rowRp = Levels(1, 1, KREL_SIMP_ORDER_ROW_MAJOR);
  const SimplifyRun col = RunSimplify(b, colRp);
  const SimplifyRun row = RunSimplify(b, rowRp);
  ASSERT_EQ(col.ret, 0);
  ASSERT_EQ(row.ret, 0);
  const auto colJpegs = col.Jpegs();
  const auto rowJpegs = row.Jpegs();
  ASSERT_EQ(colJpegs.size(), 16u);
  ASSERT_EQ(rowJpegs.size(), 16u);
  // Row order puts a tile at ty * 4 + tx and column order at tx * 4 + ty, so the tile in column 1,
  // row 2 is output 9 in one run and output 6 in the other. Whole streams are compared, which
  // includes the comment with the checksum.
  for (uint32_t ty = 0; ty < 4; ++ty)
    for (uint32_t tx = 0; tx < 4; ++tx) EXPECT_EQ(rowJpegs[ty * 4 + tx], colJpegs[tx * 4 + ty]) << tx << "," << ty;
}

// Tiles that do not form a grid are refused (module 0xE6, kind 0xFD).
TEST(KrelSimplify, InconsistentGridIsRefused) {
  struct Case {
    const char* what;
    uint32_t r, c;  // tile replaced
    uint32_t w, h;  // its size
  };
  const Case cases[] = {
      {"widths 256 and 240 in one column", 1, 0, 240, 256},
      {"heights 256 and 200 in one row", 0, 1, 256, 200},
      {"bottom-right tile narrower", 1, 1, 128, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block b = MakeBlock(Many(256, 2), Many(256, 2), 80, 7);
    // Only the tile's bytes change. The input record carries the numbers of columns and rows but
    // no tile sizes, so the mismatch can be found only from the JPEG headers themselves.
    b.At(c.r, c.c) = RefEncode(MakeSyntheticImage(c.w, c.h, Pattern::kPhoto, 3), 80, 7);
    for (uint32_t order : {KREL_SIMP_ORDER_COL_MAJOR, KREL_SIMP_ORDER_ROW_MAJOR}) {
      RunParams rp = Levels(2, 1, order);
      const SimplifyRun run = RunSimplify(b, rp);
      EXPECT_EQ(QrxErrModule(run.ret), QRX_MODULE_KREL_SIMPLIFY);
      EXPECT_EQ(QrxErrKind(run.ret), QRX_KIND_STATE);
      EXPECT_EQ(run.out.jpegNum, 0u);
      EXPECT_TRUE(run.workIntact);
    }
  }
}

// 32 x 32 tiles copied twice make exactly 2048 JPEGs; a third level fails at the 2049th, which is
// never recorded.
TEST(KrelSimplify, AtMost2048OutputJpegs) {
  // The block is put together by hand from one repeated 16 x 16 tile, which spares 1024 encodings.
  // Its 32 x 32 tiles are also the largest grid the parameter checks accept.
  Block b;
  b.widths = Many(16, 32);
  b.heights = Many(16, 32);
  const std::vector<uint8_t> tile = RefEncode(MakeSyntheticImage(16, 16, Pattern::kGradient, 9), 70, 7);
  b.tiles.assign(32 * 32, tile);
  RunParams rp = Levels(1, 2);
  // Ample output space makes the tile count the limit that is reached. A full output buffer would
  // be reported by the encoder's module with the READ kind and not by this module with STATE.
  rp.outCap = 32 * kMiB;
  rp.infoCap = 2048;
  const SimplifyRun two = RunSimplify(b, rp);
  ASSERT_EQ(two.ret, 0) << std::hex << two.ret;
  EXPECT_EQ(two.out.jpegNum, 2048u);
  EXPECT_EQ(two.out.tilesPerFrame[0], 1024u);
  EXPECT_EQ(two.out.tilesPerFrame[1], 1024u);

  rp.times = 3;
  const SimplifyRun three = RunSimplify(b, rp);
  EXPECT_EQ(QrxErrModule(three.ret), QRX_MODULE_KREL_SIMPLIFY);
  EXPECT_EQ(QrxErrKind(three.ret), QRX_KIND_STATE);
  EXPECT_EQ(three.out.jpegNum, 2048u);
  EXPECT_EQ(three.out.done, 0u);
  // Index 2048 is the extra marked record that RunSimplify adds behind the capacity, so reading it
  // stays inside the vector.
  EXPECT_EQ(three.info[2048].width, 0xDEADu);
}

// Resource shortages report the code of the step that ran short.
TEST(KrelSimplify, ShortBuffersReportTheirStep) {
  const Block small = MakeBlock(Many(256, 2), Many(256, 2), 80, 7);
  const Block large = MakeBlock(Many(1024, 2), Many(1024, 2), 80, 7);  // a 12 MiB picture
  struct Case {
    const char* what;
    const Block* block;
    size_t work;
    uint32_t outCap;
    uint32_t module;
    uint32_t kind;
  };
  // The block has to suit the shortage. The small picture needs only 512 x 512 x 3 bytes, or 768
  // KiB, once joined and would fit in 8 MiB, so the third case takes the 2048 x 2048 one. A work
  // size of 0 in the last case selects the normal sizing, leaving the output as the only short
  // buffer.
  const Case cases[] = {
      {"work buffer too small for a pool", &small, 100, kMiB, QRX_MODULE_KREL_SIMPLIFY, QRX_KIND_READ},
      {"work buffer too small for the decoder", &small, 2 * kMiB, kMiB, QRX_MODULE_KREL_JPEG, QRX_KIND_READ},
      {"work buffer too small for the joined picture", &large, 8 * kMiB, kMiB, QRX_MODULE_KREL_SIMPLIFY, QRX_KIND_READ},
      {"output buffer too small", &small, 0, 200, QRX_MODULE_KREL_ENCODE, QRX_KIND_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunParams rp = Levels(2, 1);
    rp.workSize = c.work;
    rp.outCap = c.outCap;
    const SimplifyRun run = RunSimplify(*c.block, rp);
    EXPECT_EQ(QrxErrModule(run.ret), c.module) << std::hex << run.ret;
    EXPECT_EQ(QrxErrKind(run.ret), c.kind);
    EXPECT_TRUE(run.workIntact);
  }
}

// Damaged tiles end in an error code, never a crash or a write outside the work buffer.
TEST(KrelSimplify, DamagedTilesFailCleanly) {
  const Block good = MakeBlock(Many(64, 2), Many(64, 2), 85, 7, Pattern::kPhoto, 11);
  // The undamaged block must succeed first, otherwise the failures below would say nothing about
  // the damage.
  ASSERT_EQ(RunSimplify(good, Levels(2, 1)).ret, 0);
  // Finds the FF C0 marker of the frame header. From its position the length is at +2, the
  // precision at +4, the height at +5 and +6 and the width at +7 and +8, high byte first. Without
  // a marker it returns 0, and the edits would then hit the start of the stream.
  auto sofAt = [](const std::vector<uint8_t>& t) {
    for (size_t i = 0; i + 1 < t.size(); ++i)
      if (t[i] == 0xFF && t[i + 1] == 0xC0) return i;
    return size_t{0};
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"truncated in the scan", [](std::vector<uint8_t>& t) { t.resize(t.size() / 2); }},
      {"missing EOI", [](std::vector<uint8_t>& t) { t.resize(t.size() - 2); }},
      {"no JPEG at all", [](std::vector<uint8_t>& t) { std::fill(t.begin(), t.end(), 0x11); }},
      {"scan bytes scrambled",
       [](std::vector<uint8_t>& t) {
         // Changes every seventh byte of the second half but stops before the two EOI bytes, so
         // the stream still ends properly. The formula never maps a byte to itself, because 30 * v
         // + 7 is odd and so cannot be a multiple of 256.
         for (size_t i = t.size() / 2; i < t.size() - 2; i += 7) t[i] = static_cast<uint8_t>(t[i] * 31 + 7);
       }},
      {"SOF claims 65000 x 65000",
       [&](std::vector<uint8_t>& t) {
         const size_t s = sofAt(t);
         // 0xFDE8 is 65000, written to the height first and then to the width.
         t[s + 5] = 0xFD;
         t[s + 6] = 0xE8;
         t[s + 7] = 0xFD;
         t[s + 8] = 0xE8;
       }},
      {"SOF claims 65 x 64, one more column than its neighbours",
       [&](std::vector<uint8_t>& t) { t[sofAt(t) + 8] = 65; }},
      {"SOF claims 64 x 1", [&](std::vector<uint8_t>& t) { t[sofAt(t) + 6] = 1; }},
      {"one byte", [](std::vector<uint8_t>& t) { t.assign(1, 0xFF); }},
  };
  for (const Case& c : cases) {
    for (uint32_t victim = 0; victim < 4; ++victim) {
      SCOPED_TRACE(testing::Message() << c.what << " in tile " << victim);
      // A fresh copy for each run keeps the damage of one case out of the next.
      Block b = good;
      c.damage(b.tiles[victim]);
      const SimplifyRun run = RunSimplify(b, Levels(2, 1));
      EXPECT_NE(run.ret, 0);
      EXPECT_EQ(run.out.done, 0u);
      EXPECT_TRUE(run.workIntact);
    }
  }
  // Random byte damage: success or a code, and the work buffer's surroundings untouched.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 60; ++trial) {
    Block b = good;
    std::vector<uint8_t>& t = b.tiles[rng() % 4];
    // One to five bytes are overwritten. Positions may repeat and a new value may equal the old
    // one, so a trial can leave the tile unchanged, which is one reason success is allowed.
    for (int k = 0; k < 1 + trial % 5; ++k) t[rng() % t.size()] = static_cast<uint8_t>(rng());
    const SimplifyRun run = RunSimplify(b, Levels(2, 2));
    EXPECT_TRUE(run.workIntact) << "trial " << trial;
    if (run.ret == 0) {
      // The 128 x 128 block shrinks to 64 x 64 and 32 x 32. Each level fits one 64 x 64 tile, so
      // two levels give two JPEGs.
      EXPECT_EQ(run.out.jpegNum, 2u);
    }
  }
}

// ---- One-shot entry points ----

TEST(KrelJpegEntryPoints, GetDimReportsTheHeaderSize) {
  const Size sizes[] = {{256, 256}, {136, 256}, {1, 1}, {17, 9}, {300, 7}};
  for (const Size& s : sizes) {
    const std::vector<uint8_t> jpeg = RefEncode(MakeSyntheticImage(s.w, s.h, Pattern::kPhoto, 2), 80, 7);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(KrelJpegGetDim(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &w, &h), 0u) << s;
    EXPECT_EQ((Size{w, h}), s);
  }
  const std::vector<uint8_t> junk(100, 0x42);
  // The values 5 and 6 show that a failed call leaves both results untouched.
  uint32_t w = 5, h = 6;
  const uint32_t ret = KrelJpegGetDim(junk.data(), 100, &w, &h);
  EXPECT_NE(ret, 0u);
  EXPECT_NE(QrxErrModule(ret), QRX_MODULE_KREL_SIMPLIFY) << "the coder's code passes through";
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 6u);
  EXPECT_EQ(QrxErrKind(KrelJpegGetDim(nullptr, 10, &w, &h)), QRX_KIND_INVALID);
  EXPECT_EQ(QrxErrKind(KrelJpegGetDim(junk.data(), 100, nullptr, &h)), QRX_KIND_INVALID);
}

TEST(KrelJpegEntryPoints, DecompressNeedsRoomForTheWholePicture) {
  const RgbImage src = MakeSyntheticImage(256, 256, Pattern::kPhoto, 4);
  const std::vector<uint8_t> jpeg = RefEncode(src, 90, 3);
  RgbImage ref;
  ASSERT_TRUE(RefDecode(jpeg, &ref));
  const uint32_t picture = 256 * 256 * 3;
  // The 64 bytes of 0xEE behind the picture reveal a write past its end, and those inside it
  // reveal a write by a refused call.
  std::vector<uint8_t> out(picture + 64, 0xEE);

  // The length goes in as capacity and comes out as the picture's size, so it is set again before
  // each of the calls that depend on a particular capacity. Here it is one byte short of the
  // 196608 needed.
  uint32_t outLen = picture - 1;
  const uint32_t shortRet = KrelJpegDecompress(jpeg.data(), static_cast<uint32_t>(jpeg.size()), out.data(), &outLen);
  EXPECT_EQ(QrxErrModule(shortRet), QRX_MODULE_KREL_SIMPLIFY);
  EXPECT_EQ(QrxErrKind(shortRet), QRX_KIND_READ);
  EXPECT_EQ(out[0], 0xEE) << "nothing written on failure";

  outLen = picture;
  ASSERT_EQ(KrelJpegDecompress(jpeg.data(), static_cast<uint32_t>(jpeg.size()), out.data(), &outLen), 0u);
  EXPECT_EQ(outLen, picture);
  EXPECT_EQ(out[picture], 0xEE) << "wrote past the picture";
  EXPECT_GE(Psnr(out.data(), ref.pixels.data(), picture), 40.0);

  outLen = picture + 64;
  ASSERT_EQ(KrelJpegDecompress(jpeg.data(), static_cast<uint32_t>(jpeg.size()), out.data(), &outLen), 0u);
  EXPECT_EQ(outLen, picture) << "outLen becomes the picture size";

  // Capacity is no obstacle here, because the call before left outLen at the full picture size.
  // The error therefore comes from the cut stream and carries the codec's module.
  const uint32_t trunc = KrelJpegDecompress(jpeg.data(), static_cast<uint32_t>(jpeg.size() / 2), out.data(), &outLen);
  EXPECT_NE(trunc, 0u);
  EXPECT_NE(QrxErrModule(trunc), QRX_MODULE_KREL_SIMPLIFY);
  EXPECT_EQ(QrxErrKind(KrelJpegDecompress(jpeg.data(), 10, nullptr, &outLen)), QRX_KIND_INVALID);
}

TEST(KrelJpegEntryPoints, CompressWritesA422StreamWithoutComment) {
  // Neither 137 nor 61 is a multiple of the JPEG block size, so the encoder has to fill up partial
  // blocks while the header keeps the true size.
  const RgbImage src = MakeSyntheticImage(137, 61, Pattern::kPhoto, 6);
  KrelJpegCompInParam param;
  param.width = src.width;
  param.height = src.height;
  param.channels = 3;
  param.data = src.pixels.data();
  param.dataLen = static_cast<uint32_t>(src.pixels.size());
  param.quality = 90;
  std::vector<uint8_t> out(kMiB);
  uint32_t outLen = kMiB;
  ASSERT_EQ(KrelJpegCompress(&param, out.data(), &outLen), 0u);
  ASSERT_GT(outLen, 4u);
  out.resize(outLen);
  EXPECT_EQ(out[outLen - 2], 0xFF);
  EXPECT_EQ(out[outLen - 1], 0xD9);
  RgbImage decoded;
  ASSERT_TRUE(RefDecode(out, &decoded));
  EXPECT_EQ((Size{decoded.width, decoded.height}), (Size{137, 61}));
  EXPECT_GE(Psnr(decoded, src), 30.0);
  EXPECT_TRUE(Comments(out).empty());
  // 0x21 means two luminance samples across and one down for each chroma sample, which is 4:2:2.
  EXPECT_EQ(LumaSampling(out), 0x21);
  // JPEG quality is not stored in the stream, so it is checked through the quantization table that
  // libjpeg produces for the same setting.
  EXPECT_EQ(LumaDqt(out), LumaDqt(RefEncode(src, 90, 3))) << "quality 90 tables";

  struct Case {
    const char* what;
    std::function<void(KrelJpegCompInParam&, uint32_t&)> change;
    uint32_t module, kind;
  };
  const Case cases[] = {
      {"pixels shorter than the picture", [](KrelJpegCompInParam& p, uint32_t&) { p.dataLen -= 1; },
       QRX_MODULE_KREL_SIMPLIFY, QRX_KIND_INVALID},
      {"no pixels", [](KrelJpegCompInParam& p, uint32_t&) { p.data = nullptr; }, QRX_MODULE_KREL_SIMPLIFY,
       QRX_KIND_INVALID},
      {"output capacity far too small", [](KrelJpegCompInParam&, uint32_t& cap) { cap = 300; }, QRX_MODULE_KREL_ENCODE,
       QRX_KIND_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes its own copy of the parameters. The copy still points at the same source
    // pixels, which no case modifies.
    KrelJpegCompInParam p = param;
    uint32_t cap = kMiB;
    c.change(p, cap);
    std::vector<uint8_t> buf(kMiB);
    const uint32_t ret = KrelJpegCompress(&p, buf.data(), &cap);
    EXPECT_EQ(QrxErrModule(ret), c.module) << std::hex << ret;
    EXPECT_EQ(QrxErrKind(ret), c.kind);
  }
}

// A work buffer smaller than the picture: the picture must come from the pool, which cannot hold it.
TEST(KrelJpegEntryPoints, InnerCompressOnAWorkBufferSmallerThanThePicture) {
  const RgbImage src = MakeSyntheticImage(64, 64, Pattern::kGradient, 1);
  KrelJpegCompInParam param;
  param.width = param.height = 64;
  param.channels = 3;
  param.data = src.pixels.data();
  param.dataLen = static_cast<uint32_t>(src.pixels.size());
  param.quality = 70;
  std::vector<uint8_t> work(8192);
  std::vector<uint8_t> out(kMiB);
  uint32_t outLen = kMiB;
  // The picture takes 64 x 64 x 3 = 12288 bytes against 8192 of work memory. The output buffer is
  // large, so the shortage can only be on the work side, and the module code confirms that it was
  // not the encoder that ran short.
  const int32_t ret = InnerJpegCompress(work.data(), 8192, &param, out.data(), &outLen);
  EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_KREL_SIMPLIFY);
  EXPECT_EQ(QrxErrKind(ret), QRX_KIND_READ);
}

// Several threads call every entry point and KrelSimplify at once, twice each (the second call of a
// thread reuses the pool buffer its first call left dirty); each result equals the one computed
// alone.
TEST(KrelJpegEntryPoints, ConcurrentCallsGiveTheSingleThreadResults) {
  const RgbImage src = MakeSyntheticImage(256, 256, Pattern::kPhoto, 8);
  const std::vector<uint8_t> jpeg = RefEncode(src, 80, 7);
  const Block block = MakeBlock(Many(128, 2), Many(128, 2), 80, 7, Pattern::kPhoto, 12);

  struct Result {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> encoded;
    std::vector<uint8_t> simplified;
    std::vector<uint8_t> region;
    bool ok = false;
  };
  // Shares only constant inputs between threads and keeps all buffers local. The codes are joined
  // with OR, so a single failure makes the result nonzero, though the value no longer names one
  // particular error.
  auto work = [&]() {
    Result r;
    uint32_t ret = KrelJpegGetDim(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &r.w, &r.h);
    r.pixels.resize(256 * 256 * 3);
    uint32_t len = static_cast<uint32_t>(r.pixels.size());
    ret |= KrelJpegDecompress(jpeg.data(), static_cast<uint32_t>(jpeg.size()), r.pixels.data(), &len);
    KrelJpegCompInParam param;
    param.width = param.height = 256;
    param.channels = 3;
    // The encoder is fed the pixels just decoded, so an error in one thread's decoding also shows
    // up in its encoded stream.
    param.data = r.pixels.data();
    param.dataLen = len;
    param.quality = 85;
    r.encoded.resize(kMiB);
    uint32_t encLen = kMiB;
    ret |= KrelJpegCompress(&param, r.encoded.data(), &encLen);
    r.encoded.resize(encLen);
    const SimplifyRun run = RunSimplify(block, Levels(2, 1));
    ret |= static_cast<uint32_t>(run.ret);
    r.simplified.assign(run.outBuf.begin(), run.outBuf.begin() + run.out.used);
    r.region.resize(100 * 70 * 3);
    // The rectangle spans columns 77 to 176 and rows 150 to 219, well inside the 256 x 256 picture
    // and off the 8-pixel block grid at its corner. The last argument is the row stride in bytes,
    // 300 for 100 pixels without padding.
    ret |= KrelJpegDecodeRect(jpeg.data(), static_cast<uint32_t>(jpeg.size()), 77, 150, 100, 70,
                              KrelUpsampleRounding::IJG, r.region.data(), 100 * 3);
    r.ok = ret == 0;
    return r;
  };
  const Result alone = work();
  ASSERT_TRUE(alone.ok);
  constexpr int kThreads = 4;
  // All elements exist before the first thread starts and each thread writes only its own, so no
  // lock is needed. Growing the vector while threads run would move the elements they write to.
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run; everything else outlives the join.
    threads.emplace_back([&, t] {
      // The second result overwrites the first, so the comparison below looks at the call that ran
      // on the already used buffer.
      for (int i = 0; i < 2; ++i) results[t] = work();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Result& r : results) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.w, alone.w);
    EXPECT_EQ(r.h, alone.h);
    EXPECT_EQ(r.pixels, alone.pixels);
    EXPECT_EQ(r.encoded, alone.encoded);
    EXPECT_EQ(r.simplified, alone.simplified);
    EXPECT_EQ(r.region, alone.region);
  }
}

// An encode whose pool passes the thread's kept 30 MiB buffer takes a buffer of its own; the calls
// around it, on the kept buffer, give what they give alone.
TEST(KrelJpegEntryPoints, LargeEncodeBetweenSmallCallsOfOneThread) {
  const RgbImage small = MakeSyntheticImage(64, 48, Pattern::kPhoto, 3);
  // The picture takes 3000 x 1200 x 3 = 10800000 bytes, and with 20 MiB added the pool needs
  // 31771520, just above the 31457280 bytes of 30 MiB. The small picture adds only 9216 bytes and
  // stays below. Shrinking the large one much would move it back to the kept buffer and empty the
  // test of its purpose.
  const RgbImage large = MakeSyntheticImage(3000, 1200, Pattern::kGradient, 4);  // 10.8 MB + 20 MiB of pool
  auto encode = [](const RgbImage& img) {
    KrelJpegCompInParam param;
    param.width = img.width;
    param.height = img.height;
    param.channels = 3;
    param.data = img.pixels.data();
    param.dataLen = static_cast<uint32_t>(img.pixels.size());
    param.quality = 75;
    std::vector<uint8_t> out(img.pixels.size() + 4096);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(KrelJpegCompress(&param, out.data(), &len), 0u);
    out.resize(len);
    return out;
  };
  const std::vector<uint8_t> first = encode(small);
  const std::vector<uint8_t> big = encode(large);
  RgbImage decoded;
  ASSERT_TRUE(RefDecode(big, &decoded));
  EXPECT_GE(Psnr(decoded, large), 35.0);
  // The same small picture must give identical bytes after the large encode, which shows that the
  // thread's kept buffer still works and that nothing of the large call reaches the result.
  EXPECT_EQ(encode(small), first);
}
