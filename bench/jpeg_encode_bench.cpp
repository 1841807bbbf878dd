// Encode throughput of our baseline JPEG encoder against libjpeg-turbo (accurate integer DCT,
// standard tables, no optimised coding) on the same pictures in the same process: 256x256 tiles
// in 4:2:0 and 4:4:4 at qualities 70 and 90, and a 2048x2048 picture; one thread. Reports
// megapixels per second of both and closes with the time ratio ours / libjpeg-turbo
// (ratio_reporter.h). On a loaded machine add
// --benchmark_enable_random_interleaving=true so that both sides see the same load.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"
#include "ratio_reporter.h"
#include "support/synthetic_image.h"

namespace {
// The name keys the picture cache, ends both registered benchmark names and labels the ratio row,
// so it must be unique within kConfigs.
struct Config {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t factor;  // 1 = 4:4:4, 7 = 4:2:0
  int quality;
  Pattern pattern;
};

const Config kConfigs[] = {
    {"tile256_420_q70", 256, 256, 7, 70, Pattern::kPhoto},
    {"tile256_420_q90", 256, 256, 7, 90, Pattern::kPhoto},
    {"tile256_444_q70", 256, 256, 1, 70, Pattern::kPhoto},
    {"tile256_444_q90", 256, 256, 1, 90, Pattern::kPhoto},
    {"tile256_420_q90_tissue", 256, 256, 7, 90, Pattern::kTissue},
    {"picture2048_420_q90", 2048, 2048, 7, 90, Pattern::kPhoto},
    {"picture2048_444_q70", 2048, 2048, 1, 70, Pattern::kPhoto},
};

// Makes the picture on first request; both encoders of a case look it up under the same name and
// so get identical pixels. References stay valid as further pictures are added, since std::map
// never moves its nodes.
const RgbImage& ImageFor(const Config& c) {
  static std::map<std::string, RgbImage> images;
  auto it = images.find(c.name);
  if (it == images.end()) it = images.emplace(c.name, MakeSyntheticImage(c.width, c.height, c.pattern, 42)).first;
  return it->second;
}

void SetThroughput(benchmark::State& state, const Config& c, size_t bytes) {
  // The counter multiplies this per-iteration value by the iteration count and divides by the
  // elapsed time: a 256x256 tile is 0.065536 megapixels, so 1000 iterations in one second report
  // about 65.5 MP/s.
  state.counters["MP/s"] = benchmark::Counter(c.width * c.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BmOurs(benchmark::State& state, const Config& c) {
  const RgbImage& img = ImageFor(c);
  // The caller's pool as the convenience entry points build it: 20 MiB plus the input.
  const size_t poolBytes = 20u * 1024 * 1024 + img.pixels.size();
  std::vector<uint8_t> poolBuffer(poolBytes);
  KrelSimpMemMgr pool(poolBuffer.data(), static_cast<uint32_t>(poolBytes));
  KrelSimpImage image;
  // The cast only suits the non-const field; the pixels belong to the cached picture that the
  // libjpeg run also encodes, so nothing may write through it.
  image.data = const_cast<uint8_t*>(img.pixels.data());
  image.dataLen = image.bufLen = static_cast<uint32_t>(img.pixels.size());
  image.width = img.width;
  image.height = img.height;
  image.channel = 3;
  KrelSimpJpegEncodeParam param;
  param.quality = static_cast<uint32_t>(c.quality);
  param.downSampleFactor = c.factor;
  std::vector<uint8_t> out(img.pixels.size() + 65536);
  uint32_t length = 0;
  for (auto _ : state) {
    // A new coder per iteration puts its construction in the measured time, while the pool,
    // picture and output buffer are set up beforehand and stay out of it.
    KrelSimpJpegCoder coder(&pool);
    if (coder.KrelSimpEncodeJpeg(&image, out.data(), static_cast<uint32_t>(out.size()), &length, &param) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetThroughput(state, c, length);
}

void BmLibjpeg(benchmark::State& state, const Config& c) {
  const RgbImage& img = ImageFor(c);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  std::vector<uint8_t> out(img.pixels.size() + 65536);
  unsigned long length = 0;
  for (auto _ : state) {
    unsigned char* buffer = out.data();
    // libjpeg takes this as the buffer's capacity and overwrites it with the stream's size on
    // finishing, so the full size must be restored before each pass.
    length = out.size();
    jpeg_mem_dest(&cinfo, &buffer, &length);
    cinfo.image_width = img.width;
    cinfo.image_height = img.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, c.quality, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    // Must follow jpeg_set_defaults, which resets the sampling factors. Chroma stays at 1x1, so
    // luma 1x1 gives 4:4:4 for factor 1 and 2x2 gives 4:2:0 for factor 7.
    cinfo.comp_info[0].h_samp_factor = c.factor == 1 ? 1 : 2;
    cinfo.comp_info[0].v_samp_factor = c.factor == 7 ? 2 : 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(img.Row(cinfo.next_scanline));
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // When the stream outgrows the supplied buffer, libjpeg allocates a larger one and points
    // `buffer` there, so a changed pointer reveals the overflow.
    if (buffer != out.data()) {
      state.SkipWithError("libjpeg output buffer too small");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  jpeg_destroy_compress(&cinfo);
  SetThroughput(state, c, length);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Config& c : kConfigs) {
    benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), BmOurs, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("libjpeg/") + c.name).c_str(), BmLibjpeg, c)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  for (const Config& c : kConfigs) {
    // Both names must match the registered ones exactly, as the reporter finds timings by full
    // name and leaves out a row it cannot match.
    reporter.AddRatio(c.name, std::string("ours/") + c.name, std::string("libjpeg/") + c.name);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("encode 256x256 tiles and 2048x2048 pictures");
  benchmark::Shutdown();
  return 0;
}
