// The exported codec functions (QrxGetJpegHeader, QrxDecodeJpeg, QrxEncodeJpeg) against the
// system libjpeg: streams it encodes are read and decoded bit for bit as it decodes them, streams
// ours encodes are what we asked for when it decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "utils/qrx_error.h"

namespace {

constexpr uint32_t kModuleCodec = 0xAB;
constexpr uint8_t kUntouched = 0xA5;

struct SamplingCase {
  uint32_t sampling;  // also RefEncode's factor
  int quality;
};
const SamplingCase kSamplings[] = {{QRX_SAMPLING_444, 90}, {QRX_SAMPLING_422, 75}, {QRX_SAMPLING_420, 50}};

// `img` copied into rows `stride` bytes apart, the bytes between rows set to kUntouched.
std::vector<uint8_t> Strided(const RgbImage& img, size_t stride) {
  std::vector<uint8_t> out(stride * img.height, kUntouched);
  for (uint32_t y = 0; y < img.height; ++y) memcpy(out.data() + y * stride, img.Row(y), size_t{img.width} * 3);
  return out;
}

// Decodes with QrxDecodeJpeg into rows `stride` bytes apart; fails the test on a nonzero code.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& jpeg, uint32_t rounding, size_t stride, uint32_t height) {
  std::vector<uint8_t> out(stride * height, kUntouched);
  EXPECT_EQ(QrxDecodeJpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), rounding, out.data(), stride), 0u);
  return out;
}

TEST(QrxApiCodec, ArgumentChecksPrintTheirLineAndReturnKindFC) {
  const RgbImage img = MakeSyntheticImage(16, 8, Pattern::kPhoto, 1);
  const std::vector<uint8_t> jpeg = RefEncode(img, 80, 1);
  const uint32_t len = static_cast<uint32_t>(jpeg.size());
  std::vector<uint8_t> out(16 * 8 * 3);
  QrxJpegHeader header{};
  QrxImageInfo encoded{};
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    const char* line;
  };
  const Case cases[] = {
      {"HeaderJpeg", [&] { return QrxGetJpegHeader(nullptr, len, &header); },
       "check input param error! jpeg=(nil), info=0x"},
      {"HeaderInfo", [&] { return QrxGetJpegHeader(jpeg.data(), len, nullptr); }, ", info=(nil)\n"},
      {"DecodeJpeg", [&] { return QrxDecodeJpeg(nullptr, len, QRX_ROUNDING_LIBJPEG, out.data(), 48); },
       "check input param error! jpeg=(nil), out=0x"},
      {"DecodeOut", [&] { return QrxDecodeJpeg(jpeg.data(), len, QRX_ROUNDING_LIBJPEG, nullptr, 48); },
       ", out=(nil)\n"},
      {"DecodeRounding", [&] { return QrxDecodeJpeg(jpeg.data(), len, 2, out.data(), 48); },
       "check input param error! rounding=2\n"},
      {"DecodeShortStride", [&] { return QrxDecodeJpeg(jpeg.data(), len, QRX_ROUNDING_LIBJPEG, out.data(), 47); },
       "check input param error! width=16, height=8, stride=47\n"},
      {"DecodeHugeStride",
       [&] { return QrxDecodeJpeg(jpeg.data(), len, QRX_ROUNDING_LIBJPEG, out.data(), size_t{1} << 31); },
       "check input param error! width=16, height=8, stride=2147483648\n"},
      {"EncodePixels", [&] { return QrxEncodeJpeg(nullptr, 16, 8, 48, 80, QRX_SAMPLING_444, &encoded); },
       "check input param error! pixels=(nil), out=0x"},
      {"EncodeOut", [&] { return QrxEncodeJpeg(img.pixels.data(), 16, 8, 48, 80, QRX_SAMPLING_444, nullptr); },
       ", out=(nil)\n"},
      {"EncodeQuality0", [&] { return QrxEncodeJpeg(img.pixels.data(), 16, 8, 48, 0, QRX_SAMPLING_444, &encoded); },
       "check input param error! quality=0, sampling=1\n"},
      {"EncodeQuality101", [&] { return QrxEncodeJpeg(img.pixels.data(), 16, 8, 48, 101, QRX_SAMPLING_444, &encoded); },
       "check input param error! quality=101, sampling=1\n"},
      {"EncodeSampling", [&] { return QrxEncodeJpeg(img.pixels.data(), 16, 8, 48, 80, 2, &encoded); },
       "check input param error! quality=80, sampling=2\n"},
      {"EncodeEmpty", [&] { return QrxEncodeJpeg(img.pixels.data(), 0, 8, 48, 80, QRX_SAMPLING_444, &encoded); },
       "check input param error! width=0, height=8, stride=48\n"},
      {"EncodeShortStride", [&] { return QrxEncodeJpeg(img.pixels.data(), 16, 8, 47, 80, QRX_SAMPLING_444, &encoded); },
       "check input param error! width=16, height=8, stride=47\n"},
      {"EncodeTooLarge",
       [&] { return QrxEncodeJpeg(img.pixels.data(), 30000, 30000, 90000, 80, QRX_SAMPLING_444, &encoded); },
       "check input param error! width=30000, height=30000, stride=90000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const uint32_t ret = c.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QrxErrModule(ret), kModuleCodec);
    EXPECT_EQ(QrxErrKind(ret), 0xFCu);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(encoded.data, nullptr);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  }
}

// Streams of the system libjpeg: the header facts it wrote and the pixels it decodes, packed and
// with rows apart (the bytes between rows untouched).
TEST(QrxApiCodec, ReadsAndDecodesLibjpegStreamsAsLibjpegDoes) {
  const RgbImage img = MakeSyntheticImage(61, 37, Pattern::kPhoto, 7);  // partial MCUs on both edges
  for (const SamplingCase& s : kSamplings) {
    SCOPED_TRACE(s.sampling);
    const std::vector<uint8_t> jpeg = RefEncode(img, s.quality, static_cast<int>(s.sampling));
    QrxJpegHeader header;
    memset(&header, 0xFF, sizeof(header));
    ASSERT_EQ(QrxGetJpegHeader(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &header), 0u);
    EXPECT_EQ(header.width, 61u);
    EXPECT_EQ(header.height, 37u);
    EXPECT_EQ(header.sampling, s.sampling);
    EXPECT_EQ(header.quality, static_cast<uint32_t>(s.quality));
    EXPECT_EQ(header.reserved[0] | header.reserved[1] | header.reserved[2] | header.reserved[3], 0u);

    RgbImage reference;
    ASSERT_TRUE(RefDecode(jpeg, &reference));
    EXPECT_EQ(Decode(jpeg, QRX_ROUNDING_LIBJPEG, 61 * 3, 37), reference.pixels);
    const size_t stride = 61 * 3 + 5;
    EXPECT_EQ(Decode(jpeg, QRX_ROUNDING_LIBJPEG, stride, 37), Strided(reference, stride));
  }
}

// The writer's rounding: packed and strided decodes agree, and a 4:4:4 stream (nothing to
// up-sample) gives libjpeg's pixels under it too.
TEST(QrxApiCodec, PyramidRoundingAgreesAcrossStridesAndMatchesLibjpegWithoutSubsampling) {
  const RgbImage img = MakeSyntheticImage(40, 24, Pattern::kEdges, 3);
  for (const SamplingCase& s : kSamplings) {
    SCOPED_TRACE(s.sampling);
    const std::vector<uint8_t> jpeg = RefEncode(img, s.quality, static_cast<int>(s.sampling));
    std::vector<uint8_t> packed = Decode(jpeg, QRX_ROUNDING_PYRAMID, 40 * 3, 24);
    RgbImage asImage{40, 24, packed};
    EXPECT_EQ(Decode(jpeg, QRX_ROUNDING_PYRAMID, 40 * 3 + 7, 24), Strided(asImage, 40 * 3 + 7));
    RgbImage reference;
    ASSERT_TRUE(RefDecode(jpeg, &reference));
    if (s.sampling == QRX_SAMPLING_444) {
      EXPECT_EQ(packed, reference.pixels);
    } else {
      EXPECT_GT(Psnr(asImage, reference), 40.0);
    }
  }
}

// Our streams as libjpeg reads them: the size, sampling and quality asked for, the pixels as close
// to the source as libjpeg's own stream, and the pixels of our own libjpeg-rounded decode equal to libjpeg's.
TEST(QrxApiCodec, EncodedStreamsDecodeInLibjpegAsAsked) {
  const RgbImage img = MakeSyntheticImage(70, 45, Pattern::kPhoto, 11);
  const size_t stride = 70 * 3 + 9;
  const std::vector<uint8_t> rows = Strided(img, stride);
  for (const SamplingCase& s : kSamplings) {
    SCOPED_TRACE(s.sampling);
    QrxImageInfo out;
    memset(&out, 0xFF, sizeof(out));
    ASSERT_EQ(QrxEncodeJpeg(rows.data(), 70, 45, stride, static_cast<uint32_t>(s.quality), s.sampling, &out), 0u);
    EXPECT_EQ(out.x, 0u);
    EXPECT_EQ(out.y, 0u);
    EXPECT_EQ(out.width, 70u);
    EXPECT_EQ(out.height, 45u);
    EXPECT_EQ(out.reserved, 0u);
    ASSERT_NE(out.data, nullptr);
    const std::vector<uint8_t> jpeg(out.data, out.data + out.dataLen);
    QrxDestroyImage(&out);
    EXPECT_EQ(out.data, nullptr);

    RgbImage decoded;
    ASSERT_TRUE(RefDecode(jpeg, &decoded));
    EXPECT_EQ(decoded.width, 70u);
    EXPECT_EQ(decoded.height, 45u);
    // As faithful as libjpeg's own stream of the same quality and sampling.
    RgbImage reference;
    ASSERT_TRUE(RefDecode(RefEncode(img, s.quality, static_cast<int>(s.sampling)), &reference));
    EXPECT_NEAR(Psnr(decoded, img), Psnr(reference, img), 0.5);
    EXPECT_EQ(Decode(jpeg, QRX_ROUNDING_LIBJPEG, 70 * 3, 45), decoded.pixels);
    QrxJpegHeader header{};
    ASSERT_EQ(QrxGetJpegHeader(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &header), 0u);
    EXPECT_EQ(header.sampling, s.sampling);
    EXPECT_EQ(header.quality, static_cast<uint32_t>(s.quality));
  }
}

TEST(QrxApiCodec, DamagedStreamsAreRefusedWithTheKernelsCode) {
  const RgbImage img = MakeSyntheticImage(32, 32, Pattern::kNoise, 2);
  const std::vector<uint8_t> jpeg = RefEncode(img, 90, 3);
  const std::vector<uint8_t> noMarkers(200, 0x11);
  const std::vector<uint8_t> headerOnly(jpeg.begin(), jpeg.begin() + 20);
  std::vector<uint8_t> out(32 * 32 * 3);
  QrxJpegHeader header{};
  for (const std::vector<uint8_t>* bad : {&noMarkers, &headerOnly}) {
    const uint32_t len = static_cast<uint32_t>(bad->size());
    const uint32_t h = QrxGetJpegHeader(bad->data(), len, &header);
    const uint32_t d = QrxDecodeJpeg(bad->data(), len, QRX_ROUNDING_LIBJPEG, out.data(), 96);
    EXPECT_NE(h, 0u);
    EXPECT_NE(d, 0u);
    EXPECT_NE(QrxErrModule(d), kModuleCodec);  // the kernels' own code, passed on
  }
}

}  // namespace

// The facts an export decides pass-through on, read from libjpeg's own streams: the frame, the
// sampling, the exact quality of its tables (not the decoder's multiple of 5), and the structure;
// a header-only reading takes the first bytes alone, and a cut stream is named as damaged.
TEST(QrxApiCodec, JpegFactsOfLibjpegStreams) {
  const RgbImage img = MakeSyntheticImage(61, 37, Pattern::kPhoto, 7);
  const struct {
    uint32_t sampling;
    int quality;
  } cases[] = {{QRX_SAMPLING_444, 93}, {QRX_SAMPLING_422, 77}, {QRX_SAMPLING_420, 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    const std::vector<uint8_t> jpeg = RefEncode(img, c.quality, static_cast<int>(c.sampling));
    QrxJpegFacts facts;
    memset(&facts, 0xFF, sizeof(facts));
    ASSERT_EQ(QrxReadJpegFacts(jpeg.data(), jpeg.size(), 0, &facts), 0u);
    EXPECT_STREQ(facts.damage, "");
    EXPECT_EQ(facts.width, img.width);
    EXPECT_EQ(facts.height, img.height);
    EXPECT_EQ(facts.components, 3u);
    EXPECT_EQ(facts.sampling, c.sampling);
    EXPECT_EQ(facts.quality, static_cast<uint32_t>(c.quality));
    EXPECT_EQ(facts.baseline, 1u);
    EXPECT_EQ(facts.singleScan, 1u);
    EXPECT_EQ(facts.tablesInStream, 1u);
    EXPECT_EQ(facts.passableAsYCbCr, 1u);

    // The first bytes up to a little past the scan header, as an export reads a stored tile first.
    size_t scan = 2;
    while (scan + 4 <= jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) {
      scan += 2 + (size_t{jpeg[scan + 2]} << 8 | jpeg[scan + 3]);
    }
    ASSERT_LT(scan + 4, jpeg.size());
    const size_t headerBytes = scan + 2 + (size_t{jpeg[scan + 2]} << 8 | jpeg[scan + 3]) + 16;
    ASSERT_LT(headerBytes, jpeg.size());
    QrxJpegFacts head;
    ASSERT_EQ(QrxReadJpegFacts(jpeg.data(), headerBytes, 1, &head), 0u);
    EXPECT_STREQ(head.damage, "");
    EXPECT_EQ(head.quality, facts.quality);
    EXPECT_EQ(head.sampling, facts.sampling);
    EXPECT_EQ(head.passableAsYCbCr, 1u);

    QrxJpegFacts cut;
    ASSERT_EQ(QrxReadJpegFacts(jpeg.data(), headerBytes, 0, &cut), 0u);
    EXPECT_STRNE(cut.damage, "");
    EXPECT_EQ(cut.passableAsYCbCr, 0u);
    EXPECT_EQ(cut.sampling, static_cast<uint32_t>(QRX_SAMPLING_UNKNOWN));
  }
  QrxJpegFacts facts;
  const uint8_t byte = 0;
  EXPECT_EQ(QrxReadJpegFacts(nullptr, 1, 0, &facts) >> 24, kModuleCodec);
  EXPECT_EQ(QrxReadJpegFacts(&byte, 1, 0, nullptr) & 0xFFu, 0xFCu);
}
