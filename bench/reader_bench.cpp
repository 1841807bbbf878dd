// The reader's speed: random 512 x 512 region reads at levels 0 and 1 of a 16384 x 16384 slide
// (decode the touched tiles, assemble them, encode at quality 90), against libjpeg-turbo doing the
// same work on the same file in the same process; exact-tile reads (one seek and read each); and
// the time to open a file, per million tiles of its index.
//
// The slides are built entry by entry: tiles of 256 x 256 pixels encoded once by libjpeg-turbo
// in the baseline 4:2:2 shape the library's decoder accepts, 64 distinct streams shared by all
// slots, so the file stays small and both readers find it in the page cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "ratio_reporter.h"
#include "support/container_builder.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace {
constexpr uint32_t kTile = 256;
constexpr uint32_t kSlide = 16384;
constexpr uint32_t kRequest = 512;
constexpr uint32_t kDistinctTiles = 64;
constexpr int kPositions = 64;

struct Level {
  const char* name;
  float scale;
  uint32_t size;  // frame width and height
};
const Level kLevels[] = {{"level0", 40.0f, kSlide}, {"level1", 20.0f, kSlide / 2}};

struct SlideFiles {
  TempDir dir;
  std::string slide;  // the 16384 x 16384 slide, two levels
  std::string index;  // a slide whose index holds 2^20 tiles
  uint64_t indexTiles = 0;
  std::vector<std::vector<uint8_t>> tiles;  // the distinct tile streams
  std::vector<uint64_t> tileOffsets;        // absolute file offsets of the distinct streams
};

// One frame of `size` pixels square whose slot k holds distinct stream k % 64.
BuiltFrame SharedTileFrame(uint32_t id, float ratio, uint32_t size, const std::vector<uint64_t>& offsets,
                           const std::vector<std::vector<uint8_t>>& tiles) {
  BuiltFrame f{id, ratio, size, size, {}};
  const uint32_t perRow = size / kTile;
  f.tiles.reserve(static_cast<size_t>(perRow) * perRow);
  for (uint32_t r = 0; r < perRow; ++r) {
    for (uint32_t c = 0; c < perRow; ++c) {
      const size_t k = (static_cast<size_t>(r) * 7 + c) % tiles.size();
      f.tiles.push_back({c * kTile, r * kTile, kTile, kTile, offsets[k], tiles[k].size()});
    }
  }
  return f;
}

const SlideFiles& Files() {
  static const std::unique_ptr<SlideFiles> files = [] {
    auto f = std::make_unique<SlideFiles>();
    const RgbImage source = MakeSyntheticImage(kTile * 8, kTile * 8, Pattern::kTissue, 7);
    std::vector<uint8_t> pixel;
    std::vector<uint64_t> relOffsets;
    for (uint32_t k = 0; k < kDistinctTiles; ++k) {
      f->tiles.push_back(RefEncode(Crop(source, (k % 8) * kTile, (k / 8) * kTile, kTile, kTile), 85, 3));
      relOffsets.push_back(pixel.size());
      pixel.insert(pixel.end(), f->tiles.back().begin(), f->tiles.back().end());
    }
    {
      ContainerBuilder b(64);
      const uint64_t start = b.AddPixelData(pixel);
      for (uint64_t off : relOffsets) f->tileOffsets.push_back(start + off);
      std::vector<BuiltFrame> frames = {SharedTileFrame(0, 40.0f, kSlide, relOffsets, f->tiles),
                                        SharedTileFrame(1, 20.0f, kSlide / 2, relOffsets, f->tiles)};
      b.Add(ScanResultsEntry(ScanConfigEntry(kTile, kTile, 2.0f), ImageEntry({{0, 0, kSlide, kSlide}}, frames)));
      f->slide = f->dir.File("slide.qrx");
      const std::vector<uint8_t> bytes = b.Build();
      WriteAllBytes(f->slide, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    {
      // 1024 x 1024 tiles in one level.
      ContainerBuilder b(64);
      b.AddPixelData(pixel);
      std::vector<BuiltFrame> frames = {SharedTileFrame(0, 40.0f, kTile * 1024, relOffsets, f->tiles)};
      f->indexTiles = frames[0].tiles.size();
      b.Add(ScanResultsEntry(ScanConfigEntry(kTile, kTile, 2.0f),
                             ImageEntry({{0, 0, kTile * 1024, kTile * 1024}}, frames)));
      f->index = f->dir.File("index.qrx");
      const std::vector<uint8_t> bytes = b.Build();
      WriteAllBytes(f->index, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    return f;
  }();
  return *files;
}

std::vector<std::pair<uint32_t, uint32_t>> Positions(uint32_t frameSize, uint32_t step) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<uint32_t> pos(0, (frameSize - kRequest) / step);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int i = 0; i < kPositions; ++i) out.emplace_back(pos(rng) * step, pos(rng) * step);
  return out;
}

void BmOursRegion(benchmark::State& state, Level level) {
  QrxFormatFileObj* fp = GetQrxReader(Files().slide.c_str());
  if (fp == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  const auto positions = Positions(level.size, 1);
  size_t i = 0;
  for (auto _ : state) {
    QrxImageInfo img{};
    img.x = positions[i].first;
    img.y = positions[i].second;
    img.width = kRequest;
    img.height = kRequest;
    i = (i + 1) % positions.size();
    if (QrxReadImg(fp, &img, level.scale) != 0) {
      state.SkipWithError("QrxReadImg failed");
      break;
    }
    benchmark::DoNotOptimize(img.data);
    QrxDestroyImage(&img);
  }
  DestroyQrxReader(fp);
  state.SetItemsProcessed(state.iterations());
  state.counters["MP/s"] = benchmark::Counter(kRequest * kRequest / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The same region read with libjpeg-turbo: read each touched tile from the file, decode it,
// copy its overlap onto a white canvas, encode the canvas at quality 90 (4:2:2).
void BmLibjpegRegion(benchmark::State& state, Level level) {
  FILE* file = fopen(Files().slide.c_str(), "rb");
  const auto positions = Positions(level.size, 1);
  const SlideFiles& files = Files();
  RgbImage canvas;
  canvas.width = kRequest;
  canvas.height = kRequest;
  std::vector<uint8_t> tileBytes;
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t x = positions[i].first, y = positions[i].second;
    i = (i + 1) % positions.size();
    canvas.pixels.assign(static_cast<size_t>(kRequest) * kRequest * 3, 255);
    for (uint32_t tx = x / kTile * kTile; tx < x + kRequest; tx += kTile) {
      for (uint32_t ty = y / kTile * kTile; ty < y + kRequest; ty += kTile) {
        const size_t k = (static_cast<size_t>(ty / kTile) * 7 + tx / kTile) % files.tiles.size();
        tileBytes.resize(files.tiles[k].size());
        fseeko(file, static_cast<off_t>(files.tileOffsets[k]), SEEK_SET);
        if (fread(tileBytes.data(), 1, tileBytes.size(), file) != tileBytes.size()) {
          state.SkipWithError("read failed");
          break;
        }
        RgbImage tile;
        if (!RefDecode(tileBytes, &tile)) {
          state.SkipWithError("decode failed");
          break;
        }
        const uint32_t x0 = std::max(tx, x), x1 = std::min(tx + kTile, x + kRequest);
        const uint32_t y0 = std::max(ty, y), y1 = std::min(ty + kTile, y + kRequest);
        for (uint32_t yy = y0; yy < y1; ++yy) {
          std::memcpy(canvas.Row(yy - y) + (x0 - x) * 3, tile.Row(yy - ty) + (x0 - tx) * 3, (x1 - x0) * 3);
        }
      }
    }
    std::vector<uint8_t> jpeg = RefEncode(canvas, 90, 3);
    benchmark::DoNotOptimize(jpeg.data());
  }
  fclose(file);
  state.SetItemsProcessed(state.iterations());
  state.counters["MP/s"] = benchmark::Counter(kRequest * kRequest / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BmExactTile(benchmark::State& state) {
  QrxFormatFileObj* fp = GetQrxReader(Files().slide.c_str());
  if (fp == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  const auto positions = Positions(kSlide, kTile);
  size_t i = 0;
  for (auto _ : state) {
    QrxImageInfo img{};
    img.x = positions[i].first;
    img.y = positions[i].second;
    img.width = kTile;
    img.height = kTile;
    i = (i + 1) % positions.size();
    if (QrxReadImg(fp, &img, 40.0f) != 0) {
      state.SkipWithError("QrxReadImg failed");
      break;
    }
    benchmark::DoNotOptimize(img.data);
    QrxDestroyImage(&img);
  }
  DestroyQrxReader(fp);
  state.SetItemsProcessed(state.iterations());
}

void BmOpen(benchmark::State& state) {
  const SlideFiles& files = Files();
  for (auto _ : state) {
    QrxFormatFileObj* fp = GetQrxReader(files.index.c_str());
    if (fp == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    DestroyQrxReader(fp);
    state.ResumeTiming();
  }
  state.counters["tiles"] = static_cast<double>(files.indexTiles);
}

// Closing lines beside the ratio table: exact-tile reads per second and the opening time per
// million tiles of index.
void PrintReaderFigures(const RatioReporter& reporter) {
  if (const RatioReporter::Timing* exact = reporter.Find("ours/exact_tile")) {
    std::printf("exact-tile reads/s: %.0f (wall), %.0f (cpu)\n", 1.0 / exact->wallSeconds, 1.0 / exact->cpuSeconds);
  }
  if (const RatioReporter::Timing* open = reporter.Find("ours/open_1M_tiles/iterations:3")) {
    const double mtiles = static_cast<double>(Files().indexTiles) / 1e6;
    std::printf("open: %.0f ms per million tiles (wall), %.0f ms (cpu)\n", open->wallSeconds * 1e3 / mtiles,
                open->cpuSeconds * 1e3 / mtiles);
  }
}
}  // namespace

int main(int argc, char** argv) {
  for (const Level& l : kLevels) {
    benchmark::RegisterBenchmark((std::string("ours/region/") + l.name).c_str(), BmOursRegion, l)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("libjpeg/region/") + l.name).c_str(), BmLibjpegRegion, l)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("ours/exact_tile", BmExactTile)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/open_1M_tiles", BmOpen)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  for (const Level& l : kLevels) {
    reporter.AddRatio(std::string("512x512 region, ") + l.name, std::string("ours/region/") + l.name,
                      std::string("libjpeg/region/") + l.name);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("reads (decode, assemble, encode)");
  PrintReaderFigures(reporter);
  benchmark::Shutdown();
  return 0;
}
