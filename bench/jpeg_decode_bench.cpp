// Decode throughput of our baseline JPEG decoder against libjpeg-turbo (accurate integer DCT,
// RGB output, default fancy up-sampling) on the same streams in the same process: 256x256
// tiles in 4:2:0 and 4:4:4 at qualities 70 and 90, and 2048x2048 pictures; one thread. Reports
// megapixels per second of both and closes with the time ratio ours / libjpeg-turbo
// (ratio_reporter.h).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"
#include "ratio_reporter.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"

namespace {
struct Config {
  const char* name;
  uint32_t width;
  uint32_t height;
  int factor;  // 1 = 4:4:4, 7 = 4:2:0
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

// The stream of a configuration, made once by libjpeg (standard tables).
const std::vector<uint8_t>& StreamFor(const Config& c) {
  static std::map<std::string, std::vector<uint8_t>> streams;
  auto it = streams.find(c.name);
  if (it == streams.end()) {
    const RgbImage img = MakeSyntheticImage(c.width, c.height, c.pattern, 42);
    it = streams.emplace(c.name, RefEncode(img, c.quality, c.factor)).first;
  }
  return it->second;
}

void SetThroughput(benchmark::State& state, const Config& c, size_t bytes) {
  state.counters["MP/s"] = benchmark::Counter(c.width * c.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BmOurs(benchmark::State& state, const Config& c) {
  const std::vector<uint8_t>& jpeg = StreamFor(c);
  // The caller's pool as the convenience entry points build it for a decode: 30 MiB.
  const uint32_t poolBytes = 30u * 1024 * 1024;
  std::vector<uint8_t> poolBuffer(poolBytes);
  KrelSimpMemMgr pool(poolBuffer.data(), poolBytes);
  std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height * 3);
  for (auto _ : state) {
    KrelSimpJpegCoder coder(&pool);
    KrelSimpImage image;
    image.data = out.data();
    image.bufLen = static_cast<uint32_t>(out.size());
    image.width = c.width;
    image.height = c.height;
    image.channel = 3;
    if (coder.KrelSimpDecodeJpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &image) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetThroughput(state, c, jpeg.size());
}

void BmLibjpeg(benchmark::State& state, const Config& c) {
  const std::vector<uint8_t>& jpeg = StreamFor(c);
  std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height * 3);
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  for (auto _ : state) {
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * c.width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    benchmark::DoNotOptimize(out.data());
  }
  jpeg_destroy_decompress(&cinfo);
  SetThroughput(state, c, jpeg.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (const Config& c : kConfigs) {
    benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), BmOurs, c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("libjpeg/") + c.name).c_str(), BmLibjpeg, c)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  for (const Config& c : kConfigs) {
    reporter.AddRatio(c.name, std::string("ours/") + c.name, std::string("libjpeg/") + c.name);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("decode 256x256 tiles and 2048x2048 pictures");
  benchmark::Shutdown();
  return 0;
}
