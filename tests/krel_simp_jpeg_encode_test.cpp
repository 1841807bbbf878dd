// Baseline JPEG encoder: streams byte for byte equal to libjpeg's (accurate DCT, standard tables,
// no optimised coding) through both the vector and the scalar kernels; header bytes, comment,
// quality rules, input checks, output-full handling with a guard region, the facade's pools,
// memory independent of the height, round trips through libjpeg, and the vector kernels
// against their scalar twins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "imagekernels/krel_jpeg_tables.h"
#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_pri_encode.h"
#include "imagekernels/simd/cpu_features.h"
#include "imagekernels/simd/jpeg_color_enc.h"
#include "imagekernels/simd/jpeg_downsample.h"
#include "imagekernels/simd/jpeg_fdct.h"
#include "imagekernels/simd/jpeg_huff_enc.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "utils/qrx_error.h"

namespace {
// The sum of the fixed segments: SOI 2, APP0 18, two DQT of 69, SOF 19, DHT of 33, 183, 33 and
// 183, and SOS 14, which makes 623. The comment tests subtract the 14 SOS bytes again to find the
// end of the Huffman tables at 609.
constexpr size_t kHeaderBytes = 623;  // SOI to the end of SOS without a comment

// A pool on an aligned heap buffer, as the entry points build them.
struct Pool {
  // aligned_alloc wants a size that is a multiple of the alignment, so the allocation is rounded
  // up to 128 bytes (200 becomes 256). The manager is still told the unrounded size, which lets
  // the pool tests set its length to the byte.
  explicit Pool(size_t bytes)
      : buffer(static_cast<uint8_t*>(std::aligned_alloc(128, (bytes + 127) / 128 * 128))),
        mgr(buffer, static_cast<uint32_t>(bytes)) {}
  ~Pool() { std::free(buffer); }
  // The destructor frees the buffer, so a copied pool would free the same memory twice.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Must stay declared before mgr: members are initialised in declaration order, and the
  // initialiser of mgr reads buffer.
  uint8_t* buffer;
  KrelSimpMemMgr mgr;
};

// The result borrows the pixels of img, so img has to outlive it. The const_cast is there because
// the image type holds a non-const pointer. Both lengths are the packed size, width * height * 3.
KrelSimpImage ImageOf(const RgbImage& img) {
  KrelSimpImage image;
  image.data = const_cast<uint8_t*>(img.pixels.data());
  image.dataLen = static_cast<uint32_t>(img.pixels.size());
  image.bufLen = image.dataLen;
  image.width = img.width;
  image.height = img.height;
  image.channel = 3;
  return image;
}

KrelSimpJpegEncodeParam ParamOf(uint32_t quality, uint32_t factor) {
  KrelSimpJpegEncodeParam param;
  param.quality = quality;
  param.downSampleFactor = factor;
  return param;
}

// Twice the raw size covers pictures that grow when coded at high quality, and the fixed 4096
// bytes cover tiny ones: a 1x1 picture has 3 bytes of pixels but needs more than 623 bytes of
// stream, and gets 4102.
size_t CapacityFor(const RgbImage& img) { return img.pixels.size() * 2 + 4096; }

// Encodes through the facade on a pool of 20 MiB plus the input, as the entry points do.
uint32_t EncodeFacade(const RgbImage& img, const KrelSimpJpegEncodeParam& param, std::vector<uint8_t>* out,
                      size_t capacity = 0) {
  // Zero stands for "pick a roomy size", so this helper cannot pass a capacity of zero on to the
  // coder. The test of that case calls the coder directly.
  if (capacity == 0) capacity = CapacityFor(img);
  Pool pool(20u * 1024 * 1024 + img.pixels.size());
  KrelSimpJpegCoder coder(&pool.mgr);
  KrelSimpImage image = ImageOf(img);
  out->assign(capacity, 0);
  uint32_t length = 0;
  const uint32_t ret = coder.KrelSimpEncodeJpeg(&image, out->data(), static_cast<uint32_t>(capacity), &length, &param);
  // After a failure the output is emptied. Tests that inspect the bytes left behind by a failed
  // call therefore use the coder themselves instead of this helper.
  out->resize(ret == QRX_OK ? length : 0);
  return ret;
}

// Encodes with a control on its own 5 MiB sub-pool, choosing the kernels.
uint32_t EncodeControl(const RgbImage& img, const KrelSimpJpegEncodeParam& param, const KrelJpegEncodeKernels* kernels,
                       std::vector<uint8_t>* out) {
  // The same 5 MiB that the facade hands out as a sub-pool when the caller's pool is small. Going
  // round the facade gives access to SetKernels, so one process can run both the scalar and the
  // vector path.
  Pool sub(0x500000);
  KrelSimpJpegEncodeCtrlMgr ctrl(&sub.mgr);
  ctrl.SetKernels(kernels);
  KrelSimpImage image = ImageOf(img);
  out->assign(CapacityFor(img), 0);
  uint32_t length = 0;
  // The control takes the parameters before the length pointer, while the facade's call takes them
  // after it.
  const uint32_t ret =
      ctrl.KrelStartEncodeJpeg(&image, out->data(), static_cast<uint32_t>(out->size()), &param, &length);
  out->resize(ret == QRX_OK ? length : 0);
  return ret;
}

// An error code carries a module and a kind. Tests check these two parts rather than the whole
// number, so the remaining part of a code can change without breaking them.
void ExpectCode(uint32_t code, uint32_t module, uint32_t kind) {
  EXPECT_NE(code, QRX_OK);
  EXPECT_EQ(QrxErrModule(code), module) << std::hex << code;
  EXPECT_EQ(QrxErrKind(code), kind) << std::hex << code;
}

// Offset of the first marker `code` in the header part of a stream.
size_t FindMarker(const std::vector<uint8_t>& s, uint8_t code) {
  // A plain scan for the byte pair that does not step over segments, so a pair inside a payload
  // would match too. It is used for markers that occur early in the header. Returns the stream
  // size when nothing matches; the i + 1 bound also copes with an empty stream.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == 0xFF && s[i + 1] == code) return i;
  }
  return s.size();
}

// The 64 entries of DQT table `number`, back in natural order.
std::vector<int> QuantTable(const std::vector<uint8_t>& s, int number) {
  // Starts at the first DQT and hops from segment to segment until the table number matches. The
  // length field is big-endian and leaves out the two marker bytes, hence the extra 2: a length of
  // 67 moves on by 69, from offset 20 to 89.
  size_t at = FindMarker(s, 0xDB);
  while (at < s.size() && s[at + 4] != number) at += 2 + (s[at + 2] << 8 | s[at + 3]);
  std::vector<int> table(64);
  // The payload begins 5 bytes in, after the marker (2), the length (2) and the table number (1).
  // Its entries are in zig-zag order, and the order table turns position k into the natural index.
  for (int k = 0; k < 64; ++k) table[krelSimpJpegNaturalOrder[k]] = s[at + 5 + k];
  return table;
}

// The oracle test walks this list with a literal modulus of 7, so a pattern added here needs that
// number changed as well.
const Pattern kPatterns[] = {Pattern::kPhoto, Pattern::kGradient, Pattern::kTexture, Pattern::kNoise,
                             Pattern::kEdges, Pattern::kFlat,     Pattern::kTissue};

// ---- Byte-for-byte oracle ---------------------------------------------------------------

struct OracleCase {
  uint32_t width;
  uint32_t height;
  // Chroma sampling: 1 gives 1x1, 3 gives 2x1 and 7 gives 2x2, as the SOF check in the header test
  // spells out.
  uint32_t factor;
};

class EncoderMatchesLibjpeg : public ::testing::TestWithParam<OracleCase> {};

TEST_P(EncoderMatchesLibjpeg, StreamsIdenticalForQualitiesAndContent) {
  const OracleCase c = GetParam();
  // Both ends of the range, plus 49, 50 and 51 around the point where the quality formula changes:
  // below 50 the scale is 5000 / q, from 50 on it is 200 - 2q, so these three give 102, 100 and
  // 98.
  const int qualities[] = {1, 3, 10, 25, 49, 50, 51, 75, 85, 90, 95, 99, 100};
  int index = 0;
  for (int q : qualities) {
    // Patterns rotate along with the qualities instead of forming a full product. With 13
    // qualities and 7 patterns, the photo pattern meets qualities 1 and 75, while the tissue
    // pattern comes up once, at quality 51.
    const Pattern pattern = kPatterns[index % 7];
    const RgbImage img = MakeSyntheticImage(c.width, c.height, pattern, 100 + index);
    ++index;
    const std::vector<uint8_t> ref = RefEncode(img, q, static_cast<int>(c.factor));
    ASSERT_FALSE(ref.empty());
    // The scalar path runs on any machine. The getter for the AVX2 kernels may return null, and
    // then the vector path is left out without failing the test.
    std::vector<const KrelJpegEncodeKernels*> paths = {KrelJpegEncodeKernelsScalar()};
    if (KrelJpegEncodeKernelsAvx2() != nullptr) paths.push_back(KrelJpegEncodeKernelsAvx2());
    for (const KrelJpegEncodeKernels* kernels : paths) {
      const char* vector = kernels->name;
      std::vector<uint8_t> ours;
      ASSERT_EQ(EncodeControl(img, ParamOf(q, c.factor), kernels, &ours), QRX_OK);
      // Has to come before the comparison below: this form of std::mismatch takes no end for the
      // second range and would read past ref if our stream were longer.
      ASSERT_EQ(ours.size(), ref.size()) << "quality " << q << " pattern " << int(pattern) << " kernels " << vector;
      const auto diff = std::mismatch(ours.begin(), ours.end(), ref.begin());
      ASSERT_TRUE(diff.first == ours.end()) << "first difference at byte " << (diff.first - ours.begin()) << " quality "
                                            << q << " pattern " << int(pattern) << " kernels " << vector;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SizesAndFactors, EncoderMatchesLibjpeg,
                         ::testing::Values(OracleCase{1, 1, 1}, OracleCase{1, 1, 3}, OracleCase{1, 1, 7},
                                           OracleCase{17, 9, 1}, OracleCase{17, 9, 3}, OracleCase{17, 9, 7},
                                           OracleCase{255, 257, 1}, OracleCase{255, 257, 3}, OracleCase{255, 257, 7},
                                           OracleCase{256, 256, 1}, OracleCase{256, 256, 3}, OracleCase{256, 256, 7},
                                           OracleCase{2047, 13, 1}, OracleCase{2047, 13, 3}, OracleCase{2047, 13, 7},
                                           OracleCase{16, 16, 7}, OracleCase{33, 17, 3}, OracleCase{8, 40, 7}),
                         [](const ::testing::TestParamInfo<OracleCase>& info) {
                           // Names such as 255x257_f7. The test framework accepts letters, digits
                           // and underscores in a parameter name and wants the names to be unique,
                           // so the three values are joined without other punctuation.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_f" +
                                  std::to_string(info.param.factor);
                         });

TEST(KrelSimpJpegEncode, FacadeStreamEqualsLibjpegAndIsRepeatable) {
  const RgbImage img = MakeSyntheticImage(256, 256, Pattern::kPhoto, 7);
  std::vector<uint8_t> first, second;
  ASSERT_EQ(EncodeFacade(img, ParamOf(90, 7), &first), QRX_OK);
  // The second run gets a new pool whose memory aligned_alloc does not clear, so a stream that
  // depended on leftover pool contents could differ from the first.
  ASSERT_EQ(EncodeFacade(img, ParamOf(90, 7), &second), QRX_OK);
  EXPECT_EQ(first, RefEncode(img, 90, 7));
  EXPECT_EQ(first, second);
}

// A tile encoded in place from a larger picture (rows a picture row apart) gives libjpeg's stream
// of the cut-out tile: for tiles inside the picture and at its right and bottom edges, where the
// last row ends the picture's buffer (a read past it is an overflow the ASan build reports).
TEST(KrelSimpJpegEncode, RowStrideEncodesATileInPlaceAsLibjpegEncodesItsCopy) {
  const RgbImage img = MakeSyntheticImage(75, 53, Pattern::kPhoto, 8);
  // The distance between rows in bytes, 225 for a width of 75. It is 64 bits wide so that the row
  // offset computed from it below is a 64-bit product too.
  const uint64_t stride = uint64_t{img.width} * 3;
  struct Case {
    uint32_t x, y, w, h, factor;
  };
  // In order: the top left corner, a tile with odd offsets inside the picture, one that touches
  // both the right and bottom edges (40 + 35 = 75, 20 + 33 = 53), the very last pixel, and the
  // whole picture, where the stride equals the row length.
  const Case cases[] = {{0, 0, 32, 16, 7}, {9, 5, 33, 17, 3}, {40, 20, 35, 33, 7}, {74, 52, 1, 1, 1}, {0, 0, 75, 53, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " factor " << c.factor);
    // Encoding from a fresh copy puts the end of the picture at the end of a newly made vector,
    // which is what lets a read beyond the last row show up as an overflow.
    const std::vector<uint8_t> picture(img.pixels);
    KrelSimpImage tile;
    // Address of the tile's first pixel. For the tile at 9,5 this is 5 * 225 + 9 * 3 = 1152 bytes
    // into the picture.
    tile.data = const_cast<uint8_t*>(picture.data()) + c.y * stride + uint64_t{c.x} * 3;
    tile.width = c.w;
    tile.height = c.h;
    tile.channel = 3;
    // The packed size of the tile, not the span it covers in the picture: 33 * 17 * 3 = 1683 for
    // the second case. The length check of the encoder compares against this value even when a
    // stride is given.
    tile.dataLen = c.w * c.h * 3;
    tile.bufLen = tile.dataLen;
    Pool pool(0x1000000);
    KrelSimpJpegCoder coder(&pool.mgr);
    const KrelSimpJpegEncodeParam param = ParamOf(70, c.factor);
    std::vector<uint8_t> out(64 * 1024);
    uint32_t length = 0;
    ASSERT_EQ(coder.KrelSimpEncodeJpeg(&tile, out.data(), static_cast<uint32_t>(out.size()), &length, &param, stride),
              QRX_OK);
    out.resize(length);
    EXPECT_EQ(out, RefEncode(Crop(img, c.x, c.y, c.w, c.h), 70, static_cast<int>(c.factor)));
  }
}

// A stride shorter than a row of the picture is refused before any byte is written.
TEST(KrelSimpJpegEncode, RowStrideBelowTheRowIsRefused) {
  const RgbImage img = MakeSyntheticImage(16, 8, Pattern::kPhoto, 9);
  KrelSimpImage image = ImageOf(img);
  const KrelSimpJpegEncodeParam param = ParamOf(75, 3);
  // The 0x5A filler shows any write to the output, and the odd starting length of 77 shows that
  // the call sets the length to 0 on failure and does not merely leave it alone.
  std::vector<uint8_t> out(4096, 0x5A);
  uint32_t length = 77;
  Pool pool(0x1000000);
  KrelSimpJpegCoder coder(&pool.mgr);
  // A row holds 16 * 3 = 48 bytes, so 47 is the largest stride that must be refused.
  ExpectCode(coder.KrelSimpEncodeJpeg(&image, out.data(), 4096, &length, &param, 16 * 3 - 1), QRX_MODULE_KREL_ENCODE,
             QRX_KIND_INVALID);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
}

// ---- Header bytes, comment, options ---------------------------------------------------------

TEST(KrelSimpJpegEncode, HeaderBytesAndLayout) {
  // The width is above 255 so that both bytes of the size field matter: 300 is written as 0x01
  // 0x2C. The height of 200 leaves its high byte at zero.
  const RgbImage img = MakeSyntheticImage(300, 200, Pattern::kPhoto, 1);
  for (uint32_t factor : {1u, 3u, 7u}) {
    std::vector<uint8_t> s;
    ASSERT_EQ(EncodeFacade(img, ParamOf(75, factor), &s), QRX_OK);
    // SOI followed by the JFIF APP0 segment: version 1.1, no density unit, a 1 to 1 pixel aspect
    // and no thumbnail. These 20 bytes put the first DQT at offset 20.
    const std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                       0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), s.begin()));
    EXPECT_EQ(FindMarker(s, 0xDB), 20u);
    const size_t sof = FindMarker(s, 0xC0);
    // Each DQT takes 2 marker bytes, 2 length bytes, 1 table number and 64 entries, 69 together,
    // so SOF begins at 158.
    ASSERT_EQ(sof, 20u + 2 * 69);
    // The luma sampling byte has the horizontal factor in its high nibble and the vertical one in
    // its low nibble, so 0x21 means chroma is halved across but not down. Both chroma components
    // stay at 0x11.
    const uint8_t hv = factor == 1 ? 0x11 : (factor == 3 ? 0x21 : 0x22);
    const std::vector<uint8_t> sofBytes = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 200,  0x01, 300 - 256, 0x03,
                                           0x01, hv,   0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    EXPECT_TRUE(std::equal(sofBytes.begin(), sofBytes.end(), s.begin() + sof));
    // Low bytes of the segment lengths: 2 length bytes, 1 class byte, 16 counts, and 12 symbols
    // for a DC table or 162 for an AC table, giving 31 and 181.
    const std::vector<uint8_t> dhtLengths = {0x1F, 0xB5, 0x1F, 0xB5};
    // The high nibble is the class (0 for DC, 1 for AC) and the low nibble the table number, so
    // both luma tables come before both chroma tables.
    const std::vector<uint8_t> dhtClasses = {0x00, 0x10, 0x01, 0x11};
    size_t at = sof + 19;
    for (int t = 0; t < 4; ++t) {
      ASSERT_EQ(s[at], 0xFF);
      ASSERT_EQ(s[at + 1], 0xC4);
      EXPECT_EQ(s[at + 3], dhtLengths[t]);
      EXPECT_EQ(s[at + 4], dhtClasses[t]);
      // The low length byte is enough to step on, because none of the four segments reaches 256
      // bytes.
      at += 2 + s[at + 3];
    }
    const std::vector<uint8_t> sos = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                      0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    EXPECT_TRUE(std::equal(sos.begin(), sos.end(), s.begin() + at));
    EXPECT_EQ(at + sos.size(), kHeaderBytes);
    EXPECT_EQ(s[s.size() - 2], 0xFF);
    EXPECT_EQ(s[s.size() - 1], 0xD9);
  }
}

TEST(KrelSimpJpegEncode, CommentSegmentFollowsTheHuffmanTables) {
  const RgbImage img = MakeSyntheticImage(40, 24, Pattern::kTexture, 2);
  std::vector<uint8_t> plain;
  ASSERT_EQ(EncodeFacade(img, ParamOf(80, 3), &plain), QRX_OK);
  struct Case {
    uint8_t isAddCom;
    uint32_t comLen;
  } cases[] = {{1, 4}, {1, 1}, {1, 32}, {1, 0}, {0, 4}};
  // Lengths from 1 to 32 give a segment. A set flag with length 0, and a length without the flag,
  // must both leave the stream exactly as it is without a comment.
  for (const Case& c : cases) {
    KrelSimpJpegEncodeParam param = ParamOf(80, 3);
    param.isAddCom = c.isAddCom;
    param.comLen = c.comLen;
    // Fills the whole array, also beyond comLen, so that a segment copying too many bytes would
    // carry recognisable values into the stream.
    for (uint32_t i = 0; i < kKrelComMaxLen; ++i) param.comData[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> s;
    ASSERT_EQ(EncodeFacade(img, param, &s), QRX_OK);
    const bool written = c.isAddCom != 0 && c.comLen != 0;
    if (!written) {
      EXPECT_EQ(s, plain);
      continue;
    }
    const size_t sos = kHeaderBytes - 14;
    // The segment adds its marker and length field, 4 bytes, to the text: a comment of 4 bytes
    // makes the stream 8 bytes longer.
    ASSERT_EQ(s.size(), plain.size() + 4 + c.comLen);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + sos, s.begin()));
    // The length field counts itself but not the marker, so 4 bytes of text are announced as 6.
    // The longest case gives 34, which is why the high byte can be a constant zero.
    std::vector<uint8_t> com = {0xFF, 0xFE, 0x00, static_cast<uint8_t>(c.comLen + 2)};
    for (uint32_t i = 0; i < c.comLen; ++i) com.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_TRUE(std::equal(com.begin(), com.end(), s.begin() + sos));
    // Everything from SOS on is merely shifted. The comment must not touch the scan header or the
    // coded data.
    EXPECT_TRUE(std::equal(plain.begin() + sos, plain.end(), s.begin() + sos + com.size()));
  }
}

TEST(KrelSimpJpegEncode, OverlongCommentFailsAfterTheHuffmanTables) {
  const RgbImage img = MakeSyntheticImage(16, 16, Pattern::kGradient, 3);
  KrelSimpJpegEncodeParam param = ParamOf(80, 7);
  param.isAddCom = 1;
  // One more than the longest comment the test above gets written.
  param.comLen = 33;
  std::vector<uint8_t> plain, s;
  ASSERT_EQ(EncodeFacade(img, ParamOf(80, 7), &plain), QRX_OK);
  Pool pool(0x1000000);
  KrelSimpJpegCoder coder(&pool.mgr);
  KrelSimpImage image = ImageOf(img);
  std::vector<uint8_t> out(8192, 0x5A);
  uint32_t length = 1234;
  // Unlike a bad picture, this is noticed once output has begun, so the kind differs from that of
  // the input checks. The length is still reset to 0 although 609 bytes of header are already in
  // the buffer.
  ExpectCode(coder.KrelSimpEncodeJpeg(&image, out.data(), 8192, &length, &param), QRX_MODULE_KREL_ENCODE,
             QRX_KIND_STATE);
  EXPECT_EQ(length, 0u);
  const size_t dhtEnd = kHeaderBytes - 14;
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + dhtEnd, out.begin()));
  // The first byte after the tables still holds the filler, so not even the comment marker was
  // written.
  EXPECT_EQ(out[dhtEnd], 0x5A);
}

TEST(KrelSimpJpegEncode, QualityMappingIncludingZeroAndAboveHundred) {
  const RgbImage img = MakeSyntheticImage(64, 48, Pattern::kPhoto, 4);
  // Uses EXPECT instead of ASSERT because a fatal assertion returns without a value, which does
  // not compile in a lambda that returns the stream.
  auto encode = [&](uint32_t q) {
    std::vector<uint8_t> s;
    EXPECT_EQ(EncodeFacade(img, ParamOf(q, 7), &s), QRX_OK);
    return s;
  };
  // Independent reference: the IJG scaling of the example tables for quality 1..100.
  for (uint32_t q : {1u, 2u, 20u, 49u, 50u, 64u, 75u, 98u, 100u}) {
    // Integer arithmetic as in the IJG code: quality 20 gives 250 percent, 75 gives 50 and 100
    // gives 0. At 100 the scaled entries become 50 / 100 = 0, and the clamp lifts them to 1, since
    // a divisor of zero would be useless.
    const uint32_t scale = q < 50 ? 5000 / q : 200 - 2 * q;
    const std::vector<uint8_t> s = encode(q);
    const std::vector<int> luma = QuantTable(s, 0), chroma = QuantTable(s, 1);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(luma[i], std::clamp<int>((krelSimpStdLuminanceQuantTbl[i] * scale + 50) / 100, 1, 255));
      EXPECT_EQ(chroma[i], std::clamp<int>((krelSimpStdChrominanceQuantTbl[i] * scale + 50) / 100, 1, 255));
    }
  }
  const std::vector<uint8_t> q75 = encode(75);
  const size_t dqt = FindMarker(q75, 0xDB);
  // Fixed numbers that do not depend on the encoder's own tables: the first zig-zag entries 16, 11
  // and 12 of the standard luma table at 50 percent give 850 / 100 = 8, 600 / 100 = 6 and 650 /
  // 100 = 6.
  EXPECT_EQ(q75[dqt + 5], 8);
  EXPECT_EQ(q75[dqt + 6], 6);
  EXPECT_EQ(q75[dqt + 7], 6);
  // The chroma table follows 69 bytes later. Its first entry 17 becomes (850 + 50) / 100 = 9.
  EXPECT_EQ(q75[dqt + 69 + 5], 9);
  for (uint32_t q : {1u, 100u, 0u}) {
    const std::vector<uint8_t> s = encode(q);
    for (int t = 0; t < 2; ++t) {
      // At quality 1 the scale is 5000 percent, which pushes even the small entries past 255,
      // where the clamp holds them. Quality 0 is expected to give the same all-ones tables as
      // quality 100.
      for (int v : QuantTable(s, t)) EXPECT_EQ(v, q == 1 ? 255 : 1) << "quality " << q;
    }
  }
  EXPECT_EQ(encode(0), encode(100));
  // Qualities above 100 are not refused and not clamped to 100: they fall back to the result for
  // 50, up to the largest 32-bit value.
  EXPECT_EQ(encode(101), encode(50));
  EXPECT_EQ(encode(0xFFFFFFFFu), encode(50));
}

TEST(KrelSimpJpegEncode, DownSampleFactorZeroIsTwoByOneAndOthersAreRejected) {
  const RgbImage img = MakeSyntheticImage(50, 30, Pattern::kEdges, 5);
  std::vector<uint8_t> zero, three;
  ASSERT_EQ(EncodeFacade(img, ParamOf(85, 0), &zero), QRX_OK);
  ASSERT_EQ(EncodeFacade(img, ParamOf(85, 3), &three), QRX_OK);
  EXPECT_EQ(zero, three);
  // The gaps between the accepted factors, the first value above them and the largest 32-bit
  // value. They are refused with the state kind, not with the invalid kind used for bad pictures.
  for (uint32_t factor : {2u, 4u, 5u, 6u, 8u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> s;
    ExpectCode(EncodeFacade(img, ParamOf(85, factor), &s), QRX_MODULE_KREL_ENCODE, QRX_KIND_STATE);
  }
}

// ---- Input checks -------------------------------------------------------------------------

TEST(KrelSimpJpegEncode, InvalidPicturesAreRejectedBeforeAnyByteIsWritten) {
  // 210000 bytes, enough for the 196503 that the 65501-pixel cases claim. The wrapping case claims
  // far more than is there, so it has to be refused before any pixel is read.
  std::vector<uint8_t> pixels(3 * 70000, 0x80);
  struct Case {
    const char* what;
    // The length fits the sides where another rule is under test. For width 65501 it is the
    // correct 196503, leaving the side limit as the reason to refuse. For 0x80000010 it is 0x30,
    // the product cut to 32 bits, so a 32-bit comparison alone would accept that picture.
    uint32_t width, height, channel, dataLen;
    bool noData;
    uint32_t kind;
  } cases[] = {
      {"width 0", 0, 10, 3, 0, false, QRX_KIND_INVALID},
      {"height 0", 10, 0, 3, 0, false, QRX_KIND_INVALID},
      {"width 65501", 65501, 1, 3, 3 * 65501, false, QRX_KIND_INVALID},
      {"height 65501", 1, 65501, 3, 3 * 65501, false, QRX_KIND_INVALID},
      {"negative width", 0x80000010u, 1, 3, 0x30, false, QRX_KIND_INVALID},
      {"dataLen one short", 100, 10, 3, 2999, false, QRX_KIND_INVALID},
      {"dataLen one long", 100, 10, 3, 3001, false, QRX_KIND_INVALID},
      {"four channels", 100, 10, 4, 4000, false, QRX_KIND_INVALID},
      {"one channel", 100, 10, 1, 1000, false, QRX_KIND_INVALID},
      // 65500 * 65500 * 3 wraps in 32 bits to 4281565408: a short buffer must not pass.
      {"wrapping product", 65500, 65500, 3, 4281565408u, false, QRX_KIND_INVALID},
      {"no pixel buffer", 10, 10, 3, 300, true, QRX_KIND_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KrelSimpImage image;
    image.data = c.noData ? nullptr : pixels.data();
    image.width = c.width;
    image.height = c.height;
    image.channel = c.channel;
    image.dataLen = c.dataLen;
    image.bufLen = c.dataLen;
    Pool pool(0x1000000);
    const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
    KrelSimpJpegCoder coder(&pool.mgr);
    std::vector<uint8_t> out(4096, 0x5A);
    uint32_t length = 77;
    const KrelSimpJpegEncodeParam param = ParamOf(75, 7);
    ExpectCode(coder.KrelSimpEncodeJpeg(&image, out.data(), 4096, &length, &param), QRX_MODULE_KREL_ENCODE, c.kind);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    // A refused picture must leave the pool as it was, including whatever the facade took for its
    // control.
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore);
  }
}

TEST(KrelSimpJpegEncode, MissingArgumentsAndZeroCapacityFail) {
  const RgbImage img = MakeSyntheticImage(8, 8, Pattern::kFlat, 6);
  KrelSimpImage image = ImageOf(img);
  const KrelSimpJpegEncodeParam param = ParamOf(75, 1);
  std::vector<uint8_t> out(4096);
  uint32_t length = 0;
  Pool pool(0x1000000);
  // One coder serves all five calls, and each call has a single thing missing, so a failure can be
  // put down to that argument. A capacity of zero is reported with the same kind as a null
  // pointer.
  KrelSimpJpegCoder coder(&pool.mgr);
  ExpectCode(coder.KrelSimpEncodeJpeg(nullptr, out.data(), 4096, &length, &param), QRX_MODULE_KREL_ENCODE,
             QRX_KIND_READ);
  ExpectCode(coder.KrelSimpEncodeJpeg(&image, nullptr, 4096, &length, &param), QRX_MODULE_KREL_ENCODE, QRX_KIND_READ);
  ExpectCode(coder.KrelSimpEncodeJpeg(&image, out.data(), 4096, nullptr, &param), QRX_MODULE_KREL_ENCODE,
             QRX_KIND_READ);
  ExpectCode(coder.KrelSimpEncodeJpeg(&image, out.data(), 4096, &length, nullptr), QRX_MODULE_KREL_ENCODE,
             QRX_KIND_READ);
  ExpectCode(coder.KrelSimpEncodeJpeg(&image, out.data(), 0, &length, &param), QRX_MODULE_KREL_ENCODE, QRX_KIND_READ);
}

// ---- Output full ----------------------------------------------------------------------------

// Every capacity below the stream length fails with kind 0xFE and writes nothing past the
// capacity; every capacity from the stream length on gives the whole stream.
TEST(KrelSimpJpegEncode, OutputFullAtEveryCutPointNeverWritesPastCapacity) {
  // The largest capacity tried is 4 above the stream length and the buffer has 8 spare bytes
  // before the guard, so at least 1024 filler bytes lie beyond the capacity in every round.
  constexpr size_t kGuard = 1024;
  struct Case {
    uint32_t width, height, factor, quality;
    Pattern pattern;
  } cases[] = {{96, 64, 7, 95, Pattern::kNoise}, {130, 40, 1, 60, Pattern::kPhoto}, {1, 1, 3, 75, Pattern::kFlat}};
  for (const Case& c : cases) {
    const RgbImage img = MakeSyntheticImage(c.width, c.height, c.pattern, 9);
    std::vector<uint8_t> full;
    ASSERT_EQ(EncodeFacade(img, ParamOf(c.quality, c.factor), &full), QRX_OK);
    std::vector<size_t> cuts;
    // Dense where the code changes phase: each capacity up to 1400 covers the 623 header bytes and
    // the start of the coded data. The middle is sampled in steps of 97, and the last 600 are
    // dense again to catch the final flush and EOI. Repeated capacities do no harm.
    for (size_t cap = 1; cap <= std::min<size_t>(full.size() + 4, 1400); ++cap) cuts.push_back(cap);
    for (size_t cap = 1400; cap < full.size(); cap += 97) cuts.push_back(cap);
    for (size_t back = 0; back < 600 && back < full.size(); ++back) cuts.push_back(full.size() - back);
    Pool pool(0x1000000);
    KrelSimpJpegCoder coder(&pool.mgr);
    const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
    KrelSimpImage image = ImageOf(img);
    const KrelSimpJpegEncodeParam param = ParamOf(c.quality, c.factor);
    std::vector<uint8_t> out(full.size() + 8 + kGuard);
    for (size_t cap : cuts) {
      std::fill(out.begin(), out.end(), 0xA5);
      uint32_t length = 99;
      const uint32_t ret = coder.KrelSimpEncodeJpeg(&image, out.data(), static_cast<uint32_t>(cap), &length, &param);
      // Checked before the return code, since writing past the capacity is wrong whether the call
      // succeeds or fails.
      ASSERT_TRUE(std::all_of(out.begin() + cap, out.end(), [](uint8_t b) { return b == 0xA5; }))
          << "wrote past capacity " << cap;
      if (cap >= full.size()) {
        ASSERT_EQ(ret, QRX_OK) << cap;
        ASSERT_EQ(length, full.size());
        ASSERT_TRUE(std::equal(full.begin(), full.end(), out.begin()));
      } else {
        ASSERT_NE(ret, QRX_OK) << cap;
        ASSERT_EQ(QrxErrModule(ret), QRX_MODULE_KREL_ENCODE) << std::hex << ret;
        ASSERT_EQ(QrxErrKind(ret), QRX_KIND_READ) << std::hex << ret;
        ASSERT_EQ(length, 0u);
        // What was written is the start of the stream; the rest of the buffer is untouched.
        size_t same = 0;
        while (same < cap && out[same] == full[same]) ++same;
        // The loop finds the longest common start with the full stream; what follows must be
        // filler. A stream byte that happens to equal 0xA5 may carry the count into untouched
        // bytes, which does not weaken the check, because the remainder still has to be filler.
        ASSERT_TRUE(std::all_of(out.begin() + same, out.begin() + cap, [](uint8_t b) { return b == 0xA5; }))
            << "capacity " << cap << " differs at " << same;
      }
      // The same pool is used for all the cuts of a picture, so a failure path that kept a block
      // would be noticed at the first capacity that takes it.
      ASSERT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore);
    }
  }
}

TEST(KrelSimpJpegEncode, HeaderOverflowAndEoiCodes) {
  const RgbImage img = MakeSyntheticImage(32, 32, Pattern::kPhoto, 10);
  std::vector<uint8_t> full, s;
  ASSERT_EQ(EncodeFacade(img, ParamOf(75, 7), &full), QRX_OK);
  // With 622 bytes the header lacks its last byte, so the failure comes before any coded data.
  const uint32_t atHeader = EncodeFacade(img, ParamOf(75, 7), &s, kHeaderBytes - 1);
  ExpectCode(atHeader, QRX_MODULE_KREL_ENCODE, QRX_KIND_READ);
  EXPECT_EQ(EncodeFacade(img, ParamOf(75, 7), &s, 1), atHeader);  // one code for every header byte
  // Data ending two bytes before the capacity still receives the EOI; one byte less fails.
  EXPECT_EQ(EncodeFacade(img, ParamOf(75, 7), &s, full.size()), QRX_OK);
  EXPECT_EQ(s, full);
  // Leaves one byte for the two-byte EOI. The code is the same as for a full buffer in the header,
  // so callers cannot tell from it where the space ran out.
  const uint32_t atEoi = EncodeFacade(img, ParamOf(75, 7), &s, full.size() - 1);
  EXPECT_EQ(atEoi, atHeader);
}

// ---- Facade pools --------------------------------------------------------------------------

uint64_t RoundUp128(uint64_t v) { return (v + 127) / 128 * 128; }

TEST(KrelSimpJpegEncode, SubPoolIsFiveMebibytesOrHalfOfALargePool) {
  const uint64_t ctrl = RoundUp128(sizeof(KrelSimpJpegEncodeCtrlMgr));
  const uint64_t record = RoundUp128(sizeof(KrelSimpMemMgr));
  struct Case {
    // What is left decides the size of the sub-pool: up to 0xA00000 (10 MiB) it is a fixed 5 MiB,
    // above that half of the rest. With 0xA00080 free, half is 0x500040, which is no multiple of
    // 128 and so also tests the rounding of the block.
    uint64_t freeAfterControl;
    uint64_t subPool;
  } cases[] = {{0x9FFFFF, 0x500000},  // not above the threshold
               {0xA00000, 0x500000},
               {0xA00080, 0x500040},
               {30u * 1024 * 1024, 15u * 1024 * 1024}};
  for (const Case& c : cases) {
    // Pool length so that exactly c.freeAfterControl bytes are free once the control is taken.
    Pool pool(c.freeAfterControl + ctrl + 2 * 128);
    ASSERT_EQ(pool.mgr.GetUsefulBufSize(), c.freeAfterControl + ctrl + 128);
    const uint64_t before = pool.mgr.GetUsefulBufSize();
    KrelSimpJpegCoder coder(&pool.mgr);
    ASSERT_EQ(coder.KrelSimpInitEncodeCtrlMgr(), QRX_OK);
    const uint64_t taken = before - pool.mgr.GetUsefulBufSize();
    // Three blocks are taken, for the control, the sub-pool and the manager record of the
    // sub-pool, each rounded up to 128 and charged 128 more.
    EXPECT_EQ(taken, ctrl + 128 + RoundUp128(c.subPool) + 128 + record + 128) << std::hex << c.freeAfterControl;
    ASSERT_EQ(coder.KrelSimpInitEncodeCtrlMgr(), QRX_OK);  // an existing control is kept
    EXPECT_EQ(before - pool.mgr.GetUsefulBufSize(), taken);
    // Destroying the control has to give back all three blocks, not just the control itself.
    coder.KrelSimpDestroyEncodeCtrlMgr();
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), before);
  }
}

TEST(KrelSimpJpegEncode, PoolTooSmallFailsWithDistinctCodesAndLeavesThePoolAsItWas) {
  const uint64_t ctrl = RoundUp128(sizeof(KrelSimpJpegEncodeCtrlMgr));
  const RgbImage img = MakeSyntheticImage(16, 16, Pattern::kPhoto, 11);
  // No room for the control; room for the control only; room for control and sub-pool only.
  const uint64_t lengths[] = {ctrl, ctrl + 256 + 0x100000, ctrl + 256 + 0x500000 + 128};
  std::vector<uint32_t> codes;
  for (uint64_t length : lengths) {
    Pool pool(length);
    const uint64_t before = pool.mgr.GetUsefulBufSize();
    KrelSimpJpegCoder coder(&pool.mgr);
    std::vector<uint8_t> out(8192);
    uint32_t outLength = 5;
    KrelSimpImage image = ImageOf(img);
    const KrelSimpJpegEncodeParam param = ParamOf(75, 7);
    const uint32_t ret = coder.KrelSimpEncodeJpeg(&image, out.data(), 8192, &outLength, &param);
    // These failures carry the facade's own module, not the encoder's, because the encoder has not
    // been started yet.
    ExpectCode(ret, QRX_MODULE_KREL_JPEG, QRX_KIND_READ);
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), before);
    codes.push_back(ret);
  }
  // std::unique drops neighbours that are equal, so the codes are sorted first. If nothing is
  // dropped, the three failures can be told apart.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(std::unique(codes.begin(), codes.end()), codes.end());
}

TEST(KrelSimpJpegEncode, CallerPoolIsWholeAgainAfterSuccessAndFailure) {
  const RgbImage img = MakeSyntheticImage(200, 120, Pattern::kPhoto, 12);
  // Large enough that the sub-pool is half of what is free and not the fixed 5 MiB, so this
  // release path is covered too.
  Pool pool(40u * 1024 * 1024);
  const uint64_t before = pool.mgr.GetUsefulBufSize();
  KrelSimpJpegCoder coder(&pool.mgr);
  KrelSimpImage image = ImageOf(img);
  std::vector<uint8_t> out(CapacityFor(img));
  uint32_t length = 0;
  const KrelSimpJpegEncodeParam good = ParamOf(90, 3);
  const KrelSimpJpegEncodeParam bad = ParamOf(90, 2);
  ASSERT_EQ(coder.KrelSimpEncodeJpeg(&image, out.data(), static_cast<uint32_t>(out.size()), &length, &good), QRX_OK);
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), before);
  EXPECT_NE(coder.KrelSimpEncodeJpeg(&image, out.data(), static_cast<uint32_t>(out.size()), &length, &bad), QRX_OK);
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), before);
  // 700 bytes hold the 623 of the header and 77 more, so this call fails in the middle of the
  // coded data, with the working rows already taken.
  EXPECT_NE(coder.KrelSimpEncodeJpeg(&image, out.data(), 700, &length, &good), QRX_OK);
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), before);
}

// A control that encodes a second, wider picture takes rows for the new width.
TEST(KrelSimpJpegEncode, ControlEncodingAgainFollowsTheNewSize) {
  // One control and one sub-pool for all three pictures. The width goes from 24 up to 700 and down
  // to 50 while the factor changes too, so rows or tables kept from the previous picture would
  // spoil the next stream.
  Pool sub(0x500000);
  KrelSimpJpegEncodeCtrlMgr ctrl(&sub.mgr);
  const RgbImage pictures[] = {MakeSyntheticImage(24, 40, Pattern::kPhoto, 21),
                               MakeSyntheticImage(700, 30, Pattern::kTexture, 22),
                               MakeSyntheticImage(50, 9, Pattern::kEdges, 23)};
  const uint32_t factors[] = {1, 7, 3};
  for (int i = 0; i < 3; ++i) {
    KrelSimpImage image = ImageOf(pictures[i]);
    std::vector<uint8_t> out(CapacityFor(pictures[i]));
    uint32_t length = 0;
    const KrelSimpJpegEncodeParam param = ParamOf(85, factors[i]);
    ASSERT_EQ(ctrl.KrelStartEncodeJpeg(&image, out.data(), static_cast<uint32_t>(out.size()), &param, &length), QRX_OK);
    out.resize(length);
    EXPECT_EQ(out, RefEncode(pictures[i], 85, static_cast<int>(factors[i]))) << i;
  }
}

// The encoder keeps one iMCU row: its memory depends on the width, not on the height.
TEST(KrelSimpJpegEncode, MemoryDoesNotGrowWithHeight) {
  for (uint32_t factor : {1u, 3u, 7u}) {
    uint64_t peak[2] = {};
    // 16 lines are at least one complete iMCU row for each factor: 16 lines for factor 7, twice 8
    // for the others. The short picture thus already needs the full set of row buffers.
    const uint32_t heights[2] = {16, 6000};
    for (int i = 0; i < 2; ++i) {
      const RgbImage img = MakeSyntheticImage(64, heights[i], Pattern::kNoise, 13);
      // A new pool for each height, because the value read below is a high-water mark and would
      // carry over from one picture to the next.
      Pool sub(0x500000);
      KrelSimpJpegEncodeCtrlMgr ctrl(&sub.mgr);
      KrelSimpImage image = ImageOf(img);
      std::vector<uint8_t> out(CapacityFor(img));
      uint32_t length = 0;
      const KrelSimpJpegEncodeParam param = ParamOf(95, factor);
      ASSERT_EQ(ctrl.KrelStartEncodeJpeg(&image, out.data(), static_cast<uint32_t>(out.size()), &param, &length),
                QRX_OK);
      peak[i] = sub.mgr.GetMaxUseSize();
    }
    EXPECT_EQ(peak[0], peak[1]) << "factor " << factor;
  }
}

TEST(KrelSimpJpegEncode, WidestPictureFitsTheFiveMebibyteSubPool) {
  for (uint32_t factor : {1u, 3u, 7u}) {
    // 65500 is the largest side the encoder accepts. With 17 lines there is one more than a
    // 16-line iMCU row, so a second, mostly padded row has to be coded as well.
    const RgbImage img = MakeSyntheticImage(65500, 17, Pattern::kGradient, 14);
    // A caller pool just large enough for the 5 MiB sub-pool and the two records.
    Pool pool(0x500000 + 64 * 1024);
    KrelSimpJpegCoder coder(&pool.mgr);
    KrelSimpImage image = ImageOf(img);
    std::vector<uint8_t> out(CapacityFor(img));
    uint32_t length = 0;
    const KrelSimpJpegEncodeParam param = ParamOf(80, factor);
    ASSERT_EQ(coder.KrelSimpEncodeJpeg(&image, out.data(), static_cast<uint32_t>(out.size()), &length, &param), QRX_OK)
        << factor;
    out.resize(length);
    EXPECT_EQ(out, RefEncode(img, 80, static_cast<int>(factor)));
  }
}

// ---- Round trip -----------------------------------------------------------------------------

TEST(KrelSimpJpegEncode, DecodesWithLibjpegWithinAPsnrFloor) {
  // Floors in dB for factors 1, 3 and 7, about 1 dB below what the content allows: the noise of
  // the photographic pattern and the chroma subsampling bound the ratio.
  struct Case {
    uint32_t quality;
    // Indexed like the factors array below. The floors fall from factor 1 to factor 7, as more
    // chroma detail is averaged away.
    double floorDb[3];
  } cases[] = {{10, {25.5, 24.5, 24.0}}, {30, {28.5, 27.0, 26.5}}, {50, {29.5, 28.0, 27.5}},
               {75, {30.5, 29.0, 28.5}}, {90, {32.0, 29.5, 29.0}}, {100, {49.0, 31.5, 30.0}}};
  const RgbImage img = MakeSyntheticImage(256, 256, Pattern::kPhoto, 15);
  const uint32_t factors[3] = {1, 3, 7};
  for (int f = 0; f < 3; ++f) {
    for (const Case& c : cases) {
      std::vector<uint8_t> s;
      ASSERT_EQ(EncodeFacade(img, ParamOf(c.quality, factors[f]), &s), QRX_OK);
      RgbImage back;
      ASSERT_TRUE(RefDecode(s, &back));
      ASSERT_EQ(back.width, img.width);
      ASSERT_EQ(back.height, img.height);
      EXPECT_GE(Psnr(img, back), c.floorDb[f]) << "quality " << c.quality << " factor " << factors[f];
    }
  }
  // The smallest picture at the coarsest sampling: one pixel is padded to a whole 16x16 unit, and
  // the decoder must still report 1x1. The tolerance of 3 allows for rounding in the two colour
  // conversions and the DCT.
  const RgbImage one = MakeSyntheticImage(1, 1, Pattern::kFlat, 16);
  std::vector<uint8_t> s;
  ASSERT_EQ(EncodeFacade(one, ParamOf(100, 7), &s), QRX_OK);
  RgbImage back;
  ASSERT_TRUE(RefDecode(s, &back));
  EXPECT_EQ(back.width, 1u);
  EXPECT_EQ(back.height, 1u);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(back.pixels[ch], one.pixels[ch], 3);
}

// ---- Vector kernels against their scalar twins ---------------------------------------------

class EncodeKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the AVX2 kernels are not called on a
    // processor without them. The colour equation test is skipped with the rest although it calls
    // the scalar kernel alone.
    if (!KrelCpuDetected().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  }
  // The seed is fixed and each test gets its own fixture object, so every test starts the same
  // sequence again and a failing trial can be repeated.
  std::mt19937 rng{2024};
  uint8_t RandomByte() { return static_cast<uint8_t>(rng()); }
};

TEST_F(EncodeKernels, ColourConversionIsIdentical) {
  std::vector<int64_t> table(kKrelRgbYccTableEntries);
  KrelRgbYccBuildTable(table.data());
  for (int trial = 0; trial < 400; ++trial) {
    // Widths from 1 to 130 include rows shorter than a vector, exact multiples and leftovers. The
    // buffers have exactly the row's size, so comparing them also covers the last columns.
    const uint32_t width = 1 + rng() % 130;
    std::vector<uint8_t> rgb(3 * width);
    // Random bytes, with the corners of the colour cube mixed in.
    for (auto& b : rgb) b = (rng() % 4 == 0) ? ((rng() & 1) ? 255 : 0) : RandomByte();
    std::vector<uint8_t> ys(width), cbs(width), crs(width), yv(width), cbv(width), crv(width);
    KrelRgbYccConvertRow_scalar(table.data(), rgb.data(), width, ys.data(), cbs.data(), crs.data());
    KrelRgbYccConvertRow_avx2(table.data(), rgb.data(), width, yv.data(), cbv.data(), crv.data());
    ASSERT_EQ(ys, yv);
    ASSERT_EQ(cbs, cbv);
    ASSERT_EQ(crs, crv);
  }
}

TEST_F(EncodeKernels, ColourConversionMatchesTheFixedPointEquations) {
  std::vector<int64_t> table(kKrelRgbYccTableEntries);
  KrelRgbYccBuildTable(table.data());
  // Steps of 5, 3 and 7 give about 165000 colours instead of 16.7 million, which keeps the test
  // quick.
  for (int r = 0; r < 256; r += 5) {
    for (int g = 0; g < 256; g += 3) {
      for (int b = 0; b < 256; b += 7) {
        const uint8_t rgb[3] = {uint8_t(r), uint8_t(g), uint8_t(b)};
        uint8_t y, cb, cr;
        KrelRgbYccConvertRow_scalar(table.data(), rgb, 1, &y, &cb, &cr);
        // The three weights add up to 65536, so white stays 255. Adding 32768, half a unit, rounds
        // to nearest.
        ASSERT_EQ(y, (19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
        // The rounding term is 32767, one less than half. For pure blue, 255 * 32768 + (128 << 16)
        // + 32767 is 16777215, which shifts down to 255; with 32768 it would reach 256 and wrap to
        // 0 in a byte. The weights add up to zero, so greys give 128.
        ASSERT_EQ(cb, (-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16);
        ASSERT_EQ(cr, (32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16);
      }
    }
  }
}

TEST_F(EncodeKernels, DownSamplingIsIdenticalWithAlternatingBias) {
  for (int trial = 0; trial < 400; ++trial) {
    const uint32_t outCols = 1 + rng() % 200;
    std::vector<uint8_t> top(2 * outCols), bottom(2 * outCols);
    for (auto& b : top) b = RandomByte();
    for (auto& b : bottom) b = RandomByte();
    std::vector<uint8_t> s1(outCols), v1(outCols), s2(outCols), v2(outCols);
    KrelH2V1DownSampleRow_scalar(top.data(), outCols, s1.data());
    KrelH2V1DownSampleRow_avx2(top.data(), outCols, v1.data());
    KrelH2V2DownSampleRow_scalar(top.data(), bottom.data(), outCols, s2.data());
    KrelH2V2DownSampleRow_avx2(top.data(), bottom.data(), outCols, v2.data());
    for (uint32_t k = 0; k < outCols; ++k) {
      // The bias alternates 0, 1 along the row so that halves do not all round the same way: the
      // pair 10 and 11 gives 10 in an even column and 11 in an odd one.
      ASSERT_EQ(s1[k], (top[2 * k] + top[2 * k + 1] + (k & 1)) >> 1);
      // The same idea for four samples, with a bias of 1 in even columns and 2 in odd ones.
      ASSERT_EQ(s2[k], (top[2 * k] + top[2 * k + 1] + bottom[2 * k] + bottom[2 * k + 1] + 1 + (k & 1)) >> 2);
    }
    ASSERT_EQ(s1, v1);
    ASSERT_EQ(s2, v2);
  }
  // 10 20 over 30 42 gives (102 + 1) >> 2 = 25 in even columns and (102 + 2) >> 2 = 26 in odd ones.
  std::vector<uint8_t> top(128), bottom(128), out(64);
  for (int i = 0; i < 128; i += 2) {
    top[i] = 10, top[i + 1] = 20, bottom[i] = 30, bottom[i + 1] = 42;
  }
  KrelH2V2DownSampleRow_avx2(top.data(), bottom.data(), 64, out.data());
  for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], (k % 2) ? 26 : 25);
}

TEST_F(EncodeKernels, ForwardDctAndQuantizationAreIdentical) {
  std::vector<uint16_t> quant(64);
  KrelFdctDivisors div;
  std::vector<uint8_t> samples(8 * 24);
  const uint8_t* rows[8];
  // Three 8x8 blocks lie side by side in rows of 24 bytes. The column offset drawn below, 0, 8 or
  // 16, picks one, which checks that the kernels add the offset to each row pointer.
  for (int r = 0; r < 8; ++r) rows[r] = samples.data() + 24 * r;
  for (int trial = 0; trial < 20000; ++trial) {
    const int kind = trial % 6;
    // The divisors follow the trial number just as the sample kind does: kinds 0 and 3 meet tables
    // of ones, where no coefficient detail is quantized away, and the other four meet random
    // entries from 1 to 255. Changing either modulus changes this pairing.
    for (auto& q : quant) q = static_cast<uint16_t>(trial % 3 == 0 ? 1 : 1 + rng() % 255);
    KrelFdctBuildDivisors(quant.data(), &div);
    for (size_t i = 0; i < samples.size(); ++i) {
      const int r = static_cast<int>(i / 24), c = static_cast<int>(i % 24);
      switch (kind) {
        case 0:
          samples[i] = RandomByte();
          break;
        case 1:
          samples[i] = ((r + c) & 1) ? 255 : 0;
          break;  // extreme checkerboard
        case 2:
          samples[i] = (rng() & 1) ? 255 : 0;
          break;  // extreme noise
        case 3:
          samples[i] = static_cast<uint8_t>(trial & 1 ? 255 : 0);
          break;  // flat extremes
        case 4:
          // Bright in the top left and bottom right quarters, dark in the other two. The c % 8
          // repeats the figure in all three blocks, so the column offset does not alter it.
          samples[i] = (r < 4) == (c % 8 < 4) ? 255 : 0;
          break;  // quadrants
        default:
          // Values from 124 to 132, so the coefficients are small and many fall close to the point
          // where they round to zero.
          samples[i] = static_cast<uint8_t>(128 + (int(rng() % 9) - 4));
          break;  // near flat
      }
    }
    const uint32_t col = 8 * (rng() % 3);
    int16_t scalar[64], vector[64];
    KrelFdctQuantize_scalar(rows, col, &div, scalar);
    KrelFdctQuantize_avx2(rows, col, &div, vector);
    ASSERT_EQ(0, std::memcmp(scalar, vector, sizeof(scalar))) << "trial " << trial;
  }
}

// The reciprocal form of the quantizer equals division by 8 q rounded half away from zero for
// every magnitude the DCT of 8-bit samples produces.
TEST(KrelSimpJpegEncodeQuantizer, ReciprocalEqualsRoundedDivision) {
  std::vector<uint16_t> quant(64);
  KrelFdctDivisors div;
  // The bases 1, 65, 129 and 193, each followed by 63 more values, cover every quantizer from 1 to
  // 255; the last one would be 256 and is held at 255.
  for (uint32_t base = 1; base <= 255; base += 64) {
    for (int i = 0; i < 64; ++i) quant[i] = static_cast<uint16_t>(std::min<uint32_t>(255, base + i));
    KrelFdctBuildDivisors(quant.data(), &div);
    for (int i = 0; i < 64; ++i) {
      // The DCT output is 8 times too large, and the quantizer takes that factor out in the same
      // division. With q = 16 the divisor is 128, so a magnitude of 63 gives 0 and 64 gives 1.
      const uint32_t d = 8u * quant[i];
      for (uint32_t x = 0; x <= 32768; ++x) {
        const uint32_t viaReciprocal = ((x + div.correction[i]) * div.reciprocal[i]) >> (16 + div.shift[i]);
        // The same quotient by two multiplications that keep the upper 16 bits, a form that fits
        // 16-bit vector lanes. The mask models a sum held in 16 bits, and the last assertion shows
        // that nothing is lost by it.
        const uint32_t twoStep = ((((x + div.correction[i]) & 0xFFFF) * div.reciprocal[i] >> 16) * div.scale[i]) >> 16;
        ASSERT_EQ(viaReciprocal, (x + d / 2) / d) << "q " << quant[i] << " x " << x;
        ASSERT_EQ(twoStep, viaReciprocal);
      }
    }
  }
}

// ---- Block coder against a bit-at-a-time reference ------------------------------------------

// Code and length per symbol from a count list and a symbol list (T.81 Figures C.1 to C.3).
KrelSimpCompDerivedTbl DeriveTable(const uint8_t* bits, const uint8_t* values) {
  // Cleared first, so a symbol that is not in the list keeps a code length of 0.
  KrelSimpCompDerivedTbl table{};
  uint32_t code = 0, p = 0;
  for (int length = 1; length <= 16; ++length) {
    // Codes of one length are consecutive, and moving to the next length appends a zero bit. With
    // one code of length 2 and five of length 3, the first symbol gets 00, the code then goes from
    // 1 to 2, the next five get 010 to 110, and length 4 starts at 1110.
    for (int i = 0; i < bits[length]; ++i, ++p, ++code) {
      table.ehufco[values[p]] = code;
      table.ehufsi[values[p]] = static_cast<uint8_t>(length);
    }
    code <<= 1;
  }
  return table;
}

// Appends bits one at a time; whole bytes go out with a 0x00 after each 0xFF.
struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t pending = 0;
  int count = 0;
  // Writes the lowest size bits of value, highest first. A size of 0 writes nothing, which
  // PutValue relies on for a value of zero.
  void Put(uint32_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
      pending = (pending << 1) | ((value >> i) & 1);
      if (++count == 8) {
        bytes.push_back(static_cast<uint8_t>(pending));
        // The stuffed zero keeps a decoder from taking a data byte of 0xFF for the start of a
        // marker.
        if ((pending & 0xFF) == 0xFF) bytes.push_back(0);
        pending = 0;
        count = 0;
      }
    }
  }
  // Writes a Huffman symbol and then the value's own bits. The base is 0 for DC, and the zero run
  // shifted into the high nibble for AC, so a run of 2 before a 3-bit value gives symbol 0x23.
  void PutValue(const KrelSimpCompDerivedTbl& table, int symbolBase, int value) {
    const int magnitude = value < 0 ? -value : value;
    int nbits = 0;
    while ((1 << nbits) <= magnitude) ++nbits;
    const int symbol = symbolBase + nbits;
    Put(table.ehufco[symbol], table.ehufsi[symbol]);
    // A negative value is sent as value - 1 cut to nbits: -5 needs 3 bits, and -6 & 7 leaves 010,
    // while +5 is sent as 101. The leading bit tells the decoder the sign.
    Put(static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << nbits) - 1), nbits);
  }
};

void ReferenceBlock(BitWriter& w, const int16_t* block, int lastDc, const KrelSimpCompDerivedTbl& dc,
                    const KrelSimpCompDerivedTbl& ac) {
  // DC is coded as the difference from the previous block's DC, and its bit count alone selects
  // the symbol.
  w.PutValue(dc, 0, block[0] - lastDc);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    if (block[k] == 0) {
      ++run;
      continue;
    }
    // Symbol 0xF0 stands for 16 zeros, since the run nibble ends at 15: a run of 35 becomes two of
    // them and a run of 3. It is written on reaching a nonzero value, so trailing zeros do not
    // produce it.
    for (; run >= 16; run -= 16) w.Put(ac.ehufco[0xF0], ac.ehufsi[0xF0]);
    w.PutValue(ac, run << 4, block[k]);
    run = 0;
  }
  // Trailing zeros of whatever number collapse into one end-of-block symbol. A block whose last
  // coefficient is nonzero gets none.
  if (run > 0) w.Put(ac.ehufco[0], ac.ehufsi[0]);
}

TEST(KrelSimpJpegEncodeHuffman, BlockCoderMatchesBitAtATimeReference) {
  const KrelSimpCompDerivedTbl dcTables[2] = {DeriveTable(bitsDcLuminance, valDcLuminance),
                                              DeriveTable(bitsDcChrominance, valDcChrominance)};
  const KrelSimpCompDerivedTbl acTables[2] = {DeriveTable(bitsAcLuminance, valAcLuminance),
                                              DeriveTable(bitsAcChrominance, valAcChrominance)};
  std::vector<KrelHuffEncodeBlockFn> coders = {KrelHuffEncodeBlock_scalar};
  // The BMI2 version is added after a processor check, since its instructions are not available
  // everywhere.
  if (KrelCpuDetected().bmi2Lzcnt) coders.push_back(KrelHuffEncodeBlock_bmi2);
  std::mt19937 rng(77);
  for (int trial = 0; trial < 20000; ++trial) {
    int16_t block[64] = {};  // zig-zag order
    // Sparse to dense blocks, extreme magnitudes included, so that every run length, ZRL,
    // EOB and stuffed 0xFF byte occurs.
    const uint32_t density = rng() % 5;
    for (int k = 0; k < 64; ++k) {
      // The DC coefficient is drawn in every trial. For the others, density 0 skips the lot, 1
      // keeps about two in eight, and 4 keeps them all, though a kept one can still be drawn as
      // zero.
      if (k != 0 && rng() % 8 >= density * 2) continue;
      const int range = (rng() % 4 == 0) ? 1023 : (rng() % 2 ? 3 : 40);
      block[k] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
    }
    // Makes sure that blocks without an end-of-block symbol come up regularly, with a large last
    // coefficient of either sign.
    if (trial % 50 == 0) block[63] = (trial % 100 == 0) ? -1023 : 1023;
    uint64_t nonzero = 0;
    // Bit k belongs to zig-zag position k, with DC at bit 0. The coder gets this mask next to the
    // coefficients, so the two have to agree.
    for (int k = 0; k < 64; ++k) nonzero |= static_cast<uint64_t>(block[k] != 0) << k;
    // Between -1023 and 1023, so the DC difference can reach 2046, which takes 11 bits, the
    // largest category in the standard DC tables.
    const int lastDc = static_cast<int>(rng() % 2047) - 1023;
    const int table = trial & 1;
    const uint32_t carried = rng() % 64;  // bits pending from earlier blocks
    const uint64_t garbage = (static_cast<uint64_t>(rng()) << 32 | rng());
    const uint64_t carriedBits = carried == 0 ? 0 : garbage & ((uint64_t{1} << carried) - 1);

    // The expected bytes: the carried bits, then the block.
    BitWriter expect;
    for (int i = static_cast<int>(carried) - 1; i >= 0; --i) expect.Put((carriedBits >> i) & 1, 1);
    ReferenceBlock(expect, block, lastDc, dcTables[table], acTables[table]);

    int16_t layout[64];
    // The mask stays in zig-zag order, but the coefficients are moved to the order in which the
    // forward DCT leaves them, which is what the coder reads.
    for (int k = 0; k < 64; ++k) layout[kKrelFdctZigzagToLayout[k]] = block[k];
    for (auto coder : coders) {
      std::vector<uint8_t> out(kKrelHuffMaxBlockBytes + 16, 0xEE);
      KrelSimpEncodeWorkingState state{};
      state.nextOutputByte = out.data();
      state.putBuffer = garbage;  // bits above the pending ones are not cleared
      state.putBits = carried;
      coder(&state, layout, nonzero, lastDc, &dcTables[table], &acTables[table]);
      const size_t written = static_cast<size_t>(state.nextOutputByte - out.data());
      ASSERT_LE(written, kKrelHuffMaxBlockBytes);
      // Flush what is still pending the same way on both sides, then compare.
      std::vector<uint8_t> got(out.begin(), out.begin() + written);
      BitWriter tail;
      // A coder may hold back more than a whole byte in its buffer. Running the pending bits
      // through the same writer turns them into bytes with stuffing, so coders that flush at
      // different moments can be compared with one reference.
      for (int i = static_cast<int>(state.putBits) - 1; i >= 0; --i) tail.Put((state.putBuffer >> i) & 1, 1);
      got.insert(got.end(), tail.bytes.begin(), tail.bytes.end());
      ASSERT_EQ(got, expect.bytes) << "trial " << trial;
      // Bits short of a full byte are not in the byte lists, so their number and value are
      // compared separately.
      ASSERT_EQ(tail.count, expect.count) << "trial " << trial;
      ASSERT_EQ(tail.pending, expect.pending) << "trial " << trial;
    }
  }
}
}  // namespace
