// qrx export --format dicom: a slide as a DICOM whole-slide image series (VL Whole Slide
// Microscopy Image instances, one per pyramid level, plus the label, overview and thumbnail),
// written with DCMTK. The export itself is ExportDicom (export.h); what other pieces need of it
// lives here.
#ifndef QRX_TOOLS_QRX_EXPORT_DICOM_H
#define QRX_TOOLS_QRX_EXPORT_DICOM_H

#include <cstdint>
#include <map>
#include <string>

namespace qrx_tool {

// Reads a JSON file holding one object of DICOM keywords and string values, as
// {"PatientBirthDate": "19700101", "StudyID": "S1"}: the attributes `--attributes` sets on every
// instance. False with `error` for anything else (nested values, numbers, a keyword DCMTK's
// dictionary does not know is refused later, when the attributes are set).
[[nodiscard]] bool ReadDicomAttributes(const std::string& path, std::map<std::string, std::string>* attributes,
                                       std::string* error);

// A UID in the 2.25 form from the name-based (SHA-1, version 5) UUID of `name`: the same name
// always gives the same UID, so the same slide exported twice with the same values gives the same
// study, series and instance UIDs, and a PACS receiving it again sees the same objects.
std::string NameBasedUid(const std::string& name);
// The same in the UUID namespace `space` (16 bytes, as RFC 4122 writes it).
std::string NameBasedUid(const uint8_t (&space)[16], const std::string& name);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_EXPORT_DICOM_H
