// The DICOM export's pieces that need no PACS: the name-based UIDs (against RFC 4122's version 5
// UUIDs as Python's uuid module computes them), the reading of a STOW-RS answer's failed
// instances, and the --attributes file. The export itself is checked by tests/dicom/.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "tools/qrx/dicom_web.h"
#include "tools/qrx/export_dicom.h"

namespace qrx_tool {
namespace {

TEST(NameBasedUid, IsTheDecimalOfTheVersion5Uuid) {
  // uuid.uuid5(uuid.NAMESPACE_DNS, "python.org").int and uuid.uuid5(uuid.NAMESPACE_URL, ...).int.
  static const uint8_t kDns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  static const uint8_t kUrl[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(NameBasedUid(kDns, "python.org"), "2.25.181289448026289383154478846676280385117");
  EXPECT_EQ(NameBasedUid(kUrl, "https://example.org/slide"), "2.25.267562070761947573838079768843068693441");
}

TEST(NameBasedUid, StableDistinctAndAValidUid) {
  const std::string a = NameBasedUid("slide|series"), b = NameBasedUid("slide|study");
  EXPECT_EQ(a, NameBasedUid("slide|series"));
  EXPECT_NE(a, b);
  for (const std::string& uid : {a, b}) {
    ASSERT_LE(uid.size(), 64u);
    ASSERT_EQ(uid.rfind("2.25.", 0), 0u);
    EXPECT_NE(uid[5], '0') << uid;  // no leading zero in a component
    EXPECT_EQ(uid.find_first_not_of("0123456789", 5), std::string::npos) << uid;
  }
}

TEST(CountFailedSops, ReadsTheFailedSequenceOnly) {
  struct Case {
    const char* name;
    const char* json;
    size_t failed;
    const char* reasons;
  };
  const Case cases[] = {
      {"absent", R"({"00081199": {"vr": "SQ", "Value": [{"00081155": {"vr": "UI", "Value": ["1.2"]}}]}})", 0, ""},
      // Orthanc writes the sequence without a value when nothing failed; the next attribute's
      // value must not be taken for it.
      {"empty, before the stored list",
       R"({"00081198": {"vr": "SQ"}, "00081199": {"vr": "SQ", "Value": [{"a": 1}, {"b": 2}]}})", 0, ""},
      {"empty array", R"({"00081198": {"vr": "SQ", "Value": []}})", 0, ""},
      {"two failed",
       R"({"00081198": {"vr": "SQ", "Value": [{"00081150": {"vr": "UI", "Value": ["1.2"]},
           "00081197": {"vr": "US", "Value": [ 272 ]}}, {"00081197": {"vr": "US", "Value": [49152]}}]},
           "00081199": {"vr": "SQ", "Value": [{"x": {"Value": [{}]}}]}})",
       2, "272, 49152"},
      {"not JSON", "<html>502 Bad Gateway</html>", 0, ""},
  };
  for (const Case& c : cases) {
    std::string reasons;
    EXPECT_EQ(CountFailedSops(c.json, &reasons), c.failed) << c.name;
    EXPECT_EQ(reasons, c.reasons) << c.name;
  }
}

TEST(ReadDicomAttributes, TakesOneFlatObjectOfStrings) {
  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {R"({"PatientBirthDate": "19700101", "StudyID": "S\u00e91\n"})",
       true,
       {{"PatientBirthDate", "19700101"},
        {"StudyID",
         "S\xc3\xa9"
         "1\n"}}},
      {" { } ", true, {}},
      {R"({"StudyID": 12})", false, {}},
      {R"({"StudyID": "1",})", false, {}},
      {R"({"A": {"B": "1"}})", false, {}},
      {R"({"StudyID": "1"} trailing)", false, {}},
      {R"(["StudyID"])", false, {}},
  };
  const std::string path = ::testing::TempDir() + "qrx_dicom_attributes.json";
  for (const Case& c : cases) {
    std::ofstream(path) << c.text;
    std::map<std::string, std::string> values;
    std::string error;
    EXPECT_EQ(ReadDicomAttributes(path, &values, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(values, c.values) << c.text;
    } else {
      EXPECT_NE(error.find("JSON object"), std::string::npos) << error;
    }
  }
  std::map<std::string, std::string> values;
  std::string error;
  EXPECT_FALSE(ReadDicomAttributes(path + ".missing", &values, &error));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qrx_tool
