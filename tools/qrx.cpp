// qrx: the command-line tool of libqrx_sdk. Inspects container files (info), extracts regions
// and attached pictures (region, attached), writes a file from a picture or a whole-slide file
// (create), proves a file sound (verify), writes slides out for other tools (export) and serves
// them to browsers and tile clients (serve).
#include <cstdio>
#include <cstring>

#include "tools/qrx/commands.h"

namespace {

// Picks a subcommand by the first argument and hands it the rest of the command line. main answers
// help and version requests itself, then searches a table of names and functions; the chosen
// function's return value becomes the exit status. The usage text goes to stdout when asked for
// and to stderr when the command is absent or unknown.
const char kUsage[] =
    "usage: qrx COMMAND [arguments]\n"
    "\n"
    "Reads and writes the slide container files of libqrx_sdk.\n"
    "\n"
    "commands:\n"
    "  info FILE [--json]                    what the file holds: scanner, configuration, levels,\n"
    "                                        regions, attached pictures, private entries\n"
    "  region FILE --mag M ... -o OUT.jpg    one region of one level as a JPEG picture\n"
    "  attached FILE label|preview|thumbnail -o OUT.jpg\n"
    "                                        an attached picture as stored\n"
    "  create INPUT OUTPUT [options]         a file from a PNM/PNG/JPEG/TIFF picture or a slide\n"
    "  verify FILE [--quick]                 prove every tile of every level sound\n"
    "  export FILE OUT [--format FORMAT]     the slide as a pyramidal TIFF, an OME-TIFF, a DeepZoom\n"
    "                                        folder or DICOM files\n"
    "  serve PATH... [--port N]              a tile server (DeepZoom, IIIF) and a viewer for the\n"
    "                                        browser\n"
    "  recover FILE [-o OUT]                 rebuild a file whose writer was cut short from its\n"
    "                                        journal FILE.journal\n"
    "\n"
    "\"qrx COMMAND --help\" describes each command. Exit status: 0 success, 1 failure (verify:\n"
    "damage found), 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  // Must come before command is read: with no arguments argv[1] is a null pointer, which strcmp
  // cannot take.
  if (argc < 2) {
    fputs(kUsage, stderr);
    return qrx_tool::kExitUsage;
  }
  const char* command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 || strcmp(command, "help") == 0) {
    fputs(kUsage, stdout);
    return qrx_tool::kExitOk;
  }
  if (strcmp(command, "--version") == 0) {
    printf("qrx %s\n", QrxGetVersion());
    return qrx_tool::kExitOk;
  }
  struct Entry {
    const char* name;
    int (*run)(int, char**);
  };
  // A new command needs an entry here and its own lines in kUsage, which is not built from this
  // table. The names tested above, such as help, would never reach an entry.
  static const Entry kCommands[] = {{"info", qrx_tool::RunInfo},         {"region", qrx_tool::RunRegion},
                                    {"attached", qrx_tool::RunAttached}, {"create", qrx_tool::RunCreate},
                                    {"verify", qrx_tool::RunVerify},     {"export", qrx_tool::RunExport},
                                    {"serve", qrx_tool::RunServe},       {"recover", qrx_tool::RunRecover}};
  for (const Entry& entry : kCommands) {
    // Drops the program and command names: for "qrx info a.qrx --json" argc is 4, and RunInfo gets
    // 2 arguments starting at a.qrx. With nothing after the command, the count is 0 and argv + 2
    // points at the closing null pointer.
    if (strcmp(command, entry.name) == 0) return entry.run(argc - 2, argv + 2);
  }
  fprintf(stderr, "qrx: unknown command \"%s\"\n", command);
  fputs(kUsage, stderr);
  return qrx_tool::kExitUsage;
}
