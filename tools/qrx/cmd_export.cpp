// qrx export: the command line of every export format.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/export.h"
#include "tools/qrx/export_dicom.h"
#include "tools/qrx/report.h"
#include "tools/qrx/slide_layout.h"

namespace qrx_tool {

// Printed for --help and handed to each UsageError call here, so one text serves both. Nothing
// ties it to the option table in RunExport or to kFormats: an option or format added there must be
// added here by hand.
const char kExportUsage[] =
    "usage: qrx export FILE OUT [--format tiff|ome-tiff|dzi|dicom] [--bigtiff auto|always|never] [--skip-damaged]\n"
    "                  [--plane POSITION] [--json] [--quiet]\n"
    "                  [--patient-id ID] [--patient-name NAME] [--accession NUMBER] [--study-uid UID]\n"
    "                  [--attributes FILE.json]\n"
    "\n"
    "Writes the slide FILE in a format other slide tools read. Stored tiles that the output's\n"
    "grid holds whole are copied byte for byte (no second generation of JPEG loss); only the\n"
    "rest is decoded and encoded. A failed or interrupted export leaves nothing behind: OUT is\n"
    "written under a temporary name and an existing OUT replaced only on success (a DeepZoom\n"
    "folder that already holds this slide's export is refused). OUT may not be FILE itself.\n"
    "\n"
    "  --format tiff   (default) OUT.tif: a tiled pyramidal TIFF with JPEG tiles, one page per\n"
    "                  level, full resolution first, then the label, preview and thumbnail;\n"
    "                  opened by OpenSlide, QuPath, libvips, tifffile\n"
    "  --format ome-tiff  OUT.ome.tif: the same tiles as OME-TIFF, full resolution first with the\n"
    "                  lower levels as its SubIFDs, OME-XML with the pixel size, objective,\n"
    "                  instrument and channel; the label and macro as OME images of their own;\n"
    "                  opened by QuPath, Bio-Formats, tifffile, libvips. A slide with focal\n"
    "                  planes gives its Z dimension: one page per plane from the top down, each\n"
    "                  with its pyramid as SubIFDs, their distances as PositionZ and PhysicalSizeZ\n"
    "  --format dzi    OUT is a folder: NAME.dzi, NAME_files/LEVEL/COL_ROW.jpeg and an\n"
    "                  index.html viewer, for any plain web server or object store\n"
    "  --format dicom  OUT is a folder of DICOM files (VL Whole Slide Microscopy Image): one\n"
    "                  instance per level, then label.dcm, overview.dcm, thumbnail.dcm; JPEG\n"
    "                  Baseline frames. An http(s) OUT is a DICOMweb root (https://host/dicom-web):\n"
    "                  the instances are sent by STOW-RS and the remote's answer checked\n"
    "  --patient-id, --patient-name, --accession, --study-uid\n"
    "                  the DICOM patient and study values (empty when not given; the study UID\n"
    "                  is derived from the slide when not given)\n"
    "  --attributes FILE.json\n"
    "                  a JSON object of DICOM keywords and string values set on every instance,\n"
    "                  e.g. {\"PatientBirthDate\": \"19700101\", \"ContainerIdentifier\": \"S-1\"}\n"
    "  --bigtiff auto|always|never\n"
    "                  BigTIFF when the output could pass 4 GiB (auto, the default), always,\n"
    "                  or never (an output that could not fit is refused before writing)\n"
    "  --plane POSITION  the focal plane the TIFF and DeepZoom exports show, by its position\n"
    "                  (qrx info lists them; default: the middle plane from the top down)\n"
    "  --skip-damaged  export a damaged source tile as white and list it, instead of failing\n"
    "  --json          print the summary as one JSON document (schema \"qrx-export\" version 1),\n"
    "                  no progress line\n"
    "  --quiet         no progress line\n"
    "  -h, --help\n";

namespace {

// The summary of --json (docs/json-schema.md): the fields every format fills, then those of its own.
void PrintJsonSummary(const ExportJob& job, const std::string& format, const ExportSummary& s, double seconds) {
  // The document goes to stdout, and the order of the calls below is the order of the fields. The
  // format tests compare against the names in kFormats, so renaming a row there without changing
  // these tests would silently drop that format's own fields.
  JsonWriter j(stdout);
  j.BeginObject();
  j.Field("format", "qrx-export");
  j.FieldUInt("version", 1);
  j.Field("source", job.source);
  j.Field("output_format", format);
  j.Field("container", s.container);
  j.Field("output", s.written);
  j.FieldUInt("levels", s.levels);
  j.BeginObject("tiles");
  // The tiles object stays open across this test and the next one, so the DeepZoom counts land
  // inside it, beside the three that every format gives.
  if (format == "dzi") j.FieldUInt("total", s.tiles);
  j.FieldUInt("passed_through", s.passed);
  j.FieldUInt("encoded", s.encoded);
  j.FieldUInt("white", s.white);
  if (format == "dzi") {
    j.FieldUInt("white_files", s.whiteFiles);
    j.FieldUInt("damaged", s.damaged);
  }
  j.EndObject();
  if (format == "tiff" || format == "ome-tiff") {
    j.FieldUInt("bytes", s.bytes);
    j.BeginArray("pictures");
    for (const std::string& name : s.pictures) j.String(name);
    j.EndArray();
  }
  if (format == "dicom") {
    j.FieldUInt("instances", s.instances);
    j.Field("series_uid", s.series);
    // Zero stands for no HTTP status to report; the field is then left out rather than written as
    // 0, so a reader of the JSON must treat it as optional.
    if (s.httpStatus != 0) j.FieldUInt("http_status", static_cast<uint64_t>(s.httpStatus));
  }
  if (format == "dzi") j.Field("viewer", s.viewer);
  j.FieldDouble("seconds", seconds);
  j.EndObject();
  j.End();
}

// One row per value of --format. RunExport picks a row by name and then needs no further switch on
// the format.
struct ExportFormat {
  const char* name;
  // Its result becomes the exit status of the command unchanged. It gets the job with an open
  // reader that RunExport destroys afterwards, so an exporter must not destroy it.
  int (*run)(const ExportJob&);
  bool onePlane;  // shows one focal plane (--plane), rather than all of them
};

// The names must be distinct and must include "tiff", which RunExport falls back to when --format
// is not given.
constexpr ExportFormat kFormats[] = {{"tiff", ExportTiff, true},
                                     {"ome-tiff", ExportOmeTiff, false},
                                     {"dzi", ExportDeepZoom, true},
                                     {"dicom", ExportDicom, false}};

}  // namespace

// Checks the command line first, then opens the slide, picks the focal plane and runs the
// exporter. Mistakes in the options end before the slide is opened; from the moment OpenReader
// succeeds, every way out has to destroy the reader.
int RunExport(int argc, char** argv) {
  const char* command = "export";
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0,
                  {{"format", 0, true},
                   {"bigtiff", 0, true},
                   {"patient-id", 0, true},
                   {"patient-name", 0, true},
                   {"accession", 0, true},
                   {"study-uid", 0, true},
                   {"attributes", 0, true},
                   {"plane", 0, true},
                   {"skip-damaged", 0, false},
                   {"quiet", 'q', false},
                   {"json", 0, false},
                   {"help", 'h', false}},
                  &error)) {
    return UsageError(command, kExportUsage, error);
  }
  // Tested before the positional count, so that "qrx export --help" works without FILE and OUT.
  if (args.Has("help")) return PrintUsage(kExportUsage);
  if (args.Positional().size() != 2) return UsageError(command, kExportUsage, "expected FILE and OUT");
  const std::string formatName = args.Value("format", "tiff");
  const ExportFormat* format = nullptr;
  for (const ExportFormat& f : kFormats) {
    if (formatName == f.name) format = &f;
  }
  if (format == nullptr) return UsageError(command, kExportUsage, "unknown --format \"" + formatName + "\"");
  uint32_t plane = 0;
  // This needs the format row, so it follows the lookup. With "--format dicom --plane 3" the
  // command stops here, before the number itself is parsed.
  if (args.Has("plane") && !format->onePlane) {
    return UsageError(command, kExportUsage,
                      "--format " + formatName + " carries every focal plane; --plane is for tiff and dzi");
  }
  // The fallback 0 is also a position a user may ask for, so the value cannot tell whether the
  // option was given; the code further down asks args.Has("plane") again instead.
  if (!OptionU32(command, args, "plane", 0, 0, UINT32_MAX, &plane)) return kExitUsage;
  ExportJob job;
  // "auto" assigns nothing and leaves job.bigTiff at the default ExportJob gives it. The word is
  // checked for every format, so a misspelt value is refused for dicom and dzi too.
  const std::string bigTiff = args.Value("bigtiff", "auto");
  if (bigTiff == "always") {
    job.bigTiff = BigTiffChoice::kAlways;
  } else if (bigTiff == "never") {
    job.bigTiff = BigTiffChoice::kNever;
  } else if (bigTiff != "auto") {
    return UsageError(command, kExportUsage, "--bigtiff must be auto, always or never");
  }
  job.dicom.patientId = args.Value("patient-id", "");
  job.dicom.patientName = args.Value("patient-name", "");
  job.dicom.accession = args.Value("accession", "");
  job.dicom.studyUid = args.Value("study-uid", "");
  // The && keeps the file from being read unless --attributes is given. A file that cannot be used
  // counts as a usage error, reported with the text left in error.
  if (args.Has("attributes") && !ReadDicomAttributes(args.Value("attributes", ""), &job.dicom.attributes, &error)) {
    return UsageError(command, kExportUsage, error);
  }
  // This form is for messages and the JSON summary; the slide itself is opened below from the
  // argument as typed.
  job.source = ShownName(args.Positional()[0]);
  job.output = args.Positional()[1];
  job.json = args.Has("json");
  // --json implies quiet.
  job.quiet = args.Has("quiet") || job.json;
  job.skipDamaged = args.Has("skip-damaged");
  ExportSummary summary;
  // The job is passed to the exporter as const, but this pointer still lets it fill in the
  // results. It points to a local, so it is good only until RunExport returns.
  job.summary = &summary;
  // Started before the slide is opened, so the "seconds" of the summary cover opening and reading
  // the focal planes as well as the export.
  const auto start = std::chrono::steady_clock::now();
  job.reader = OpenReader(command, args.Positional()[0]);
  if (job.reader == nullptr) return kExitFailure;
  const uint32_t code = ReadFocalPlanes(job.reader, &job.planes);
  if (code != 0) {
    PrintLibraryError(command, job.source + ": reading the focal planes", code);
    DestroyQrxReader(job.reader);
    return kExitFailure;
  }
  // The default, set for every format and replaced below when --plane is given.
  job.plane = MiddlePlane(job.planes);
  if (args.Has("plane")) {
    job.plane = plane;
    // The position must match a plane exactly; there is no rounding to the nearest. With planes at
    // 0, 2 and 4, "--plane 3" fails and the message lists the three. With an empty list none_of is
    // true, so every --plane is refused.
    if (std::none_of(job.planes.begin(), job.planes.end(),
                     [plane](const QrxFocalPlane& p) { return p.position == plane; })) {
      PrintError(command, job.source + " has no focal plane at position " + std::to_string(plane) +
                              " (its planes: " + PositionList(job.planes) + ")");
      DestroyQrxReader(job.reader);
      return kExitFailure;
    }
  }
  const int status = format->run(job);
  // Done whether the export succeeded or not. The summary printed next reads only the names,
  // counts and strings in job and summary, not the reader.
  DestroyQrxReader(job.reader);
  // After a failed export no summary is printed, so a script should check the exit status before
  // parsing stdout.
  if (status == kExitOk && job.json) {
    PrintJsonSummary(job, format->name, summary,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return status;
}

}  // namespace qrx_tool
