// qrx serve without the network (tools/qrx/serve_*.h): the IIIF parameters against the image
// API's rules, and the route table answering a written slide: stored tiles byte for byte, entity
// tags, and hostile paths that must end in 400 or 404. The HTTP tests through a real client are in
// tests/serve/; this one also runs in the sanitizer build. QRX_THREADED_TEST: slides closed
// under running requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qrx_sdk.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "tools/qrx/serve_draw.h"
#include "tools/qrx/serve_http.h"
#include "tools/qrx/serve_iiif.h"
#include "tools/qrx/serve_routes.h"
#include "tools/qrx/serve_slides.h"

namespace {

using qrx_tool::HttpAnswer;
using qrx_tool::HttpAsk;
using qrx_tool::IiifRefusal;
using qrx_tool::IiifRequest;

// Tests the tile server's parts by direct calls, without a socket. Request texts go through the
// IIIF, host, range and public URL parsers, pixel helpers are held against a slow reference or
// worked numbers, and whole requests are put to a SlideServer over slides written to a temporary
// directory. The slide sets keep one slide open at most, so asking for two names of one file in
// turn makes the set close slides while answers or lookups still use them. The threaded tests rely
// on that, and the file range tests follow who owns a descriptor.
struct IiifCase {
  const char* region;
  const char* size;
  const char* rotation;
  const char* quality;
  int status;  // 200: accepted with the rectangle and size below
  // Refused rows stop after the status and leave these at zero; they are not compared for such
  // rows.
  uint32_t x = 0, y = 0, w = 0, h = 0, outW = 0, outH = 0;
};

// Sizes can be followed by hand. "square" takes the shorter side and centres it, so x = (3000 -
// 2000) / 2 = 500. "!300,300" fits 1000 x 500 into the box and gives 300 x 150. "pct:41.65" starts
// at 1249.5, which rounds to 1250, and a width of 0.01 percent still leaves one column. A plain
// size may not enlarge; a leading ^ allows it up to the limits.
TEST(ServeIiif, ParametersFollowTheImageApi) {
  // An image of 3000 x 2000.
  const IiifCase cases[] = {
      {"full", "max", "0", "default.jpg", 200, 0, 0, 3000, 2000, 2508, 1672},  // fitted to maxArea
      {"0,0,1000,500", "max", "0", "default.jpg", 200, 0, 0, 1000, 500, 1000, 500},
      {"square", "max", "0", "color.jpg", 200, 500, 0, 2000, 2000, 2000, 2000},
      {"2900,1900,500,500", "max", "0", "default.jpg", 200, 2900, 1900, 100, 100, 100, 100},  // cut at the edge
      {"0,0,1000,500", "500,", "0", "default.jpg", 200, 0, 0, 1000, 500, 500, 250},
      {"0,0,1000,500", ",100", "0", "default.jpg", 200, 0, 0, 1000, 500, 200, 100},
      {"0,0,1000,500", "300,300", "0", "default.jpg", 200, 0, 0, 1000, 500, 300, 300},
      {"0,0,1000,500", "!300,300", "0", "default.jpg", 200, 0, 0, 1000, 500, 300, 150},
      {"0,0,1000,500", "!3000,3000", "0", "default.jpg", 200, 0, 0, 1000, 500, 1000, 500},
      {"0,0,1000,500", "^!3000,3000", "0", "default.jpg", 200, 0, 0, 1000, 500, 2896, 1448},
      {"0,0,1000,500", "pct:50", "360", "default.jpg", 200, 0, 0, 1000, 500, 500, 250},
      {"0,0,100,100", "^200,", "0", "default.jpg", 200, 0, 0, 100, 100, 200, 200},
      {"0,0,100,100", "200,", "0", "default.jpg", 400},  // upscaling without ^
      {"0,0,100,100", "pct:101", "0", "default.jpg", 400},
      {"full", "3000,2000", "0", "default.jpg", 400},  // past maxArea
      {"full", "^9000,", "0", "default.jpg", 400},     // past maxWidth
      {"3000,0,10,10", "max", "0", "default.jpg", 400},
      {"0,2000,10,10", "max", "0", "default.jpg", 400},
      {"0,0,0,10", "max", "0", "default.jpg", 400},
      {"0,0,10", "max", "0", "default.jpg", 400},
      {"0,0,10,10,10", "max", "0", "default.jpg", 400},
      {"+1,0,10,10", "max", "0", "default.jpg", 400},
      {"0,0,4294967296,10", "max", "0", "default.jpg", 400},
      {"", "max", "0", "default.jpg", 400},
      {"0,0,10,10", "", "0", "default.jpg", 400},
      {"0,0,10,10", ",", "0", "default.jpg", 400},
      {"0,0,10,10", "!10,", "0", "default.jpg", 400},
      {"0,0,10,10", "pct:", "0", "default.jpg", 400},
      {"0,0,10,10", "pct:nan", "0", "default.jpg", 400},
      {"0,0,10,10", "0,0", "0", "default.jpg", 400},
      {"0,0,10,10", "max", "", "default.jpg", 400},
      {"0,0,10,10", "max", "361", "default.jpg", 400},
      {"0,0,10,10", "max", "90", "default.jpg", 200, 0, 0, 10, 10, 10, 10},
      {"0,0,10,10", "max", "!0", "default.jpg", 200, 0, 0, 10, 10, 10, 10},
      {"0,0,10,10", "max", "0", "gray.jpg", 200, 0, 0, 10, 10, 10, 10},
      {"0,0,10,10", "max", "0", "bitonal.png", 200, 0, 0, 10, 10, 10, 10},
      {"0,0,10,10", "max", "0", "default.png", 200, 0, 0, 10, 10, 10, 10},
      {"0,0,10,10", "max", "0", "default", 400},
      {"0,0,10,10", "max", "0", "fancy.jpg", 400},
      // What is not offered is refused with 400, as what is malformed is.
      {"0,0,10,10", "max", "0", "grey.jpg", 400},
      {"0,0,10,10", "max", "0", "default.xyz", 400},
      {"0,0,10,10", "max", "0", "default.tif", 400},
      {"0,0,10,10", "max", "0", "default.JPG", 400},
      {"0,0,10,10", "max", "22.5", "default.jpg", 400},
      {"0,0,10,10", "max", "-90", "default.jpg", 400},
      {"0,0,10,10", "max", "+90", "default.jpg", 400},
      {"0,0,10,10", "max", "450", "default.jpg", 400},
      {"0,0,10,10", "max", "!!90", "default.jpg", 400},
      {"0,0,10,10", "max", "90.", "default.jpg", 400},
      {"0,0,10,10", "max", "9e1", "default.jpg", 400},
      {"0,0,10,10", "max", "90.0", "default.jpg", 200, 0, 0, 10, 10, 10, 10},
      // Regions in percent: each edge at the nearest pixel, cut at the image's edge.
      {"pct:0,0,10,10", "max", "0", "default.jpg", 200, 0, 0, 300, 200, 300, 200},
      {"pct:41.6,7.5,40,70", "max", "0", "default.jpg", 200, 1248, 150, 1200, 1400, 1200, 1400},
      {"pct:41.65,0,0.01,100", "max", "0", "default.jpg", 200, 1250, 0, 1, 2000, 1, 2000},  // 1249.5 .. 1249.8
      {"pct:90,95,20,20", "max", "0", "default.jpg", 200, 2700, 1900, 300, 100, 300, 100},
      {"pct:33.333333333333336,0,33.333333333333336,50", "max", "0", "default.jpg", 200, 1000, 0, 1000, 1000, 1000,
       1000},
      {"pct:100,0,1,1", "max", "0", "default.jpg", 400},
      {"pct:0,0,0,10", "max", "0", "default.jpg", 400},
      {"pct:0,0,10", "max", "0", "default.jpg", 400},
      {"pct:-1,0,10,10", "max", "0", "default.jpg", 400},
      {"pct:1e1,0,10,10", "max", "0", "default.jpg", 400},
      {"pct:,0,10,10", "max", "0", "default.jpg", 400},
      // Sizes in percent, up to 100 unless ^ allows more.
      {"0,0,1000,500", "pct:33.3", "0", "default.jpg", 200, 0, 0, 1000, 500, 333, 167},
      {"0,0,1000,500", "^pct:150", "0", "default.jpg", 200, 0, 0, 1000, 500, 1500, 750},
      {"0,0,1000,500", "pct:150", "0", "default.jpg", 400},
      {"0,0,1000,500", "pct:100.5", "0", "default.jpg", 400},
      {"0,0,1000,500", "pct:0", "0", "default.jpg", 400},
      {"0,0,1000,500", "pct:0.01", "0", "default.jpg", 400},  // 0.1 x 0.05 pixels
      {"0,0,100,100", "^max", "0", "default.jpg", 200, 0, 0, 100, 100, 2048, 2048},
  };
  for (const IiifCase& c : cases) {
    // Names the row by its request path, since many rows differ in one part only.
    SCOPED_TRACE(std::string(c.region) + "/" + c.size + "/" + c.rotation + "/" + c.quality);
    IiifRequest request;
    IiifRefusal refusal;
    const bool ok = qrx_tool::ParseIiifRequest(c.region, c.size, c.rotation, c.quality, 3000, 2000, &request, &refusal);
    // A refusal needs a status and some words for the client; the request is not looked at, as it
    // need not be filled in.
    if (c.status != 200) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(refusal.status, c.status);
      EXPECT_FALSE(refusal.message.empty());
      continue;
    }
    ASSERT_TRUE(ok) << refusal.message;
    EXPECT_EQ(request.region.x, c.x);
    EXPECT_EQ(request.region.y, c.y);
    EXPECT_EQ(request.region.w, c.w);
    EXPECT_EQ(request.region.h, c.h);
    EXPECT_EQ(request.width, c.outW);
    EXPECT_EQ(request.height, c.outH);
    // One side is widened to 64 bits first, so the product can't wrap around and pass by accident.
    EXPECT_LE(uint64_t{request.width} * request.height, qrx_tool::kIiifMaxArea);
  }
}

// Keeps the info document and the parser in step: a quality that is advertised must be accepted,
// and one that isn't must be refused. "colour" is the one that must fail on both sides.
TEST(ServeIiif, InfoListsExactlyTheExtraQualitiesThatAnswer) {
  qrx_tool::IiifImageFacts facts;
  facts.id = "http://127.0.0.1:1/iiif/a";
  facts.width = 3000, facts.height = 2000, facts.tileWidth = facts.tileHeight = 256;
  facts.scaleFactors = {1, 2, 4};
  const std::string info = qrx_tool::IiifInfoJson(facts);
  EXPECT_NE(info.find("\"extraQualities\": [\"color\", \"gray\", \"bitonal\"]"), std::string::npos) << info;
  for (const char* quality : {"default", "color", "gray", "bitonal", "colour"}) {
    IiifRequest request;
    IiifRefusal refusal;
    // The quotes are part of the search, so a name only counts as a whole JSON string and not as a
    // piece of a longer word.
    const bool listed = info.find(std::string("\"") + quality + "\"") != std::string::npos;
    // "default" is accepted without being looked for in the document, because it isn't an extra
    // quality.
    EXPECT_EQ(
        qrx_tool::ParseIiifRequest("full", "100,", "0", std::string(quality) + ".jpg", 3000, 2000, &request, &refusal),
        listed || std::string(quality) == "default")
        << quality;
  }
}

// The exclamation mark asks for a mirror before the turn, and 360 comes out as no turn at all.
// Trailing zeros after the point are accepted, so "!270.000" is a mirror and three turns.
TEST(ServeIiif, RotationIsQuarterTurnsAfterAnOptionalMirror) {
  const struct {
    const char* rotation;
    bool mirrored;
    uint32_t turns;
  } cases[] = {{"0", false, 0},   {"90", false, 1}, {"180", false, 2}, {"270", false, 3},
               {"360", false, 0}, {"!0", true, 0},  {"!90", true, 1},  {"!270.000", true, 3}};
  for (const auto& c : cases) {
    IiifRequest request;
    IiifRefusal refusal;
    // The region is 30 x 10, so a swap of the sides shows: after one or three turns the answer is
    // 10 wide.
    ASSERT_TRUE(qrx_tool::ParseIiifRequest("0,0,30,10", "max", c.rotation, "default.jpg", 100, 100, &request, &refusal))
        << c.rotation << ": " << refusal.message;
    EXPECT_EQ(request.mirrored, c.mirrored) << c.rotation;
    EXPECT_EQ(request.turns, c.turns) << c.rotation;
    // An odd number of quarter turns swaps the answer's sides; only the plain answer may be a stored tile.
    EXPECT_EQ(request.OutputWidth(), c.turns % 2 == 0 ? 30u : 10u) << c.rotation;
    EXPECT_EQ(request.PlainColorJpeg(), c.turns == 0 && !c.mirrored) << c.rotation;
  }
}

// The same facts are rendered twice with only the cors flag changed, so the change of profile from
// level0 to level2 can come from nothing else.
TEST(ServeIiif, InfoClaimsLevel2OnlyWithCors) {
  qrx_tool::IiifImageFacts facts;
  facts.id = "http://127.0.0.1:1/iiif/a";
  facts.width = 3000, facts.height = 2000, facts.tileWidth = facts.tileHeight = 256;
  facts.scaleFactors = {1, 2, 4};
  const std::string without = qrx_tool::IiifInfoJson(facts);
  EXPECT_NE(without.find("\"profile\": \"level0\""), std::string::npos) << without;
  EXPECT_NE(without.find("\"extraFormats\": [\"png\"]"), std::string::npos) << without;
  EXPECT_EQ(without.find("\"cors\""), std::string::npos) << without;
  facts.cors = true;
  const std::string with = qrx_tool::IiifInfoJson(facts);
  EXPECT_NE(with.find("\"profile\": \"level2\""), std::string::npos) << with;
  EXPECT_NE(with.find("\"extraFeatures\": [\"mirroring\", \"sizeUpscaling\"]"), std::string::npos) << with;
}

// The reference: a mirror, then one quarter turn clockwise at a time (out(X, Y) = in(Y, h-1-X)).
std::vector<uint8_t> TurnedByQuarters(std::vector<uint8_t> pixels, uint32_t w, uint32_t h, bool mirrored,
                                      uint32_t turns) {
  if (mirrored) {
    // Mirroring reverses each row in place; the rows keep their order.
    for (uint32_t y = 0; y < h; ++y) std::reverse(pixels.begin() + y * w, pixels.begin() + (y + 1) * w);
  }
  for (uint32_t t = 0; t < turns; ++t) {
    std::vector<uint8_t> turned(pixels.size());
    for (uint32_t y = 0; y < w; ++y) {
      // The turned picture is h wide and w high, hence the stride h on the left. For 5 x 3 the new
      // top left pixel comes from index (3 - 1 - 0) * 5 + 0 = 10, the old bottom left.
      for (uint32_t x = 0; x < h; ++x) turned[y * h + x] = pixels[(h - 1 - x) * w + y];
    }
    pixels.swap(turned);
    // The sides trade places after each turn, or the next turn would read with the wrong stride.
    std::swap(w, h);
  }
  return pixels;
}

// The sides differ, 5 and 3, so a mix-up of width and height can't go unnoticed as it would on a
// square.
TEST(ServeDraw, MirrorAndTurnMatchQuarterTurnsOneAtATime) {
  const uint32_t w = 5, h = 3;
  std::vector<uint8_t> gray(w * h), rgb(w * h * 3);
  for (uint32_t i = 0; i < w * h; ++i) {
    // Each pixel has its own value from 1 to 15, so a result tells which source pixel landed
    // where. The colour picture carries the same index in red, and in blue with 200 added.
    gray[i] = static_cast<uint8_t>(i + 1);
    for (uint32_t c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<uint8_t>(100 * c + i);
  }
  for (const bool mirrored : {false, true}) {
    for (uint32_t turns = 0; turns < 4; ++turns) {
      SCOPED_TRACE(std::string(mirrored ? "!" : "") + std::to_string(turns * 90));
      std::vector<uint8_t> out(gray.size());
      qrx_tool::MirrorAndTurn(gray.data(), w, h, 1, mirrored, turns, out.data());
      EXPECT_EQ(out, TurnedByQuarters(gray, w, h, mirrored, turns));
      std::vector<uint8_t> outRgb(rgb.size());
      qrx_tool::MirrorAndTurn(rgb.data(), w, h, 3, mirrored, turns, outRgb.data());
      for (uint32_t i = 0; i < w * h; ++i) {  // each pixel moves whole, to where its grey twin went
        // Taking away the 1 added above gives the source index back, which the red and blue
        // samples at this place must repeat.
        const uint8_t from = out[i] - 1;
        EXPECT_EQ(outRgb[i * 3 + 0], from);
        EXPECT_EQ(outRgb[i * 3 + 2], 200 + from);
      }
    }
  }
}

// Worked values: pure red gives 0.299 * 255 = 76.2, so 76; pure green 149.7, so 150. The last
// pixel, 127, 127, 128, comes to 127.1 and stays at 127, which puts it just below the bitonal cut,
// while 128 itself is white.
TEST(ServeDraw, GrayIsBt601LumaAndBitonalItsCutAt128) {
  const uint8_t rgb[] = {255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128, 127, 127, 128};
  const uint8_t gray[] = {255, 0, 76, 150, 29, 128, 127};  // 0.299 R + 0.587 G + 0.114 B, rounded
  const uint8_t bits[] = {255, 0, 0, 255, 0, 255, 0};
  uint8_t out[7];
  qrx_tool::ToGray(rgb, 7, false, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(gray, gray + 7));
  qrx_tool::ToGray(rgb, 7, true, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(bits, bits + 7));
}

// The coarsest level is wanted whose share of the region still has at least as many pixels as the
// answer. For 500 x 500 from 1000 x 1000, level 1 has 250000 pixels and just suffices; 501 x 500
// needs 250500 and falls back to level 0. The level is an index into the list, so a skipped entry
// still counts: in 1, 0, 8 the factor 8 is level 2.
TEST(ServeDraw, SourceLevelIsChosenByArea) {
  struct Case {
    std::vector<uint64_t> downsamples;  // 0: a level whose downsample is not whole
    qrx_tool::Rect region;
    uint32_t width, height;
    uint32_t level;
    uint64_t downsample;
  };
  const Case cases[] = {
      // A thin answer of a whole slide: 56320 pixels come from level 4 (352 x 272), not level 0.
      {{1, 2, 4, 8, 16, 32, 64}, {0, 0, 5632, 4352}, 5632, 10, 4, 16},
      {{1, 2, 4, 8, 16, 32, 64}, {0, 0, 5632, 4352}, 10, 4352, 4, 16},
      {{1, 2, 4, 8, 16, 32, 64}, {0, 0, 4096, 4096}, 4096, 16, 4, 16},  // exactly 65536 = 256 x 256
      {{1, 2, 4}, {0, 0, 1000, 1000}, 500, 500, 1, 2},                  // exactly as many
      {{1, 2, 4}, {0, 0, 1000, 1000}, 501, 500, 0, 1},                  // one row too few at level 1
      {{1, 2, 4}, {0, 0, 1001, 1}, 501, 1, 1, 2},                       // a partial pixel counts
      {{1, 2, 4}, {0, 0, 100, 100}, 200, 200, 0, 1},                    // enlarged: level 0
      {{1, 0, 8}, {0, 0, 1000, 1000}, 100, 100, 2, 8},                  // not whole: never a source
      {{1, 0, 8}, {0, 0, 1000, 1000}, 300, 300, 0, 1},
      {{1, 4, 16}, {512, 512, 2048, 2048}, 2048, 2048, 0, 1},  // the region at full size
      {{1, 4, 16}, {512, 512, 2048, 2048}, 128, 128, 2, 16},   // a stored tile's worth
      // A small region at its own size: a coarse level's partial pixels are not its pixels.
      {{1, 2, 4, 8, 16}, {1, 1, 1, 1}, 1, 1, 0, 1},
      {{1, 2, 4, 8, 16}, {100, 100, 3, 2}, 3, 2, 0, 1},
      {{1, 2, 4, 8, 16}, {100, 100, 30, 20}, 15, 10, 1, 2},
  };
  for (const Case& c : cases) {
    // Starts at zero, which is no expected answer, so a call that left it unset would fail.
    uint64_t downsample = 0;
    const uint32_t level = qrx_tool::ChooseSourceLevel(c.downsamples, c.region, c.width, c.height, &downsample);
    EXPECT_EQ(level, c.level) << c.region.ToString() << " to " << c.width << " x " << c.height;
    EXPECT_EQ(downsample, c.downsample) << c.region.ToString() << " to " << c.width << " x " << c.height;
  }
}

// Besides stray bytes the table has sequences that are well formed in shape but not allowed. C0 AF
// would decode to 2F, the slash, in two bytes instead of one, and F4 90 80 80 to 110000 hex, one
// past the last code point.
TEST(ServeSlides, NamesMustBeUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain.qrx", true},
      {"caf\xc3\xa9.qrx", true},               // e acute
      {"\xe6\xa0\x87\xe6\x9c\xac.qrx", true},  // two CJK characters
      {"\xf0\x9f\x94\xac.qrx", true},          // U+1F52C
      {"caf\xe9.qrx", false},                  // Latin-1
      {"\xc0\xaf.qrx", false},                 // an overlong "/"
      {"\xed\xa0\x80.qrx", false},             // a surrogate
      {"\xf4\x90\x80\x80.qrx", false},         // past U+10FFFF
      {"\xe6\xa0", false},                     // cut short
      {"\xff", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(qrx_tool::IsUtf8(name), valid) << name;
}

class ServeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    SlideRecipe recipe;
    recipe.tile = 128;
    recipe.imageWidth = 900;
    recipe.imageHeight = 700;
    // The first region lies on the 128-pixel grid, so its tiles can be sent as stored; the second
    // starts at 600, 400, off the grid.
    recipe.rois = {{0, 0, 512, 384}, {600, 400, 300, 300}};
    WrittenSlide written;
    ASSERT_EQ(WriteSlide(dir_.File("one.qrx"), recipe, &written), "");
    slides_.Add(dir_.File("one.qrx"), qrx_tool::SlideServer::ReservedNames());
    slides_.Add(dir_.File("one.qrx"), qrx_tool::SlideServer::ReservedNames());  // the same name again
  }
  // Puts a request straight to the server, as the HTTP side would after parsing. The tag list is
  // empty unless a test wants a conditional request.
  HttpAnswer Get(const std::string& path, const std::string& ifNoneMatch = "") {
    HttpAsk ask;
    ask.method = "GET";
    ask.path = path;
    ask.host = "127.0.0.1:1";
    ask.ifNoneMatch = ifNoneMatch;
    return server_.Answer(ask);
  }

  TempDir dir_;
  qrx_tool::SlideSet slides_{1, 1 << 20};
  // Holds a pointer to the slide set, so it must be declared after it: members are destroyed in
  // reverse order, the server first, then the set, then the directory.
  qrx_tool::SlideServer server_{&slides_, "127.0.0.1:1"};
};

TEST_F(ServeRoutes, StoredTilesAreSentByteForByteWithTags) {
  // A name already taken gets a number added, so both entries can be asked for although they are
  // one file.
  ASSERT_EQ(slides_.Names(), (std::vector<std::string>{"one", "one-2"}));
  QrxFormatFileObj* reader = GetQrxReader(dir_.File("one.qrx").c_str());
  ASSERT_NE(reader, nullptr);
  QrxImageInfo tile = {};
  // Pixel position (128, 256) is column 1, row 2 on the 128-pixel grid, the tile asked for below
  // as 1_2.
  ASSERT_EQ(QrxReadStoredTile(reader, 0, 128, 256, &tile), 0u);
  const std::string stored(reinterpret_cast<const char*>(tile.data), tile.dataLen);
  QrxDestroyImage(&tile);
  DestroyQrxReader(reader);
  // DeepZoom level 10 is full resolution (900 px wide: 2^10 >= 900).
  const HttpAnswer dz = Get("/slides/one_files/10/1_2.jpeg");
  ASSERT_EQ(dz.status, 200) << dz.body;
  EXPECT_EQ(dz.body, stored);
  EXPECT_EQ(dz.contentType, "image/jpeg");
  // The region is exactly that tile at its own size with no turn, so the stored bytes can be sent
  // here too, without decoding.
  const HttpAnswer iiif = Get("/iiif/one/128,256,128,128/max/0/default.jpg");
  ASSERT_EQ(iiif.status, 200) << iiif.body;
  EXPECT_EQ(iiif.body, stored);
  // The header may list several tags; the match stands second, behind a weak tag that fits
  // nothing, and must still be found.
  const HttpAnswer again = Get("/slides/one_files/10/1_2.jpeg", "W/\"x\", " + dz.etag);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // Tags tell tiles of one slide apart, or a client could keep showing the wrong tile from its
  // cache.
  EXPECT_NE(Get("/slides/one_files/10/2_2.jpeg").etag, dz.etag);
  // The second name of the same file answers too, while the set keeps one slide open.
  EXPECT_EQ(Get("/slides/one-2_files/10/1_2.jpeg").body, stored);
}

TEST_F(ServeRoutes, HostilePathsEndIn400Or404) {
  // Covers steps out of the directory, empty parts, extra parts, numbers past 32 bits and cells
  // outside the grid. The name with a zero byte needs its length of 16 spelled out, because
  // building a string from a plain literal would stop at that byte.
  const std::string paths[] = {
      "",
      "x",
      "/..",
      "/../one.dzi",
      "/slides/../one.dzi",
      "/slides/../../etc/passwd",
      "/slides//one.dzi",
      "/slides/one/../one.dzi",
      "/slides/" + dir_.File("one") + ".dzi",
      "/slides/one.dzi/",
      "/slides/.dzi",
      "/slides/_files/0/0_0.jpeg",
      "/slides/one_files/0/0_0.jpeg/",
      "/slides/one_files//0_0.jpeg",
      "/slides/one_files/0/_.jpeg",
      "/slides/one_files/0/0_.jpeg",
      "/slides/one_files/0/_0.jpeg",
      "/slides/one_files/0/0_0_0.jpeg",
      "/slides/one_files/-1/0_0.jpeg",
      "/slides/one_files/99999999999/0_0.jpeg",
      "/slides/one_files/10/100_0.jpeg",
      "/slides/one_files/10/0_4294967295.jpeg",
      "/slides/one_files/0/0_0.jpg",
      "/slides/one_files/.jpeg",
      "/slides/one/etc",
      "/slides/one/properties.json/x",
      std::string("/slides/one\0.dzi", 16),
      "/iiif/",
      "/iiif/one/",
      "/iiif/one/x",
      "/iiif/one/full/max/0",
      "/iiif/one/full/max/0/default.jpg/x",
      "/iiif/../one/info.json",
      "/view/",
      "/view/../etc/passwd",
      "/view/one/x",
      "/web/",
      "/web/../../etc/passwd",
      "/web/openseadragon/../viewer.js",
      "/nothing",
      "/slides.json/x",
      "/" + std::string(5000, 'a'),
      "/slides/" + std::string(5000, '/'),
  };
  for (const std::string& path : paths) {
    const HttpAnswer answer = Get(path);
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << path << " answered " << answer.status;
  }
  HttpAsk post;
  post.method = "POST";
  post.path = "/slides/one.dzi";
  // The path is a good one, so only the method can be the reason for 405.
  EXPECT_EQ(server_.Answer(post).status, 405);
  // A plain request still works after the refused ones, so they left the server and the set as
  // they were.
  EXPECT_EQ(Get("/slides/one.dzi").status, 200);
}

TEST_F(ServeRoutes, SlidesClosedBeyondTheLimitStayUsableByTheRequestsHoldingThem) {
  // One slide open at most, two names: every other lookup closes the slide another thread may be
  // reading from (the sanitizer build sees a use after close).
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads ask for different names at the same step, and each thread changes
        // name from step to step. The lookup keeps its slide until the end of the loop body, past
        // the request made below.
        const qrx_tool::SlideLookup lookup = slides_.Get((i + t) % 2 == 0 ? "one" : "one-2");
        QrxImageInfo tile = {};
        if (lookup.slide == nullptr || QrxReadStoredTile(lookup.slide->Reader(), 0, 0, 0, &tile) != 0) ++failures;
        // Also runs after a failed lookup or read, which is why the record starts out zeroed.
        QrxDestroyImage(&tile);
        if (Get("/slides/one-2_files/9/0_0.jpeg").status != 200) ++failures;
      }
    });
  }
  // The counter is read only after each thread has ended. Failures are counted instead of
  // asserted, since a fatal assertion in a thread would only leave that thread's function.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A z-stack of three planes (each a different picture), served under two names with one slide
// open at most: plane views are made once per open slide, and a request holding one keeps its
// reader and descriptor after the set closed the slide.
class ServePlanes : public ::testing::Test {
 protected:
  // The gaps matter: position 5 is the third plane, so code that mixes up a plane's index with its
  // position picks the wrong one or none.
  static constexpr uint32_t kPositions[] = {0, 2, 5};

  void SetUp() override {
    const std::string path = dir_.File("stack.qrx");
    QrxFormatFileObj* writer = GetQrxWriter(path.c_str(), 2);
    ASSERT_NE(writer, nullptr);
    const QrxFocalPlane planes[] = {{0, std::nanf("")}, {2, 1.0f}, {5, 2.5f}};
    // The planes are declared first, before the scan configuration and the region; tiles can then
    // be addressed to a plane.
    ASSERT_EQ(QrxSetFocalPlanes(writer, 3, planes), 0u);
    QrxConfigInfo config{};
    config.tileWidth = config.tileHeight = 128;
    config.imageWidth = 512;
    config.imageHeight = 384;
    config.scanRatio = 40.0f;
    config.downsamplingRatio = 2.0f;
    config.mpp = 0.25f;
    ASSERT_EQ(QrxSetScanConfig(writer, &config), 0u);
    ASSERT_EQ(QrxAddRoiInfo(writer, 0, 0, 512, 384), 0u);
    for (uint32_t p = 0; p < 3; ++p) {
      // A different seed for each plane gives different pictures, so a tile served from the wrong
      // plane can't match.
      const RgbImage picture = MakeSyntheticImage(512, 384, Pattern::kTexture, 7 + p);
      for (const SlideTile& t : CutTiles(picture, 0, 0, 512, 384, 128, 128, 85)) {
        const QrxImageInfo info{
            t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()), 0};
        ASSERT_EQ(QrxWriteImageToPlane(writer, kPositions[p], &info), 0u);
        // Keeps the bytes as handed to the writer, by plane position and corner, so answers are
        // compared with the input and not with what a reader returns.
        stored_[kPositions[p]][{t.x, t.y}].assign(t.jpeg.begin(), t.jpeg.end());
      }
    }
    ASSERT_EQ(QrxFlushFile(writer), 0u);
    DestroyQrxWriter(writer);
    slides_.Add(path, qrx_tool::SlideServer::ReservedNames());
    slides_.Add(path, qrx_tool::SlideServer::ReservedNames());  // "stack-2": the same file
  }
  HttpAnswer Get(const std::string& path) {
    HttpAsk ask;
    ask.method = "GET";
    ask.path = path;
    ask.host = "127.0.0.1:1";
    return server_.Answer(ask);
  }

  TempDir dir_;
  std::map<uint32_t, std::map<std::pair<uint32_t, uint32_t>, std::string>> stored_;  // level 0, as given
  qrx_tool::SlideSet slides_{1, 1 << 20};
  qrx_tool::SlideServer server_{&slides_, "127.0.0.1:1"};
};

TEST_F(ServePlanes, OneViewPerPlaneAndWordsForAPlaneTheSlideLacks) {
  // Both lookups are held at once, so equal pointers show that the second got the view already
  // made.
  const qrx_tool::SlideLookup first = slides_.Get("stack", 2);
  const qrx_tool::SlideLookup second = slides_.Get("stack", 2);
  ASSERT_NE(first.slide, nullptr) << first.error;
  EXPECT_EQ(first.slide, second.slide);
  EXPECT_EQ(first.slide->Plane(), 2u);
  // Without a position the lookup gives plane 0, and asking for 0 outright must give the same
  // object.
  EXPECT_EQ(slides_.Get("stack").slide->Plane(), 0u);
  EXPECT_EQ(slides_.Get("stack", 0).slide, slides_.Get("stack").slide);
  ASSERT_EQ(first.slide->Planes().size(), 3u);
  EXPECT_EQ(first.slide->Planes()[2].position, 5u);
  // Position 3 lies between two planes that exist; the nearest one is not taken instead. The
  // message lists the positions the slide does have.
  const qrx_tool::SlideLookup lacking = slides_.Get("stack", 3);
  EXPECT_EQ(lacking.slide, nullptr);
  EXPECT_EQ(lacking.status, 404);
  EXPECT_EQ(lacking.error, "the slide has no focal plane at position 3 (its planes: 0, 2, 5)");
  // Near misses of the plane paths: missing parts, parts too many, a sign or letters in the
  // position, and another letter than z.
  for (const char* path :
       {"/slides/stack/z/", "/slides/stack/z/2", "/slides/stack/z/2_files/9", "/slides/stack/z/2_files/9/0_0.jpeg/x",
        "/slides/stack/z/2.dzi/x", "/slides/stack/z/+2.dzi", "/slides/stack/z/02x.dzi", "/slides/stack/y/2.dzi",
        "/iiif/stack/z/2/info.json/x", "/iiif/stack/z//info.json", "/iiif/stack/z/2/full/max/0"}) {
    const HttpAnswer answer = Get(path);
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << path << " answered " << answer.status;
  }
}

TEST_F(ServePlanes, ViewsOfSlidesClosedUnderRunningRequestsStayUsable) {
  // Every other lookup closes the slide (one open at most, two names) whose plane view another
  // thread is reading from; each answer must still be its plane's stored tile.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The position goes round with both the step and the thread, while the name changes with
        // the step alone. The threads therefore read different planes of the same slide at the
        // same time.
        const uint32_t position = kPositions[(i + t) % 3];
        const qrx_tool::SlideLookup lookup = slides_.Get(i % 2 == 0 ? "stack" : "stack-2", position);
        QrxImageInfo tile = {};
        // The order of the conditions counts: the slide is tested before it is used, and the bytes
        // are compared only after the read succeeded.
        if (lookup.slide == nullptr || lookup.slide->Plane() != position ||
            lookup.slide->ReaderOfPlane().StoredTile(0, 128, 256, &tile) != 0 ||
            std::string(reinterpret_cast<const char*>(tile.data), tile.dataLen) != stored_[position][{128, 256}]) {
          ++failures;
        }
        // Released only after the comparison above, which reads the buffer it frees.
        QrxDestroyImage(&tile);
        // DeepZoom level 9 is full resolution (512 px wide): tile 1_2 is the stored tile at (128, 256).
        const HttpAnswer answer = Get("/slides/stack-2/z/" + std::to_string(position) + "_files/9/1_2.jpeg");
        // The answer comes by way of the server, whose own lookup may close the slide this thread
        // still holds.
        if (answer.status != 200 || answer.body != stored_[position][{128, 256}]) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ServeRoutes, PicturesThatWouldDecodeTooMuchAreRefusedWithWords) {
  // 900 x 700 with levels 1, 2, 4, 8, 16 (ratio 2); at most 100000 source pixels per picture.
  qrx_tool::ServeLimits limits;
  limits.maxDecodePixels = 100000;
  // A set of its own, because the limits are given when a set is made and the fixture's has none
  // of these.
  qrx_tool::SlideSet slides(1, 1 << 20, limits);
  slides.Add(dir_.File("one.qrx"), qrx_tool::SlideServer::ReservedNames());
  const qrx_tool::SlideServer server(&slides, "127.0.0.1:1");
  const auto get = [&](const std::string& path) {
    HttpAsk ask;
    ask.method = "GET";
    ask.path = path;
    return server.Answer(ask);
  };
  struct Case {
    const char* path;
    int status;
  };
  // The bound is on source pixels, not on the size of the answer. A 400 pixel wide answer is 400 x
  // 311 = 124400 pixels, too many for level 2 with its 39375, so level 1 would be read and is over
  // the limit. The 300 x 300 region reads 90000 pixels and passes, the 400 x 400 one 160000 and
  // doesn't.
  const Case cases[] = {
      {"/iiif/one/full/900,10/0/default.jpg", 200},   // 9000 pixels from level 3 (113 x 88)
      {"/iiif/one/full/225,175/0/default.jpg", 200},  // level 2: 39375 pixels
      {"/iiif/one/full/400,/0/default.jpg", 400},     // level 1: 450 x 350 = 157500 pixels
      {"/iiif/one/0,0,300,300/max/0/default.jpg", 200},
      {"/iiif/one/0,0,400,400/max/0/default.jpg", 400},
      {"/slides/one_files/0/0_0.jpeg", 200},  // the 1 x 1 DeepZoom level, computed from level 4
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.body;
    if (c.status == 400) {
      // The refusal names the limit, so a user can tell it from a malformed request, which is also
      // answered with 400.
      EXPECT_NE(answer.body.find("more than the server's limit of 100000"), std::string::npos) << answer.body;
    }
  }
  // The same bound on computed DeepZoom tiles: the 1 x 1 level decodes level 4 (57 x 44 = 2508).
  limits.maxDecodePixels = 2507;
  qrx_tool::SlideSet tight(1, 1 << 20, limits);
  tight.Add(dir_.File("one.qrx"), qrx_tool::SlideServer::ReservedNames());
  const qrx_tool::SlideServer tightServer(&tight, "127.0.0.1:1");
  HttpAsk ask;
  ask.method = "GET";
  ask.path = "/slides/one_files/0/0_0.jpeg";
  const HttpAnswer refused = tightServer.Answer(ask);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("would decode 2508 pixels"), std::string::npos) << refused.body;
  ask.path = "/slides/one_files/10/0_0.jpeg";  // a stored tile passes through whatever the bound
  EXPECT_EQ(tightServer.Answer(ask).status, 200);
}

// The bytes an answer sends: its body, or the range of the file it names.
std::string SentBytes(const HttpAnswer& answer) {
  // A null descriptor means the answer is in the body; otherwise the body is empty and the file
  // range counts.
  if (answer.file.fd == nullptr) return answer.body;
  std::string sent(answer.file.length, '\0');
  // Reads at the given offset without moving the descriptor's own position. A short read gives an
  // empty string, which then fails the comparison with the stored tile.
  const ssize_t got = pread(*answer.file.fd, &sent[0], sent.size(), static_cast<off_t>(answer.file.offset));
  return got == static_cast<ssize_t>(sent.size()) ? sent : std::string();
}

// Allows the answer to name a range of the file. With inlineOnly set it stands for an ask from an
// event thread, otherwise for one from a worker.
HttpAsk FileAsk(const std::string& path, bool inlineOnly) {
  HttpAsk a;
  a.method = "GET";
  a.path = path;
  a.fileRanges = true;
  a.inlineOnly = inlineOnly;
  return a;
}

// The answers the HTTP side sends straight from the slide file: a stored tile is the stored
// stream, byte for byte, answered on the event thread; a small one as a body (sent with its header
// in one write), a large one as a range of the file (sendfile); a tile whose header is damaged is
// not sent from the file but refused as before; and an event thread's ask gets `deferred` for
// what decodes, never a drawn picture.
TEST_F(ServeRoutes, FileRangesAreTheStoredStreamAndInlineAsksDeferDecoding) {
  QrxFormatFileObj* reader = GetQrxReader(dir_.File("one.qrx").c_str());
  ASSERT_NE(reader, nullptr);
  QrxImageInfo tile = {};
  ASSERT_EQ(QrxReadStoredTile(reader, 0, 128, 256, &tile), 0u);
  const std::string stored(reinterpret_cast<const char*>(tile.data), tile.dataLen);
  QrxDestroyImage(&tile);
  QrxTileRecord first = {};
  uint32_t count = 0;
  // A capacity of one fetches just the first record, whose offset and corner are needed to damage
  // that tile and ask for it later.
  ASSERT_EQ(QrxGetTileRecords(reader, 0, &first, 1, &count), 0u);
  DestroyQrxReader(reader);
  auto ask = FileAsk;
  for (const char* path : {"/slides/one_files/10/1_2.jpeg", "/iiif/one/128,256,128,128/max/0/default.jpg"}) {
    // Asked as an event thread would, so this also shows that sending a stored tile needs no
    // worker.
    const HttpAnswer answer = server_.Answer(ask(path, true));
    ASSERT_EQ(answer.status, 200) << path << answer.body;
    EXPECT_TRUE(answer.file.fd == nullptr && answer.byteRanges && !answer.deferred) << path;
    EXPECT_EQ(answer.contentType, "image/jpeg") << path;
    EXPECT_EQ(SentBytes(answer), stored) << path;
  }
  // Computed: deferred on an event thread, drawn on a worker.
  for (const char* path : {"/slides/one_files/0/0_0.jpeg", "/iiif/one/0,0,300,300/150,/0/default.jpg"}) {
    EXPECT_TRUE(server_.Answer(ask(path, true)).deferred) << path;
    // The same path asked without the inline restriction is drawn at once and comes back as a
    // body, never as a file range.
    const HttpAnswer drawn = server_.Answer(ask(path, false));
    EXPECT_EQ(drawn.status, 200) << path << drawn.body;
    EXPECT_TRUE(!drawn.deferred && drawn.file.fd == nullptr && drawn.body.size() > 100) << path;
  }
  // A copy whose first tile keeps its SOI but loses the header behind it.
  {
    // The inner block closes both streams, so the copy is complete on disk before it is opened
    // again for damage.
    std::ifstream in(dir_.File("one.qrx"), std::ios::binary);
    std::ofstream out(dir_.File("bad.qrx"), std::ios::binary);
    out << in.rdbuf();
  }
  {
    std::fstream file(dir_.File("bad.qrx"), std::ios::in | std::ios::out | std::ios::binary);
    // Skips the two bytes of the start marker, so the stream still begins like a JPEG and only a
    // look further in finds the damage.
    file.seekp(static_cast<std::streamoff>(first.offset + 2));
    const std::string zeros(64, '\0');
    file.write(zeros.data(), zeros.size());
  }
  qrx_tool::SlideSet damaged(1, 1 << 20);
  damaged.Add(dir_.File("bad.qrx"), qrx_tool::SlideServer::ReservedNames());
  const qrx_tool::SlideServer server(&damaged, "127.0.0.1:1");
  // Dividing the recorded corner by the tile size gives the column and row; this works because the
  // first region starts at the origin.
  const HttpAnswer refused = server.Answer(ask(
      "/slides/bad_files/10/" + std::to_string(first.x / 128) + "_" + std::to_string(first.y / 128) + ".jpeg", true));
  // The request is a good one and the file is at fault, hence 500 and not 400 or 404.
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.file.fd, nullptr);
}

// A tile larger than one write is sent from the file: a range of the slide file holding exactly the
// stored stream, on a descriptor of its own (the HTTP side closes it with the answer, and the
// slide's own stays open for the next tile).
TEST(ServeFileRanges, LargeStoredTilesAreRangesOfTheFile) {
  TempDir dir;
  SlideRecipe recipe;
  recipe.tile = 512;
  recipe.imageWidth = 1024;
  recipe.imageHeight = 512;
  recipe.rois = {{0, 0, 1024, 512}};
  // Noise at the highest quality hardly compresses, which makes the 512-pixel tile large enough
  // for the file path.
  recipe.quality = 100;
  recipe.factor = 1;
  recipe.pattern = Pattern::kNoise;
  WrittenSlide written;
  ASSERT_EQ(WriteSlide(dir.File("big.qrx"), recipe, &written), "");
  QrxFormatFileObj* reader = GetQrxReader(dir.File("big.qrx").c_str());
  ASSERT_NE(reader, nullptr);
  QrxImageInfo tile = {};
  ASSERT_EQ(QrxReadStoredTile(reader, 0, 512, 0, &tile), 0u);
  const std::string stored(reinterpret_cast<const char*>(tile.data), tile.dataLen);
  QrxDestroyImage(&tile);
  DestroyQrxReader(reader);
  // Guards the premise: with a smaller tile the answer would be a body and the checks on the
  // descriptor would have nothing to test.
  ASSERT_GT(stored.size(), 64u * 1024) << "the fixture's tile must be larger than one write";
  qrx_tool::SlideSet slides(1, 1 << 20);
  slides.Add(dir.File("big.qrx"), qrx_tool::SlideServer::ReservedNames());
  const qrx_tool::SlideServer server(&slides, "127.0.0.1:1");
  int descriptors[2] = {-1, -1};
  for (int round = 0; round < 2; ++round) {
    // The slide is 1024 wide, so level 10 is full resolution and tile 1_0 starts at pixel 512, the
    // one read above.
    const HttpAnswer answer = server.Answer(FileAsk("/slides/big_files/10/1_0.jpeg", true));
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(answer.file.fd != nullptr && *answer.file.fd >= 0);
    EXPECT_TRUE(answer.body.empty() && answer.byteRanges && !answer.deferred);
    EXPECT_EQ(SentBytes(answer), stored);
    // Only the number is kept. The answer goes out of scope at the end of the round and its
    // descriptor is closed with it; a new descriptor takes the lowest free number, so a leaked one
    // would make the second round's number differ.
    descriptors[round] = *answer.file.fd;
  }
  // Each answer's descriptor was closed with it, so the next one could take the same number.
  EXPECT_EQ(descriptors[0], descriptors[1]);
}

// An accepted value comes back in lower case and without its port, while an IPv6 address keeps its
// brackets. A port must be digits only and fit 16 bits, so 65536 is refused, and so is a colon
// with nothing behind it.
TEST(ServeHttp, HostHeaderValues) {
  const struct {
    const char* value;
    const char* host;  // null: refused
  } cases[] = {
      {"localhost", "localhost"},
      {"LOCALHOST:8080", "localhost"},
      {"127.0.0.1:1", "127.0.0.1"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"lab.example", "lab.example"},
      {"localhost%00evil", nullptr},
      {"127.0.0.1:1@evil.com", nullptr},
      {"user@localhost", nullptr},
      {"localhost:80x", nullptr},
      {"localhost:", nullptr},
      {"localhost:123456", nullptr},
      {"localhost:65536", nullptr},
      {"localhost evil", nullptr},
      {"", nullptr},
      {":80", nullptr},
      {"[::1", nullptr},
      {"[]", nullptr},
      {"[::1]x", nullptr},
      {"[fe80::1%eth0]", nullptr},
      {"x\"/><script>", nullptr},
  };
  for (const auto& c : cases) {
    // Starts with a text no row expects, so a parser that accepts a value without filling in the
    // host is noticed.
    std::string host = "unchanged";
    const bool parsed = qrx_tool::ParseHostHeader(c.value, &host);
    EXPECT_EQ(parsed, c.host != nullptr) << c.value;
    if (c.host != nullptr) {
      EXPECT_EQ(host, c.host) << c.value;
    }
  }
  std::string host;
  // The length covers the zero byte and what follows, 9 + 1 + 4 = 14, so the parser sees the whole
  // value and not just "localhost".
  EXPECT_FALSE(qrx_tool::ParseHostHeader(std::string("localhost\0evil", 14), &host));
}

TEST(ServeHttp, RangeHeaderValues) {
  using qrx_tool::RangeAsk;
  // Three outcomes: one range to send, a range that lies past the end, or the whole body when the
  // header is malformed, in other units or asks for several ranges. Ends past the body are cut, so
  // 990-5000 of 1000 bytes gives 10. A suffix counts from the end: -50 starts at 950, and one
  // longer than the body takes all of it.
  const struct {
    const char* header;
    RangeAsk ask;
    uint64_t first = 0, length = 0;
  } cases[] = {
      // of a body of 1000 bytes
      {"bytes=0-99", RangeAsk::kOne, 0, 100},
      {"bytes=100-", RangeAsk::kOne, 100, 900},
      {"bytes=-50", RangeAsk::kOne, 950, 50},
      {"bytes=-5000", RangeAsk::kOne, 0, 1000},
      {"bytes=990-5000", RangeAsk::kOne, 990, 10},
      {"bytes=999-999", RangeAsk::kOne, 999, 1},
      {"BYTES= 5-9", RangeAsk::kOne, 5, 5},
      {"bytes=0-99999999999999999999999", RangeAsk::kOne, 0, 1000},
      {"bytes=1000-", RangeAsk::kUnsatisfiable},
      {"bytes=1000-2000", RangeAsk::kUnsatisfiable},
      {"bytes=-0", RangeAsk::kUnsatisfiable},
      {"bytes=99999999999999999999999-", RangeAsk::kUnsatisfiable},
      {"bytes=0-0,2-2", RangeAsk::kWhole},
      {"bytes=0-1,1000-2000", RangeAsk::kWhole},
      {"bytes=9-5", RangeAsk::kWhole},
      {"bytes=a-5", RangeAsk::kWhole},
      {"bytes=5", RangeAsk::kWhole},
      {"bytes=", RangeAsk::kWhole},
      {"items=0-5", RangeAsk::kWhole},
      {"", RangeAsk::kWhole},
  };
  for (const auto& c : cases) {
    // Odd starting values show whether the parser really set both numbers; they are compared only
    // where one range is expected.
    uint64_t first = 12345, length = 12345;
    EXPECT_EQ(qrx_tool::ParseRange(c.header, 1000, &first, &length), c.ask) << c.header;
    if (c.ask == RangeAsk::kOne) {
      EXPECT_EQ(first, c.first) << c.header;
      EXPECT_EQ(length, c.length) << c.header;
    }
  }
  uint64_t first = 0, length = 0;
  // An empty body has no first byte, so even an open range from 0 can't be met.
  EXPECT_EQ(qrx_tool::ParseRange("bytes=0-", 0, &first, &length), RangeAsk::kUnsatisfiable);
  // 2,650 ranges: the whole body once, never a reply of 2,650 parts.
  std::string many = "bytes=0-0";
  // Builds 0-0,2-2,4-4 and so on up to 5298-5298. Each would be fine alone in a body of a million
  // bytes, so only their number can lead to the whole body.
  for (int i = 1; i < 2650; ++i) many += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
  EXPECT_EQ(qrx_tool::ParseRange(many, 1000000, &first, &length), RangeAsk::kWhole);
}

TEST(ServeHttp, ForwardedOriginsAndPublicUrls) {
  // The Forwarded header goes before the X-Forwarded pair, and of a list the first entry counts. A
  // missing scheme becomes http, and a missing host is taken from the Host value. Where nothing
  // was forwarded, or a part is not acceptable, the origin is empty.
  const struct {
    const char* forwarded;
    const char* xHost;
    const char* xProto;
    const char* host;
    const char* origin;
  } cases[] = {
      {"", "", "", "127.0.0.1:8080", ""},
      {"", "slides.example", "https", "127.0.0.1:8080", "https://slides.example"},
      {"", "Slides.Example:8443, inner:1", "HTTPS, http", "127.0.0.1:8080", "https://slides.example:8443"},
      {"", "", "https", "127.0.0.1:8080", "https://127.0.0.1:8080"},
      {"", "slides.example", "", "127.0.0.1:8080", "http://slides.example"},
      {"for=192.0.2.1;host=fw.example;proto=https", "ignored.example", "http", "x", "https://fw.example"},
      {"for=192.0.2.1;Host=\"fw.example:81\";proto=http, for=10.0.0.1", "", "", "x", "http://fw.example:81"},
      {"", "evil@slides.example", "https", "127.0.0.1", ""},
      {"", "slides.example", "ftp", "127.0.0.1", ""},
      {"host=a%00b", "", "", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qrx_tool::ForwardedOrigin(c.forwarded, c.xHost, c.xProto, c.host), c.origin)
        << c.forwarded << " | " << c.xHost << " | " << c.xProto;
  }
  // The origin keeps port and path but loses a trailing slash, and the host comes without its
  // port. User names, queries, spaces, other schemes and an empty host are refused.
  const struct {
    const char* url;
    const char* origin;  // null: refused
    const char* host;
  } urls[] = {
      {"https://lab.example/qrx/", "https://lab.example/qrx", "lab.example"},
      {"HTTP://Lab.Example:8080", "http://lab.example:8080", "lab.example"},
      {"https://[::1]:9/", "https://[::1]:9", "[::1]"},
      {"ftp://lab.example/", nullptr, nullptr},
      {"https://user@lab.example/", nullptr, nullptr},
      {"https://lab.example/a?b", nullptr, nullptr},
      {"https://lab.example/a b", nullptr, nullptr},
      {"https:///qrx", nullptr, nullptr},
      {"lab.example", nullptr, nullptr},
  };
  for (const auto& u : urls) {
    std::string origin, host;
    // Stops at the first wrong verdict, since the strings below mean something only for an
    // accepted URL.
    ASSERT_EQ(qrx_tool::ParsePublicUrl(u.url, &origin, &host), u.origin != nullptr) << u.url;
    if (u.origin != nullptr) {
      EXPECT_EQ(origin, u.origin) << u.url;
      EXPECT_EQ(host, u.host) << u.url;
    }
  }
}

}  // namespace
