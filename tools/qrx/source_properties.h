// What a slide keeps of the file it was made from: the input's properties under their original
// names (stored as the private entry QRX_UID_SOURCE_PROPERTIES), and the calibration read from
// them. One place knows where each kind of input states its pixel size and magnification:
// OpenSlide's own properties, OME-XML, the TIFF resolution tags and the description our own
// TIFF export writes.
#ifndef QRX_TOOLS_QRX_SOURCE_PROPERTIES_H
#define QRX_TOOLS_QRX_SOURCE_PROPERTIES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qrx_sdk.h"

namespace qrx_tool {

using SourceProperties = std::map<std::string, std::string>;

// The calibration an input states; 0 when it states none. `*From` names the property read.
struct SourceCalibration {
  double mpp = 0.0;
  double magnification = 0.0;
  std::string mppFrom;
  std::string magnificationFrom;
};

// Pixel size: openslide.mpp-x, else ome.Pixels.PhysicalSizeX in its unit (micrometres when
// none is named), else tiff.XResolution per tiff.ResolutionUnit ("centimeter" or "inch").
// Magnification: openslide.objective-power, else ome.Objective.NominalMagnification, else the
// "magnification Nx" of a description our TIFF export wrote.
SourceCalibration CalibrationOf(const SourceProperties& properties);

// The OME-XML `xml` as "ome.*" properties: the microscope, objective and detector of the
// instrument, the pixel sizes and the channels of the first image, the first image's name and
// acquisition date. Adds nothing for text that is not OME-XML. When the OME-XML carries the
// source properties of our own OME-TIFF export (kOmeSourcePropertiesNamespace), those replace
// every property but the "ome.*" ones: they are what the scanner's file said.
void AddOmeProperties(const std::string& xml, SourceProperties* properties);

// The Z planes of the first image of an OME-XML description, as its TIFF file holds them: one
// RGB page per plane (the image's channels interleaved in each page, one time point).
struct OmeZPlanes {
  uint32_t count = 0;             // SizeZ
  uint32_t firstIfd = 0;          // the page of plane 0; plane z is page firstIfd + z
  std::vector<double> offsetsUm;  // per plane, from plane 0 (its PositionZ, else z x PhysicalSizeZ);
                                  // empty when the description states neither
};
// Reads the planes; false with `why` for text that is not OME-XML, or OME-XML whose planes are
// not one page each in Z order (channels or time points on pages of their own).
[[nodiscard]] bool ReadOmeZPlanes(const std::string& xml, OmeZPlanes* planes, std::string* why);

// The namespace of the OME MapAnnotation in which our OME-TIFF export carries the slide's source
// properties; AddOmeProperties gives them back under their original names, so that a slide
// converted to OME-TIFF and back keeps what its scanner said.
constexpr const char kOmeSourcePropertiesNamespace[] = "qrx:source-properties";

// What a slide's source said of its (one) channel, for the OME-XML we write: OME's own channel
// attributes when the source was OME, else the filter of a Hamamatsu fluorescence scan
// (its "NDP Shading Data" record: Name, ExcitationWaveLength, EmissionWaveLength).
struct ChannelFacts {
  std::string name;
  std::string excitationNm;
  std::string emissionNm;
  std::string fluor;
};
ChannelFacts ChannelOf(const std::vector<std::pair<std::string, std::string>>& properties);

// When the slide was scanned, as TIFF's DateTime writes it ("YYYY:MM:DD HH:MM:SS"), from what
// its source said: its TIFF DateTime tag, Aperio's Date (MM/DD/YY) and Time, or OME's
// AcquisitionDate; empty when it said nothing we read. (Not the time of a conversion: an export
// of the same slide is the same file.)
std::string ScanDateTime(const std::vector<std::pair<std::string, std::string>>& properties);

// The "tiff.*" properties of a TIFF directory's tags, named as OpenSlide names them
// (ResolutionUnit as "none", "inch" or "centimeter"); empty values are left out.
struct TiffTagText {
  const char* name;  // "Make", "Model", ...
  std::string value;
};
void AddTiffProperties(const std::vector<TiffTagText>& tags, SourceProperties* properties);

// The stored form: one JSON object of strings.
std::string SourcePropertiesJson(const SourceProperties& properties);
// Reads the stored form back (members in their stored order). False with *error for anything
// but one object of string members.
[[nodiscard]] bool ParseSourcePropertiesJson(const std::string& json,
                                             std::vector<std::pair<std::string, std::string>>* members,
                                             std::string* error);

// The stored properties of a slide; empty when it has none (or they do not parse: *error says).
std::vector<std::pair<std::string, std::string>> ReadSourceProperties(QrxFormatFileObj* reader, std::string* error);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SOURCE_PROPERTIES_H
