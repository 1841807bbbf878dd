// Region decode: a random 512x512 rectangle of a level made of 256x256 JPEG tiles (q70, 4:2:2 and
// 4:2:0, photographic content), as a pixel read of the level does it with the cache off. Ours:
// KrelJpegDecodeRect on each touched tile, straight into the rectangle's rows, with libjpeg's
// rounding (the pixels are then libjpeg's). Reference, in the same process on the same streams:
// libjpeg-turbo (accurate integer DCT, fancy up-sampling) decoding each touched tile whole and
// copying the rectangle's part out. One thread; one iteration reads the same 64 rectangles at fixed
// random positions, so both sides always do the same work whatever their numbers of iterations.
// The closing table gives the time ratio ours / libjpeg-turbo (ratio_reporter.h).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "imagekernels/krel_simplify.h"
#include "ratio_reporter.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"

namespace {
constexpr uint32_t kTile = 256;
constexpr uint32_t kGrid = 16;  // a 4096 x 4096 level
constexpr uint32_t kRect = 512;
constexpr uint32_t kDistinctTiles = 16;
constexpr int kPositions = 64;

struct Config {
  const char* name;
  int factor;  // 3 = 4:2:2, 7 = 4:2:0
};
const Config kConfigs[] = {{"tiles256_422_q70", 3}, {"tiles256_420_q70", 7}};

// The level: tile (col, row) holds distinct stream (row * kGrid + col) % kDistinctTiles.
struct Level {
  std::vector<std::vector<uint8_t>> streams;
  std::vector<std::pair<uint32_t, uint32_t>> positions;  // top-left corners of the rectangles
  const std::vector<uint8_t>& TileAt(uint32_t col, uint32_t row) const {
    return streams[(row * kGrid + col) % kDistinctTiles];
  }
};

const Level& LevelFor(const Config& c) {
  static std::map<std::string, Level> levels;
  Level& level = levels[c.name];
  if (level.streams.empty()) {
    for (uint32_t i = 0; i < kDistinctTiles; i++) {
      level.streams.push_back(RefEncode(MakeSyntheticImage(kTile, kTile, Pattern::kPhoto, 100 + i), 70, c.factor));
    }
    std::mt19937 rng(42);
    for (int i = 0; i < kPositions; i++) {
      level.positions.emplace_back(rng() % (kTile * kGrid - kRect + 1), rng() % (kTile * kGrid - kRect + 1));
    }
  }
  return level;
}

// Calls `each(tile stream, part of the tile, where the part goes in the rectangle)` for every
// tile the rectangle at (x, y) touches.
template <typename Fn>
void ForTouchedTiles(const Level& level, uint32_t x, uint32_t y, Fn each) {
  for (uint32_t row = y / kTile; row <= (y + kRect - 1) / kTile; row++) {
    for (uint32_t col = x / kTile; col <= (x + kRect - 1) / kTile; col++) {
      const uint32_t x0 = std::max(x, col * kTile), x1 = std::min(x + kRect, (col + 1) * kTile);
      const uint32_t y0 = std::max(y, row * kTile), y1 = std::min(y + kRect, (row + 1) * kTile);
      each(level.TileAt(col, row), x0 - col * kTile, y0 - row * kTile, x1 - x0, y1 - y0, x0 - x, y0 - y);
    }
  }
}

// Rectangles per second, and megapixels per second as a counter.
void SetThroughput(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kPositions);
  state.counters["MP/s"] =
      benchmark::Counter(kPositions * kRect * kRect / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BmOurs(benchmark::State& state, const Config& c) {
  const Level& level = LevelFor(c);
  std::vector<uint8_t> out(size_t{kRect} * kRect * 3);
  uint32_t failed = 0;
  auto decodePart = [&](const std::vector<uint8_t>& jpeg, uint32_t tx, uint32_t ty, uint32_t w, uint32_t h, uint32_t ox,
                        uint32_t oy) {
    failed |= KrelJpegDecodeRect(jpeg.data(), static_cast<uint32_t>(jpeg.size()), tx, ty, w, h,
                                 KrelUpsampleRounding::IJG, out.data() + (oy * kRect + ox) * 3, kRect * 3);
  };
  for (auto _ : state) {
    for (const auto& [x, y] : level.positions) {
      ForTouchedTiles(level, x, y, decodePart);
      benchmark::DoNotOptimize(out.data());
    }
    if (failed != 0) {
      state.SkipWithError("region decode failed");
      break;
    }
  }
  SetThroughput(state);
}

void BmLibjpeg(benchmark::State& state, const Config& c) {
  const Level& level = LevelFor(c);
  std::vector<uint8_t> out(size_t{kRect} * kRect * 3);
  std::vector<uint8_t> tile(size_t{kTile} * kTile * 3);
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  auto decodeWholeAndCopy = [&](const std::vector<uint8_t>& jpeg, uint32_t tx, uint32_t ty, uint32_t w, uint32_t h,
                                uint32_t ox, uint32_t oy) {
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = tile.data() + size_t{cinfo.output_scanline} * kTile * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    for (uint32_t r = 0; r < h; r++) {
      std::memcpy(out.data() + ((oy + r) * kRect + ox) * 3, tile.data() + ((ty + r) * kTile + tx) * 3, size_t{w} * 3);
    }
  };
  for (auto _ : state) {
    for (const auto& [x, y] : level.positions) {
      ForTouchedTiles(level, x, y, decodeWholeAndCopy);
      benchmark::DoNotOptimize(out.data());
    }
  }
  jpeg_destroy_decompress(&cinfo);
  SetThroughput(state);
}
}  // namespace

int main(int argc, char** argv) {
  // glibc raises its mmap threshold when a large block is freed (the 768 KiB rectangle of a
  // finished benchmark); libjpeg-turbo's per-picture blocks then come from the heap, and its
  // decodes were measured up to 1.7x slower after our benchmark had run than alone. A fixed
  // threshold keeps the reference at its best speed whatever ran before it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  RatioReporter reporter;
  for (const Config& c : kConfigs) {
    const std::string ours = std::string("ours/region512/") + c.name;
    const std::string ref = std::string("libjpeg/region512/") + c.name;
    benchmark::RegisterBenchmark(ours.c_str(), BmOurs, c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(ref.c_str(), BmLibjpeg, c)->Unit(benchmark::kMillisecond);
    reporter.AddRatio(std::string("64 rectangles 512x512, ") + c.name, ours, ref);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("region decode (target: at most 0.7)");
  benchmark::Shutdown();
  return 0;
}
