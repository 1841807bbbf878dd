// KrelSimplify on a 2048 x 2048 block of 256 x 256 q70 tiles of photographic content against the
// same work done with libjpeg-turbo (accurate DCT): decode 64 tiles into one picture, shrink by 2
// three times with the same rounding, encode the 21 tiles. Also the resizer alone (best row
// passes and scalar rows) against a plain 2x2 box loop. Inputs are prepared outside the timed
// loops; the ratios ours / reference are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/krel_simp_resize.h"
#include "imagekernels/krel_simplify.h"
#include "imagekernels/simd/resize_kernels.h"
#include "ratio_reporter.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"

namespace {
constexpr uint32_t kTile = 256;
// Eight tiles a side make a 2048 x 2048 block. Each halving leaves a whole number of tiles per
// side, 4, 2 and 1, so neither side of the comparison ever encodes a partial tile.
constexpr uint32_t kGrid = 8;
constexpr uint32_t kBlock = kTile * kGrid;
// Three halvings take the block through 1024 and 512 to 256, which is exactly one tile. The
// reference's two level buffers and the expected count of 21 tiles both rest on this depth.
constexpr uint32_t kTimes = 3;
constexpr int kQuality = 70;

// The same streams in two layouts: joined column by column for KrelSimplify, and apart in row
// order for the libjpeg reference.
struct Input {
  int factor = 0;
  std::vector<uint8_t> data;  // column-major
  std::vector<uint32_t> lens;
  std::vector<std::vector<uint8_t>> tiles;  // [row * kGrid + col]
};

const Input& BlockInput(int factor) {
  // Filled on the first call for a factor and kept for later ones. References into a std::map stay
  // valid when other keys are added, so callers may hold the result.
  static std::map<int, Input> cache;
  Input& in = cache[factor];
  if (in.data.empty()) {
    in.factor = factor;
    const RgbImage source = MakeSyntheticImage(kBlock, kBlock, Pattern::kPhoto, 2024);
    in.tiles.resize(kGrid * kGrid);
    for (uint32_t r = 0; r < kGrid; ++r)
      for (uint32_t c = 0; c < kGrid; ++c)
        in.tiles[r * kGrid + c] = RefEncode(Crop(source, c * kTile, r * kTile, kTile, kTile), kQuality, factor);
    // Columns are the outer loop here, unlike the encoding loop above, because data and lens must
    // both follow the column-major order that the call declares.
    for (uint32_t c = 0; c < kGrid; ++c) {
      for (uint32_t r = 0; r < kGrid; ++r) {
        const auto& t = in.tiles[r * kGrid + c];
        in.data.insert(in.data.end(), t.begin(), t.end());
        in.lens.push_back(static_cast<uint32_t>(t.size()));
      }
    }
  }
  return in;
}

// Throughput: pixels of the source block per second, and megapixels per second as a counter.
void Record(benchmark::State& state, double pixels) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pixels));
  // The value is the work of one iteration; the flag makes the library multiply it by the
  // iteration count and divide by time.
  state.counters["MP/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Ours ----
void BM_KrelSimplify(benchmark::State& state) {
  const Input& in = BlockInput(static_cast<int>(state.range(0)));
  // Nine bytes per source pixel plus 10 MiB, 48,234,496 bytes for this block. It is allocated
  // once, outside the timed loop.
  std::vector<uint8_t> work(static_cast<size_t>(kBlock) * kBlock * 9 + 0xA00000);
  std::vector<uint8_t> outBuf(32u << 20);
  std::vector<KrelSimpTileInfo> info(kKrelSimpMaxOutJpegs);
  KrelSimplifyInParam p;
  p.data = in.data.data();
  p.dataLen = static_cast<uint32_t>(in.data.size());
  p.jpegNum = kGrid * kGrid;
  p.jpegLens = in.lens.data();
  p.cols = p.rows = kGrid;
  p.ratio = 2;
  p.times = kTimes;
  p.order = KREL_SIMP_ORDER_COL_MAJOR;
  KrelSimplifyWorkMem wm;
  wm.buf = work.data();
  wm.size = static_cast<uint32_t>(work.size());
  for (auto _ : state) {
    // Built anew on each pass, so the counts left by one call never reach the next.
    KrelSimplifyOutParam out;
    out.buf = outBuf.data();
    out.bufSize = static_cast<uint32_t>(outBuf.size());
    out.tileInfo = info.data();
    // 16 + 4 + 1 tiles for the 1024, 512 and 256 levels. Changing kGrid or kTimes changes this
    // number.
    if (KrelSimplify(&p, &wm, &out) != 0 || out.jpegNum != 21) {
      state.SkipWithError("KrelSimplify failed");
      break;
    }
    benchmark::DoNotOptimize(out.used);
  }
  Record(state, static_cast<double>(kBlock) * kBlock);
}

// ---- Reference: libjpeg-turbo and a plain box shrink ----
struct ErrorJump {
  // Must stay the first member: libjpeg hands back a pointer to this part, and OnError casts it to
  // the whole struct.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg requires error_exit not to return, and its default ends the process. Jumping back lets
// the caller destroy its codec object and report failure instead, provided setjmp has already run
// in a frame that is still active.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

bool DecodeInto(const std::vector<uint8_t>& jpeg, uint8_t* dst, size_t stride) {
  jpeg_decompress_struct cinfo{};
  ErrorJump err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  // Set before the first libjpeg call that can fail. The zeroed cinfo makes the destroy valid even
  // if creation itself is what failed.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Rows land directly in the caller's picture, stride bytes apart, so a tile needs no copy. The
    // read call advances output_scanline, which ends the loop.
    JSAMPROW row = dst + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

size_t EncodeFrom(const uint8_t* src, size_t stride, uint32_t w, uint32_t h, int factor, unsigned char** buf,
                  unsigned long* cap) {
  jpeg_compress_struct cinfo{};
  ErrorJump err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return 0;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg reads size as the buffer's capacity and finally overwrites it with the stream's
  // length. The local copy keeps *cap from shrinking to the length of the last tile.
  unsigned long size = *cap;
  jpeg_mem_dest(&cinfo, buf, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and must come before the quality and sampling lines,
  // since it resets both.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  // Chroma keeps 1x1, so luma alone sets the subsampling: factor 1 gives 1x1 (4:4:4), 3 gives 2x1
  // (4:2:2) and 7 gives 2x2 (4:2:0).
  cinfo.comp_info[0].h_samp_factor = factor == 1 ? 1 : 2;
  cinfo.comp_info[0].v_samp_factor = factor == 7 ? 2 : 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(src + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return size;
}

// 2x2 box with the resizer's rounding, the last odd column and row folded as it does.
void BoxShrink2(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst) {
  const uint32_t ow = (w + 1) / 2;
  const uint32_t oh = (h + 1) / 2;
  const size_t stride = static_cast<size_t>(w) * 3;
  for (uint32_t j = 0; j < oh; ++j) {
    const uint8_t* a = src + static_cast<size_t>(2 * j) * stride;
    // With an odd height the last row is paired with itself, so the four-sample sum becomes a
    // rounded mean of two neighbours.
    const uint8_t* b = 2 * j + 1 < h ? a + stride : a;
    uint8_t* o = dst + static_cast<size_t>(j) * ow * 3;
    const uint32_t full = w / 2;
    for (uint32_t i = 0; i < full * 3; i += 3) {
      // i is a byte offset in the output row, and the source offset is twice that: i = 3, the
      // second output pixel, reads from byte 6, source pixels 2 and 3.
      const uint32_t s = 2 * i;
      // Adding 2 before the shift rounds halves up: 10, 10, 11, 11 sum to 42, and 44 >> 2 gives
      // 11.
      o[i] = static_cast<uint8_t>((a[s] + a[s + 3] + b[s] + b[s + 3] + 2) >> 2);
      o[i + 1] = static_cast<uint8_t>((a[s + 1] + a[s + 4] + b[s + 1] + b[s + 4] + 2) >> 2);
      o[i + 2] = static_cast<uint8_t>((a[s + 2] + a[s + 5] + b[s + 2] + b[s + 5] + 2) >> 2);
    }
    // Only an odd width gets here. For w = 5, full is 2 and ow is 3, so source pixel 4 alone,
    // averaged over the two rows, fills output pixel 2.
    if (ow > full) {
      const size_t s = static_cast<size_t>(w - 1) * 3;
      for (int c = 0; c < 3; ++c) o[full * 3 + c] = static_cast<uint8_t>((a[s + c] + b[s + c] + 1) >> 1);
    }
  }
}

void BM_LibjpegReference(benchmark::State& state) {
  const Input& in = BlockInput(static_cast<int>(state.range(0)));
  std::vector<uint8_t> joined(static_cast<size_t>(kBlock) * kBlock * 3);
  // Holds level 1 and later level 3; levelB holds level 2. A quarter of the source is exactly 1024
  // x 1024 RGB, and a sixteenth is 512 x 512.
  std::vector<uint8_t> levelA(joined.size() / 4);
  std::vector<uint8_t> levelB(joined.size() / 16);
  unsigned long cap = 4u << 20;
  unsigned char* buf = static_cast<unsigned char*>(malloc(cap));
  const size_t stride = static_cast<size_t>(kBlock) * 3;
  for (auto _ : state) {
    for (uint32_t r = 0; r < kGrid; ++r)
      for (uint32_t c = 0; c < kGrid; ++c)
        if (!DecodeInto(in.tiles[r * kGrid + c], joined.data() + r * kTile * stride + c * kTile * 3, stride)) {
          state.SkipWithError("libjpeg decode failed");
        }
    const uint8_t* prev = joined.data();
    uint32_t w = kBlock;
    uint32_t h = kBlock;
    size_t bytes = 0;
    for (uint32_t k = 0; k < kTimes; ++k) {
      // Alternating keeps source and destination apart. Level 3 overwrites level 1 only after
      // level 1 has been both encoded and shrunk into level 2.
      uint8_t* cur = k % 2 == 0 ? levelA.data() : levelB.data();
      BoxShrink2(prev, w, h, cur);
      w = (w + 1) / 2;
      h = (h + 1) / 2;
      const size_t s = static_cast<size_t>(w) * 3;
      // Encodes 16, 4 and 1 tiles over the three passes, the same 21 that KrelSimplify must
      // return.
      for (uint32_t x = 0; x < w; x += kTile)
        for (uint32_t y = 0; y < h; y += kTile)
          bytes +=
              EncodeFrom(cur + y * s + x * 3, s, std::min(kTile, w - x), std::min(kTile, h - y), in.factor, &buf, &cap);
      prev = cur;
    }
    benchmark::DoNotOptimize(bytes);
  }
  free(buf);
  Record(state, static_cast<double>(kBlock) * kBlock);
}

// ---- Resizer alone ----
void BM_Resize(benchmark::State& state) {
  const bool scalar = state.range(0) == 0;
  const RgbImage src = MakeSyntheticImage(kBlock, kBlock, Pattern::kPhoto, 3);
  std::vector<uint8_t> pool(static_cast<size_t>(kBlock) * kBlock + (8u << 20));
  KrelSimpMemMgr mgr(pool.data(), static_cast<uint32_t>(pool.size()));
  KrelSimpImage in;
  in.data = const_cast<uint8_t*>(src.pixels.data());
  in.dataLen = in.bufLen = static_cast<uint32_t>(src.pixels.size());
  in.width = in.height = kBlock;
  in.channel = 3;
  KrelSimpImage out;
  out.memMgr = &mgr;
  KrelImgResizer resizer(&mgr);
  // Replaces the row functions the resizer came with, and must precede the label so that the
  // report names the set really used.
  if (scalar) resizer.kernels = KrelResizeKernelsScalar();
  state.SetLabel(resizer.kernels->name);
  for (auto _ : state) {
    if (resizer.KrelSimpResize(&in, &out, 2, 2) != 0) state.SkipWithError("resize failed");
    benchmark::DoNotOptimize(out.data[0]);
  }
  Record(state, static_cast<double>(kBlock) * kBlock);
}

void BM_BoxShrinkReference(benchmark::State& state) {
  // Same size, pattern and seed as in BM_Resize, so both shrink identical pixels.
  const RgbImage src = MakeSyntheticImage(kBlock, kBlock, Pattern::kPhoto, 3);
  std::vector<uint8_t> out(src.pixels.size() / 4);
  for (auto _ : state) {
    BoxShrink2(src.pixels.data(), kBlock, kBlock, out.data());
    benchmark::DoNotOptimize(out[0]);
  }
  Record(state, static_cast<double>(kBlock) * kBlock);
}

// The argument is the sampling factor, 7 for 4:2:0 and 3 for 4:2:2. UseRealTime also appends
// /real_time to the benchmark's name, which the ratio table relies on.
BENCHMARK(BM_KrelSimplify)->Arg(7)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibjpegReference)->Arg(7)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// 1 keeps the resizer's own choice of row functions, 0 forces the scalar ones.
BENCHMARK(BM_Resize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoxShrinkReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // These strings must equal the registered names in full, function, argument and time suffix, so
  // a change to a registration above has to be repeated here.
  reporter.AddRatio("simplify 2048x2048, 4:2:0 q70, 3 levels", "BM_KrelSimplify/7/real_time",
                    "BM_LibjpegReference/7/real_time");
  reporter.AddRatio("simplify 2048x2048, 4:2:2 q70, 3 levels", "BM_KrelSimplify/3/real_time",
                    "BM_LibjpegReference/3/real_time");
  reporter.AddRatio("resize 2048x2048 by 2 (chosen rows)", "BM_Resize/1/real_time", "BM_BoxShrinkReference/real_time");
  reporter.AddRatio("resize 2048x2048 by 2 (scalar rows)", "BM_Resize/0/real_time", "BM_BoxShrinkReference/real_time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Comes after the run, because the reporter receives the timings while the benchmarks execute.
  reporter.PrintRatios("simplify and resize");
  benchmark::Shutdown();
  return 0;
}
