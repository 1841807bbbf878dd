// The reader's speed, each figure against a reference measured in the same run:
//   - random 512 x 512 region reads at levels 0 and 1 of a 16384 x 16384 slide as JPEG (decode the
//     touched tiles, assemble them, encode at quality 90), against libjpeg-turbo doing the same;
//   - random 512 x 512 pixel regions at level 0 with the tile cache off, against libjpeg-turbo
//     decoding the touched tiles whole and copying the rectangle out;
//   - a viewer's pan: a 1024 x 768 viewport moving 64 pixels at a time across level 0, 200 steps,
//     with the tile cache on against the same pan with it off;
//   - stored-tile reads (QrxReadStoredTile) and exact-tile reads (QrxReadImg) on one and on two
//     threads of one handle;
//   - the time to open a file, per million tiles of its index, for indexes of 2^16 to 2^20 tiles in
//     one region and of 2^20 tiles in 256 regions;
//   - the memory an open handle takes beyond its index, before any read.
//
// The slides are built entry by entry: tiles of 256 x 256 pixels encoded once by libjpeg-turbo
// in the baseline 4:2:2 shape the library's decoder accepts, 64 distinct streams shared by all
// slots, so the file stays small and both readers find it in the page cache.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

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
constexpr uint32_t kViewWidth = 1024;
constexpr uint32_t kViewHeight = 768;
constexpr uint32_t kPanStep = 64;
constexpr uint32_t kPanSteps = 200;
constexpr uint64_t kCacheOn = 64ull << 20;

struct Level {
  const char* name;
  float scale;
  uint32_t size;  // frame width and height
};
const Level kLevels[] = {{"level0", 40.0f, kSlide}, {"level1", 20.0f, kSlide / 2}};

// An index of `tiles` tiles in `regions` square regions for the open benchmark.
struct IndexFile {
  std::string name;
  std::string path;
  uint64_t tiles = 0;
};

struct SlideFiles {
  TempDir dir;
  std::string slide;  // the 16384 x 16384 slide, two levels
  std::vector<IndexFile> indexes;
  std::vector<std::vector<uint8_t>> tiles;  // the distinct tile streams
  std::vector<uint64_t> tileOffsets;        // absolute file offsets of the distinct streams
};

// The distinct stream held by the slot in tile row r, column c.
size_t StreamOf(uint32_t r, uint32_t c) { return (static_cast<size_t>(r) * 7 + c) % kDistinctTiles; }

// One square region of `side` tiles at (x, y) whose slot k holds distinct stream k % 64.
void AddRegionTiles(BuiltFrame& f, uint32_t x, uint32_t y, uint32_t side, const std::vector<uint64_t>& offsets,
                    const std::vector<std::vector<uint8_t>>& tiles) {
  for (uint32_t r = 0; r < side; ++r) {
    for (uint32_t c = 0; c < side; ++c) {
      const size_t k = StreamOf(r, c);
      f.tiles.push_back({x + c * kTile, y + r * kTile, kTile, kTile, offsets[k], tiles[k].size()});
    }
  }
}

void WriteFile(const ContainerBuilder& b, const std::string& path) {
  const std::vector<uint8_t> bytes = b.Build();
  WriteAllBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// `regionsPerSide`^2 regions of `side` tiles square each, a tile apart, in one level.
IndexFile MakeIndex(SlideFiles& f, const std::vector<uint8_t>& pixel, const std::vector<uint64_t>& relOffsets,
                    uint32_t regionsPerSide, uint32_t side) {
  ContainerBuilder b(64);
  b.AddPixelData(pixel);
  const uint32_t pitch = (side + 1) * kTile;
  BuiltFrame frame{0, 40.0f, regionsPerSide * pitch, regionsPerSide * pitch, {}};
  std::vector<BuiltRoi> rois;
  for (uint32_t i = 0; i < regionsPerSide; ++i) {
    for (uint32_t j = 0; j < regionsPerSide; ++j) {
      rois.push_back({j * pitch, i * pitch, side * kTile, side * kTile});
      AddRegionTiles(frame, j * pitch, i * pitch, side, relOffsets, f.tiles);
    }
  }
  IndexFile index;
  index.tiles = frame.tiles.size();
  index.name = std::to_string(index.tiles) + "_tiles/" + std::to_string(rois.size()) + "_regions";
  index.path = f.dir.File("index_" + std::to_string(index.tiles) + "_" + std::to_string(rois.size()) + ".qrx");
  b.Add(ScanResultsEntry(ScanConfigEntry(kTile, kTile, 2.0f), ImageEntry(rois, {frame})));
  WriteFile(b, index.path);
  return index;
}

SlideFiles& Files() {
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
    ContainerBuilder b(64);
    const uint64_t start = b.AddPixelData(pixel);
    for (uint64_t off : relOffsets) f->tileOffsets.push_back(start + off);
    std::vector<BuiltFrame> frames = {{0, 40.0f, kSlide, kSlide, {}}, {1, 20.0f, kSlide / 2, kSlide / 2, {}}};
    AddRegionTiles(frames[0], 0, 0, kSlide / kTile, relOffsets, f->tiles);
    AddRegionTiles(frames[1], 0, 0, kSlide / 2 / kTile, relOffsets, f->tiles);
    b.Add(ScanResultsEntry(ScanConfigEntry(kTile, kTile, 2.0f), ImageEntry({{0, 0, kSlide, kSlide}}, frames)));
    f->slide = f->dir.File("slide.qrx");
    WriteFile(b, f->slide);
    f->indexes.push_back(MakeIndex(*f, pixel, relOffsets, 1, 256));   // 2^16 tiles
    f->indexes.push_back(MakeIndex(*f, pixel, relOffsets, 1, 512));   // 2^18
    f->indexes.push_back(MakeIndex(*f, pixel, relOffsets, 1, 1024));  // 2^20
    f->indexes.push_back(MakeIndex(*f, pixel, relOffsets, 16, 64));   // 2^20 in 256 regions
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

// One reader of the slide for benchmarks whose threads share a handle.
QrxFormatFileObj* SharedReader() {
  static QrxFormatFileObj* const fp = GetQrxReader(Files().slide.c_str());
  return fp;
}

// ---- regions as JPEG ----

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

// libjpeg-turbo's part of a region: read each touched tile of level 0 from the file, decode it
// whole, copy its overlap onto a white canvas.
bool LibjpegCanvas(FILE* file, uint32_t x, uint32_t y, RgbImage& canvas, std::vector<uint8_t>& tileBytes) {
  const SlideFiles& files = Files();
  canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height * 3, 255);
  for (uint32_t tx = x / kTile * kTile; tx < x + canvas.width; tx += kTile) {
    for (uint32_t ty = y / kTile * kTile; ty < y + canvas.height; ty += kTile) {
      const size_t k = StreamOf(ty / kTile, tx / kTile);
      tileBytes.resize(files.tiles[k].size());
      if (pread(fileno(file), tileBytes.data(), tileBytes.size(), static_cast<off_t>(files.tileOffsets[k])) !=
          static_cast<ssize_t>(tileBytes.size())) {
        return false;
      }
      RgbImage tile;
      if (!RefDecode(tileBytes, &tile)) return false;
      const uint32_t x0 = std::max(tx, x), x1 = std::min(tx + kTile, x + canvas.width);
      const uint32_t y0 = std::max(ty, y), y1 = std::min(ty + kTile, y + canvas.height);
      for (uint32_t yy = y0; yy < y1; ++yy) {
        std::memcpy(canvas.Row(yy - y) + (x0 - x) * 3, tile.Row(yy - ty) + (x0 - tx) * 3, (x1 - x0) * 3);
      }
    }
  }
  return true;
}

// The same region read with libjpeg-turbo: the canvas as above (levels share the tile layout),
// then, when `encode`, encoded at quality 90 (4:2:2) as QrxReadImg does; without it, the reference
// of the pixel read (the touched tiles decoded whole and the rectangle copied out).
void BmLibjpegRegion(benchmark::State& state, Level level, bool encode) {
  FILE* file = fopen(Files().slide.c_str(), "rb");
  const auto positions = Positions(level.size, 1);
  RgbImage canvas;
  canvas.width = kRequest;
  canvas.height = kRequest;
  std::vector<uint8_t> tileBytes;
  size_t i = 0;
  for (auto _ : state) {
    if (!LibjpegCanvas(file, positions[i].first, positions[i].second, canvas, tileBytes)) {
      state.SkipWithError("libjpeg read failed");
      break;
    }
    i = (i + 1) % positions.size();
    if (encode) {
      std::vector<uint8_t> jpeg = RefEncode(canvas, 90, 3);
      benchmark::DoNotOptimize(jpeg.data());
    }
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
  fclose(file);
  state.SetItemsProcessed(state.iterations());
  state.counters["MP/s"] = benchmark::Counter(kRequest * kRequest / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- regions as pixels ----

void BmOursPixels(benchmark::State& state) {
  QrxFormatFileObj* fp = GetQrxReader(Files().slide.c_str());
  if (fp == nullptr || QrxSetTileCacheLimit(fp, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const auto positions = Positions(kSlide, 1);
  std::vector<uint8_t> out(static_cast<size_t>(kRequest) * kRequest * 3);
  size_t i = 0;
  for (auto _ : state) {
    if (QrxReadRegionPixels(fp, 0, positions[i].first, positions[i].second, kRequest, kRequest, QRX_PIXEL_RGB,
                            out.data(), kRequest * 3) != 0) {
      state.SkipWithError("QrxReadRegionPixels failed");
      break;
    }
    i = (i + 1) % positions.size();
    benchmark::DoNotOptimize(out.data());
  }
  DestroyQrxReader(fp);
  state.SetItemsProcessed(state.iterations());
  state.counters["MP/s"] = benchmark::Counter(kRequest * kRequest / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// A viewer's pan across level 0: 200 viewports of 1024 x 768 RGBA, each 64 pixels right of the
// last; the cache starts empty for every pan.
void BmPan(benchmark::State& state, uint64_t cacheLimit) {
  QrxFormatFileObj* fp = GetQrxReader(Files().slide.c_str());
  if (fp == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> view(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  const uint32_t top = 3000;
  for (auto _ : state) {
    state.PauseTiming();
    (void)QrxSetTileCacheLimit(fp, 0);  // empties the cache
    (void)QrxSetTileCacheLimit(fp, cacheLimit);
    state.ResumeTiming();
    for (uint32_t step = 0; step < kPanSteps; ++step) {
      if (QrxReadRegionPixels(fp, 0, 100 + step * kPanStep, top, kViewWidth, kViewHeight, QRX_PIXEL_RGBA, view.data(),
                              kViewWidth * 4) != 0) {
        state.SkipWithError("QrxReadRegionPixels failed");
        break;
      }
      benchmark::DoNotOptimize(view.data());
    }
  }
  DestroyQrxReader(fp);
  state.counters["views/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPanSteps, benchmark::Counter::kIsRate);
}

// ---- stored and exact tiles, one and two threads of one handle ----

void BmStoredTile(benchmark::State& state) {
  QrxFormatFileObj* fp = SharedReader();
  const auto positions = Positions(kSlide, kTile);
  size_t i = static_cast<size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    QrxImageInfo tile{};
    const auto& p = positions[i % positions.size()];
    ++i;
    if (QrxReadStoredTile(fp, 0, p.first, p.second, &tile) != 0) {
      state.SkipWithError("QrxReadStoredTile failed");
      break;
    }
    benchmark::DoNotOptimize(tile.data);
    QrxDestroyImage(&tile);
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BmExactTile(benchmark::State& state) {
  QrxFormatFileObj* fp = SharedReader();
  const auto positions = Positions(kSlide, kTile);
  size_t i = static_cast<size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    const auto& p = positions[i % positions.size()];
    ++i;
    QrxImageInfo img{p.first, p.second, kTile, kTile, nullptr, 0, 0};
    if (QrxReadImg(fp, &img, 40.0f) != 0) {
      state.SkipWithError("QrxReadImg failed");
      break;
    }
    benchmark::DoNotOptimize(img.data);
    QrxDestroyImage(&img);
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- open ----

void BmOpen(benchmark::State& state, size_t index) {
  const IndexFile& file = Files().indexes[index];
  for (auto _ : state) {
    QrxFormatFileObj* fp = GetQrxReader(file.path.c_str());
    if (fp == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    DestroyQrxReader(fp);
    state.ResumeTiming();
  }
  state.counters["tiles"] = static_cast<double>(file.tiles);
}

// ---- memory of an open handle ----

struct HandleMemory {
  double heapPerHandle = 0;   // bytes of heap each open handle holds
  double rssPerHandle = 0;    // bytes of resident memory each adds (heap, thread stacks touched)
  double indexPerHandle = 0;  // bytes of heap an index of the same tiles takes, from a much larger one
  long threadsPerHandle = 0;
};

long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

long Threads() {
  long threads = 0;
  FILE* f = fopen("/proc/self/stat", "r");
  if (f == nullptr) return 0;
  char buf[4096];
  const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  for (int field = 2; p != nullptr && field < 20; ++field) p = strchr(p + 1, ' ');
  if (p != nullptr) threads = strtol(p + 1, nullptr, 10);
  return threads;
}

// Opens 32 handles on the slide (8192 tiles in two levels) and measures what each holds; the
// index's share is the heap per tile of the 2^20-tile index times the slide's tiles.
HandleMemory MeasureHandleMemory() {
  constexpr int kHandles = 32;
  HandleMemory m;
  const SlideFiles& files = Files();
  std::vector<QrxFormatFileObj*> handles;
  malloc_trim(0);
  const struct mallinfo2 before = mallinfo2();
  const long rssBefore = ResidentBytes();
  const long threadsBefore = Threads();
  for (int i = 0; i < kHandles; ++i) handles.push_back(GetQrxReader(files.slide.c_str()));
  const struct mallinfo2 after = mallinfo2();
  m.heapPerHandle = static_cast<double>(after.uordblks + after.hblkhd - before.uordblks - before.hblkhd) / kHandles;
  m.rssPerHandle = static_cast<double>(ResidentBytes() - rssBefore) / kHandles;
  m.threadsPerHandle = (Threads() - threadsBefore) / kHandles;
  for (QrxFormatFileObj* fp : handles) DestroyQrxReader(fp);
  malloc_trim(0);
  const IndexFile& big = files.indexes[2];
  const struct mallinfo2 b0 = mallinfo2();
  QrxFormatFileObj* fp = GetQrxReader(big.path.c_str());
  const struct mallinfo2 b1 = mallinfo2();
  DestroyQrxReader(fp);
  const double perTile = static_cast<double>(b1.uordblks + b1.hblkhd - b0.uordblks - b0.hblkhd) / big.tiles;
  m.indexPerHandle = perTile * ((kSlide / kTile) * (kSlide / kTile) + (kSlide / 2 / kTile) * (kSlide / 2 / kTile));
  return m;
}

// The reader's figures beside the ratio table: the pan with and without the cache, tile reads
// per second on one and two threads of one handle, and the opening time per million tiles.
void PrintReaderFigures(const RatioReporter& reporter) {
  const RatioReporter::Timing* on = reporter.Find("ours/pan/cache_on/iterations:2");
  const RatioReporter::Timing* off = reporter.Find("ours/pan/cache_off/iterations:2");
  if (on != nullptr && off != nullptr) {
    std::printf(
        "pan 1024x768 by 64 px, 200 steps: cache on %.0f ms, off %.0f ms: on is %.2fx faster (wall), %.2fx (cpu)\n",
        on->wallSeconds * 1e3, off->wallSeconds * 1e3, off->wallSeconds / on->wallSeconds,
        off->cpuSeconds / on->cpuSeconds);
  }
  for (const char* name : {"stored_tile", "exact_tile"}) {
    const RatioReporter::Timing* one = reporter.Find(std::string("ours/") + name + "/real_time/threads:1");
    const RatioReporter::Timing* two = reporter.Find(std::string("ours/") + name + "/real_time/threads:2");
    if (one == nullptr || two == nullptr) continue;
    const double a = one->counters.at("tiles/s"), b = two->counters.at("tiles/s");
    std::printf("%-12s reads/s: 1 thread %.0f, 2 threads %.0f of one handle: %.2fx\n", name, a, b, b / a);
  }
  for (const auto& [name, t] : reporter.FindPrefix("ours/open/")) {
    const double mtiles = t->counters.at("tiles") / 1e6;
    std::printf("open %-44s %6.0f ms per million tiles (wall), %6.0f ms (cpu)\n", name.c_str() + 10,
                t->wallSeconds * 1e3 / mtiles, t->cpuSeconds * 1e3 / mtiles);
  }
}
}  // namespace

int main(int argc, char** argv) {
  for (const Level& l : kLevels) {
    benchmark::RegisterBenchmark((std::string("ours/region/") + l.name).c_str(), BmOursRegion, l)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("libjpeg/region/") + l.name).c_str(), BmLibjpegRegion, l, true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("ours/pixels/level0/cache_off", BmOursPixels)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("libjpeg/pixels/level0", BmLibjpegRegion, kLevels[0], false)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/pan/cache_on", BmPan, kCacheOn)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("ours/pan/cache_off", BmPan, 0)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("ours/stored_tile", BmStoredTile)
      ->Unit(benchmark::kMicrosecond)
      ->Threads(1)
      ->Threads(2)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ours/exact_tile", BmExactTile)
      ->Unit(benchmark::kMicrosecond)
      ->Threads(1)
      ->Threads(2)
      ->UseRealTime();
  const size_t indexCount = 4;
  for (size_t i = 0; i < indexCount; ++i) {
    // Names are known only once the files exist; they are made on first use.
    const std::string name = std::string("ours/open/") + Files().indexes[i].name;
    benchmark::RegisterBenchmark(name.c_str(), BmOpen, i)->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  for (const Level& l : kLevels) {
    reporter.AddRatio(std::string("512x512 region as JPEG, ") + l.name,
                      std::string("ours/region/") + l.name, std::string("libjpeg/region/") + l.name);
  }
  reporter.AddRatio("512x512 pixels at level 0, cache off", "ours/pixels/level0/cache_off", "libjpeg/pixels/level0");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("reader against libjpeg-turbo (time ratio)");
  PrintReaderFigures(reporter);
  const HandleMemory m = MeasureHandleMemory();
  std::printf(
      "open handle before any read: %.0f KiB heap, of which the index %.0f KiB: %.0f KiB beyond it; %.0f KiB "
      "resident; %ld threads\n",
      m.heapPerHandle / 1024, m.indexPerHandle / 1024, (m.heapPerHandle - m.indexPerHandle) / 1024,
      m.rssPerHandle / 1024, m.threadsPerHandle);
  benchmark::Shutdown();
  return 0;
}
