/*
 * Gathers what a source file says of its scan as name and text pairs, draws typed facts from them,
 * and writes and reads the JSON form kept in a slide. TIFF tags and OME-XML are added to one
 * SourceProperties map under the prefixes "tiff." and "ome."; calibration, channel and scan time
 * are then looked up there by name, in a fixed order of preference. The OME functions share a
 * small forward tag scanner, NextTag, which keeps no tree, so each caller tracks for itself which
 * element it is in. Add the TIFF tags before the OME-XML, since AddOmeProperties may drop
 * properties that are already in the map.
 */
#include "tools/qrx/source_properties.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "tools/qrx/report.h"

namespace qrx_tool {
namespace {

// A positive finite number at the start of `text` (after blanks); 0 otherwise.
double PositiveNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = strtod(begin, &end);
  // Text after the number is ignored, so "0.25 um" gives 0.25. Zero, negative, infinite and NaN
  // values give 0, which the callers take as "not stated".
  return end != begin && std::isfinite(value) && value > 0.0 ? value : 0.0;
}

const std::string* Find(const SourceProperties& p, const char* name) {
  const auto it = p.find(name);
  return it == p.end() ? nullptr : &it->second;
}

// Micrometres in one `unit` of OME's length units; 0 for a unit we do not take.
double MicrometresPer(const std::string& unit) {
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike but differ in bytes, so
  // both are listed. The last entry is the angstrom sign, 1e-4 um.
  static const struct {
    const char* name;
    double um;
  } kUnits[] = {{"\xC2\xB5m", 1.0}, {"\xCE\xBCm", 1.0}, {"um", 1.0}, {"nm", 1e-3},      {"pm", 1e-6},
                {"mm", 1e3},        {"cm", 1e4},        {"m", 1e6},  {"\xC3\x85", 1e-4}};
  if (unit.empty()) return 1.0;  // OME's default unit
  for (const auto& u : kUnits) {
    if (unit == u.name) return u.um;
  }
  return 0.0;
}

// "qrx export of NAME: magnification 20x, 0.5 um per pixel": the magnification, or 0.
double ExportedMagnification(const std::string& description) {
  static const char kStart[] = "qrx export of ";
  static const char kMag[] = ": magnification ";
  if (description.compare(0, sizeof(kStart) - 1, kStart) != 0) return 0.0;
  // Searched from the end, because the name in the middle may itself contain ": magnification ".
  const size_t at = description.rfind(kMag);
  if (at == std::string::npos) return 0.0;
  const std::string rest = description.substr(at + sizeof(kMag) - 1);
  const double value = PositiveNumber(rest);
  // The first character that can't belong to a number has to be the "x": "20x, 0.5 um per pixel"
  // gives 20, while "20, 0.5 um" gives 0.
  const size_t x = rest.find_first_not_of("0123456789.eE+-");
  return x != std::string::npos && rest[x] == 'x' ? value : 0.0;
}

}  // namespace

// Pixel size and magnification are settled separately, each from the first source that has a
// usable value, and the matching "From" field records which one. A value found nowhere stays as
// SourceCalibration initialises it.
SourceCalibration CalibrationOf(const SourceProperties& p) {
  SourceCalibration c;
  if (const std::string* v = Find(p, "openslide.mpp-x"); v != nullptr && PositiveNumber(*v) > 0) {
    c.mpp = PositiveNumber(*v), c.mppFrom = "openslide.mpp-x";
  } else if (const std::string* x = Find(p, "ome.Pixels.PhysicalSizeX"); x != nullptr && PositiveNumber(*x) > 0) {
    const std::string* unit = Find(p, "ome.Pixels.PhysicalSizeXUnit");
    const double um = MicrometresPer(unit != nullptr ? *unit : "");
    // With a unit we do not take, the pixel size stays unset, so the TIFF resolution below still
    // gets its turn.
    if (um > 0) c.mpp = PositiveNumber(*x) * um, c.mppFrom = "ome.Pixels.PhysicalSizeX";
  }
  if (c.mpp == 0) {
    const std::string* res = Find(p, "tiff.XResolution");
    const std::string* unit = Find(p, "tiff.ResolutionUnit");
    const double perUnit = res != nullptr ? PositiveNumber(*res) : 0.0;
    // Without a real unit the resolution is just a ratio, so a missing or other unit gives no
    // pixel size.
    if (perUnit > 0 && unit != nullptr && (*unit == "centimeter" || *unit == "inch")) {
      // Pixels per unit turned into micrometres per pixel: 20000 per centimetre gives 10000 /
      // 20000 = 0.5, and 50800 per inch gives 25400 / 50800 = 0.5.
      c.mpp = (*unit == "centimeter" ? 1e4 : 25400.0) / perUnit;
      c.mppFrom = "tiff.XResolution";
    }
  }
  if (const std::string* v = Find(p, "openslide.objective-power"); v != nullptr && PositiveNumber(*v) > 0) {
    c.magnification = PositiveNumber(*v), c.magnificationFrom = "openslide.objective-power";
  } else if (const std::string* m = Find(p, "ome.Objective.NominalMagnification");
             m != nullptr && PositiveNumber(*m) > 0) {
    c.magnification = PositiveNumber(*m), c.magnificationFrom = "ome.Objective.NominalMagnification";
  } else if (const std::string* d = Find(p, "tiff.ImageDescription"); d != nullptr && ExportedMagnification(*d) > 0) {
    c.magnification = ExportedMagnification(*d), c.magnificationFrom = "tiff.ImageDescription";
  }
  return c;
}

// ---- OME-XML ----

namespace {

// Replaces XML's entities and character references by the characters they stand for.
std::string XmlText(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t semi = raw.find(';', i);
    // The longest character reference, "&#x10FFFF;", has its semicolon 9 places after the
    // ampersand. A more distant semicolon belongs to other text, and the ampersand is kept as it
    // stands.
    if (semi == std::string::npos || semi - i > 10) {
      out += raw[i];
      continue;
    }
    const std::string name = raw.substr(i + 1, semi - i - 1);
    static const struct {
      const char* name;
      char c;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& n : kNamed) {
      if (name == n.name) out += n.c, done = true;
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      // Code point 0xB5 falls in the two-byte case below: 0xC0 | 2 and 0x80 | 0x35 give the bytes
      // C2 B5.
      const unsigned long code =
          name[1] == 'x' ? strtoul(name.c_str() + 2, nullptr, 16) : strtoul(name.c_str() + 1, nullptr, 10);
      if (code > 0 && code < 0x110000) {  // as UTF-8
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6)), out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xE0 | (code >> 12)), out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (code >> 18)), out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F)), out += static_cast<char>(0x80 | (code & 0x3F));
        }
        done = true;
      }
    }
    // For an unknown or out-of-range reference just the ampersand is written, and the loop then
    // copies the rest of it as ordinary text.
    if (!done) {
      out += raw[i];
      continue;
    }
    // Continues after the semicolon without scanning the output again, so "&amp;lt;" becomes
    // "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// One start tag: its local name (without a namespace prefix), attributes, and where it ends.
struct XmlTag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  // True for "</X>". A self-closed "<X/>" counts as a start tag, and no closing tag follows it.
  bool closing = false;
  size_t end = 0;  // just past '>'
};

// The next tag at or after `from`; false at the end of the text.
bool NextTag(const std::string& xml, size_t from, XmlTag* tag) {
  // Callers pass the previous tag's `end` as `from` to walk the document. Text between tags is
  // skipped here; a caller that wants it reads from `end` to the next '<'.
  size_t at = xml.find('<', from);
  // Declarations, comments (which may hold '>') and CDATA are stepped over.
  while (at != std::string::npos && at + 1 < xml.size() && (xml[at + 1] == '?' || xml[at + 1] == '!')) {
    const bool comment = xml.compare(at, 4, "<!--") == 0;
    const bool cdata = xml.compare(at, 9, "<![CDATA[") == 0;
    // Each kind has its own terminator, so a '<' or '>' inside a comment or CDATA section is not
    // taken for a tag. One that is not terminated ends the scan.
    const size_t end = comment ? xml.find("-->", at + 4) : cdata ? xml.find("]]>", at + 9) : xml.find('>', at);
    at = end == std::string::npos ? end : xml.find('<', end);
  }
  if (at == std::string::npos) return false;
  // A first guess: this '>' may lie inside a quoted attribute value, and the loop below corrects
  // it once it has read that value.
  size_t close = xml.find('>', at);
  if (close == std::string::npos) return false;
  *tag = XmlTag{};
  size_t i = at + 1;
  if (xml[i] == '/') tag->closing = true, ++i;
  const size_t nameEnd = xml.find_first_of(" \t\r\n/>", i);
  std::string name = xml.substr(i, nameEnd - i);
  const size_t colon = name.find(':');
  // Dropping the prefix makes "ome:Pixels" and "Pixels" the same element to the callers.
  tag->name = colon == std::string::npos ? name : name.substr(colon + 1);
  i = nameEnd;
  while (i < close) {
    // The slash is skipped along with blanks, so that the end of a self-closed tag is not read as
    // an attribute name.
    const size_t keyStart = xml.find_first_not_of(" \t\r\n/", i);
    if (keyStart == std::string::npos || keyStart >= close) break;
    const size_t eq = xml.find('=', keyStart);
    if (eq == std::string::npos || eq > close) break;
    const size_t quote = xml.find_first_of("\"'", eq);
    if (quote == std::string::npos || quote > close) break;
    // The closing quote must be the same character as the opening one, so a value in double quotes
    // may hold an apostrophe.
    const size_t valueEnd = xml.find(xml[quote], quote + 1);
    if (valueEnd == std::string::npos) return false;
    std::string key = xml.substr(keyStart, xml.find_first_of(" \t\r\n=", keyStart) - keyStart);
    tag->attributes.emplace_back(key, XmlText(xml.substr(quote + 1, valueEnd - quote - 1)));
    i = valueEnd + 1;
    // For <M K="a>b" L="c"> the first '>' lies inside the value of K. Moving `close` on also lets
    // the loop go on to L, and a later value that holds a '>' moves it again.
    if (valueEnd > close) {  // a '>' inside the value: the tag ends further on
      close = xml.find('>', valueEnd);
      if (close == std::string::npos) return false;
    }
  }
  tag->end = close + 1;
  return true;
}

// Attributes that name links inside the document rather than facts of the scan.
bool IsReference(const std::string& key) {
  // A colon marks an attribute of another namespace, such as "xsi:schemaLocation".
  return key == "ID" || key.rfind("xmlns", 0) == 0 || key.find(':') != std::string::npos;
}

void AddOmeElements(const std::string& xml, SourceProperties* properties);

// The <M K="name">value</M> entries of our MapAnnotation, as the properties they carry.
SourceProperties CarriedProperties(const std::string& xml) {
  SourceProperties carried;
  XmlTag tag;
  bool inside = false;
  for (size_t at = 0; NextTag(xml, at, &tag); at = tag.end) {
    if (tag.name == "MapAnnotation") {
      // Both the start and the closing tag come through here: the closing one clears the flag, so
      // M entries of another annotation are not picked up.
      inside = !tag.closing && std::any_of(tag.attributes.begin(), tag.attributes.end(), [](const auto& a) {
        return a.first == "Namespace" && a.second == kOmeSourcePropertiesNamespace;
      });
      continue;
    }
    if (!inside || tag.closing || tag.name != "M") continue;
    const size_t textEnd = xml.find('<', tag.end);
    if (textEnd == std::string::npos) break;
    for (const auto& a : tag.attributes) {
      // An empty value is kept, an empty key is not, and of two entries with the same key the
      // later one wins.
      if (a.first == "K" && !a.second.empty()) carried[a.second] = XmlText(xml.substr(tag.end, textEnd - tag.end));
    }
  }
  return carried;
}

}  // namespace

void AddOmeProperties(const std::string& xml, SourceProperties* properties) {
  // A quick test for the root element, with or without a namespace prefix; other XML or plain text
  // leaves the properties untouched.
  if (xml.find("<OME") == std::string::npos && xml.find(":OME") == std::string::npos) return;
  AddOmeElements(xml, properties);
  // What an earlier source said, carried by our own export, replaces what the OME-TIFF between
  // them says of itself in TIFF's and OpenSlide's terms (its own tags describe our export, and
  // mixed with the scanner's they would pair one file's resolution with the other's unit); the
  // OME description of the same slide stays beside it.
  const SourceProperties carried = CarriedProperties(xml);
  // Without carried entries, the TIFF and OpenSlide properties already in the map describe the
  // source itself and stay.
  if (carried.empty()) return;
  for (auto it = properties->begin(); it != properties->end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = it->first.rfind("ome.", 0) == 0 ? std::next(it) : properties->erase(it);
  }
  // Written last, so a carried "ome." property also replaces the one just read from this XML.
  for (const auto& p : carried) (*properties)[p.first] = p.second;
}

ChannelFacts ChannelOf(const std::vector<std::pair<std::string, std::string>>& properties) {
  ChannelFacts facts;
  for (const auto& p : properties) {
    if (p.first == "ome.Channel[0].Name") facts.name = p.second;
    if (p.first == "ome.Channel[0].ExcitationWavelength") facts.excitationNm = p.second;
    if (p.first == "ome.Channel[0].EmissionWavelength") facts.emissionNm = p.second;
    if (p.first == "ome.Channel[0].Fluor") facts.fluor = p.second;
  }
  // A channel name or an excitation wavelength is enough to settle for the OME facts. Otherwise an
  // emission wavelength or fluor found above is kept, and the Hamamatsu record below may add to it
  // or replace the emission.
  if (!facts.name.empty() || !facts.excitationNm.empty()) return facts;
  for (const auto& p : properties) {
    if (p.first.rfind("hamamatsu.", 0) != 0 || p.first.find("NDP Shading Data") == std::string::npos) continue;
    // ";key=value" records separated by carriage returns.
    size_t at = 0;
    while (at < p.second.size()) {
      size_t end = p.second.find('\r', at);
      if (end == std::string::npos) end = p.second.size();
      std::string record = p.second.substr(at, end - at);
      at = end + 1;
      if (!record.empty() && record[0] == ';') record.erase(0, 1);
      const size_t eq = record.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = record.substr(0, eq);
      std::string value = record.substr(eq + 1);
      // For a value of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
      // whole value is erased.
      value.erase(value.find_last_not_of(' ') + 1);
      if (key == "Name") facts.name = value;
      // A wavelength of 0 or without a number is taken as not stated, and the fact keeps what it
      // had.
      if (key == "ExcitationWaveLength" && PositiveNumber(value) > 0) facts.excitationNm = value;
      if (key == "EmissionWaveLength" && PositiveNumber(value) > 0) facts.emissionNm = value;
    }
    // The first matching property is used, even if it yielded nothing.
    break;
  }
  return facts;
}

namespace {

void AddOmeElements(const std::string& xml, SourceProperties* properties) {
  // Elements whose attributes are kept, under the prefix given; channels are numbered.
  static const struct {
    const char* element;
    const char* prefix;
  } kKept[] = {{"Microscope", "ome.Instrument.Microscope."},
               {"Objective", "ome.Objective."},
               {"Detector", "ome.Detector."},
               {"Pixels", "ome.Pixels."},
               {"ObjectiveSettings", "ome.ObjectiveSettings."}};
  int images = 0;
  int channels = 0;
  std::set<std::string> seen;
  XmlTag tag;
  for (size_t at = 0; NextTag(xml, at, &tag); at = tag.end) {
    if (tag.closing) continue;
    if (tag.name == "Image") {
      // Leaving the loop here also keeps the later images' Pixels and Channel elements out of the
      // map.
      if (++images > 1) break;  // the first image is the slide; later ones are its pictures
      for (const auto& a : tag.attributes) {
        if (a.first == "Name") (*properties)["ome.Image.Name"] = a.second;
      }
      continue;
    }
    // The date is the element's text and not an attribute, so it is cut out between this tag and
    // the next '<'.
    if (tag.name == "AcquisitionDate" && images == 1) {
      const size_t textEnd = xml.find('<', tag.end);
      if (textEnd != std::string::npos) {
        (*properties)["ome.Image.AcquisitionDate"] = XmlText(xml.substr(tag.end, textEnd - tag.end));
      }
      continue;
    }
    std::string prefix;
    if (tag.name == "Channel" && images == 1) {
      // The counter makes each prefix new, so the `seen` test below lets every channel of the
      // first image through: "ome.Channel[0].", "ome.Channel[1]." and so on.
      prefix = "ome.Channel[" + std::to_string(channels++) + "].";
    } else {
      for (const auto& k : kKept) {
        // Whole names are compared, so ObjectiveSettings does not fall under Objective. These
        // elements are also taken before the first Image, where OME places the instrument.
        if (tag.name == k.element) prefix = k.prefix;
      }
    }
    // The first of each instrument part: a second objective or detector is not the one used.
    if (prefix.empty() || !seen.insert(prefix).second) continue;
    for (const auto& a : tag.attributes) {
      if (!IsReference(a.first) && !a.second.empty()) (*properties)[prefix + a.first] = a.second;
    }
  }
}

}  // namespace

std::string ScanDateTime(const std::vector<std::pair<std::string, std::string>>& properties) {
  // The lookups below go by name. When a name occurs twice in the list, the map keeps its first
  // value.
  const SourceProperties p(properties.begin(), properties.end());
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The %c at the end of a format reads into this when text follows the time, which raises
  // sscanf's count by one and so fails the comparison. It demands an exact match without a
  // separate check.
  char tail = 0;
  const auto text = [&]() {
    // Shared by the three sources below; a second of 60 is let through as a leap second. A source
    // whose text has the right form but an impossible date ends the search with an empty result:
    // "0000:00:00 00:00:00" has month 0, and the later sources are not asked.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year > 9999) {
      return std::string();
    }
    char out[32];
    snprintf(out, sizeof(out), "%04u:%02u:%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
    return std::string(out);
  };
  if (const std::string* v = Find(p, "tiff.DateTime");
      v != nullptr &&
      sscanf(v->c_str(), "%4u:%2u:%2u %2u:%2u:%2u%c", &year, &month, &day, &hour, &minute, &second, &tail) == 6) {
    return text();
  }
  const std::string* date = Find(p, "aperio.Date");
  const std::string* time = Find(p, "aperio.Time");
  if (date != nullptr && time != nullptr && sscanf(date->c_str(), "%2u/%2u/%2u%c", &month, &day, &year, &tail) == 3 &&
      sscanf(time->c_str(), "%2u:%2u:%2u%c", &hour, &minute, &second, &tail) == 3) {
    // Two-digit years are split at 70: 09 becomes 2009, 69 becomes 2069 and 70 becomes 1970.
    year += year < 70 ? 2000 : 1900;  // two digits, as Aperio writes them
    return text();
  }
  // There is no %c here, so a fraction of a second or a zone such as "Z" may follow. It is
  // ignored, and the time is given as written, without conversion.
  if (const std::string* v = Find(p, "ome.Image.AcquisitionDate");
      v != nullptr &&
      sscanf(v->c_str(), "%4u-%2u-%2uT%2u:%2u:%2u", &year, &month, &day, &hour, &minute, &second) == 6) {
    return text();
  }
  return "";
}

void AddTiffProperties(const std::vector<TiffTagText>& tags, SourceProperties* properties) {
  for (const TiffTagText& t : tags) {
    // An empty tag is skipped, so it neither adds a property nor clears one already set under that
    // name.
    if (!t.value.empty()) (*properties)[std::string("tiff.") + t.name] = t.value;
  }
}

// ---- the stored form ----

std::string SourcePropertiesJson(const SourceProperties& properties) {
  std::string json = "{";
  for (const auto& p : properties) {
    // More than the opening brace means that a member was already written, so a comma is due.
    if (json.size() > 1) json += ',';
    json += JsonQuote(p.first) + ':' + JsonQuote(p.second);
  }
  return json + "}";
}

namespace {

// A forward cursor over the text for the one shape the parser needs, an object whose values are
// strings. A failed read does not restore the position, so the parser gives up at the first
// failure. The text is held by reference and must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Blanks are skipped even when the character does not match, but the character itself is
  // consumed only on a match. The parser can therefore test for '}' and then go on to read a key.
  bool Take(char c) {
    Blank();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool AtEnd() {
    Blank();
    return i_ == s_.size();
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // JSON forbids raw control characters in a string. The cast matters where char is signed:
      // UTF-8 bytes from 0x80 up would be negative and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      // Parallel tables: the escape letter's place in kFrom is the place of its character in kTo,
      // so "\n" maps to a line feed.
      static const char kFrom[] = "\"\\/bfnrt", kTo[] = "\"\\/\b\f\n\r\t";
      const char* found = strchr(kFrom, e);
      // strchr also finds the terminating zero of kFrom, so a NUL after the backslash has to be
      // excluded by hand.
      if (e != 'u' && found != nullptr && e != '\0') {
        *out += kTo[found - kFrom];
        continue;
      }
      if (e != 'u') return false;
      uint32_t code = 0;
      if (!Hex4(&code)) return false;
      // Characters past U+FFFF come as two escapes: D83D and DE00 give 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      if (code >= 0xD800 && code < 0xDC00) {  // a surrogate pair
        uint32_t low = 0;
        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
        i_ += 2;
        if (!Hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      } else if (code >= 0xDC00 && code < 0xE000) {
        // A low half without a high half before it stands for no character.
        return false;
      }
      Utf8(code, out);
    }
    // The text ended before the closing quote.
    return false;
  }

 private:
  bool Hex4(uint32_t* code) {
    // Checked before reading, so the loop can take four characters without testing the end again.
    if (i_ + 4 > s_.size()) return false;
    *code = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      const int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (v < 0) return false;
      *code = *code * 16 + static_cast<uint32_t>(v);
    }
    return true;
  }
  // String passes no surrogates and nothing above 0x10FFFF, so four bytes are enough and no range
  // check is made here.
  static void Utf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6)), *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12)), *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18)), *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F)), *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

// Members keep the order of the text, and repeated keys are all kept. `error` is written only on
// failure.
bool ParseSourcePropertiesJson(const std::string& json, std::vector<std::pair<std::string, std::string>>* members,
                               std::string* error) {
  members->clear();
  JsonReader r(json);
  bool ok = r.Take('{');
  if (ok && !r.Take('}')) {
    do {
      std::string key, value;
      // After a comma another key must follow, so a trailing comma such as {"a":"b",} fails here.
      ok = r.String(&key) && r.Take(':') && r.String(&value);
      if (ok) members->emplace_back(std::move(key), std::move(value));
    } while (ok && r.Take(','));
    ok = ok && r.Take('}');
  }
  // Anything but blanks after the closing brace makes the text invalid.
  ok = ok && r.AtEnd();
  if (!ok) {
    // Members read before the fault are dropped too, so a caller gets the whole object or nothing.
    members->clear();
    *error = "the source properties are not one JSON object of strings";
  }
  return ok;
}

// An empty result with `error` untouched means no entry was read or its object is empty; an entry
// that does not parse also gives an empty result, but sets `error`.
std::vector<std::pair<std::string, std::string>> ReadSourceProperties(QrxFormatFileObj* reader, std::string* error) {
  std::vector<std::pair<std::string, std::string>> members;
  QrxPrivateInfo entry{};
  entry.uid = QRX_UID_SOURCE_PROPERTIES;
  if (QrxReadPrivateInfo(reader, &entry) != 0) return members;  // the slide keeps none
  // Copied by length, and before the entry is destroyed, since the parser reads the text
  // afterwards.
  const std::string json(reinterpret_cast<const char*>(entry.data), entry.length);
  QrxDestroyPrivateInfo(&entry);
  (void)ParseSourcePropertiesJson(json, &members, error);
  return members;
}

// Works out how many Z planes the first image has, the page they start on and, if stated, their
// distances from the first plane. True with empty `offsetsUm` means that the distances are
// unknown, which is not a failure. `planes` may be partly filled when the result is false.
bool ReadOmeZPlanes(const std::string& xml, OmeZPlanes* planes, std::string* why) {
  *planes = OmeZPlanes();
  if (xml.find("<OME") == std::string::npos && xml.find(":OME") == std::string::npos) {
    *why = "no OME-XML description";
    return false;
  }
  std::map<std::string, std::string> pixels;  // the first image's Pixels attributes
  std::map<uint32_t, double> positionZ;       // TheZ -> PositionZ in micrometres, as stated
  uint32_t samplesPerPixel = 0;               // of the first channel
  bool ifdStated = false;
  XmlTag tag;
  int images = 0;
  for (size_t at = 0; NextTag(xml, at, &tag); at = tag.end) {
    if (tag.closing) continue;
    if (tag.name == "Image" && ++images > 1) break;  // later images are the slide's pictures
    if (images != 1) continue;
    const std::map<std::string, std::string> a(tag.attributes.begin(), tag.attributes.end());
    const auto value = [&a](const char* key) {
      const auto it = a.find(key);
      return it == a.end() ? std::string() : it->second;
    };
    if (tag.name == "Pixels") {
      pixels = a;
    } else if (tag.name == "Channel" && samplesPerPixel == 0) {
      // A missing or unusable SamplesPerPixel gives 0, and the next Channel is then asked.
      samplesPerPixel = static_cast<uint32_t>(PositiveNumber(value("SamplesPerPixel")));
    } else if (tag.name == "TiffData" && !ifdStated) {
      ifdStated = true;
      // Only the first TiffData counts. Without an IFD attribute the text is empty, which strtoul
      // reads as page 0.
      planes->firstIfd = static_cast<uint32_t>(strtoul(value("IFD").c_str(), nullptr, 10));
      if (!value("FirstZ").empty() && strtoul(value("FirstZ").c_str(), nullptr, 10) != 0) {
        *why = "its first page is not its first Z plane";
        return false;
      }
    } else if (tag.name == "Plane" && !value("PositionZ").empty()) {
      const double um = MicrometresPer(value("PositionZUnit"));
      char* end = nullptr;
      // Read with strtod and not PositiveNumber, because a position may well be zero or negative.
      const double z = strtod(value("PositionZ").c_str(), &end);
      if (um > 0 && end != value("PositionZ").c_str() && std::isfinite(z)) {
        // A missing TheZ counts as plane 0, and a repeated TheZ overwrites the earlier position.
        positionZ[static_cast<uint32_t>(strtoul(value("TheZ").c_str(), nullptr, 10))] = z * um;
      }
    }
  }
  const auto number = [&pixels](const char* key) {
    const auto it = pixels.find(key);
    // A missing size means 1, while one that is stated but unusable gives 0 and fails the checks
    // below.
    return it == pixels.end() ? 1.0 : PositiveNumber(it->second);
  };
  const double sizeZ = number("SizeZ"), sizeC = number("SizeC"), sizeT = number("SizeT");
  if (pixels.empty() || sizeZ < 1 || sizeZ > 4096) {
    *why = "the OME-XML states no Z size for its image";
    return false;
  }
  // RGB in one page: SizeC 3 with three samples per pixel (or SizeC 1).
  const bool onePagePerPlane = (sizeC == 1 || (samplesPerPixel != 0 && sizeC == samplesPerPixel)) && sizeT == 1;
  // SizeC 3 with three samples per pixel passes, since the colours share a page; SizeC 3 with one
  // sample per pixel is refused, as is any SizeT other than 1.
  if (!onePagePerPlane) {
    *why = "its channels or time points lie on pages of their own (SizeC " + FloatText(sizeC) + ", SizeT " +
           FloatText(sizeT) + ")";
    return false;
  }
  planes->count = static_cast<uint32_t>(sizeZ);
  // Positions are used only when there is one for each plane; with fewer or more, the even spacing
  // below is tried instead.
  if (positionZ.size() == planes->count) {
    for (uint32_t z = 0; z < planes->count; ++z) {
      if (positionZ.count(z) == 0) return true;  // TheZ values that are not 0..count-1: unstated
    }
    // Made relative to plane 0, so positions 10, 12 and 14 give offsets 0, 2 and 4. They are
    // negative where the stage moved the other way.
    for (uint32_t z = 0; z < planes->count; ++z) planes->offsetsUm.push_back(positionZ[z] - positionZ[0]);
    return true;
  }
  const auto spacing = pixels.find("PhysicalSizeZ");
  const auto unit = pixels.find("PhysicalSizeZUnit");
  const double um = MicrometresPer(unit == pixels.end() ? std::string() : unit->second);
  // A missing spacing or a unit we do not take makes the step 0, and the offsets then stay empty.
  const double step = spacing == pixels.end() ? 0.0 : PositiveNumber(spacing->second) * um;
  if (step > 0) {
    // With a step of 0.5 um, three planes get the offsets 0, 0.5 and 1.
    for (uint32_t z = 0; z < planes->count; ++z) planes->offsetsUm.push_back(z * step);
  }
  return true;
}

}  // namespace qrx_tool
