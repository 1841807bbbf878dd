// What `qrx create` reads of its input's properties: the calibration each kind of input states
// (OpenSlide's properties, OME-XML lengths in their units, TIFF resolution per centimetre or inch,
// our own export's description), the "ome.*" properties of an OME-XML description, and the stored
// JSON form read back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/qrx/source_properties.h"

namespace {

using qrx_tool::CalibrationOf;
using qrx_tool::SourceProperties;

// Each row pairs one set of properties with the calibration CalibrationOf must derive from it.
// Resolutions are pixels per unit, so they are inverted into micrometres: 40000 per centimetre
// gives 10000 / 40000 = 0.25, and 50800 per inch gives 25400 / 50800 = 0.5. A value that cannot be
// used yields to the next source instead of failing, as the "parsec" row shows: the TIFF tags then
// give 10000 / 20000 = 0.5.
TEST(SourceCalibration, EachInputsWayOfStatingIt) {
  const struct {
    const char* name;
    SourceProperties properties;
    // Micrometres per pixel; 0 stands for "no pixel size stated", and the check on mppFrom below
    // relies on that.
    double mpp;
    // Also 0 when nothing states it. It is found independently of mpp, so a row may have either
    // one without the other.
    double magnification;
  } cases[] = {
      {"OpenSlide's own", {{"openslide.mpp-x", "0.2282"}, {"openslide.objective-power", "40"}}, 0.2282, 40},
      {"OpenSlide's before OME's and TIFF's",
       {{"openslide.mpp-x", "0.5"},
        {"ome.Pixels.PhysicalSizeX", "9"},
        {"tiff.XResolution", "100"},
        {"tiff.ResolutionUnit", "centimeter"}},
       0.5,
       0},
      {"OME in micrometres, by default", {{"ome.Pixels.PhysicalSizeX", "0.25"}}, 0.25, 0},
      {"OME in nanometres", {{"ome.Pixels.PhysicalSizeX", "250"}, {"ome.Pixels.PhysicalSizeXUnit", "nm"}}, 0.25, 0},
      {"OME in millimetres", {{"ome.Pixels.PhysicalSizeX", "0.0005"}, {"ome.Pixels.PhysicalSizeXUnit", "mm"}}, 0.5, 0},
      {"OME's micro sign",
       {{"ome.Pixels.PhysicalSizeX", "0.5"}, {"ome.Pixels.PhysicalSizeXUnit", "\xC2\xB5m"}},
       0.5,
       0},
      {"an OME unit we do not take falls to the TIFF tags",
       {{"ome.Pixels.PhysicalSizeX", "1"},
        {"ome.Pixels.PhysicalSizeXUnit", "parsec"},
        {"tiff.XResolution", "20000"},
        {"tiff.ResolutionUnit", "centimeter"}},
       0.5,
       0},
      {"OME magnification", {{"ome.Objective.NominalMagnification", "20"}}, 0, 20},
      {"TIFF per centimetre", {{"tiff.XResolution", "40000"}, {"tiff.ResolutionUnit", "centimeter"}}, 0.25, 0},
      {"TIFF per inch", {{"tiff.XResolution", "50800"}, {"tiff.ResolutionUnit", "inch"}}, 0.5, 0},
      {"TIFF without a unit says nothing", {{"tiff.XResolution", "72"}, {"tiff.ResolutionUnit", "none"}}, 0, 0},
      {"a zero or unreadable resolution says nothing",
       {{"tiff.XResolution", "0"}, {"tiff.ResolutionUnit", "inch"}, {"openslide.mpp-x", "abc"}},
       0,
       0},
      {"our TIFF export's description",
       {{"tiff.ImageDescription", "qrx export of a.qrx: magnification 20x, 0.5 um per pixel"},
        {"tiff.XResolution", "20000"},
        {"tiff.ResolutionUnit", "centimeter"}},
       0.5,
       20},
      {"another program's description with the same words",
       {{"tiff.ImageDescription", "scan: magnification 20x"}},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qrx_tool::SourceCalibration got = CalibrationOf(c.properties);
    // A tolerance, because most of these sizes come out of a division or a unit conversion; the
    // magnification is a whole number in each row and is compared exactly.
    EXPECT_NEAR(got.mpp, c.mpp, 1e-9);
    EXPECT_EQ(got.magnification, c.magnification);
    // mppFrom must be filled exactly when a pixel size was found. The "OME magnification" row
    // shows that a magnification alone leaves it empty.
    EXPECT_EQ(got.mppFrom.empty(), c.mpp == 0);
  }
}

TEST(OmeProperties, InstrumentPixelsAndChannelsOfTheFirstImage) {
  // The text is built to trip a careless scanner: markup inside a comment, a namespace prefix on
  // each element, single-quoted attributes, a bare > inside an attribute value, and both named and
  // numeric character references. The second objective, the second image and that image's channel
  // are there to be ignored.
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- made by <b>hand</b> -->"
      "<ome:OME xmlns:ome=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
      "<ome:Instrument ID=\"Instrument:0\"><ome:Microscope Manufacturer=\"Acme &amp; Sons\" Model='M&#233;ga'/>"
      "<ome:Objective ID=\"Objective:0\" Model=\"Plan > Apo\" NominalMagnification=\"40\" LensNA=\"0.95\"/>"
      "<ome:Objective ID=\"Objective:1\" NominalMagnification=\"10\"/></ome:Instrument>"
      "<ome:Image ID=\"Image:0\" Name=\"slide "
      "&lt;1&gt;\"><ome:AcquisitionDate>2024-01-02T03:04:05</ome:AcquisitionDate>"
      "<ome:Pixels ID=\"Pixels:0\" PhysicalSizeX=\"0.25\" PhysicalSizeXUnit=\"&#xB5;m\" SizeX=\"100\">"
      "<ome:Channel ID=\"Channel:0:0\" Name=\"DAPI\" ExcitationWavelength=\"387\" EmissionWavelength=\"455\"/>"
      "<ome:Channel ID=\"Channel:0:1\" Name=\"FITC\"/></ome:Pixels></ome:Image>"
      "<ome:Image ID=\"Image:1\" Name=\"label\"><ome:Pixels ID=\"Pixels:1\" PhysicalSizeX=\"99\">"
      "<ome:Channel ID=\"Channel:1:0\" Name=\"label channel\"/></ome:Pixels></ome:Image></ome:OME>";
  SourceProperties p;
  qrx_tool::AddOmeProperties(xml, &p);
  // The references arrive as UTF-8: &#233; becomes C3 A9 and &#xB5; becomes C2 B5. ID attributes
  // are left out, and channels are numbered from 0 in document order.
  const SourceProperties expected = {
      {"ome.Instrument.Microscope.Manufacturer", "Acme & Sons"},
      {"ome.Instrument.Microscope.Model", "M\xC3\xA9ga"},
      {"ome.Objective.Model", "Plan > Apo"},
      {"ome.Objective.NominalMagnification", "40"},
      {"ome.Objective.LensNA", "0.95"},
      {"ome.Image.Name", "slide <1>"},
      {"ome.Image.AcquisitionDate", "2024-01-02T03:04:05"},
      {"ome.Pixels.PhysicalSizeX", "0.25"},
      {"ome.Pixels.PhysicalSizeXUnit", "\xC2\xB5m"},
      {"ome.Pixels.SizeX", "100"},
      {"ome.Channel[0].Name", "DAPI"},
      {"ome.Channel[0].ExcitationWavelength", "387"},
      {"ome.Channel[0].EmissionWavelength", "455"},
      {"ome.Channel[1].Name", "FITC"},
  };
  // The whole set is compared, so a property too many, such as one taken from the second image,
  // fails as surely as a missing one.
  EXPECT_EQ(p, expected);
  SourceProperties none;
  // A plain-text description, as a TIFF may well hold, must add nothing, not even a partial entry.
  qrx_tool::AddOmeProperties("Aperio Image Library v11|AppMag = 20", &none);
  EXPECT_TRUE(none.empty());
}

TEST(OmeProperties, CarriedSourcePropertiesReplaceTheCarriersOwnTags) {
  // What OpenSlide says of our OME-TIFF export, and the scanner's properties it carries.
  SourceProperties p = {
      {"tiff.XResolution", "20040"}, {"tiff.ResolutionUnit", "centimeter"}, {"openslide.vendor", "generic-tiff"}};
  // Only the annotation with the namespace "qrx:source-properties" is unpacked; the "foreign" key
  // of the other one must not appear.
  qrx_tool::AddOmeProperties(
      "<OME><Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" PhysicalSizeX=\"0.499\"/></Image>"
      "<StructuredAnnotations><MapAnnotation ID=\"Annotation:1\" Namespace=\"other\"><Value>"
      "<M K=\"foreign\">x</M></Value></MapAnnotation>"
      "<MapAnnotation ID=\"Annotation:0\" Namespace=\"qrx:source-properties\"><Value>"
      "<M K=\"tiff.ResolutionUnit\">inch</M><M K=\"openslide.vendor\">aperio</M>"
      "<M K=\"openslide.comment\">Aperio&#13;&#10;46000x32914 &amp; more</M></Value></MapAnnotation>"
      "</StructuredAnnotations></OME>",
      &p);
  // tiff.XResolution is gone although the carried set does not name it. Left in place, the
  // carrier's 20040 per centimetre would be paired with the carried unit "inch" and read as 25400
  // / 20040, about 1.27 um, instead of 0.499. The OME pixel size describes the export itself and
  // stays.
  const SourceProperties expected = {{"ome.Pixels.PhysicalSizeX", "0.499"},
                                     {"tiff.ResolutionUnit", "inch"},
                                     {"openslide.vendor", "aperio"},
                                     {"openslide.comment", "Aperio\r\n46000x32914 & more"}};
  EXPECT_EQ(p, expected);
}

// Whatever the source's notation, the result has the TIFF form "YYYY:MM:DD HH:MM:SS". The OME row
// loses its fraction and its Z with no shift of the hour, and Aperio's two-digit years 09 and 98
// become 2009 and 1998.
TEST(ScanDateTime, FromEachSourcesWayOfSayingIt) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    // In the "TIFF before Aperio" row the Aperio entries stand first, so the TIFF date must win by
    // precedence and not by its place in the list.
    Members properties;
    // An empty string means no usable date: a half-stated, impossible or trailing-text value is
    // dropped whole, never repaired.
    const char* expected;
  } cases[] = {
      {"TIFF DateTime", {{"tiff.DateTime", "2017:02:07 13:06:43"}}, "2017:02:07 13:06:43"},
      {"TIFF before Aperio",
       {{"aperio.Date", "12/29/09"}, {"aperio.Time", "09:59:15"}, {"tiff.DateTime", "2011:05:23 01:02:03"}},
       "2011:05:23 01:02:03"},
      {"Aperio's month, day and two-digit year",
       {{"aperio.Date", "12/29/09"}, {"aperio.Time", "09:59:15"}},
       "2009:12:29 09:59:15"},
      {"Aperio's last century", {{"aperio.Date", "01/02/98"}, {"aperio.Time", "23:00:00"}}, "1998:01:02 23:00:00"},
      {"OME", {{"ome.Image.AcquisitionDate", "2024-01-02T03:04:05.123Z"}}, "2024:01:02 03:04:05"},
      {"a date without a time", {{"aperio.Date", "12/29/09"}}, ""},
      {"a month that is not one", {{"tiff.DateTime", "2017:13:07 13:06:43"}}, ""},
      {"text after the time", {{"tiff.DateTime", "2017:02:07 13:06:43 local"}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qrx_tool::ScanDateTime(c.properties), c.expected);
  }
}

TEST(SourcePropertiesJson, ReadsBackWhatIsStoredAndRefusesAnythingElse) {
  // Keys and values that need escaping (carriage return, quote, backslash, tab, newline), a
  // four-byte UTF-8 character and an empty value, which must survive as an entry.
  const SourceProperties stored = {{"hamamatsu.;NDP Shading Data\r;Version", "0004\r;Name=DAPI"},
                                   {"quote\"and\\slash", "tab\tnewline\n"},
                                   {"unicode", "\xC2\xB5m \xF0\x9F\x94\xAC"},
                                   {"empty", ""}};
  std::vector<std::pair<std::string, std::string>> back;
  std::string error;
  ASSERT_TRUE(qrx_tool::ParseSourcePropertiesJson(qrx_tool::SourcePropertiesJson(stored), &back, &error)) << error;
  EXPECT_EQ(SourceProperties(back.begin(), back.end()), stored);
  // Escapes another writer may use: a surrogate pair, \u for plain characters, a solidus.
  ASSERT_TRUE(qrx_tool::ParseSourcePropertiesJson(R"( { "a\/b" : "\ud83d\udd2c\u00b5\u0041" } )", &back, &error));
  // The list still held the four entries of the first parse, so a size of 1 also shows that
  // parsing replaces the output and does not append to it.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, "a/b");
  // The pair d83d dd2c joins into U+1F52C, which is F0 9F 94 AC in UTF-8. The expected literal is
  // split before the A because A is a hex digit and would otherwise be taken into the \xB5 escape.
  EXPECT_EQ(back[0].second,
            "\xF0\x9F\x94\xAC\xC2\xB5"
            "A");
  // One fault per text, among them a value that is not a string, text after the closing brace,
  // half a surrogate pair, an unknown escape, a trailing comma and a raw control character.
  const char* refused[] = {"",
                           "[]",
                           "{\"a\":1}",
                           "{\"a\":\"b\"",
                           "{\"a\":\"b\"} x",
                           "{\"a\" \"b\"}",
                           "{\"a\":\"\\ud83d\"}",
                           "{\"a\":\"\\q\"}",
                           "{\"a\":\"b\",}",
                           "{\"a\":\"\x01\"}"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Seeded so that the emptiness checked below must be the parser's doing: a refusal may leave
    // neither old entries nor the pairs read before the fault.
    back.assign(1, {"stale", "stale"});
    EXPECT_FALSE(qrx_tool::ParseSourcePropertiesJson(text, &back, &error));
    EXPECT_TRUE(back.empty());
  }
}

// The Z planes of an OME-XML image as `qrx create` takes a z-stack from an OME-TIFF: how many,
// on which pages, how far apart; refused where the planes are not one RGB page each.
TEST(OmeZPlanes, CountPagesAndDistancesOrWhyNot) {
  // Builds a document whose first image varies by case. The second image always states 9 planes, a
  // spacing of 7 and a position of 99, so reading past the first image shows up as wrong numbers.
  const auto image = [](const std::string& pixels, const std::string& inside) {
    return "<?xml version=\"1.0\"?><OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
           "<Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"uint8\" " +
           pixels + ">" + inside +
           "</Pixels></Image><Image ID=\"Image:1\"><Pixels SizeZ=\"9\" PhysicalSizeZ=\"7\">"
           "<Plane TheZ=\"0\" PositionZ=\"99\"/></Pixels></Image></OME>";
  };
  // One channel of three samples: SizeC="3" then still means one page per plane. With
  // SamplesPerPixel="1" the same SizeC is refused.
  const std::string rgb = "<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"3\"/>";
  const struct {
    const char* name;
    std::string xml;
    bool taken;
    uint32_t count;
    // The page of plane 0: the IFD of TiffData where one is given, otherwise 0.
    uint32_t firstIfd;
    // Distances from plane 0 in micrometres, indexed by TheZ and not by element order. Positions
    // of 10 mm, 11000 um and 14 mm give 0, 1000 and 4000. Empty when the file states no distance.
    std::vector<double> offsetsUm;
  } cases[] = {
      {"spacing in micrometres by default",
       image("SizeC=\"3\" SizeZ=\"3\" SizeT=\"1\" PhysicalSizeZ=\"1.5\"", rgb),
       true,
       3,
       0,
       {0, 1.5, 3}},
      {"spacing in nanometres",
       image("SizeC=\"3\" SizeZ=\"2\" PhysicalSizeZ=\"500\" PhysicalSizeZUnit=\"nm\"", rgb),
       true,
       2,
       0,
       {0, 0.5}},
      {"each plane's PositionZ before the spacing, from plane 0, in its unit",
       image("SizeC=\"3\" SizeZ=\"3\" PhysicalSizeZ=\"1\"",
             rgb + "<TiffData IFD=\"2\" PlaneCount=\"3\"/><Plane TheZ=\"2\" PositionZ=\"14\" PositionZUnit=\"mm\"/>"
                   "<Plane TheZ=\"0\" PositionZ=\"10\" PositionZUnit=\"mm\"/>"
                   "<Plane TheZ=\"1\" PositionZ=\"11000\" PositionZUnit=\"\xC2\xB5m\"/>"),
       true,
       3,
       2,
       {0, 1000, 4000}},
      {"PositionZ of some planes only: the spacing",
       image("SizeC=\"3\" SizeZ=\"2\" PhysicalSizeZ=\"2\"", rgb + "<Plane TheZ=\"1\" PositionZ=\"5\"/>"),
       true,
       2,
       0,
       {0, 2}},
      {"no distances stated", image("SizeC=\"1\" SizeZ=\"4\"", ""), true, 4, 0, {}},
      {"one plane", image("SizeC=\"3\" SizeZ=\"1\"", rgb), true, 1, 0, {}},
      {"channels on pages of their own",
       image("SizeC=\"3\" SizeZ=\"4\"", "<Channel SamplesPerPixel=\"1\"/>"),
       false,
       0,
       0,
       {}},
      {"time points on pages of their own", image("SizeC=\"3\" SizeZ=\"4\" SizeT=\"2\"", rgb), false, 0, 0, {}},
      {"the first page not plane 0",
       image("SizeC=\"3\" SizeZ=\"4\"", rgb + "<TiffData IFD=\"0\" FirstZ=\"1\"/>"),
       false,
       0,
       0,
       {}},
      {"no Z size", image("SizeC=\"3\" SizeZ=\"none\"", rgb), false, 0, 0, {}},
      {"not OME-XML", "Aperio Image Library v12", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrx_tool::OmeZPlanes planes;
    std::string why;
    // Fatal on a mismatch, since the checks below read planes, which mean something only after a
    // successful read.
    ASSERT_EQ(qrx_tool::ReadOmeZPlanes(c.xml, &planes, &why), c.taken) << why;
    if (!c.taken) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(planes.count, c.count);
    EXPECT_EQ(planes.firstIfd, c.firstIfd);
    // Fatal too: the loop indexes both lists by the expected length.
    ASSERT_EQ(planes.offsetsUm.size(), c.offsetsUm.size());
    for (size_t z = 0; z < c.offsetsUm.size(); ++z) EXPECT_DOUBLE_EQ(planes.offsetsUm[z], c.offsetsUm[z]) << z;
  }
}

}  // namespace
