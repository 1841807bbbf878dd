// qrx export: a slide written out in another format. cmd_export.cpp parses the command line and
// opens the source; each format is one function below, listed in the format table there.
#ifndef QRX_TOOLS_QRX_EXPORT_H
#define QRX_TOOLS_QRX_EXPORT_H

#include <map>
#include <string>
#include <vector>

#include "qrx_sdk.h"

namespace qrx_tool {

enum class BigTiffChoice { kAuto, kAlways, kNever };

// What a DICOM export adds to the slide's own values: the patient and study, which the slide does
// not know. Empty values stay empty in the output (present, without value).
struct DicomOptions {
  std::string patientId;
  std::string patientName;
  std::string accession;
  std::string studyUid;                           // derived from the slide when empty
  std::map<std::string, std::string> attributes;  // DICOM keyword -> value, set last (--attributes)
};

// What an export made, filled by the format's function on success; printed by qrx export as one
// JSON document ("qrx-export" version 1) with --json. A count the format does not keep stays 0.
struct ExportSummary {
  std::string container;  // "TIFF", "BigTIFF", "OME-TIFF", "OME-TIFF, BigTIFF", "DeepZoom", "DICOM", "DICOMweb"
  std::string written;    // the file, the .dzi, the DICOM folder, or the DICOMweb root
  uint64_t bytes = 0;     // of the TIFF written
  uint32_t levels = 0;
  std::vector<std::string> pictures;  // attached pictures written (TIFF)
  uint64_t tiles = 0;                 // DeepZoom: every tile of the folder
  uint64_t passed = 0;                // copied byte for byte from the slide
  uint64_t encoded = 0;               // decoded and encoded (DeepZoom: computed)
  uint64_t white = 0;                 // white tiles (TIFF: pointing at one shared tile; DICOM: hole frames)
  uint64_t whiteFiles = 0;            // DeepZoom: files the white tiles are (the others hard links)
  uint64_t damaged = 0;               // DeepZoom: damaged stored tiles exported white
  uint32_t instances = 0;             // DICOM
  std::string series;                 // DICOM: the series instance UID
  long httpStatus = 0;                // DICOMweb: the STOW-RS answer's status
  std::string viewer;                 // DeepZoom: the viewer page
};

// One export, as the command line asked for it.
struct ExportJob {
  QrxFormatFileObj* reader = nullptr;  // the source, open for reading
  std::string source;                  // its path or URL (without credentials), for messages and descriptions
  std::string output;                  // OUT.tif, or the folder of a DeepZoom export
  bool quiet = false;                  // no progress line
  bool json = false;                   // no text summary: the caller prints `summary` as JSON
  ExportSummary* summary = nullptr;    // filled on success when not null
  bool skipDamaged = false;            // a damaged source tile is exported white and listed
  BigTiffChoice bigTiff = BigTiffChoice::kAuto;
  // The TIFF as OME-TIFF: the pyramid in SubIFDs of the full resolution, OME-XML in its
  // description, the label and macro as OME images of their own (ExportOmeTiff).
  bool ome = false;
  // The slide's focal planes by position (one, {0, NaN}, for a slide without), and the position
  // of the plane the TIFF and DeepZoom exports show (--plane, else the middle one). OME-TIFF
  // carries every plane.
  std::vector<QrxFocalPlane> planes;
  uint32_t plane = 0;
  DicomOptions dicom;
};

// Each writes the whole export and returns kExitOk, or prints why it failed (through
// PrintError, with the library's code decoded), removes everything it wrote, and returns
// kExitFailure.
[[nodiscard]] int ExportTiff(const ExportJob& job);
[[nodiscard]] int ExportOmeTiff(const ExportJob& job);
[[nodiscard]] int ExportDeepZoom(const ExportJob& job);
// A folder of DICOM files, or (for an http(s) OUT) the same instances sent by STOW-RS.
[[nodiscard]] int ExportDicom(const ExportJob& job);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_EXPORT_H
