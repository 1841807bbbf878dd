// Writing a whole slide: a 16384 x 16384 picture given as 256 x 256 q70 4:2:0 JPEG tiles
// (prepared before timing), written with parallel number 2 (and 1 for comparison), every pyramid
// level built in the background. Two pictures: a synthetic tissue-like one (stained islands on
// white) and a textured one cut from the real Aperio sample slide (tissue everywhere, which decodes
// slower and compresses worse). Reported: frame-0 megapixels per second, the peak resident memory
// of the write, and the ratio to the libjpeg-turbo work measured in the same run (decode every
// frame-0 tile once plus encode every lower-level tile, single thread; its wall time divided by the
// number of workers is the lower bound). Each side is the best of three runs. A second benchmark
// weighs the writer's journal: the same write with the default journal and without, same run;
// a third writes three focal planes together against one plane three times.
#include <benchmark/benchmark.h>
#include <openslide.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"

namespace {

constexpr uint32_t kSide = 16384;
constexpr uint32_t kTile = 256;

// A tissue-like slide evaluated pixel by pixel: stained islands with fibres and nuclei on white.
struct Slide {
  struct Island {
    double cx, cy, rx, ry;
    uint8_t r, g, b;
  };
  std::vector<Island> islands;

  Slide() {
    uint32_t s = 12345;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return (s >> 8) & 0xFFFFFF;
    };
    for (int i = 0; i < 40; ++i) {
      Island is;
      is.cx = next() % kSide;
      is.cy = next() % kSide;
      is.rx = 400 + next() % 1800;
      is.ry = 300 + next() % 1500;
      is.r = static_cast<uint8_t>(200 + next() % 40);
      is.g = static_cast<uint8_t>(90 + next() % 60);
      is.b = static_cast<uint8_t>(150 + next() % 50);
      islands.push_back(is);
    }
  }

  RgbImage Tile(uint32_t tx, uint32_t ty) const {
    RgbImage img;
    img.width = kTile;
    img.height = kTile;
    img.pixels.resize(static_cast<size_t>(kTile) * kTile * 3);
    // Only islands whose bounding box meets the tile can colour it (in their order: a later one
    // paints over an earlier one).
    std::vector<Island> near;
    for (const Island& is : islands) {
      if (is.cx + is.rx >= tx && is.cx - is.rx <= tx + kTile && is.cy + is.ry >= ty && is.cy - is.ry <= ty + kTile) {
        near.push_back(is);
      }
    }
    for (uint32_t y = 0; y < kTile; ++y) {
      for (uint32_t x = 0; x < kTile; ++x) {
        const double gx = tx + x, gy = ty + y;
        double r = 248, g = 247, b = 250;
        for (const Island& is : near) {
          const double u = (gx - is.cx) / is.rx, v = (gy - is.cy) / is.ry;
          if (u * u + v * v < 1.0) {
            const double fibre = 0.5 + 0.5 * std::sin(gx * 0.07 + std::sin(gy * 0.05) * 3.0);
            const bool nucleus = std::sin(gx * 0.31) * std::sin(gy * 0.29) > 0.93;
            r = nucleus ? 80 : is.r - 20 * fibre;
            g = nucleus ? 40 : is.g - 25 * fibre;
            b = nucleus ? 130 : is.b - 10 * fibre;
          }
        }
        const uint32_t h = (static_cast<uint32_t>(gx) * 73856093u) ^ (static_cast<uint32_t>(gy) * 19349663u);
        const double noise = static_cast<int>(h % 7) - 3;
        uint8_t* p = img.Row(y) + x * 3;
        p[0] = static_cast<uint8_t>(std::fmin(255.0, std::fmax(0.0, r + noise)));
        p[1] = static_cast<uint8_t>(std::fmin(255.0, std::fmax(0.0, g + noise)));
        p[2] = static_cast<uint8_t>(std::fmin(255.0, std::fmax(0.0, b + noise)));
      }
    }
    return img;
  }
};

// The real tissue of the Aperio sample slide, mirrored to fill the picture: every tile holds
// scanned tissue and glass, with no seam where the copies meet.
struct Textured {
  RgbImage scan;

  Textured() {
    openslide_t* slide = openslide_open(QRX_SAMPLE_SVS);
    if (slide == nullptr || openslide_get_error(slide) != nullptr) {
      fprintf(stderr, "cannot open %s with OpenSlide\n", QRX_SAMPLE_SVS);
      abort();
    }
    int64_t w = 0, h = 0;
    openslide_get_level0_dimensions(slide, &w, &h);
    std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
    openslide_read_region(slide, argb.data(), 0, 0, 0, w, h);
    openslide_close(slide);
    scan.width = static_cast<uint32_t>(w);
    scan.height = static_cast<uint32_t>(h);
    scan.pixels.resize(argb.size() * 3);
    for (size_t i = 0; i < argb.size(); ++i) {  // opaque everywhere: no premultiplication to undo
      scan.pixels[3 * i] = static_cast<uint8_t>(argb[i] >> 16);
      scan.pixels[3 * i + 1] = static_cast<uint8_t>(argb[i] >> 8);
      scan.pixels[3 * i + 2] = static_cast<uint8_t>(argb[i]);
    }
  }

  // Coordinate `v` of the picture folded into [0, n) by mirroring.
  static uint32_t Fold(uint32_t v, uint32_t n) {
    const uint32_t period = 2 * n;
    const uint32_t r = v % period;
    return r < n ? r : period - 1 - r;
  }

  RgbImage Tile(uint32_t tx, uint32_t ty) const {
    RgbImage img;
    img.width = kTile;
    img.height = kTile;
    img.pixels.resize(static_cast<size_t>(kTile) * kTile * 3);
    for (uint32_t y = 0; y < kTile; ++y) {
      const uint8_t* row = scan.Row(Fold(ty + y, scan.height));
      for (uint32_t x = 0; x < kTile; ++x) {
        memcpy(img.Row(y) + x * 3, row + Fold(tx + x, scan.width) * 3, 3);
      }
    }
    return img;
  }
};

enum Picture : int64_t { kSynthetic = 0, kTextured = 1 };
const char* const kPictureNames[] = {"synthetic tissue", "textured (real scan)"};

struct Prepared {
  std::vector<std::vector<uint8_t>> tiles;  // row-major
  uint64_t bytes = 0;
};

template <typename Source>
Prepared Prepare(const Source& source) {
  Prepared p;
  for (uint32_t y = 0; y < kSide; y += kTile) {
    for (uint32_t x = 0; x < kSide; x += kTile) {
      p.tiles.push_back(RefEncode(source.Tile(x, y), 70, 7));
      p.bytes += p.tiles.back().size();
    }
  }
  return p;
}

const Prepared& Tiles(Picture picture) {
  static const Prepared synthetic = Prepare(Slide());
  static const Prepared textured = Prepare(Textured());
  return picture == kTextured ? textured : synthetic;
}

// Resident-memory peak of the process (kB), and its reset so a phase can be measured alone.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Processor time of the whole process (all threads), user plus system.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of the process so far (fresh memory touched for the first time).
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tiles of the lower levels: 16384 halves six times before it fits one tile, which is two whole
// bands of three levels, so levels 1..6 exist, holding (64 / 2^k)^2 tiles each.
uint32_t LowerLevelTiles() {
  uint32_t total = 0;
  for (uint32_t side = kSide / 2; side >= kTile; side /= 2) {
    const uint32_t perRow = side / kTile;
    total += perRow * perRow;
  }
  return total;
}

// Both sides are timed as the best of kRuns runs, so that a moment of load on a shared machine
// does not decide a ratio.
constexpr int kRuns = 3;

// The libjpeg-turbo work: one decode of every frame-0 tile and one encode per lower-level tile,
// on one thread: its wall time (the caller divides it by its worker count for the lower bound)
// and its processor time, which a loaded machine distorts less than the wall time.
struct LibjpegWork {
  double wall = 0;
  double cpu = 0;
};

LibjpegWork MeasureLibjpegWork(const Prepared& p) {
  // Content for the encodes, decoded before timing.
  std::vector<RgbImage> content(64);
  for (size_t i = 0; i < content.size(); ++i) {
    RefDecode(p.tiles[(i * 997u) % p.tiles.size()], &content[i]);
  }
  const uint32_t lower = LowerLevelTiles();
  LibjpegWork best;
  for (int run = 0; run < kRuns; ++run) {
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    RgbImage decoded;
    for (const auto& t : p.tiles) {
      RefDecode(t, &decoded);
      benchmark::DoNotOptimize(decoded.pixels.data());
    }
    for (uint32_t i = 0; i < lower; ++i) {
      benchmark::DoNotOptimize(RefEncode(content[i % content.size()], 70, 7).size());
    }
    const double wall = Seconds(start);
    const double cpu = CpuSeconds() - cpuStart;
    best.wall = run == 0 ? wall : std::min(best.wall, wall);
    best.cpu = run == 0 ? cpu : std::min(best.cpu, cpu);
  }
  return best;
}

const LibjpegWork& LibjpegWorkOf(Picture picture) {
  static const LibjpegWork synthetic = MeasureLibjpegWork(Tiles(kSynthetic));
  static const LibjpegWork textured = MeasureLibjpegWork(Tiles(kTextured));
  return picture == kTextured ? textured : synthetic;
}

// The scan configuration of a square picture of `side` pixels in the benchmark's tiles.
QrxConfigInfo SquareConfig(uint32_t side) {
  QrxConfigInfo cfg{};
  cfg.tileWidth = kTile;
  cfg.tileHeight = kTile;
  cfg.imageWidth = side;
  cfg.imageHeight = side;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  return cfg;
}

void BM_WriteSlide(benchmark::State& state) {
  const uint32_t parallel = static_cast<uint32_t>(state.range(0));
  const Picture picture = static_cast<Picture>(state.range(1));
  const Prepared& p = Tiles(picture);
  const LibjpegWork& libjpeg = LibjpegWorkOf(picture);
  const double lowerBoundCpu = libjpeg.cpu;
  const double lowerBound = libjpeg.wall / parallel;
  char path[] = "/tmp/qrx_writer_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  double seconds = 0;
  double cpu = 0;
  long peakKb = 0;
  long faults = 0;
  int runs = 0;
  for (auto _ : state) {
    ResetPeakRss();
    const long baseKb = PeakRssKb();
    const double cpuStart = CpuSeconds();
    const long faultStart = MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    QrxFormatFileObj* fp = GetQrxWriter(path, parallel);
    const QrxConfigInfo cfg = SquareConfig(kSide);
    uint32_t ret = QrxSetScanConfig(fp, &cfg);
    ret |= QrxAddRoiInfo(fp, 0, 0, kSide, kSide);
    size_t i = 0;
    for (uint32_t y = 0; y < kSide && ret == 0; y += kTile) {
      for (uint32_t x = 0; x < kSide && ret == 0; x += kTile, ++i) {
        QrxImageInfo tile{
            x, y, kTile, kTile, const_cast<uint8_t*>(p.tiles[i].data()), static_cast<uint32_t>(p.tiles[i].size()), 0};
        ret = QrxWriteImageSingle(fp, &tile);
      }
    }
    ret |= QrxFlushFile(fp);
    DestroyQrxWriter(fp);
    const double wall = Seconds(start);
    const bool first = runs++ == 0;
    seconds = first ? wall : std::min(seconds, wall);
    cpu = first ? CpuSeconds() - cpuStart : std::min(cpu, CpuSeconds() - cpuStart);
    faults = MinorFaults() - faultStart;
    peakKb = std::max(peakKb, PeakRssKb() - baseKb);
    if (ret != 0) {
      state.SkipWithError("writing the slide failed");
      break;
    }
    state.SetIterationTime(wall);
  }
  unlink(path);
  const double megapixels = static_cast<double>(kSide) * kSide / 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
  state.counters["frame0_MPps"] = megapixels / seconds;
  state.counters["peak_rss_MB"] = peakKb / 1024.0;
  state.counters["tiles_MB"] = p.bytes / 1e6;
  state.counters["lower_bound_s"] = lowerBound;
  state.counters["ratio_to_lower_bound"] = seconds / lowerBound;
  state.counters["wall_ratio_to_libjpeg_1thread"] = seconds / libjpeg.wall;
  printf(
      "%s, parallel %u: write %.0f MP (%.1f MB of tiles): %.2f s (%.1f MP/s), libjpeg-turbo work on one thread "
      "%.2f s: wall ratio %.2f (lower bound %.2f s, ratio %.2f), peak RSS of the write %.0f MB\n",
      kPictureNames[picture], parallel, megapixels, p.bytes / 1e6, seconds, megapixels / seconds, libjpeg.wall,
      seconds / libjpeg.wall, lowerBound, seconds / lowerBound, peakKb / 1024.0);
  state.counters["cpu_s"] = cpu;
  state.counters["lower_bound_cpu_s"] = lowerBoundCpu;
  state.counters["cpu_ratio"] = cpu / lowerBoundCpu;
  state.counters["page_faults"] = static_cast<double>(faults);
  printf("processor time: ours %.2f s on all threads, the libjpeg-turbo work %.2f s, ratio %.2f\n", cpu, lowerBoundCpu,
         cpu / lowerBoundCpu);
}
// The writer's own setting is two workers; one worker shows how far the work spreads over two.
BENCHMARK(BM_WriteSlide)
    ->ArgsProduct({{2, 1}, {kSynthetic, kTextured}})
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Runs `first` and `second` alternately, one of each per iteration, and keeps the best wall time
// of each; false, with the benchmark's error set to `failed`, when a write failed (a negative time).
template <typename First, typename Second>
bool BestOfAlternating(benchmark::State& state, First first, Second second, const char* failed, double* bestFirst,
                       double* bestSecond) {
  int runs = 0;
  for (auto _ : state) {
    const double a = first();
    const double b = second();
    if (a < 0 || b < 0) {
      state.SkipWithError(failed);
      return false;
    }
    const bool initial = runs++ == 0;
    *bestFirst = initial ? a : std::min(*bestFirst, a);
    *bestSecond = initial ? b : std::min(*bestSecond, b);
    state.SetIterationTime(a + b);
  }
  return true;
}

// One write of the picture with the journal at `journalMs` (0: none); its wall time, or a negative
// number when a call failed.
double WriteWithJournal(const char* path, const Prepared& p, uint32_t parallel, uint32_t journalMs) {
  const auto start = std::chrono::steady_clock::now();
  QrxFormatFileObj* fp = GetQrxWriter(path, parallel);
  if (fp == nullptr) return -1;
  const QrxConfigInfo cfg = SquareConfig(kSide);
  uint32_t ret = QrxSetJournalInterval(fp, journalMs);
  ret |= QrxSetScanConfig(fp, &cfg);
  ret |= QrxAddRoiInfo(fp, 0, 0, kSide, kSide);
  size_t i = 0;
  for (uint32_t y = 0; y < kSide && ret == 0; y += kTile) {
    for (uint32_t x = 0; x < kSide && ret == 0; x += kTile, ++i) {
      QrxImageInfo tile{
          x, y, kTile, kTile, const_cast<uint8_t*>(p.tiles[i].data()), static_cast<uint32_t>(p.tiles[i].size()), 0};
      ret = QrxWriteImageSingle(fp, &tile);
    }
  }
  ret |= QrxFlushFile(fp);
  DestroyQrxWriter(fp);
  return ret == 0 ? Seconds(start) : -1;
}

// The journal's cost: the same write with the default journal (1000 ms: tile bytes synced, then
// their records, at most once a second) and without any, alternating in one run, each side the
// best of its runs. The ratio journal / none is what a crash-safe write costs (aim: at most 1.03).
void BM_WriteSlideJournal(benchmark::State& state) {
  const Prepared& p = Tiles(kSynthetic);
  char path[] = "/tmp/qrx_writer_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  double withJournal = 0;
  double without = 0;
  BestOfAlternating(
      state, [&] { return WriteWithJournal(path, p, 2, 1000); }, [&] { return WriteWithJournal(path, p, 2, 0); },
      "writing the slide failed", &withJournal, &without);
  unlink(path);
  state.counters["journal_s"] = withJournal;
  state.counters["no_journal_s"] = without;
  state.counters["journal_ratio"] = withJournal / without;
  printf("journal cost, synthetic tissue, parallel 2: with the default journal %.2f s, without %.2f s, ratio %.3f\n",
         withJournal, without, withJournal / without);
}
BENCHMARK(BM_WriteSlideJournal)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kSecond);

// One write of a `planes`-plane stack of the picture's top-left quarter, every plane taking the
// same tiles, interleaved as a scanner takes them (all planes of a place, then the next place);
// its wall time, or a negative number when a call failed.
double WriteStack(const char* path, const Prepared& p, uint32_t planes) {
  constexpr uint32_t kStackSide = kSide / 2;
  const auto start = std::chrono::steady_clock::now();
  QrxFormatFileObj* fp = GetQrxWriter(path, 2);
  if (fp == nullptr) return -1;
  const QrxConfigInfo cfg = SquareConfig(kStackSide);
  std::vector<QrxFocalPlane> list;
  for (uint32_t z = 0; z < planes; ++z) list.push_back(QrxFocalPlane{z, static_cast<float>(z)});
  uint32_t ret = planes > 1 ? QrxSetFocalPlanes(fp, planes, list.data()) : 0;
  ret |= QrxSetScanConfig(fp, &cfg);
  ret |= QrxAddRoiInfo(fp, 0, 0, kStackSide, kStackSide);
  for (uint32_t y = 0; y < kStackSide && ret == 0; y += kTile) {
    for (uint32_t x = 0; x < kStackSide && ret == 0; x += kTile) {
      const std::vector<uint8_t>& bytes = p.tiles[(y / kTile) * (kSide / kTile) + x / kTile];
      QrxImageInfo tile{x, y, kTile, kTile, const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0};
      for (uint32_t z = 0; z < planes && ret == 0; ++z) ret = QrxWriteImageToPlane(fp, z, &tile);
    }
  }
  ret |= QrxFlushFile(fp);
  DestroyQrxWriter(fp);
  return ret == 0 ? Seconds(start) : -1;
}

// Focal planes: a stack of three planes against three times one plane, alternating in one run,
// each side the best of its runs. The ratio stack / (3 x one plane) is what writing the planes
// together costs over writing them apart (aim: at most 1).
void BM_WriteFocalPlanes(benchmark::State& state) {
  constexpr uint32_t kPlanes = 3;
  const Prepared& p = Tiles(kSynthetic);
  char path[] = "/tmp/qrx_writer_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  double stack = 0;
  double one = 0;
  BestOfAlternating(
      state, [&] { return WriteStack(path, p, kPlanes); }, [&] { return WriteStack(path, p, 1); },
      "writing the stack failed", &stack, &one);
  unlink(path);
  state.counters["stack_s"] = stack;
  state.counters["one_plane_s"] = one;
  state.counters["planes_ratio"] = stack / (kPlanes * one);
  printf(
      "focal planes, synthetic tissue 8192^2, parallel 2: %u planes %.2f s, one plane %.2f s, ratio to %u x one %.3f\n",
      kPlanes, stack, one, kPlanes, stack / (kPlanes * one));
}
BENCHMARK(BM_WriteFocalPlanes)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
