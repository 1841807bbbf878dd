// Baseline JPEG decoder behind the coder facade: pixels against libjpeg (RGB for 4:4:4, raw
// component planes plus a reference up-sampling and colour function for 4:2:2 and 4:2:0),
// header facts and the quality estimate, every rejection with its module and kind, and the
// facade's use of the caller's pool.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "support/libjpeg_raw.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "utils/qrx_error.h"

namespace {
// Expected module numbers, written as plain values and compared with QrxErrModule(code). They must
// stay equal to the numbers the library puts into its codes, otherwise the rejection table fails
// although the decoder still refuses the streams.
constexpr uint32_t kModJpeg = 0xE8;
constexpr uint32_t kModDecode = 0xE9;
constexpr uint32_t kModHeader = 0xEA;
constexpr uint32_t kModHuff = 0xEC;
constexpr uint32_t kModCoef = 0xED;
constexpr uint32_t kModUpsample = 0xEE;
constexpr uint32_t kModColor = 0xEF;

// A pool on heap memory, as the convenience entry points build them.
struct TestPool {
  // The initialisers run in the order the members are declared, so buffer has to stay declared
  // before mgr: the manager is handed buffer.data(), which exists only once the vector is built.
  // Destruction runs the other way and ends the manager before its memory.
  explicit TestPool(uint32_t size) : buffer(size), mgr(buffer.data(), size) {}
  std::vector<uint8_t> buffer;
  KrelSimpMemMgr mgr;
};

// A fresh pool over one buffer kept for the whole run (large enough for one decode's sub-pool).
struct SharedPool {
  // Constructing a manager over the same bytes starts the bookkeeping afresh, whatever an earlier
  // one had handed out. Two SharedPool objects alive together would therefore hand out overlapping
  // memory; DecodeOurs and InfoOurs each end theirs before they return.
  SharedPool() : mgr(Buffer().data(), static_cast<uint32_t>(Buffer().size())) {}
  static std::vector<uint8_t>& Buffer() {
    // The 8 MiB (8 << 20 = 8388608 bytes) are allocated on the first call and kept, which spares
    // an allocation for each of the many small decodes. The vector is not cleared between uses, so
    // a decode starts on bytes left by the one before it.
    static std::vector<uint8_t> buffer(8u << 20);
    return buffer;
  }
  KrelSimpMemMgr mgr;
};

// Outcome of one decode. The pixels hold the whole buffer offered, not just the dataLen bytes
// reported as decoded, so a test can also look at what lies behind the last finished row.
struct DecodeResult {
  uint32_t code = 0;
  uint32_t dataLen = 0;
  std::vector<uint8_t> pixels;
};

// Decodes with a coder and pool of its own, so that nothing carries over from an earlier stream.
// Width and height of the image are not filled in. bufLen is the size offered to the decoder and
// may be wrong on purpose, as in the test with a buffer one byte short.
DecodeResult DecodeOurs(const std::vector<uint8_t>& jpeg, uint64_t bufLen) {
  SharedPool pool;
  KrelSimpJpegCoder coder(&pool.mgr);
  DecodeResult result;
  // The fill value makes untouched bytes recognisable: a test that expects a row to be left alone
  // looks for 0xAB in it.
  result.pixels.assign(bufLen, 0xAB);
  KrelSimpImage image;
  image.data = result.pixels.data();
  image.bufLen = static_cast<uint32_t>(bufLen);
  image.channel = 3;
  result.code = coder.KrelSimpDecodeJpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &image);
  // Copied after a failure as well, because the tests for cut streams and short buffers use it as
  // the number of bytes that must already be right.
  result.dataLen = image.dataLen;
  return result;
}

DecodeResult DecodeOurs(const std::vector<uint8_t>& jpeg, uint32_t width, uint32_t height) {
  // Widening the first factor makes the whole product 64-bit; three plain uint32_t factors would
  // be multiplied modulo 2^32 before the conversion.
  return DecodeOurs(jpeg, uint64_t{width} * height * 3);
}

// Header query on a new coder and pool, so a query that failed before cannot influence this one.
// Tests about what a coder keeps between calls use InfoWith instead.
uint32_t InfoOurs(const std::vector<uint8_t>& jpeg, KrelSimpJpegMeta* meta) {
  SharedPool pool;
  KrelSimpJpegCoder coder(&pool.mgr);
  return coder.KrelSimpGetJpegInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), meta);
}

std::string CodeText(uint32_t code) {
  char text[64];
  // The text fits even when every number has its full width: 58 characters with eight hex digits
  // for module and kind and ten digits for the line, plus the terminating zero, against 64 bytes.
  snprintf(text, sizeof(text), "0x%08X (module %02X line %u kind %02X)", code, QrxErrModule(code), QrxErrLine(code),
           QrxErrKind(code));
  return text;
}

// Decodes with the caller's coder, so that tests can watch what that coder and its pool keep from
// one call to the next. The size of out is taken as the buffer length; dataLen is dropped, so
// callers that need it use DecodeOurs.
uint32_t DecodeWith(KrelSimpJpegCoder* coder, const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* out) {
  KrelSimpImage image;
  image.data = out->data();
  image.bufLen = static_cast<uint32_t>(out->size());
  return coder->KrelSimpDecodeJpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &image);
}

uint32_t InfoWith(KrelSimpJpegCoder* coder, const std::vector<uint8_t>& jpeg, KrelSimpJpegMeta* meta) {
  return coder->KrelSimpGetJpegInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), meta);
}

// ---- Reference up-sampling and colour conversion, written from the formulas ----

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Sample of component plane `p` at full-resolution position (x, y) of an image whose largest
// sampling factors are maxH x maxV.
int UpsampledAt(const RawPlane& p, uint32_t maxH, uint32_t maxV, uint32_t x, uint32_t y) {
  // How many pixels one sample covers in each direction. In 4:2:0 the chroma planes have factor 1
  // against a largest factor of 2, which gives 2, and luminance gives 1. Whatever is neither 1x1
  // nor 2x1 falls through to the 2x2 filter, so the function suits the layouts 4:4:4, 4:2:2 and
  // 4:2:0.
  const uint32_t hExp = maxH / p.hSamp;
  const uint32_t vExp = maxV / p.vSamp;
  const uint32_t w = p.width;
  if (hExp == 1 && vExp == 1) {
    return p.At(x, y);
  }
  if (hExp == 2 && vExp == 1) {
    const uint32_t i = x / 2;
    // Planes of one or two columns are not filtered; a sample is simply repeated for both of its
    // pixels. With three columns the filter starts.
    if (w < 3) {
      return p.At(i, y);
    }
    int v;
    // An even pixel leans towards the sample on its left, an odd one towards the right, with
    // weights 3 and 1 and rounding terms 4 and 5. Samples 10 and 20 give (30 + 20 + 5) >> 2 = 13
    // at x = 1 and (60 + 10 + 4) >> 2 = 18 at x = 2. At the two outer columns there is no
    // neighbour and the sample is taken as it is.
    if (x % 2 == 0) {
      v = i == 0 ? p.At(0, y) : (3 * p.At(i, y) + p.At(i - 1, y) + 4) >> 2;
    } else {
      v = i == w - 1 ? p.At(w - 1, y) : (3 * p.At(i, y) + p.At(i + 1, y) + 5) >> 2;
    }
    // Two neighbouring samples of 255 give (765 + 255 + 4) >> 2 = 256, and the same with 5, one
    // more than a byte holds.
    return v > 255 ? 255 : v;
  }
  // 2x2
  const uint32_t i = x / 2;
  const uint32_t iy = y / 2;
  if (w <= 2) {
    return p.At(i, iy);
  }
  // The second row that takes part is the one above for an even y and the one below for an odd y.
  // It is computed as a signed number because row 0 gives -1 here, which the next line moves back
  // to 0.
  int farY = (y % 2 == 0) ? static_cast<int>(iy) - 1 : static_cast<int>(iy) + 1;
  // At the upper and lower edge the far row becomes the near row itself, so the column sum is four
  // times the sample and the vertical filter has no effect there.
  farY = farY < 0 ? 0 : (farY > static_cast<int>(p.height) - 1 ? static_cast<int>(p.height) - 1 : farY);
  // Vertical step with weights 3 and 1, left unrounded: a column sum runs from 0 to 1020. Rounding
  // it here would lose bits that the horizontal step still needs and the result would no longer
  // equal the decoder's.
  auto c = [&](uint32_t col) { return 3 * p.At(col, iy) + p.At(col, static_cast<uint32_t>(farY)); };
  // Horizontal step over two column sums, dividing by 16 for both directions together. Four
  // samples of 100 give sums of 400 and (1200 + 400 + 11) >> 4 = 100. The largest value is (4080 +
  // 11) >> 4 = 255, so unlike the 2x1 filter this one needs no clamp.
  if (x % 2 == 0) {
    return i == 0 ? (4 * c(0) + 11) >> 4 : (3 * c(i) + c(i - 1) + 11) >> 4;
  }
  return i == w - 1 ? (4 * c(w - 1) + 10) >> 4 : (3 * c(i) + c(i + 1) + 10) >> 4;
}

// Builds the expected picture pixel by pixel from libjpeg's component planes: each component is
// brought to full resolution by UpsampledAt and the three values are converted to RGB. Planes 0, 1
// and 2 are taken as Y, Cb and Cr, so a raw image with fewer planes must not be passed.
std::vector<uint8_t> ReferenceRgb(const RawImage& raw) {
  uint32_t maxH = 1;
  uint32_t maxV = 1;
  // The expansion of a plane is relative to the largest factor among all components, so the maxima
  // must be complete before the first pixel is computed.
  for (const RawPlane& p : raw.planes) {
    maxH = std::max(maxH, p.hSamp);
    maxV = std::max(maxV, p.vSamp);
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(raw.width) * raw.height * 3);
  for (uint32_t y = 0; y < raw.height; y++) {
    for (uint32_t x = 0; x < raw.width; x++) {
      const int yy = UpsampledAt(raw.planes[0], maxH, maxV, x, y);
      // Chroma is stored with 128 as its neutral value; subtracting it gives the signed
      // differences that the formulas below use.
      const int cb = UpsampledAt(raw.planes[1], maxH, maxV, x, y) - 128;
      const int cr = UpsampledAt(raw.planes[2], maxH, maxV, x, y) - 128;
      uint8_t* out = &rgb[(static_cast<size_t>(y) * raw.width + x) * 3];
      // Fixed-point arithmetic with 16 fractional bits: 91881 / 65536 is 1.402, and 32768 is the
      // half that rounds. For the red with Y = 76 and Cr = 255, cr is 127, the term is (91881 *
      // 127 + 32768) >> 16 = 178 and R becomes 254.
      out[0] = Clamp(yy + ((91881 * cr + 32768) >> 16));
      // Both chroma terms are added before the one rounding; rounding them apart could differ by
      // one from the decoder. The shift of a negative sum goes downwards: cb = cr = 10 gives
      // -660792 >> 16 = -11.
      out[1] = Clamp(yy + ((-22554 * cb - 46802 * cr + 32768) >> 16));
      out[2] = Clamp(yy + ((116130 * cb + 32768) >> 16));
    }
  }
  return rgb;
}

// Index of the first differing byte, or -1.
long FirstDifference(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  // Compares the first n bytes only, which lets callers check the finished rows of a decode that
  // failed. Both sides must hold at least n bytes.
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) {
      return static_cast<long>(i);
    }
  }
  // Also the answer for n = 0, so a decode that failed before its first row passes a comparison
  // over its dataLen bytes.
  return -1;
}

// ---- libjpeg streams with options RefEncode does not offer ----

struct EncodeJump {
  // Has to remain the first member: libjpeg knows only the address of this part, and OnEncodeError
  // casts that address back to the whole struct to reach the jump buffer.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg requires that error_exit does not return to it. The jump goes back to the setjmp in
// EncodeWith, which then takes its cleanup branch.
void OnEncodeError(j_common_ptr cinfo) { longjmp(reinterpret_cast<EncodeJump*>(cinfo->err)->jump, 1); }

// Encodes a picture through libjpeg and lets tweak change the settings just before compression
// starts. An error inside libjpeg, for example an option that the installed build does not
// support, gives an empty vector, which the rejection test reports as a stream that could not be
// made.
std::vector<uint8_t> EncodeWith(const RgbImage& img, J_COLOR_SPACE space, int components,
                                const std::function<void(jpeg_compress_struct*)>& tweak) {
  jpeg_compress_struct cinfo{};
  EncodeJump err{};
  // The error manager is installed before jpeg_create_compress, because that call can already
  // report an error through it.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnEncodeError;
  // A null pointer makes jpeg_mem_dest allocate the output itself and enlarge it as needed; the
  // buffer then belongs to this function, which has to free it on both ways out.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // Allocated before setjmp on purpose of order: a longjmp over the construction of a vector would
  // skip its destructor, while here the vector is destroyed by the ordinary return.
  std::vector<uint8_t> row(static_cast<size_t>(img.width) * components);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(out);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The colour space and the component count must be set by now, since libjpeg derives the
  // component layout from them. The quality and tweak follow because the defaults would overwrite
  // what they set.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  tweak(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = img.Row(cinfo.next_scanline);
    for (uint32_t x = 0; x < img.width; x++) {
      for (int c = 0; c < components; c++) {
        // Fills the input whatever the component count is: three components copy R, G and B, one
        // takes R alone, and four repeat R as the last one. The colours of a four-component stream
        // mean nothing; such streams serve only to be refused.
        row[static_cast<size_t>(x) * components + c] = src[x * 3 + (c % 3)];
      }
    }
    JSAMPROW rowPtr = row.data();
    jpeg_write_scanlines(&cinfo, &rowPtr, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Pointer and size are final once jpeg_finish_compress has flushed the last bytes; the copy has
  // to be made before the buffer is freed.
  std::vector<uint8_t> result(out, out + outSize);
  free(out);
  return result;
}

// ---- Pixels against the oracle ----

struct PixelCase {
  uint32_t width;
  uint32_t height;
  // Chroma layout in the numbering the coder also reports: 1 is 4:4:4, 3 is 4:2:2 and 7 is 4:2:0.
  int factor;
  int quality;
  Pattern pattern;
  bool optimize;
};

// Builds the name of one case for the test runner, which accepts letters, digits and underscores
// and wants no name twice. Size and factor alone already differ between any two cases, so a
// repeated size in the list would be the thing that breaks this.
std::string PixelCaseName(const testing::TestParamInfo<PixelCase>& info) {
  const PixelCase& c = info.param;
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "_f" + std::to_string(c.factor) + "_q" +
         std::to_string(c.quality) + "_p" + std::to_string(static_cast<int>(c.pattern)) + (c.optimize ? "_opt" : "");
}

// Combines 17 sizes with three factors into 51 cases instead of running the full product. Quality
// and pattern advance together with n, so one quality goes with one pattern; as 3 and 5 share no
// divisor, each factor meets all five pairs within 15 cases.
std::vector<PixelCase> PixelCases() {
  // The sizes cover a single pixel, pictures smaller than a block, exact multiples of a block or
  // of a 16x16 unit, sizes just beyond one, and long thin strips. Widths up to 4 give half-width
  // chroma planes of one or two columns, where the filter is off; width 5 gives the first filtered
  // plane.
  const uint32_t sizes[][2] = {{1, 1},   {2, 2},     {3, 3},     {5, 40},    {7, 5},   {8, 8},
                               {16, 16}, {17, 9},    {33, 17},   {64, 1},    {1, 64},  {6, 31},
                               {100, 3}, {255, 257}, {256, 256}, {2047, 13}, {13, 700}};
  const int qualities[] = {50, 75, 90, 95, 100};
  const Pattern patterns[] = {Pattern::kPhoto, Pattern::kNoise, Pattern::kEdges, Pattern::kGradient, Pattern::kTissue};
  std::vector<PixelCase> cases;
  int n = 0;
  for (const auto& size : sizes) {
    for (int factor : {1, 3, 7}) {
      // Every fourth case lets libjpeg write Huffman tables of its own. For example n = 3 is the
      // 2x2 picture with factor 1, quality 95, the gradient and optimised tables.
      cases.push_back({size[0], size[1], factor, qualities[n % 5], patterns[n % 5], n % 4 == 3});
      n++;
    }
  }
  return cases;
}

class DecodePixels : public testing::TestWithParam<PixelCase> {};

// Holds the decoder's default output to exact equality, since a tolerance would hide rounding
// errors of one step.
TEST_P(DecodePixels, MatchLibjpegExactly) {
  const PixelCase& c = GetParam();
  const RgbImage img = MakeSyntheticImage(c.width, c.height, c.pattern, c.width * 131 + c.height);
  const std::vector<uint8_t> jpeg = RefEncode(img, c.quality, c.factor, c.optimize);
  ASSERT_FALSE(jpeg.empty());
  const DecodeResult ours = DecodeOurs(jpeg, c.width, c.height);
  ASSERT_EQ(ours.code, 0u) << CodeText(ours.code);
  ASSERT_EQ(ours.dataLen, c.width * c.height * 3);
  std::vector<uint8_t> expected;
  // Without chroma expansion libjpeg's RGB can be compared directly. For the other factors the
  // expected picture comes from the raw planes and UpsampledAt, whose rounding is that of the
  // default decode; libjpeg's own RGB is matched by the IJG rounding that the coder reuse test
  // asks for.
  if (c.factor == 1) {
    RgbImage ref;
    ASSERT_TRUE(RefDecode(jpeg, &ref));
    expected = ref.pixels;
  } else {
    RawImage raw;
    ASSERT_TRUE(RefDecodeRaw(jpeg, &raw));
    expected = ReferenceRgb(raw);
  }
  // The message splits the byte index into its place: index 10 is pixel 3, channel 1.
  const long diff = FirstDifference(expected, ours.pixels.data(), expected.size());
  EXPECT_EQ(diff, -1) << "pixel " << diff / 3 << " channel " << diff % 3 << ": expected "
                      << int(expected[diff < 0 ? 0 : diff]) << " got " << int(ours.pixels[diff < 0 ? 0 : diff]);
}

INSTANTIATE_TEST_SUITE_P(Libjpeg, DecodePixels, testing::ValuesIn(PixelCases()), PixelCaseName);

// Saturated chroma: 3 * 255 + 255 + 5 overflows a byte in the 2x1 filter and must clamp to 255.
TEST(DecodePixelsEdge, SaturatedChromaClampsInsteadOfWrapping) {
  RgbImage img;
  img.width = 48;
  img.height = 16;
  img.pixels.resize(img.width * img.height * 3);
  for (uint32_t y = 0; y < img.height; y++) {
    for (uint32_t x = 0; x < img.width; x++) {
      uint8_t* p = img.Row(y) + x * 3;
      // Red and blue squares of 8x8 pixels. At half width a square still covers four neighbouring
      // chroma samples, so two saturated Cr samples can stand side by side after down-sampling.
      const bool red = (x / 8 + y / 8) % 2 == 0;
      p[0] = red ? 255 : 0;
      p[1] = 0;
      p[2] = red ? 0 : 255;
    }
  }
  for (int factor : {3, 7}) {
    const std::vector<uint8_t> jpeg = RefEncode(img, 100, factor);
    RawImage raw;
    ASSERT_TRUE(RefDecodeRaw(jpeg, &raw));
    // Checks the premise of the test in row 0 of the Cr plane. If the encoder produced no such
    // pair, the comparison below would pass without the clamp being reached.
    bool saturatedPair = false;
    for (uint32_t x = 0; x + 1 < raw.planes[2].width; x++) {
      saturatedPair |= raw.planes[2].At(x, 0) == 255 && raw.planes[2].At(x + 1, 0) == 255;
    }
    EXPECT_TRUE(saturatedPair) << "the picture must hold two neighbouring Cr samples of 255";
    const DecodeResult ours = DecodeOurs(jpeg, img.width, img.height);
    ASSERT_EQ(ours.code, 0u) << CodeText(ours.code);
    const std::vector<uint8_t> expected = ReferenceRgb(raw);
    EXPECT_EQ(FirstDifference(expected, ours.pixels.data(), expected.size()), -1) << "factor " << factor;
    // Pure red stays red: the clamped chroma gives R = 255, never a wrapped dark value.
    EXPECT_GE(ours.pixels[0], 250);
  }
}

// The control run directly with each kernel set gives the same bytes.
TEST(DecodePixelsEdge, ScalarAndVectorKernelsGiveIdenticalBytes) {
  // The table is null where the processor lacks AVX2, and there is then nothing to compare the
  // scalar kernels with.
  const KrelJpegDecodeKernels* vector = KrelJpegDecodeKernelsAvx2();
  if (vector == nullptr) {
    GTEST_SKIP() << "no AVX2 on this processor";
  }
  for (int factor : {1, 3, 7}) {
    const RgbImage img = MakeSyntheticImage(301, 77, Pattern::kPhoto, 7);
    const std::vector<uint8_t> jpeg = RefEncode(img, 92, factor);
    std::vector<uint8_t> out[2];
    int i = 0;
    // Drives the decode control without the coder, because SetKernels lets the test pick the table
    // that is otherwise chosen from the processor. The scalar run goes to out[0] and the vector
    // run to out[1].
    for (const KrelJpegDecodeKernels* set : {KrelJpegDecodeKernelsScalar(), vector}) {
      TestPool pool(8u << 20);
      // The control gets a pool of the size the facade gives it, so both runs work under the same
      // memory limit as an ordinary decode.
      TestPool sub(kKrelDecodeSubPoolSize);
      KrelSimpJpegDecodeCtrlMgr ctrl(&sub.mgr);
      ctrl.SetKernels(set);
      out[i].assign(img.width * img.height * 3, 0);
      KrelSimpImage image;
      image.data = out[i].data();
      image.bufLen = static_cast<uint32_t>(out[i].size());
      ctrl.SetStream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
      ctrl.SetImage(&image);
      // A whole decode takes three calls in this order: the first parse reads the segments up to
      // the scan, the second call decodes the rows, and the second parse reads what follows the
      // data, where it has to meet the EOI marker.
      ASSERT_EQ(ctrl.KrelParseHeader(), 0u);
      ASSERT_EQ(ctrl.KrelJpegStartDecomp(), 0u);
      ASSERT_EQ(ctrl.KrelParseHeader(), 0u);
      EXPECT_TRUE(ctrl.IsEoiSeen());
      i++;
    }
    EXPECT_EQ(out[0], out[1]) << "factor " << factor;
  }
}

TEST(DecodePixelsEdge, DecodingTwiceGivesIdenticalBytes) {
  const RgbImage img = MakeSyntheticImage(129, 65, Pattern::kPhoto, 3);
  const std::vector<uint8_t> jpeg = RefEncode(img, 85, 7);
  TestPool pool(30u << 20);
  KrelSimpJpegCoder coder(&pool.mgr);
  std::vector<uint8_t> a(img.width * img.height * 3);
  // The two buffers start with different contents, 0 and 1, so a byte that the decoder leaves
  // unwritten shows up as a difference instead of being equal by chance.
  std::vector<uint8_t> b(a.size(), 1);
  for (std::vector<uint8_t>* out : {&a, &b}) {
    KrelSimpImage image;
    image.data = out->data();
    image.bufLen = static_cast<uint32_t>(out->size());
    ASSERT_EQ(coder.KrelSimpDecodeJpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &image), 0u);
  }
  EXPECT_EQ(a, b);
}

// One coder keeps the derived Huffman tables of the streams it decoded: streams with tables of
// their own (optimised by libjpeg), more of them than it keeps, in an order that returns to
// earlier ones, each decode equal to libjpeg's.
TEST(DecodePixelsEdge, OneCoderOverStreamsWithTheirOwnHuffmanTablesEqualsLibjpeg) {
  std::vector<std::vector<uint8_t>> streams;
  std::vector<RgbImage> expected;
  const Pattern patterns[] = {Pattern::kPhoto, Pattern::kNoise, Pattern::kFlat, Pattern::kEdges, Pattern::kTissue,
                              Pattern::kGradient};
  // Six streams with different content, widths from 48 to 88 and qualities from 60 to 95,
  // alternating between 4:2:0 and 4:4:4. Optimised tables depend on the content, which gives the
  // coder a different set of tables to derive for these pictures.
  for (uint32_t i = 0; i < 6; i++) {
    const RgbImage img = MakeSyntheticImage(48 + 8 * i, 40, patterns[i], 10 + i);
    streams.push_back(RefEncode(img, 60 + 7 * static_cast<int>(i), i % 2 == 0 ? 7 : 1, /*optimize=*/true));
    expected.emplace_back();
    ASSERT_TRUE(RefDecode(streams.back(), &expected.back()));
  }
  TestPool pool(30u << 20);
  KrelSimpJpegCoder coder(&pool.mgr);
  // The first six decodes bring in new tables, the later ones return to streams whose tables may
  // have been replaced meanwhile, and stream 1 comes twice in a row, where they can still be
  // present. A table wrongly taken for a kept one would give wrong pixels or an error.
  for (size_t i : {0, 1, 2, 3, 4, 5, 0, 3, 5, 1, 1, 4, 2, 0}) {
    std::vector<uint8_t> out(expected[i].pixels.size());
    KrelSimpImage image;
    image.data = out.data();
    image.bufLen = static_cast<uint32_t>(out.size());
    // The IJG rounding is needed here because the expected pictures are libjpeg's RGB, also for
    // the 4:2:0 streams; the default rounding is compared with UpsampledAt elsewhere.
    ASSERT_EQ(coder.KrelSimpDecodeJpeg(streams[i].data(), static_cast<uint32_t>(streams[i].size()), &image,
                                       KrelUpsampleRounding::IJG),
              0u);
    EXPECT_EQ(out, expected[i].pixels) << "stream " << i;
  }
}

// A wide picture exercises the fast Huffman path over most of the data and the careful path at
// its end; a short one runs the careful path only. Both equal libjpeg.
TEST(DecodePixelsEdge, FastAndCarefulHuffmanPathsAgreeWithLibjpeg) {
  for (const auto& size : {std::pair<uint32_t, uint32_t>{1024, 96}, {24, 8}}) {
    const RgbImage img = MakeSyntheticImage(size.first, size.second, Pattern::kNoise, 11);
    // Noise at quality 100 keeps many coefficients and so makes a long bit stream. With factor 1
    // no chroma filter takes part, and libjpeg's RGB can be compared directly.
    const std::vector<uint8_t> jpeg = RefEncode(img, 100, 1);
    RgbImage ref;
    ASSERT_TRUE(RefDecode(jpeg, &ref));
    const DecodeResult ours = DecodeOurs(jpeg, img.width, img.height);
    ASSERT_EQ(ours.code, 0u) << CodeText(ours.code);
    EXPECT_EQ(FirstDifference(ref.pixels, ours.pixels.data(), ref.pixels.size()), -1);
  }
}

// ---- Header facts ----

TEST(DecodeHeader, ReportsSizeFactorAndQualityOfLibjpegStreams) {
  // Neither side is a multiple of 8, so the test notices a size rounded up to whole coding units:
  // 97x61 would become 104x64 in 4:4:4 and 112x64 in 4:2:0.
  const RgbImage img = MakeSyntheticImage(97, 61, Pattern::kPhoto, 5);
  for (int factor : {1, 3, 7}) {
    for (int quality : {50, 70, 75, 80, 85, 90, 95}) {
      const std::vector<uint8_t> jpeg = RefEncode(img, quality, factor);
      KrelSimpJpegMeta meta;
      ASSERT_EQ(InfoOurs(jpeg, &meta), 0u);
      EXPECT_EQ(meta.width, 97u);
      EXPECT_EQ(meta.height, 61u);
      EXPECT_EQ(meta.channel, 3u);
      EXPECT_EQ(meta.downSampleFactor, static_cast<uint32_t>(factor));
      EXPECT_EQ(meta.quality, static_cast<uint32_t>(quality)) << "factor " << factor;
      EXPECT_EQ(meta.comLen, 0u);
    }
  }
}

TEST(DecodeHeader, QualityEstimateAtTheEnds) {
  const RgbImage img = MakeSyntheticImage(16, 16, Pattern::kPhoto, 5);
  // Each pair holds libjpeg's quality and the one the header query reports. The query does not
  // return the number exactly near the ends: 98 and 99 come back as 95 and 1 as 5.
  // KrelEstimateQuality, tested on its own, is a different estimate and does return 1 and 99.
  const int expected[][2] = {{98, 95}, {99, 95}, {100, 100}, {1, 5}, {10, 10}, {25, 25}, {30, 30}};
  for (const auto& e : expected) {
    KrelSimpJpegMeta meta;
    ASSERT_EQ(InfoOurs(RefEncode(img, e[0], 1), &meta), 0u);
    EXPECT_EQ(meta.quality, static_cast<uint32_t>(e[1])) << "libjpeg quality " << e[0];
  }
}

// Adds a COM segment directly before the last segment, which is SOS: the coded data follows in the
// tail of the split stream. Applying it twice gives two comments, in the order of the calls.
std::vector<uint8_t> WithComment(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& comment) {
  JpegParts parts = SplitJpeg(jpeg);
  parts.segments.insert(parts.segments.end() - 1, JpegSegment{0xFE, comment});
  return JoinJpeg(parts);
}

TEST(DecodeHeader, CommentIsReportedUpTo32Bytes) {
  const RgbImage img = MakeSyntheticImage(20, 12, Pattern::kPhoto, 1);
  const std::vector<uint8_t> base = RefEncode(img, 80, 3);
  // Takes in both limits, an empty comment and the longest accepted one of 32 bytes; 33 bytes are
  // a row of the rejection table.
  for (size_t n : {0u, 1u, 4u, 32u}) {
    std::vector<uint8_t> comment(n);
    for (size_t i = 0; i < n; i++) {
      // The value reaches 0xFF at i = 15 and wraps to 0x00 at i = 16, so the longest comment also
      // holds the pair FF 00.
      comment[i] = static_cast<uint8_t>(0xF0 + i);  // includes 0xFF inside the payload
    }
    const std::vector<uint8_t> jpeg = WithComment(base, comment);
    KrelSimpJpegMeta meta;
    ASSERT_EQ(InfoOurs(jpeg, &meta), 0u) << n;
    ASSERT_EQ(meta.comLen, n);
    EXPECT_EQ(std::vector<uint8_t>(meta.comData, meta.comData + n), comment);
    EXPECT_EQ(DecodeOurs(jpeg, 20, 12).code, 0u);
  }
}

// Rewrites the sampling bytes of the three components in the frame header, with the horizontal
// factor in the high half of the byte: 0x21 is 2x1. The payload holds precision, height, width and
// count in bytes 0 to 5 and then three bytes per component, which puts the sampling at 7, 10 and
// 13. The coded data stays as it was and no longer matches, so the result suits header queries and
// expected failures.
std::vector<uint8_t> WithSampling(const std::vector<uint8_t>& jpeg, uint8_t y, uint8_t cb, uint8_t cr) {
  JpegParts parts = SplitJpeg(jpeg);
  std::vector<uint8_t>& sof = parts.segments[FindSegment(parts, 0xC0)].payload;
  sof[7] = y;
  sof[10] = cb;
  sof[13] = cr;
  return JoinJpeg(parts);
}

TEST(DecodeHeader, DownSampleFactorFromTheSamplingFactors) {
  const std::vector<uint8_t> base = RefEncode(MakeSyntheticImage(32, 32, Pattern::kPhoto, 2), 75, 1);
  // The factor follows from the ratio of luminance to chroma and not from the luminance byte
  // alone: 0x22 over 0x12 is twice the width at equal height and therefore 3, and 0x12 over 0x12
  // is 1. Where Cb and Cr differ, as in the last row, the query also reports 1.
  struct {
    uint8_t y, cb, cr;
    uint32_t factor;
  } cases[] = {{0x22, 0x11, 0x11, 7}, {0x21, 0x11, 0x11, 3}, {0x11, 0x11, 0x11, 1},
               {0x22, 0x12, 0x12, 3}, {0x12, 0x12, 0x12, 1}, {0x21, 0x11, 0x21, 1}};
  for (const auto& c : cases) {
    KrelSimpJpegMeta meta;
    ASSERT_EQ(InfoOurs(WithSampling(base, c.y, c.cb, c.cr), &meta), 0u);
    EXPECT_EQ(meta.downSampleFactor, c.factor) << std::hex << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
  }
  KrelSimpJpegMeta meta;
  // Chroma halved in height only has no factor to report, so the header query fails instead of
  // returning a near match.
  const uint32_t code = InfoOurs(WithSampling(base, 0x12, 0x11, 0x11), &meta);
  EXPECT_EQ(QrxErrModule(code), kModDecode) << CodeText(code);
  EXPECT_EQ(QrxErrKind(code), QRX_KIND_INVALID);
}

// Streams of the library's own encoder: decoded without error, close to the source, quality
// estimated exactly in the usual range and at the documented values at the ends.
TEST(DecodeHeader, OwnEncoderStreamsDecodeAndReportTheirQuality) {
  const RgbImage img = MakeSyntheticImage(75, 43, Pattern::kPhoto, 8);
  // One coder and one pool serve the encoder, the header query and the decoder in turn, over 33
  // combinations of factor and quality, so memory that one of them kept would add up here.
  TestPool pool(40u << 20);
  KrelSimpJpegCoder coder(&pool.mgr);
  const int expected[][2] = {{50, 50}, {70, 70}, {75, 75}, {80, 80},   {85, 85}, {90, 90},
                             {95, 95}, {98, 95}, {99, 95}, {100, 100}, {1, 5}};
  for (uint32_t factor : {1u, 3u, 7u}) {
    for (const auto& e : expected) {
      KrelSimpImage src;
      src.data = const_cast<uint8_t*>(img.pixels.data());
      src.dataLen = src.bufLen = static_cast<uint32_t>(img.pixels.size());
      src.width = img.width;
      src.height = img.height;
      src.channel = 3;
      KrelSimpJpegEncodeParam param;
      param.quality = static_cast<uint32_t>(e[0]);
      param.downSampleFactor = factor;
      std::vector<uint8_t> jpeg(1 << 20);
      uint32_t length = 0;
      ASSERT_EQ(coder.KrelSimpEncodeJpeg(&src, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &length, &param), 0u);
      // The buffer must be cut to the written length before it is read back: bytes behind the EOI
      // marker make the decoder refuse a stream.
      jpeg.resize(length);
      KrelSimpJpegMeta meta;
      ASSERT_EQ(InfoWith(&coder, jpeg, &meta), 0u);
      EXPECT_EQ(meta.quality, static_cast<uint32_t>(e[1])) << "quality " << e[0] << " factor " << factor;
      EXPECT_EQ(meta.downSampleFactor, factor);
      std::vector<uint8_t> out(img.pixels.size());
      ASSERT_EQ(DecodeWith(&coder, jpeg, &out), 0u) << "quality " << e[0] << " factor " << factor;
      // Below quality 50 the loss is too large for the bound of 24 dB, and the decode is then
      // checked for success alone.
      if (e[0] >= 50) {
        EXPECT_GT(Psnr(img.pixels.data(), out.data(), out.size()), 24.0) << "quality " << e[0];
      }
    }
  }
}

// ---- Rejections ----

enum class Stage { kInfo, kDecode };

// One stream that must be refused, with the place and kind of the refusal. The stream is made by a
// function, so that building the list of cases does not encode anything; the list is built several
// times.
struct RejectCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  Stage stage;  // the first call that fails (a header failure fails the decode as well)
  uint32_t module;
  uint32_t kind;
  const char* codeGroup = nullptr;  // rows of one group are one condition and share a code
};

// Made on first use and then shared. Its 64x48 pixels fix the buffer of 64 * 48 * 3 = 9216 bytes
// that the tests offer for streams derived from it, so the size cannot be changed here alone.
const RgbImage& BaseImage() {
  static const RgbImage img = MakeSyntheticImage(64, 48, Pattern::kPhoto, 9);
  return img;
}
// Shared by most tests below and therefore handed out as const; rows that change bytes work on a
// copy.
const std::vector<uint8_t>& Base444() {
  static const std::vector<uint8_t> jpeg = RefEncode(BaseImage(), 75, 1);
  return jpeg;
}
const std::vector<uint8_t>& Base420() {
  static const std::vector<uint8_t> jpeg = RefEncode(BaseImage(), 75, 7);
  return jpeg;
}

// Applies an edit to the segments of a stream.
std::vector<uint8_t> Edit(const std::vector<uint8_t>& jpeg, const std::function<void(JpegParts&)>& edit) {
  // The edit sees markers and payloads, and a segment has no length field for it to keep up to
  // date; the coded data lies in the tail and stays untouched. An edit can thus break one rule of
  // the format without breaking the segment structure around it.
  JpegParts parts = SplitJpeg(jpeg);
  edit(parts);
  return JoinJpeg(parts);
}

// Gives the payload of the segment number nth, counted from 0, among those with this marker; for
// nth = 1 the second search starts right behind the first hit. The reference points into p and
// ends with the next insertion or removal of segments.
std::vector<uint8_t>& Payload(JpegParts& p, uint8_t marker, int nth = 0) {
  int index = -1;
  for (int i = 0; i <= nth; i++) {
    index = FindSegment(p, marker, index + 1);
  }
  return p.segments.at(index).payload;
}

// Places the segment before the first one with the given marker, which must be present, since the
// search result is used as a position without a check.
void InsertBefore(JpegParts& p, uint8_t marker, JpegSegment seg) {
  p.segments.insert(p.segments.begin() + FindSegment(p, marker), std::move(seg));
}

std::vector<uint8_t> Libjpeg(const std::function<void(jpeg_compress_struct*)>& tweak, J_COLOR_SPACE space = JCS_RGB,
                             int components = 3) {
  return EncodeWith(BaseImage(), space, components, tweak);
}

// The stream without its EOI, then bytes the entropy decoder passes over before a marker.
std::vector<uint8_t> DataThenGarbage() {
  std::vector<uint8_t> j = Base444();
  j.resize(j.size() - 2);
  // These bytes decide who meets the next marker. Directly behind the data a marker is reported by
  // the entropy decoder, as the row SegmentBetweenDataAndEoi shows with module 0xEC; behind the 16
  // bytes it is left to the header parser, module 0xEA in the row SecondSos.
  j.insert(j.end(), 16, 0x55);
  return j;
}

// Builds the table that the module test and the code test share. A row changes a good stream in
// one respect, as far as possible leaving lengths and counts consistent, so that the named
// condition is reached and not an earlier one. The groups at the end name the rows that must
// report the same code.
std::vector<RejectCase> RejectCases() {
  // A complete JFIF payload of version 1.1 with density 1x1 and no thumbnail, so that a second
  // APP0 is refused for being the second and not for its content.
  const uint8_t kJfif[14] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  std::vector<RejectCase> cases = {
      {"Progressive", [] { return Libjpeg([](jpeg_compress_struct* c) { jpeg_simple_progression(c); }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"ArithmeticCoded", [] { return Libjpeg([](jpeg_compress_struct* c) { c->arith_code = TRUE; }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"RestartInterval", [] { return Libjpeg([](jpeg_compress_struct* c) { c->restart_interval = 2; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"RestartMarkersWithoutDri",
       [] {
         // Only the DRI segment goes; the restart markers stay in the coded data. The header query
         // therefore succeeds, and the entropy decoder is the one that meets a marker it does not
         // expect.
         return Edit(Libjpeg([](jpeg_compress_struct* c) { c->restart_interval = 2; }),
                     [](JpegParts& p) { p.segments.erase(p.segments.begin() + FindSegment(p, 0xDD)); });
       },
       Stage::kDecode, kModHuff, QRX_KIND_INVALID},
      {"Cmyk", [] { return Libjpeg([](jpeg_compress_struct*) {}, JCS_CMYK, 4); }, Stage::kInfo, kModHeader,
       QRX_KIND_STATE},
      {"FourComponentsWithoutAdobeSegment",
       [] {
         // With the Adobe segment in place the stream is refused at that marker, like the row
         // Cmyk. Removing it lets the parser come as far as the frame header and its component
         // count.
         return Edit(Libjpeg([](jpeg_compress_struct*) {}, JCS_CMYK, 4),
                     [](JpegParts& p) { p.segments.erase(p.segments.begin() + FindSegment(p, 0xEE)); });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"Greyscale", [] { return Libjpeg([](jpeg_compress_struct*) {}, JCS_GRAYSCALE, 1); }, Stage::kInfo, kModHeader,
       QRX_KIND_STATE},
      {"TwelveBitSof1",
       [] { return Edit(Base444(), [](JpegParts& p) { p.segments[FindSegment(p, 0xC0)].marker = 0xC1; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"TwelveBitPrecisionInSof0", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC0)[0] = 12; }); },
       Stage::kDecode, kModDecode, QRX_KIND_STATE},
      {"TruncatedData",
       [] {
         std::vector<uint8_t> j = Base444();
         j.resize(j.size() / 2);
         return j;
       },
       Stage::kDecode, kModHuff, QRX_KIND_INVALID},
      {"TruncatedHeader",
       [] {
         std::vector<uint8_t> j = Base444();
         const JpegParts p = SplitJpeg(j);
         // The tail is the coded data. Of the 30 further bytes the SOS segment takes 14 (marker,
         // length and ten bytes of payload), so the cut lies inside the segment before it.
         j.resize(j.size() - p.tail.size() - 30);
         return j;
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"LoneFFAtEnd",
       [] {
         std::vector<uint8_t> j = Base444();
         // Removes the EOI marker and turns the last data byte into 0xFF, so the stream ends after
         // a marker prefix whose second byte does not exist.
         j.resize(j.size() - 2);
         j.back() = 0xFF;
         return j;
       },
       Stage::kDecode, kModHuff, QRX_KIND_INVALID},
      {"Empty", [] { return std::vector<uint8_t>(); }, Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"NotStartingWithSoi",
       [] {
         std::vector<uint8_t> j = Base444();
         j[0] = 0xFE;
         return j;
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"StartingWithEoi",
       [] {
         std::vector<uint8_t> j = Base444();
         j[1] = 0xD9;
         return j;
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"SecondSoi", [] { return Edit(Base444(), [](JpegParts& p) {
                           InsertBefore(p, 0xDB, {0xD8, {}});
                         }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"Dri", [] { return Edit(Base444(), [](JpegParts& p) {
                     InsertBefore(p, 0xDA, {0xDD, {0, 4}});
                   }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"App2IccProfile", [] { return Edit(Base444(), [](JpegParts& p) {
                                InsertBefore(p, 0xDB, {0xE2, {1, 2}});
                              }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"MissingApp0", [] { return Edit(Base444(), [](JpegParts& p) { p.segments.erase(p.segments.begin() + 1); }); },
       Stage::kDecode, kModDecode, QRX_KIND_STATE},
      {"SecondApp0",
       [kJfif] { return Edit(Base444(), [&](JpegParts& p) {
                   InsertBefore(p, 0xDB, {0xE0, {kJfif, kJfif + 14}});
                 }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"App0NotJfif", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xE0)[0] = 'X'; }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"App0Short", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xE0).resize(12); }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"JfifVersion2", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xE0)[5] = 2; }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"JfifThumbnail",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           std::vector<uint8_t>& app0 = Payload(p, 0xE0);
           // A 1x1 thumbnail with its three colour bytes. The segment length agrees with the
           // declared thumbnail, which leaves the thumbnail itself as the ground for refusal.
           app0[12] = 1;
           app0[13] = 1;
           app0.insert(app0.end(), {10, 20, 30});
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"SixteenBitQuantTable", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDB)[0] = 0x10; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"QuantTableNumber4", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDB, 1)[0] = 0x04; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"SameQuantTableTwice", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDB, 1)[0] = 0x00; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"ThirdDqt",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           JpegSegment extra{0xDB, Payload(p, 0xDB)};
           // Table number 2 is new to the stream. With number 0 or 1 the row would repeat the
           // condition of SameQuantTableTwice, and the code test expects the two to differ.
           extra.payload[0] = 0x02;
           InsertBefore(p, 0xC0, extra);
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"DqtWithTwoTables",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           // Copied first, because the insertion may move the payload it extends. Afterwards the
           // separate second DQT is removed, which leaves both tables in one segment and none
           // twice.
           std::vector<uint8_t> second = Payload(p, 0xDB, 1);
           Payload(p, 0xDB).insert(Payload(p, 0xDB).end(), second.begin(), second.end());
           p.segments.erase(p.segments.begin() + FindSegment(p, 0xDB, FindSegment(p, 0xDB) + 1));
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"QuantTables0And2Only",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           // The second table is renumbered to 2 and the frame header points both chroma
           // components to it, so the stream agrees with itself and the refusal comes from the
           // table numbers alone.
           Payload(p, 0xDB, 1)[0] = 0x02;
           std::vector<uint8_t>& sof = Payload(p, 0xC0);
           sof[11] = 2;
           sof[14] = 2;
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_INVALID},
      {"SofQuantTableMissing", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC0)[14] = 3; }); },
       Stage::kDecode, kModCoef, QRX_KIND_STATE},
      {"SofQuantTableNumber5", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC0)[14] = 5; }); },
       Stage::kDecode, kModCoef, QRX_KIND_STATE},
      {"FifthDht",
       [] { return Edit(Base444(), [](JpegParts& p) {
              // The base stream already holds four Huffman tables, DC and AC for luminance and
              // chroma; a copy of the first one makes the fifth.
              InsertBefore(p, 0xDA, {0xC4, Payload(p, 0xC4)});
            }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"DhtLengthMismatch", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC4).push_back(0); }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"DhtMoreThan256Symbols",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           // 255 codes of length 16 and two of length 15 announce 257 symbols, one above the
           // limit, and the payload really has room for 257. So the segment length matches the
           // counts here, unlike in DhtLengthMismatch, although both share one code.
           std::vector<uint8_t> dht(1 + 16 + 257, 0);
           dht[0] = 0x10;
           dht[16] = 255;
           dht[15] = 2;
           Payload(p, 0xC4, 1) = dht;
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"AcTableNumber4", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC4, 1)[0] = 0x14; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"HuffmanTableClass2", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC4)[0] = 0x20; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"HuffmanTableClass3", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC4)[0] = 0x30; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"DcTableWrittenTwiceOtherMissing",
       [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC4, 2)[0] = 0x00; }); }, Stage::kDecode, kModHuff,
       QRX_KIND_STATE},
      {"ScanUsesUndefinedHuffmanTable",
       [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDA)[6] = 0x22; }); }, Stage::kDecode, kModHuff,
       QRX_KIND_STATE},
      {"ScanUsesHuffmanTableNumber5", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDA)[6] = 0x15; }); },
       Stage::kDecode, kModHuff, QRX_KIND_STATE},
      {"OversubscribedHuffmanCodes",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           std::vector<uint8_t>& dc = Payload(p, 0xC4);  // DC table 0: 12 symbols
           dc[1] = 3;                                    // three codes of length 1 cannot exist
           dc[2] = 0;
           uint32_t n = 0;
           // Counts the symbols again and sizes the payload to fit, so that the segment still
           // passes the length check of the header. The counts change from 12 to 14 symbols, the
           // payload becomes 31 bytes, and the failure comes when the decode derives the codes.
           for (int l = 1; l <= 16; l++) {
             n += dc[l];
           }
           dc.resize(17 + n, 0);
         });
       },
       Stage::kDecode, kModHuff, QRX_KIND_STATE},
      {"DcSymbolAbove15", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC4).back() = 16; }); },
       Stage::kDecode, kModHuff, QRX_KIND_STATE},
      {"SecondSof0",
       [] { return Edit(Base444(), [](JpegParts& p) {
              InsertBefore(p, 0xC4, {0xC0, Payload(p, 0xC0)});
            }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"WidthZero",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           Payload(p, 0xC0)[3] = 0;
           Payload(p, 0xC0)[4] = 0;
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"Sof0LengthNot17", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xC0).push_back(0); }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"SamplingFactor3", [] { return WithSampling(Base444(), 0x31, 0x11, 0x11); }, Stage::kInfo, kModHeader,
       QRX_KIND_STATE},
      {"SamplingFactor0", [] { return WithSampling(Base444(), 0x11, 0x10, 0x11); }, Stage::kInfo, kModHeader,
       QRX_KIND_STATE},
      {"AllComponents2x2", [] { return WithSampling(Base444(), 0x22, 0x22, 0x22); }, Stage::kDecode, kModDecode,
       QRX_KIND_STATE},
      {"VerticalOnlySubsampling", [] { return WithSampling(Base444(), 0x12, 0x11, 0x11); }, Stage::kInfo, kModDecode,
       QRX_KIND_INVALID},
      {"WiderThan65500",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           // 0xFFDD is 65501, one more than the decoder accepts. The header query still reports
           // such a width, so the failure belongs to the decode stage.
           Payload(p, 0xC0)[3] = 0xFF;
           Payload(p, 0xC0)[4] = 0xDD;
         });
       },
       Stage::kDecode, kModDecode, QRX_KIND_STATE},
      {"SecondSos",
       [] {
         std::vector<uint8_t> j = DataThenGarbage();
         // Payload takes a non-const reference, to which a temporary cannot bind; the heap object
         // supplies one. It lives until the end of the statement, by which time its bytes have
         // been copied into sos.
         const std::vector<uint8_t> sos = Payload(*std::make_unique<JpegParts>(SplitJpeg(Base444())), 0xDA);
         // The length written in a segment counts its own two bytes, so a payload of 10 gives 12.
         j.insert(j.end(), {0xFF, 0xDA, 0x00, static_cast<uint8_t>(sos.size() + 2)});
         j.insert(j.end(), sos.begin(), sos.end());
         j.insert(j.end(), {0xFF, 0xD9});
         return j;
       },
       Stage::kDecode, kModHeader, QRX_KIND_STATE},
      {"BytesBetweenDataAndEoi",
       [] {
         std::vector<uint8_t> j = Base444();
         j.insert(j.end() - 2, {0x00, 0x00, 0x00});
         return j;
       },
       Stage::kDecode, kModHeader, QRX_KIND_INVALID},
      {"SegmentBetweenDataAndEoi",
       [] {
         std::vector<uint8_t> j = Base444();
         j.insert(j.end() - 2, {0xFF, 0xE1, 0x00, 0x03, 0x00});
         return j;
       },
       Stage::kDecode, kModHuff, QRX_KIND_INVALID},
      {"ScanOfOneComponent",
       [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDA) = {1, 1, 0x00, 0, 63, 0}; }); }, Stage::kInfo,
       kModHeader, QRX_KIND_STATE},
      {"ScanInReverseOrder",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           std::vector<uint8_t>& sos = Payload(p, 0xDA);
           // Swaps the first and third entry of the scan, component id and table numbers together.
           // The entries are consistent by themselves; just their order differs from that of the
           // frame header.
           std::swap(sos[1], sos[5]);
           std::swap(sos[2], sos[6]);
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"ScanSelectorUnknown", [] { return Edit(Base444(), [](JpegParts& p) { Payload(p, 0xDA)[3] = 9; }); },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"ComponentListedTwiceInScan",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           Payload(p, 0xC0)[6] = 5;  // ids 5, 2, 3; the scan lists 2, 2, 3
           Payload(p, 0xDA)[1] = 2;
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"EoiBeforeSos",
       [] {
         return Edit(Base444(), [](JpegParts& p) {
           // Keeps what precedes the first Huffman table, then ends the stream with EOI and no
           // data. The segments that remain are intact, so the early end is what the parser has to
           // notice.
           p.segments.resize(FindSegment(p, 0xC4));
           p.segments.push_back({0xD9, {}});
           p.tail.clear();
         });
       },
       Stage::kInfo, kModHeader, QRX_KIND_INVALID},
      {"ByteAfterEoi",
       [] {
         std::vector<uint8_t> j = Base444();
         j.push_back(0);
         return j;
       },
       Stage::kDecode, kModHeader, QRX_KIND_INVALID},
      {"EoiTwiceAtTheEnd",
       [] {
         std::vector<uint8_t> j = Base444();
         j.insert(j.end(), {0xFF, 0xD9});
         return j;
       },
       Stage::kDecode, kModHeader, QRX_KIND_INVALID},
      {"ComLonger32", [] { return WithComment(Base444(), std::vector<uint8_t>(33, 'c')); }, Stage::kInfo, kModHeader,
       QRX_KIND_INVALID},
      {"SecondCom", [] { return WithComment(WithComment(Base444(), {'a'}), {'b'}); }, Stage::kInfo, kModHeader,
       QRX_KIND_INVALID},
      {"ComLengthBelow2",
       [] {
         std::vector<uint8_t> j = WithComment(Base444(), {});
         const JpegParts p = SplitJpeg(Base444());
         // Adds up the bytes before the SOS segment: 2 for SOI and, for the others, 2 for the
         // marker, 2 for the length and the payload. That is where WithComment put the COM
         // segment, so pos + 3 is the low byte of its length, which was 2 for an empty comment.
         size_t pos = 0;
         for (size_t i = 0; i < p.segments.size() - 1; i++) {
           pos += 2 + (i == 0 ? 0 : 2 + p.segments[i].payload.size());
         }
         j[pos + 3] = 1;  // COM length 1
         return j;
       },
       Stage::kInfo, kModHeader, QRX_KIND_INVALID},
      {"TwelveSegmentsBeforeSos",
       [] {
         // The APP1 segment and the comment are both accepted when they come alone, as other tests
         // show. Together they exceed the number of segments the decoder takes, and the code is
         // the one a stream without APP0 gets.
         return WithComment(Edit(Base444(),
                                 [](JpegParts& p) {
                                   InsertBefore(p, 0xDB, {0xE1, {'E', 'x', 'i', 'f', 0, 0}});
                                 }),
                            {'c'});
       },
       Stage::kDecode, kModDecode, QRX_KIND_STATE},
      {"App1LongerThanStream",
       [] {
         const JpegParts p = SplitJpeg(Base444());
         std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
         j.insert(j.end(), p.segments[1].payload.begin(), p.segments[1].payload.end());
         // The segment announces 0x0100 = 256 bytes, while the stream ends ten bytes after the
         // start of that length field. The parser has to compare the length with what is left
         // before it skips.
         j.insert(j.end(), {0xFF, 0xE1, 0x01, 0x00, 'E', 'x', 'i', 'f', 0, 0, 0xFF, 0xD9});
         return j;
       },
       Stage::kInfo, kModHeader, QRX_KIND_STATE},
      {"MarkerInsideDataFastPath",
       [] {
         // The long noisy data makes sure that byte 40 lies far from its end, where the fast path
         // runs. The 512 pixel wide rows would not fit in the 9216 bytes the tests offer, so the
         // marker has to stop the decode before the first rows are written.
         std::vector<uint8_t> j = RefEncode(MakeSyntheticImage(512, 64, Pattern::kNoise, 4), 95, 1);
         const size_t dataStart = j.size() - SplitJpeg(j).tail.size();
         j[dataStart + 40] = 0xFF;
         j[dataStart + 41] = 0xD3;
         return j;
       },
       Stage::kDecode, kModHuff, QRX_KIND_INVALID},
      {"MarkerInsideDataCarefulPath",
       [] {
         std::vector<uint8_t> j = Base444();
         // The marker stands six bytes before EOI, in the stretch that the careful path decodes.
         // Its code differs from that of the fast path and equals that of the other markers met
         // there.
         j[j.size() - 8] = 0xFF;
         j[j.size() - 7] = 0xD3;
         return j;
       },
       Stage::kDecode, kModHuff, QRX_KIND_INVALID},
      {"SegmentsAfterDataUseUpTheAllowance",
       [] {
         std::vector<uint8_t> j = DataThenGarbage();
         // The segments are well formed, length 3 for one payload byte, and no EOI follows. The
         // failure carries module 0xE8, so it is reported by the facade and not by the parser.
         for (int i = 0; i < 11; i++) {
           j.insert(j.end(), {0xFF, 0xE1, 0x00, 0x03, 0x00});
         }
         return j;
       },
       Stage::kDecode, kModJpeg, QRX_KIND_INVALID},
  };
  // Static because the rows keep plain pointers to the group names: codeGroup is the c_str() of a
  // key, and the keys must outlive the vector that is returned.
  static const std::map<std::string, std::vector<std::string>> groups = {
      {"marker",
       {"Progressive", "ArithmeticCoded", "RestartInterval", "Cmyk", "TwelveBitSof1", "Dri", "App2IccProfile"}},
      {"componentCount", {"FourComponentsWithoutAdobeSegment", "Greyscale", "WidthZero"}},
      {"endOfStream", {"Empty", "TruncatedHeader"}},
      {"soi", {"NotStartingWithSoi", "StartingWithEoi"}},
      {"jfif", {"App0NotJfif", "App0Short"}},
      {"quantTable", {"SofQuantTableMissing", "SofQuantTableNumber5"}},
      {"dhtLength", {"DhtLengthMismatch", "DhtMoreThan256Symbols"}},
      {"acTableNumber", {"AcTableNumber4", "HuffmanTableClass3"}},
      {"huffTableMissing", {"DcTableWrittenTwiceOtherMissing", "ScanUsesUndefinedHuffmanTable"}},
      {"sampling", {"SamplingFactor3", "SamplingFactor0"}},
      {"selector", {"ScanInReverseOrder", "ScanSelectorUnknown"}},
      {"afterEoi", {"ByteAfterEoi", "EoiTwiceAtTheEnd", "BytesBetweenDataAndEoi"}},
      {"comLength", {"ComLonger32", "ComLengthBelow2"}},
      {"incomplete", {"MissingApp0", "TwelveSegmentsBeforeSos"}},
      {"carefulMarker", {"RestartMarkersWithoutDri", "MarkerInsideDataCarefulPath", "SegmentBetweenDataAndEoi"}},
  };
  for (const auto& group : groups) {
    for (const std::string& name : group.second) {
      for (RejectCase& c : cases) {
        // A name that matches no row is passed over without a message. The row it was meant for
        // then stays outside its group, and the code test reports the shared code as an error.
        if (name == c.name) {
          c.codeGroup = group.first.c_str();
        }
      }
    }
  }
  return cases;
}

class DecodeRejects : public testing::TestWithParam<RejectCase> {};

// Runs both the header query and the decode on each stream, so a row states not just that the
// stream fails but also at which of the two calls.
TEST_P(DecodeRejects, WithItsModuleAndKind) {
  const RejectCase& c = GetParam();
  const std::vector<uint8_t> jpeg = c.make();
  if (std::string(c.name) != "Empty") {
    ASSERT_GT(jpeg.size(), 4u) << "libjpeg could not make the stream";
  }
  KrelSimpJpegMeta meta;
  const uint32_t infoCode = InfoOurs(jpeg, &meta);
  const DecodeResult decoded = DecodeOurs(jpeg, 64 * 48 * 3);
  // A stream refused by the query must be refused by the decode too. In the other branch the query
  // must succeed, which keeps conditions of the decode stage from moving into the header
  // unnoticed.
  if (c.stage == Stage::kInfo) {
    EXPECT_EQ(QrxErrModule(infoCode), c.module) << CodeText(infoCode);
    EXPECT_EQ(QrxErrKind(infoCode), c.kind) << CodeText(infoCode);
    EXPECT_NE(decoded.code, 0u);
  } else {
    EXPECT_EQ(infoCode, 0u) << CodeText(infoCode);
    EXPECT_EQ(QrxErrModule(decoded.code), c.module) << CodeText(decoded.code);
    EXPECT_EQ(QrxErrKind(decoded.code), c.kind) << CodeText(decoded.code);
  }
}

// The row names become test names, so they have to be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Streams, DecodeRejects, testing::ValuesIn(RejectCases()),
                         [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// Every condition has its own code: rows of one group (one documented condition reached by
// different streams) share a code, all other rows differ.
TEST(DecodeRejectsCodes, DistinctConditionsHaveDistinctCodes) {
  // Compares all pairs of rows. A new row therefore needs either a code of its own in the decoder
  // or an entry in a group.
  const std::vector<RejectCase> cases = RejectCases();
  std::vector<uint32_t> codes;
  for (const RejectCase& c : cases) {
    KrelSimpJpegMeta meta;
    codes.push_back(c.stage == Stage::kInfo ? InfoOurs(c.make(), &meta) : DecodeOurs(c.make(), 64 * 48 * 3).code);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    for (size_t k = i + 1; k < cases.size(); k++) {
      // The null checks come first because rows outside a group have no name, and building a
      // std::string from a null pointer is undefined.
      const bool sameGroup = cases[i].codeGroup != nullptr && cases[k].codeGroup != nullptr &&
                             std::string(cases[i].codeGroup) == cases[k].codeGroup;
      if (sameGroup) {
        EXPECT_EQ(codes[i], codes[k]) << cases[i].name << " / " << cases[k].name;
      } else {
        EXPECT_NE(codes[i], codes[k]) << cases[i].name << " / " << cases[k].name << " " << CodeText(codes[i]);
      }
    }
  }
}

// ---- Data-dependent outcomes ----

TEST(DecodeFailures, TruncatedStreamKeepsTheRowsDecodedBeforeTheCut) {
  const RgbImage img = MakeSyntheticImage(96, 64, Pattern::kPhoto, 21);
  std::vector<uint8_t> jpeg = RefEncode(img, 90, 1);
  RgbImage ref;
  ASSERT_TRUE(RefDecode(jpeg, &ref));
  jpeg.resize(jpeg.size() * 2 / 3);
  const DecodeResult ours = DecodeOurs(jpeg, img.width, img.height);
  EXPECT_EQ(QrxErrModule(ours.code), kModHuff) << CodeText(ours.code);
  EXPECT_EQ(QrxErrKind(ours.code), QRX_KIND_INVALID);
  EXPECT_GT(ours.dataLen, 0u);
  EXPECT_LT(ours.dataLen, img.width * img.height * 3);
  // The reported length counts finished rows only, so what lies before it can be compared with
  // libjpeg while a partly decoded row is left out.
  EXPECT_EQ(ours.dataLen % (img.width * 3), 0u);
  EXPECT_EQ(FirstDifference(ref.pixels, ours.pixels.data(), ours.dataLen), -1);
}

// The last bytes of the data are decoded through a padded copy of them; a stream cut anywhere in
// them (or just before them) must still fail, read nothing past its end, and keep exactly
// libjpeg's rows for the part decoded before the cut.
TEST(DecodeFailures, StreamCutAtEveryByteOfItsEndFailsAndKeepsTheRowsBeforeTheCut) {
  const RgbImage img = MakeSyntheticImage(64, 48, Pattern::kPhoto, 22);
  const std::vector<uint8_t> whole = RefEncode(img, 90, 1);
  RgbImage ref;
  ASSERT_TRUE(RefDecode(whole, &ref));
  const size_t rowBytes = size_t{img.width} * 3;
  const size_t from = whole.size() > 1700 ? whole.size() - 1700 : 700;
  for (size_t cut = from; cut < whole.size(); ++cut) {
    // A new vector of exactly cut bytes, not the long one with a smaller length: a read past the
    // end then leaves the allocation, where a memory checker can see it, instead of finding the
    // real next byte.
    const std::vector<uint8_t> jpeg(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    const DecodeResult ours = DecodeOurs(jpeg, img.width, img.height);
    ASSERT_NE(ours.code, 0u) << "cut at " << cut;
    ASSERT_EQ(ours.dataLen % rowBytes, 0u) << "cut at " << cut;
    ASSERT_EQ(FirstDifference(ref.pixels, ours.pixels.data(), ours.dataLen), -1) << "cut at " << cut;
  }
  EXPECT_EQ(DecodeOurs(whole, img.width, img.height).code, 0u);
}

TEST(DecodeFailures, BufferOneByteShortFailsOnTheLastRow) {
  const RgbImage img = MakeSyntheticImage(40, 24, Pattern::kPhoto, 22);
  const std::vector<uint8_t> jpeg = RefEncode(img, 90, 1);
  RgbImage ref;
  ASSERT_TRUE(RefDecode(jpeg, &ref));
  // The picture needs 40 * 24 * 3 = 2880 bytes and gets 2879. The first 23 rows fit and give a
  // dataLen of 2760; the last row is refused as a whole, which is why even its final available
  // byte still holds the fill value.
  const DecodeResult ours = DecodeOurs(jpeg, img.width * img.height * 3 - 1);
  EXPECT_EQ(QrxErrModule(ours.code), kModDecode) << CodeText(ours.code);
  EXPECT_EQ(QrxErrKind(ours.code), QRX_KIND_READ);
  EXPECT_EQ(ours.dataLen, img.width * (img.height - 1) * 3);
  EXPECT_EQ(FirstDifference(ref.pixels, ours.pixels.data(), ours.dataLen), -1);
  EXPECT_EQ(ours.pixels.back(), 0xAB) << "nothing is written past the caller's buffer";
}

TEST(DecodeFailures, ImageWithoutBufferFails) {
  TestPool pool(30u << 20);
  KrelSimpJpegCoder coder(&pool.mgr);
  KrelSimpImage image;
  image.bufLen = 1000;
  // Preset so that the test can see the decoder reset the length on failure. The nonzero bufLen
  // leaves the absent buffer as the cause.
  image.dataLen = 77;
  const uint32_t code = coder.KrelSimpDecodeJpeg(Base444().data(), static_cast<uint32_t>(Base444().size()), &image);
  EXPECT_EQ(QrxErrModule(code), kModDecode) << CodeText(code);
  EXPECT_EQ(QrxErrKind(code), QRX_KIND_CREATE);
  EXPECT_EQ(image.dataLen, 0u);
}

// ---- Tolerated irregularities ----

TEST(DecodeTolerates, GarbageBetweenSegmentsApp1ContentAndJfif102) {
  RgbImage ref;
  ASSERT_TRUE(RefDecode(Base420(), &ref));
  std::vector<std::vector<uint8_t>> streams;
  {
    const JpegParts p = SplitJpeg(Base420());
    JpegParts q = p;
    std::vector<uint8_t> joined = JoinJpeg(q);
    // Garbage bytes and an FF 00 pair right after the APP0 segment.
    const size_t afterApp0 = 2 + 4 + p.segments[1].payload.size();
    // With the 14 bytes of a plain JFIF payload the position is 20, the start of the next segment.
    // FF 00 is no marker, so the parser has to keep searching behind it.
    joined.insert(joined.begin() + afterApp0, {0x12, 0x34, 0xFF, 0x00, 0x56});
    streams.push_back(joined);
  }
  // An APP1 whose payload holds bytes that look like markers, passed over by its length.
  streams.push_back(Edit(Base420(), [](JpegParts& p) {
    InsertBefore(p, 0xDB, {0xE1, {'E', 'x', 'i', 'f', 0, 0, 0xFF, 0xC2, 0xFF, 0xD9, 0xFF, 0xDD}});
  }));
  // A JFIF 1.02 APP0 with densities.
  streams.push_back(Edit(Base420(), [](JpegParts& p) {
    std::vector<uint8_t>& app0 = Payload(p, 0xE0);
    // Bytes 5 and 6 are the version, 7 is the unit, and 8 to 11 are the two densities with the
    // high byte first: version 1.02 at 72 dots per inch.
    app0[6] = 2;
    app0[7] = 1;
    app0[9] = 72;
    app0[11] = 72;
  }));
  // The changes touch nothing that affects pixels, so the decoder's own output for the unchanged
  // stream is the yardstick.
  const DecodeResult plain = DecodeOurs(Base420(), 64, 48);
  ASSERT_EQ(plain.code, 0u);
  for (size_t i = 0; i < streams.size(); i++) {
    const DecodeResult ours = DecodeOurs(streams[i], 64, 48);
    ASSERT_EQ(ours.code, 0u) << "stream " << i << " " << CodeText(ours.code);
    EXPECT_EQ(ours.pixels, plain.pixels) << "stream " << i;
  }
}

TEST(DecodeTolerates, OneByOnePixelIn420DecodesToThreeBytes) {
  RgbImage img;
  img.width = img.height = 1;
  img.pixels = {200, 30, 90};
  // In 4:2:0 a single pixel still codes a full 16x16 unit. The decoder has to cut it down to one
  // pixel and write three bytes into a buffer that holds no more.
  const std::vector<uint8_t> jpeg = RefEncode(img, 95, 7);
  const DecodeResult ours = DecodeOurs(jpeg, 1, 1);
  ASSERT_EQ(ours.code, 0u) << CodeText(ours.code);
  EXPECT_EQ(ours.dataLen, 3u);
  KrelSimpJpegMeta meta;
  ASSERT_EQ(InfoOurs(jpeg, &meta), 0u);
  EXPECT_EQ(meta.downSampleFactor, 7u);
  EXPECT_EQ(meta.width, 1u);
}

TEST(DecodeTolerates, WidthAbove65500IsReportedByTheHeaderQuery) {
  const std::vector<uint8_t> jpeg = Edit(Base444(), [](JpegParts& p) {
    // 0xFFFF is the largest width the 16-bit field can hold. The query reports what the stream
    // says; the limit of 65500 applies to the decode.
    Payload(p, 0xC0)[3] = 0xFF;
    Payload(p, 0xC0)[4] = 0xFF;
  });
  KrelSimpJpegMeta meta;
  ASSERT_EQ(InfoOurs(jpeg, &meta), 0u);
  EXPECT_EQ(meta.width, 65535u);
}

// ---- Use of the caller's pool ----

TEST(DecodePool, LessThanTheSubPoolFreeFailsInTheFacade) {
  // 1024 bytes beyond the sub-pool do not suffice for what the facade has to create. Both calls
  // must fail there, and blocks obtained before the shortage must have been returned.
  TestPool pool(kKrelDecodeSubPoolSize + 1024);
  const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
  KrelSimpJpegCoder coder(&pool.mgr);
  KrelSimpJpegMeta meta;
  const uint32_t infoCode = InfoWith(&coder, Base444(), &meta);
  EXPECT_EQ(QrxErrModule(infoCode), kModJpeg) << CodeText(infoCode);
  EXPECT_EQ(QrxErrKind(infoCode), QRX_KIND_READ);
  std::vector<uint8_t> out(64 * 48 * 3);
  const uint32_t code = DecodeWith(&coder, Base444(), &out);
  EXPECT_EQ(QrxErrModule(code), kModJpeg) << CodeText(code);
  EXPECT_EQ(QrxErrKind(code), QRX_KIND_READ);
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore) << "the blocks of a failed creation go back";
}

TEST(DecodePool, FreeBytesUnchangedAfterEachSuccessfulCall) {
  TestPool pool(12u << 20);
  // Holes in the pool, so that the control's blocks are not simply carved from one free area.
  void* a = pool.mgr.KrelMalloc(1000);
  void* b = pool.mgr.KrelMalloc(300);
  void* c = pool.mgr.KrelMalloc(5000);
  // Leaves a hole of about 300 bytes between two blocks that stay in use until the end of the
  // test.
  pool.mgr.KrelFree(b);
  (void)a;
  (void)c;
  // Taken after the holes are made, since the blocks that remain count as used for the whole test.
  const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
  KrelSimpJpegCoder coder(&pool.mgr);
  std::vector<uint8_t> out(64 * 48 * 3);
  for (int i = 0; i < 3; i++) {
    KrelSimpJpegMeta meta;
    ASSERT_EQ(InfoWith(&coder, Base420(), &meta), 0u);
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore);
    ASSERT_EQ(DecodeWith(&coder, Base420(), &out), 0u);
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore);
  }
}

TEST(DecodePool, FailedHeaderQueryLeavesTheControlAndTheNextQueryStartsAfresh) {
  TestPool pool(12u << 20);
  const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
  KrelSimpJpegCoder coder(&pool.mgr);
  std::vector<uint8_t> bad = Base444();
  bad[0] = 0;
  KrelSimpJpegMeta meta;
  EXPECT_NE(InfoWith(&coder, bad, &meta), 0u);
  // After a failed query the control stays allocated, so the free space is down by more than the
  // sub-pool. The successful query that follows reports the facts of its own stream and then
  // releases the control.
  EXPECT_LT(pool.mgr.GetUsefulBufSize(), freeBefore - kKrelDecodeSubPoolSize);
  ASSERT_EQ(InfoWith(&coder, Base420(), &meta), 0u);
  EXPECT_EQ(meta.width, 64u);
  EXPECT_EQ(meta.downSampleFactor, 7u);
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore);
}

TEST(DecodePool, RepeatedFailedDecodesDoNotExhaustTheReusedControl) {
  // The wide picture makes the row buffers of a decode large, so memory left behind by failed
  // decodes would soon use up the control's sub-pool.
  const RgbImage img = MakeSyntheticImage(8000, 32, Pattern::kGradient, 1);
  const std::vector<uint8_t> good = RefEncode(img, 75, 7);
  std::vector<uint8_t> cut = good;
  cut.resize(cut.size() * 3 / 4);
  TestPool pool(12u << 20);
  const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
  {
    KrelSimpJpegCoder coder(&pool.mgr);
    std::vector<uint8_t> out(img.width * img.height * 3);
    for (int i = 0; i < 40; i++) {
      const uint32_t code = DecodeWith(&coder, cut, &out);
      // Checks the module and not just the failure: if the memory ran out during the 40 rounds,
      // the code would come from a shortage and not from the cut data.
      ASSERT_EQ(QrxErrModule(code), kModHuff) << i << " " << CodeText(code);
    }
    ASSERT_EQ(DecodeWith(&coder, good, &out), 0u);
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore);
    // Fails once more so that the control is still allocated when the coder goes out of scope; the
    // check behind the block then sees whether the destructor gives it back.
    EXPECT_NE(DecodeWith(&coder, cut, &out), 0u);
  }
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore) << "the coder's destructor removes the control";
}

// A sub-pool too small at any step: every shortfall is reported as kind 0xFE by the step that
// met it (header blocks in module 0xEA, pixel blocks in the module of their stage), each block kind
// with its own code,
// and the first size that suffices decodes the stream exactly.
TEST(DecodePool, EveryShortSubPoolFailsWithTheCodeOfTheBlockItMissed) {
  for (const std::vector<uint8_t>* jpeg : {&Base420(), &Base444()}) {
    // The comment makes the parser allocate a block for it as well, which adds one more shortage
    // to be met.
    const std::vector<uint8_t> comment = WithComment(*jpeg, {'x', 'y'});
    std::set<uint32_t> codes;
    std::vector<uint8_t> expected;
    {
      const DecodeResult ref = DecodeOurs(comment, 64, 48);
      ASSERT_EQ(ref.code, 0u);
      expected = ref.pixels;
    }
    bool decoded = false;
    // Grows the sub-pool in steps of 128 bytes until the stream decodes, so the shortage moves
    // from the first block requested to the last. Each size starts with a new buffer, manager and
    // control.
    for (uint32_t size = 256; size < (1u << 20) && !decoded; size += 128) {
      std::vector<uint8_t> subBuffer(size);
      KrelSimpMemMgr sub(subBuffer.data(), size);
      KrelSimpJpegDecodeCtrlMgr ctrl(&sub);
      std::vector<uint8_t> out(64 * 48 * 3);
      KrelSimpImage image;
      image.data = out.data();
      image.bufLen = static_cast<uint32_t>(out.size());
      ctrl.SetStream(comment.data(), static_cast<uint32_t>(comment.size()));
      ctrl.SetImage(&image);
      uint32_t code = ctrl.KrelParseHeader();
      if (code == 0) code = ctrl.KrelJpegStartDecomp();
      if (code == 0) code = ctrl.KrelParseHeader();
      if (code == 0) {
        decoded = true;
        EXPECT_EQ(out, expected);
        break;
      }
      // Until the size suffices, a shortage is the only failure allowed. Another kind would mean
      // that a step went on without its block and stumbled later.
      ASSERT_EQ(QrxErrKind(code), QRX_KIND_READ) << "sub-pool of " << size << " bytes: " << CodeText(code);
      const uint32_t module = QrxErrModule(code);
      ASSERT_TRUE(module == kModHeader || module == kModDecode || module == kModHuff || module == kModCoef ||
                  module == kModUpsample || module == kModColor)
          << CodeText(code);
      codes.insert(code);
    }
    // Without this check the loop could run to its 1 MiB limit with nothing but failures and still
    // pass.
    EXPECT_TRUE(decoded);
    // Quantization and Huffman tables, components, comment; range limit, colour tables, up-sampler
    // and its rows, post controller, dequantization tables, entropy decoder, coefficient blocks,
    // main controller and rows, column ranges, derived tables, latched tables, output row.
    EXPECT_GE(codes.size(), 15u);
  }
}

// The widest stream allowed fits the sub-pool in every sampling layout.
TEST(DecodePool, WidestStreamFitsTheSubPool) {
  // 65500 is the widest picture the decoder accepts, and 17 rows are one more than a 16-row unit,
  // so a second row of units is needed in 4:2:0 and a third in 4:4:4.
  const RgbImage img = MakeSyntheticImage(65500, 17, Pattern::kGradient, 3);
  for (int factor : {1, 3, 7}) {
    const std::vector<uint8_t> jpeg = RefEncode(img, 50, factor);
    const DecodeResult ours = DecodeOurs(jpeg, img.width, img.height);
    ASSERT_EQ(ours.code, 0u) << "factor " << factor << " " << CodeText(ours.code);
  }
  // Chroma sampled above luminance makes the largest buffers.
  const std::vector<uint8_t> jpeg = WithSampling(RefEncode(img, 50, 1), 0x11, 0x22, 0x22);
  TestPool pool(30u << 20);
  TestPool sub(kKrelDecodeSubPoolSize);
  KrelSimpJpegDecodeCtrlMgr ctrl(&sub.mgr);
  std::vector<uint8_t> out(img.width * img.height * 3);
  KrelSimpImage image;
  image.data = out.data();
  image.bufLen = static_cast<uint32_t>(out.size());
  ctrl.SetStream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
  ctrl.SetImage(&image);
  ASSERT_EQ(ctrl.KrelParseHeader(), 0u);
  const uint32_t code = ctrl.KrelJpegStartDecomp();
  // The data was coded as 4:4:4 and does not match the changed header, so the decode is allowed to
  // fail on it. Just the kind that stands for a memory shortage is excluded.
  EXPECT_NE(QrxErrKind(code), QRX_KIND_READ) << "no sub-pool exhaustion: " << CodeText(code);
}

}  // namespace
