// The reference codec and synthetic pictures that other tests rely on.
#include <gtest/gtest.h>

#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"

// Checks that equal seeds give equal pictures, that each sampling factor survives an encode and
// decode, and that junk input is refused.
TEST(TestSupport, ReferenceRoundTripAndDeterminism) {
  const RgbImage a = MakeSyntheticImage(67, 45, Pattern::kPhoto, 7);
  const RgbImage b = MakeSyntheticImage(67, 45, Pattern::kPhoto, 7);
  EXPECT_EQ(a.pixels, b.pixels);
  for (int factor : {1, 3, 7}) {
    const std::vector<uint8_t> jpeg = RefEncode(a, 90, factor);
    // Stops the test before the indexing below could read an empty vector.
    ASSERT_GT(jpeg.size(), 100u);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    RgbImage decoded;
    ASSERT_TRUE(RefDecode(jpeg, &decoded));
    EXPECT_EQ(decoded.width, 67u);
    EXPECT_EQ(decoded.height, 45u);
    EXPECT_GT(Psnr(a, decoded), 25.0);
  }
  RgbImage bad;
  const uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_FALSE(RefDecode(junk, sizeof(junk), &bad));
  // Only 67 - 60 = 7 columns remain.
  EXPECT_EQ(Crop(a, 60, 40, 20, 20).width, 7u);
}
