// qrx export: a slide written out in another format. cmd_export.cpp parses the command line and
// opens the source; each format is one function below, listed in the format table there.
#ifndef QRX_TOOLS_QRX_EXPORT_H
#define QRX_TOOLS_QRX_EXPORT_H

#include <string>

#include "qrx_sdk.h"

namespace qrx_tool {

enum class BigTiffChoice { kAuto, kAlways, kNever };

// One export, as the command line asked for it.
struct ExportJob {
  QrxFormatFileObj* reader = nullptr;  // the source, open for reading
  std::string source;                  // its path or URL (without credentials), for messages and descriptions
  std::string output;                  // OUT.tif, or the folder of a DeepZoom export
  bool quiet = false;                  // no progress line
  bool skipDamaged = false;            // a damaged source tile is exported white and listed
  BigTiffChoice bigTiff = BigTiffChoice::kAuto;
  // The TIFF as OME-TIFF: the pyramid in SubIFDs of the full resolution, OME-XML in its
  // description, the label and macro as OME images of their own (ExportOmeTiff).
  bool ome = false;
};

// Each writes the whole export and returns kExitOk, or prints why it failed (through
// PrintError, with the library's code decoded), removes everything it wrote, and returns
// kExitFailure.
[[nodiscard]] int ExportTiff(const ExportJob& job);
[[nodiscard]] int ExportOmeTiff(const ExportJob& job);
[[nodiscard]] int ExportDeepZoom(const ExportJob& job);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_EXPORT_H
