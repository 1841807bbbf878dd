// What `qrx export` reads of a stored stream before copying it into a TIFF: libjpeg's streams as
// the oracle for the frame, the sampling and the quality; hand-made changes for the streams that
// must not be copied (not YCbCr, not baseline) and for damage.
#include <gtest/gtest.h>

#include <vector>

#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "tools/qrx/jpeg_facts.h"
#include "tools/qrx/tile_codec.h"

namespace {

using qrx_tool::JpegFacts;

std::vector<uint8_t> Stream(int quality, int factor) {
  return RefEncode(MakeSyntheticImage(96, 64, Pattern::kTexture, 3), quality, factor);
}

// Position of the first marker segment `marker` (its 0xFF byte).
size_t FindMarker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i + 1] == marker) return i;
    i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  ADD_FAILURE() << "no marker";
  return 0;
}

TEST(JpegFacts, ReadsFrameAndSamplingOfLibjpegStreams) {
  const struct {
    int factor;
    uint32_t h, v;
  } cases[] = {{1, 1, 1}, {3, 2, 1}, {7, 2, 2}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> jpeg = Stream(80, c.factor);
    JpegFacts f;
    ASSERT_EQ(qrx_tool::ReadJpegFacts(jpeg.data(), jpeg.size(), &f), "") << c.factor;
    EXPECT_EQ(f.width, 96u);
    EXPECT_EQ(f.height, 64u);
    EXPECT_EQ(f.components, 3u);
    EXPECT_EQ(f.lumaH, c.h);
    EXPECT_EQ(f.lumaV, c.v);
    EXPECT_TRUE(qrx_tool::PassableAsYCbCr(f));
    // The header alone says the same: the export plans with the first bytes of a stream.
    JpegFacts header;
    const size_t scan = FindMarker(jpeg, 0xDA);
    ASSERT_EQ(qrx_tool::ReadJpegFacts(jpeg.data(), scan + 14, &header, true), "");
    EXPECT_TRUE(qrx_tool::PassableAsYCbCr(header));
    EXPECT_EQ(header.lumaH, c.h);
  }
}

TEST(JpegFacts, QualityIsTheOneTheStreamWasEncodedWith) {
  for (int q : {1, 5, 25, 49, 50, 51, 70, 85, 92, 99, 100}) {
    const std::vector<uint8_t> jpeg = Stream(q, 3);
    JpegFacts f;
    ASSERT_EQ(qrx_tool::ReadJpegFacts(jpeg.data(), jpeg.size(), &f), "");
    EXPECT_EQ(qrx_tool::EstimateQuality(f), static_cast<uint32_t>(q)) << "libjpeg quality " << q;
  }
  // Our encoder scales the same tables: an encoded tile keeps the stored tiles' quality.
  qrx_tool::TileCodec codec;
  const RgbImage img = MakeSyntheticImage(64, 64, Pattern::kTexture, 4);
  for (uint32_t q : {30u, 75u, 90u}) {
    std::vector<uint8_t> jpeg;
    ASSERT_EQ(codec.Encode(img.pixels.data(), 64, 64, 64 * 3, q, &jpeg, QRX_SAMPLING_420), 0u);
    JpegFacts f;
    ASSERT_EQ(qrx_tool::ReadJpegFacts(jpeg.data(), jpeg.size(), &f), "");
    EXPECT_EQ(qrx_tool::EstimateQuality(f), q);
    EXPECT_EQ(f.lumaV, 2u);  // the sampling asked for
  }
}

// Whole streams that a TIFF with YCbCr photometric must not hold as they are.
TEST(JpegFacts, StreamsNotCodedAsTheTiffSaysAreNotPassedThrough) {
  const std::vector<uint8_t> base = Stream(80, 3);
  const size_t sof = FindMarker(base, 0xC0);
  std::vector<uint8_t> rgbIds = base;  // components named R, G, B: coded without the colour transform
  rgbIds[sof + 10] = 'R', rgbIds[sof + 13] = 'G', rgbIds[sof + 16] = 'B';
  std::vector<uint8_t> adobe = base;  // an Adobe segment with transform 0
  const uint8_t app14[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
  adobe.insert(adobe.begin() + 2, app14, app14 + sizeof(app14));
  std::vector<uint8_t> extended = base;  // SOF1: not baseline
  extended[sof + 1] = 0xC1;
  std::vector<uint8_t> chroma = base;  // chroma sampled 2x1
  chroma[sof + 14] = 0x21;
  for (const auto* jpeg : {&rgbIds, &adobe, &extended, &chroma}) {
    JpegFacts f;
    EXPECT_EQ(qrx_tool::ReadJpegFacts(jpeg->data(), jpeg->size(), &f), "");
    EXPECT_FALSE(qrx_tool::PassableAsYCbCr(f));
  }
}

TEST(JpegFacts, DamageIsNamed) {
  const std::vector<uint8_t> base = Stream(80, 3);
  const size_t scan = FindMarker(base, 0xDA) + 20;
  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", std::vector<uint8_t>(base.begin(), base.end() - 10)});
  cases.push_back({"no start", std::vector<uint8_t>(base.begin() + 2, base.end())});
  std::vector<uint8_t> marker = base;
  marker[scan] = 0xFF, marker[scan + 1] = 0x01;
  cases.push_back({"marker in scan", marker});
  std::vector<uint8_t> trailing = base;
  trailing.push_back(0);
  cases.push_back({"bytes after the end", trailing});
  std::vector<uint8_t> longSegment = base;
  longSegment[FindMarker(base, 0xDB) + 2] = 0xFF;
  cases.push_back({"segment past the end", longSegment});
  std::vector<uint8_t> header = base;
  header[2] = 0x00;
  cases.push_back({"header overwritten", header});
  for (const Case& c : cases) {
    JpegFacts f;
    EXPECT_NE(qrx_tool::ReadJpegFacts(c.jpeg.data(), c.jpeg.size(), &f), "") << c.name;
  }
}

}  // namespace
