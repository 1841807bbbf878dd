// The codec's facts of a stream (what `qrx export` reads before copying a stored stream into a
// TIFF): libjpeg's streams as the oracle for the frame, the sampling and the quality; hand-made
// changes for the streams that must not be copied (not YCbCr, not baseline) and for damage.
#include "imagekernels/krel_jpeg_facts.h"

#include <gtest/gtest.h>

#include <vector>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"

namespace {

using JpegFacts = KrelJpegFacts;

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
    ASSERT_STREQ(KrelReadJpegFacts(jpeg.data(), jpeg.size(), &f), "") << c.factor;
    EXPECT_EQ(f.width, 96u);
    EXPECT_EQ(f.height, 64u);
    EXPECT_EQ(f.components, 3u);
    EXPECT_EQ(f.lumaH, c.h);
    EXPECT_EQ(f.lumaV, c.v);
    EXPECT_TRUE(KrelPassableAsYCbCr(&f));
    // The header alone says the same: the export plans with the first bytes of a stream.
    JpegFacts header;
    const size_t scan = FindMarker(jpeg, 0xDA);
    ASSERT_STREQ(KrelReadJpegFacts(jpeg.data(), scan + 14, &header, true), "");
    EXPECT_TRUE(KrelPassableAsYCbCr(&header));
    EXPECT_EQ(header.lumaH, c.h);
  }
}

TEST(JpegFacts, QualityIsTheOneTheStreamWasEncodedWith) {
  for (int q : {1, 5, 25, 49, 50, 51, 70, 85, 92, 99, 100}) {
    const std::vector<uint8_t> jpeg = Stream(q, 3);
    JpegFacts f;
    ASSERT_STREQ(KrelReadJpegFacts(jpeg.data(), jpeg.size(), &f), "");
    EXPECT_EQ(KrelEstimateQuality(&f), static_cast<uint32_t>(q)) << "libjpeg quality " << q;
  }
  // Our encoder scales the same tables: an encoded tile keeps the stored tiles' quality.
  std::vector<uint8_t> poolBuffer(32u << 20);
  KrelSimpMemMgr pool(poolBuffer.data(), static_cast<uint32_t>(poolBuffer.size()));
  KrelSimpJpegCoder coder(&pool);
  RgbImage img = MakeSyntheticImage(64, 64, Pattern::kTexture, 4);
  for (uint32_t q : {30u, 75u, 90u}) {
    KrelSimpImage src;
    src.data = img.pixels.data();
    src.dataLen = src.bufLen = static_cast<uint32_t>(img.pixels.size());
    src.width = img.width;
    src.height = img.height;
    src.channel = 3;
    KrelSimpJpegEncodeParam param;
    param.quality = q;
    param.downSampleFactor = KREL_DOWNSAMPLE_420;
    std::vector<uint8_t> jpeg(1 << 20);
    uint32_t length = 0;
    ASSERT_EQ(coder.KrelSimpEncodeJpeg(&src, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &length, &param), 0u);
    jpeg.resize(length);
    JpegFacts f;
    ASSERT_STREQ(KrelReadJpegFacts(jpeg.data(), jpeg.size(), &f), "");
    EXPECT_EQ(KrelEstimateQuality(&f), q);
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
    EXPECT_STREQ(KrelReadJpegFacts(jpeg->data(), jpeg->size(), &f), "");
    EXPECT_FALSE(KrelPassableAsYCbCr(&f));
  }
}

// A byte that cannot follow 0xFF in the data is named in the reason, which the export prints.
TEST(JpegFacts, MarkerInsideTheScanIsNamedByItsByte) {
  std::vector<uint8_t> jpeg = Stream(80, 3);
  const size_t scan = FindMarker(jpeg, 0xDA) + 20;
  jpeg[scan] = 0xFF, jpeg[scan + 1] = 0xC8;
  JpegFacts f;
  EXPECT_STREQ(KrelReadJpegFacts(jpeg.data(), jpeg.size(), &f), "a marker byte 0xFF 0xC8 inside the scan");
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
    EXPECT_STRNE(KrelReadJpegFacts(c.jpeg.data(), c.jpeg.size(), &f), "") << c.name;
  }
}

}  // namespace
