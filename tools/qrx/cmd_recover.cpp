// qrx recover: rebuilds a file whose writer was cut short (a crash, a power loss, a kill) from the
// journal beside it (QrxRecoverFile).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/report.h"

namespace qrx_tool {

namespace {
// Parses the arguments of one subcommand, leaves the rebuilding to a single library call and
// prints the counts it returns as text or JSON. Control runs straight down RunRecover, where a
// failed step returns early, so a report appears only after the library returned 0.
constexpr const char* kCommand = "recover";
}  // namespace

const char kRecoverUsage[] =
    "usage: qrx recover FILE [-o OUT] [--json]\n"
    "\n"
    "Rebuilds FILE, written by a writer that never finished (a crash, a power loss, a kill), from\n"
    "its journal FILE.journal: every full-resolution tile the journal proves is kept byte for\n"
    "byte, the lower levels are built again from them, missing tiles become white fillers, and\n"
    "the file is marked as recovered (qrx info shows it). The tiles of the last second or so\n"
    "before the crash may be missing.\n"
    "\n"
    "Without -o the rebuilt file replaces FILE once complete and FILE.journal is removed; with -o\n"
    "the rebuilt file is written to OUT and FILE and its journal stay as they are. Nothing is\n"
    "left at the destination when recovery fails.\n"
    "\n"
    "  -o OUT    write the rebuilt file to OUT\n"
    "  --json    print the report as JSON\n"
    "  -h, --help\n";

int RunRecover(int argc, char** argv) {
  ArgList args;
  std::string error;
  // Each entry gives the long name, the short letter (0 for none, as with --json) and whether a
  // value follows.
  if (!args.Parse(argc, argv, 0, {{"output", 'o', true}, {"json", 0, false}, {"help", 'h', false}}, &error)) {
    return UsageError(kCommand, kRecoverUsage, error);
  }
  // Tested before the FILE count, so that "qrx recover -h" prints the usage instead of failing for
  // want of a FILE.
  if (args.Has("help")) return PrintUsage(kRecoverUsage);
  if (args.Positional().size() != 1) return UsageError(kCommand, kRecoverUsage, "expected exactly one FILE");
  const std::string path = args.Positional()[0];
  // Without -o both paths passed to the library are the same string, which is what selects
  // replacement in place.
  const std::string out = args.Value("output", path);
  QrxRecoverReport report{};
  const uint32_t ret = QrxRecoverFile(path.c_str(), out.c_str(), &report);
  if (ret != 0) {
    PrintLibraryError(kCommand, path, ret);
    return kExitFailure;
  }
  if (args.Has("json")) {
    JsonWriter json(stdout);
    json.BeginObject();
    // Names the destination, which differs from the FILE argument when -o is given.
    json.Field("file", out);
    json.FieldUInt("tilesRecovered", report.tilesRecovered);
    json.FieldUInt("tilesMissing", report.tilesMissing);
    json.FieldUInt("tilesDamaged", report.tilesDamaged);
    json.FieldUInt("journalRecords", report.records);
    json.FieldUInt("journalBytesIgnored", report.bytesIgnored);
    json.EndObject();
    json.End();
  } else {
    printf("%s: recovered %u tiles, %u missing (white fillers), %u damaged; %u journal records read, %" PRIu64
           " torn bytes ignored\n",
           out.c_str(), report.tilesRecovered, report.tilesMissing, report.tilesDamaged, report.records,
           report.bytesIgnored);
  }
  // Missing or damaged tiles do not change the exit code: with tilesMissing at 12 the result is
  // still kExitOk, so scripts must read the counts.
  return kExitOk;
}

}  // namespace qrx_tool
