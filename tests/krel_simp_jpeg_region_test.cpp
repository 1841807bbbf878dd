// The decoder with libjpeg's up-sampling rounding against the system libjpeg (accurate integer
// DCT, fancy up-sampling, default settings), both kernel tables, on synthetic pictures and on
// real H&E tiles, for 4:4:4, 4:2:2 and 4:2:0 streams of odd sizes.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "utils/qrx_error.h"

namespace {
// The kernel tables this processor runs: the scalar one always, the AVX2 one where present.
std::vector<const KrelJpegDecodeKernels*> KernelTables() {
  std::vector<const KrelJpegDecodeKernels*> tables = {KrelJpegDecodeKernelsScalar()};
  if (KrelJpegDecodeKernelsAvx2() != nullptr) tables.push_back(KrelJpegDecodeKernelsAvx2());
  return tables;
}

// A whole decode by the control on its own sub-pool with the given kernels and rounding.
uint32_t DecodeWith(const std::vector<uint8_t>& jpeg, const KrelJpegDecodeKernels* kernels,
                    KrelUpsampleRounding rounding, RgbImage* out) {
  static std::vector<uint8_t> subPoolBuffer(kKrelDecodeSubPoolSize);
  KrelSimpMemMgr subPool(subPoolBuffer.data(), kKrelDecodeSubPoolSize);
  KrelSimpJpegDecodeCtrlMgr ctrl(&subPool);
  ctrl.SetKernels(kernels);
  ctrl.SetUpsampleRounding(rounding);
  ctrl.SetStream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(ctrl.KrelParseHeader());
  QRX_RETURN_IF_ERROR(ctrl.KrelGetImageInfoNew(&meta));
  out->width = meta.width;
  out->height = meta.height;
  out->pixels.assign(static_cast<size_t>(meta.width) * meta.height * 3, 0);
  KrelSimpImage image;
  image.data = out->pixels.data();
  image.bufLen = static_cast<uint32_t>(out->pixels.size());
  ctrl.SetImage(&image);
  QRX_RETURN_IF_ERROR(ctrl.KrelJpegStartDecomp());
  return ctrl.KrelParseHeader();
}

// Position of the first differing pixel as text, or "" when the pictures are equal.
std::string FirstDifference(const RgbImage& expected, const RgbImage& got) {
  if (expected.width != got.width || expected.height != got.height) return "sizes differ";
  for (size_t i = 0; i < expected.pixels.size(); i++) {
    if (expected.pixels[i] != got.pixels[i]) {
      const size_t pixel = i / 3;
      return "pixel (" + std::to_string(pixel % expected.width) + ", " + std::to_string(pixel / expected.width) +
             ") channel " + std::to_string(i % 3) + ": expected " + std::to_string(expected.pixels[i]) + " got " +
             std::to_string(got.pixels[i]);
    }
  }
  return "";
}

// ---- Real tissue: tiles of an H&E slide (tests/data/README.md) ----

std::vector<uint8_t> ReadTestData(const std::string& name) {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/') + 1) + "data/" + name;
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}

struct LibjpegJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
void OnLibjpegError(j_common_ptr cinfo) { longjmp(reinterpret_cast<LibjpegJump*>(cinfo->err)->jump, 1); }

// The pixels of a slide tile: its samples are RGB, so libjpeg must not convert them.
bool DecodeRgbSampledTile(const std::vector<uint8_t>& jpeg, RgbImage* out) {
  jpeg_decompress_struct cinfo{};
  LibjpegJump err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnLibjpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.jpeg_color_space = JCS_RGB;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->Row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

const char* const kSlideTiles[] = {"cmu1_level0_tile054.jpg", "cmu1_level0_tile065.jpg", "cmu1_level0_tile105.jpg"};

// ---- IJG rounding: bit-identical to the system libjpeg ----

struct PictureCase {
  std::string name;
  RgbImage picture;
};

// Synthetic pictures of odd and even sizes (narrow ones too, where the up-sampler replicates
// instead of filtering), and crops of the real tiles at odd sizes and offsets.
std::vector<PictureCase> Pictures() {
  std::vector<PictureCase> cases;
  const uint32_t sizes[][2] = {{1, 1},   {2, 2},   {3, 3},   {4, 7},     {5, 40},    {17, 9},   {33, 17},
                               {63, 65}, {100, 3}, {3, 100}, {241, 239}, {256, 256}, {1000, 24}};
  const Pattern patterns[] = {Pattern::kPhoto, Pattern::kNoise, Pattern::kEdges, Pattern::kTissue, Pattern::kGradient};
  int n = 0;
  for (const auto& s : sizes) {
    const Pattern p = patterns[n % 5];
    cases.push_back(
        {"synthetic_" + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "_p" + std::to_string(static_cast<int>(p)),
         MakeSyntheticImage(s[0], s[1], p, 77 + n)});
    n++;
  }
  for (const char* name : kSlideTiles) {
    RgbImage tile;
    if (!DecodeRgbSampledTile(ReadTestData(name), &tile)) {
      ADD_FAILURE() << "tests/data/" << name << " missing or unreadable";
      continue;
    }
    cases.push_back({std::string(name) + "_whole", tile});
    cases.push_back({std::string(name) + "_crop", Crop(tile, 3, 5, 237, 229)});
  }
  return cases;
}

TEST(DecodeIjgRounding, BitIdenticalToSystemLibjpegForEverySamplingAndKernelTable) {
  for (const PictureCase& c : Pictures()) {
    for (int factor : {1, 3, 7}) {
      for (int quality : {70, 95}) {
        const std::vector<uint8_t> jpeg = RefEncode(c.picture, quality, factor);
        RgbImage expected;
        ASSERT_TRUE(RefDecode(jpeg, &expected)) << c.name;
        for (const KrelJpegDecodeKernels* kernels : KernelTables()) {
          RgbImage ours;
          ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::IJG, &ours), QRX_OK) << c.name;
          ASSERT_EQ(FirstDifference(expected, ours), "")
              << c.name << " factor " << factor << " quality " << quality << " kernels " << kernels->name;
        }
      }
    }
  }
}

// The two roundings agree where nothing is up-sampled and differ where chroma is filtered: the
// parameter reaches the filters of both kernel tables.
TEST(DecodeIjgRounding, FormatRoundingDiffersOnlyWhereChromaIsFiltered) {
  const RgbImage picture = MakeSyntheticImage(64, 48, Pattern::kTissue, 5);
  for (int factor : {1, 3, 7}) {
    const std::vector<uint8_t> jpeg = RefEncode(picture, 90, factor);
    for (const KrelJpegDecodeKernels* kernels : KernelTables()) {
      RgbImage format, ijg;
      ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::FORMAT, &format), QRX_OK);
      ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::IJG, &ijg), QRX_OK);
      if (factor == 1) {
        EXPECT_EQ(format.pixels, ijg.pixels) << kernels->name;
      } else {
        EXPECT_NE(format.pixels, ijg.pixels) << "factor " << factor << " kernels " << kernels->name;
      }
    }
  }
}
}  // namespace
