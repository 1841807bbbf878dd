// Placeholder until this export format lands.
#include "tools/qrx/commands.h"
#include "tools/qrx/export.h"
#include "tools/qrx/report.h"

namespace qrx_tool {

int ExportTiff(const ExportJob&) {
  PrintError("export", "this format is not built yet");
  return kExitFailure;
}

}  // namespace qrx_tool
