// qrx region and qrx attached: pictures read from a file exactly as the reader returns them.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/output_file.h"
#include "tools/qrx/report.h"
#include "tools/qrx/slide_layout.h"

namespace qrx_tool {

// The options listed here must match the table RunRegion gives to Parse. The defaults and the rule
// of one of --mag and --level are applied by RunRegion after parsing.
const char kRegionUsage[] =
    "usage: qrx region FILE (--mag M | --level L) [--x X] [--y Y] [--width W] [--height H] -o OUT.jpg\n"
    "\n"
    "Writes one region of the level at magnification M (or of level L, 0 = full resolution) as a\n"
    "JPEG picture, exactly as the reader returns it: a region that is exactly one stored tile is\n"
    "that tile's bytes, any other is assembled from the tiles and encoded at quality 90; parts\n"
    "outside the regions of interest are white. Coordinates are pixels of the chosen level; X and\n"
    "Y default to 0, W and H to the rest of the level's canvas (to the far edges of its regions, as\n"
    "qrx info lists it). OUT \"-\" is standard output; an existing\n"
    "OUT is replaced only once the picture is whole (written under a temporary name beside it).\n"
    "\n"
    "  --mag M       magnification of the level, e.g. 40, 20, 10 (see qrx info)\n"
    "  --level L     level number instead of a magnification\n"
    "  --x X, --y Y, --width W, --height H\n"
    "  -o, --output OUT.jpg\n"
    "  -h, --help\n";

const char kAttachedUsage[] =
    "usage: qrx attached FILE label|preview|thumbnail -o OUT.jpg\n"
    "\n"
    "Writes the attached picture of FILE as stored (a JPEG stream). OUT \"-\" is standard output;\n"
    "an existing OUT is replaced only once the picture is whole.\n"
    "\n"
    "  -o, --output OUT.jpg\n"
    "  -h, --help\n";

namespace {

// The level whose magnification equals `magnification` as the reader compares them.
const LevelRecord* LevelByMagnification(const SlideLayout& layout, float magnification) {
  // The first level within 0.001 wins: a request for 20 finds a level stored as 20.0004 but not
  // one stored as 20.002.
  for (const LevelRecord& level : layout.levels) {
    if (std::fabs(level.magnification - magnification) < 0.001f) return &level;
  }
  return nullptr;
}

// Joins the magnifications in level order, such as "40, 20, 10", for the message that a requested
// one does not exist.
std::string Magnifications(const SlideLayout& layout) {
  std::string list;
  for (const LevelRecord& level : layout.levels) {
    list += (list.empty() ? "" : ", ") + FloatText(level.magnification);
  }
  return list;
}

// After a failed read: names each tile under the rectangle that the index records with 0 bytes
// (a damaged file, as verify reports it); false when there is none.
bool NameEmptyTiles(const char* command, QrxFormatFileObj* reader, uint32_t level, const QrxImageInfo& region) {
  std::vector<QrxTileRecord> records;
  // This runs after another read has already failed, so a second failure is not reported; the
  // caller prints the first one.
  if (ReadTileRecords(reader, level, &records) != 0) return false;
  bool named = false;
  for (const QrxTileRecord& r : records) {
    // Two half-open rectangles overlap when each begins before the other ends, on both axes. A
    // tile from x 256 with width 256 ends at 512 and is not under a region that begins at 512. The
    // sums are made in 64 bits because x plus width can exceed 32 bits.
    const bool under =
        uint64_t{r.x} < uint64_t{region.x} + region.width && uint64_t{region.x} < uint64_t{r.x} + r.width &&
        uint64_t{r.y} < uint64_t{region.y} + region.height && uint64_t{region.y} < uint64_t{r.y} + r.height;
    if (r.bytes != 0 || !under) continue;
    PrintError(command, "damaged stored tile at level " + std::to_string(level) + " (" + std::to_string(r.x) + ", " +
                            std::to_string(r.y) + "): the file records it with 0 bytes");
    named = true;
  }
  return named;
}

}  // namespace

// Checks the command line, finds the level, completes and limits the rectangle, then reads and
// writes it. Each failure after OpenReader must destroy the reader before it returns.
int RunRegion(int argc, char** argv) {
  const char* command = "region";
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0,
                  {{"mag", 0, true},
                   {"level", 0, true},
                   {"x", 0, true},
                   {"y", 0, true},
                   {"width", 0, true},
                   {"height", 0, true},
                   {"output", 'o', true},
                   {"help", 'h', false}},
                  &error)) {
    return UsageError(command, kRegionUsage, error);
  }
  if (args.Has("help")) return PrintUsage(kRegionUsage);
  if (args.Positional().size() != 1) return UsageError(command, kRegionUsage, "expected exactly one FILE");
  // Equal answers mean that both or neither were given, and both cases are refused.
  if (args.Has("mag") == args.Has("level")) return UsageError(command, kRegionUsage, "give --mag or --level");
  if (!args.Has("output")) return UsageError(command, kRegionUsage, "give the output file with -o");
  float magnification = 0.0f;
  uint32_t levelIndex = 0, x = 0, y = 0, width = 0, height = 0;
  if (args.Has("mag") && !OptionPositiveFloat(command, args, "mag", 0.0f, &magnification)) return kExitUsage;
  // The numbers after each name are the default, the minimum and the maximum. A width or height of
  // 0 cannot be asked for; the default 0 is only a placeholder until the canvas is known.
  if (!OptionU32(command, args, "level", 0, 0, 1000, &levelIndex) || !OptionU32(command, args, "x", 0, 0, ~0u, &x) ||
      !OptionU32(command, args, "y", 0, 0, ~0u, &y) || !OptionU32(command, args, "width", 0, 1, ~0u, &width) ||
      !OptionU32(command, args, "height", 0, 1, ~0u, &height)) {
    return kExitUsage;
  }
  const std::string path = args.Positional()[0];
  // Checked before anything is opened, so that the picture cannot replace the slide it is read
  // from.
  if (RefuseOutputIsInput(command, path, args.Value("output", ""))) return kExitFailure;
  QrxFormatFileObj* reader = OpenReader(command, path);
  if (reader == nullptr) return kExitFailure;
  SlideLayout layout;
  if (!LoadSlideLayout(reader, &layout, &error)) {
    DestroyQrxReader(reader);
    PrintError(command, path + ": " + error);
    return kExitFailure;
  }
  const LevelRecord* level = nullptr;
  if (args.Has("level")) {
    // levelIndex may be up to 1000 by the option's own limit, so it is compared with the real
    // number of levels before it is used as an index.
    if (levelIndex >= layout.levels.size()) {
      DestroyQrxReader(reader);
      PrintError(command, "level " + std::to_string(levelIndex) + " does not exist; the file has levels 0 to " +
                              std::to_string(layout.levels.size() - 1));
      return kExitFailure;
    }
    level = &layout.levels[levelIndex];
    // QrxReadImg selects the level by magnification, so a level chosen by number is translated
    // here.
    magnification = level->magnification;
  } else {
    level = LevelByMagnification(layout, magnification);
    if (level == nullptr) {
      DestroyQrxReader(reader);
      PrintError(command,
                 "no level at magnification " + FloatText(magnification) + "; the file has " + Magnifications(layout));
      return kExitFailure;
    }
  }
  // The defaults and the bounds come from the level's canvas (the extent of its regions), not from
  // the image size the file declares: a scanner may declare a far larger image than it scanned.
  QrxLevelInfo canvas = {};
  const uint32_t infoCode = QrxGetLevelInfo(reader, level->id, &canvas);
  if (infoCode != 0) {
    DestroyQrxReader(reader);
    PrintLibraryError(command, "reading level " + std::to_string(level->id), infoCode);
    return kExitFailure;
  }
  const std::string canvasText = std::to_string(canvas.width) + " x " + std::to_string(canvas.height);
  // Only a missing size is completed: on a canvas 1000 wide, X 300 gives 700. X at 1000 or beyond
  // gives 0 instead of a wrapped difference, and the next test reports it. A size given by the
  // user is not cut to the canvas.
  if (!args.Has("width")) width = x < canvas.width ? canvas.width - x : 0;
  if (!args.Has("height")) height = y < canvas.height ? canvas.height - y : 0;
  if (width == 0 || height == 0) {
    DestroyQrxReader(reader);
    PrintError(command, "the region is empty: X and Y must lie inside level " + std::to_string(level->id) + " (" +
                            canvasText + ") or --width and --height be given");
    return kExitFailure;
  }
  // One JPEG picture holds at most kMaxJpegEdge pixels a side, and the reader answers at most
  // kMaxReadBytes of pixels: said here in the tool's words rather than as the library's refusal.
  constexpr uint32_t kMaxJpegEdge = 65500;
  constexpr uint64_t kMaxReadBytes = 0x3FFFFFFF;
  // The two edge tests come first and keep the product small enough for 64 bits. At 3 bytes a
  // pixel plus 0x4000, 18918 x 18918 needs 1073688556 bytes and passes, while 18919 x 18919 needs
  // 1073802067 and is refused. The message repeats these limits as text, so change both together.
  if (width > kMaxJpegEdge || height > kMaxJpegEdge || uint64_t{width} * height * 3 + 0x4000 > kMaxReadBytes) {
    DestroyQrxReader(reader);
    PrintError(command, "the region " + std::to_string(width) + " x " + std::to_string(height) + " of level " +
                            std::to_string(level->id) + " (" + canvasText +
                            ") is too large for one JPEG picture (at most 65500 pixels a side and about 357 "
                            "megapixels): choose a coarser level (qrx info lists them) or give --width and --height");
    return kExitFailure;
  }
  // Carries the request in and the result out: position and size are set here, data and dataLen
  // are used after a successful read.
  QrxImageInfo region = {};
  region.x = x;
  region.y = y;
  region.width = width;
  region.height = height;
  const uint32_t ret = QrxReadImg(reader, &region, magnification);
  int status = kExitOk;
  if (ret != 0) {
    // Adds the damaged tiles as a likely cause before the library's own error. The result is
    // ignored because that error is printed in either case, and the reader must still be open
    // here.
    NameEmptyTiles(command, reader, level->id, region);
    PrintLibraryError(command, "reading the region", ret);
    status = kExitFailure;
  } else if (!WriteOutputFile(command, args.Value("output", ""), region.data, region.dataLen)) {
    status = kExitFailure;
  }
  // Reached after success, a failed read and a failed write alike, which is why those branches set
  // status instead of returning.
  QrxDestroyImage(&region);
  DestroyQrxReader(reader);
  return status;
}

// Copies one stored picture to the output without decoding it. The arguments are fully checked
// before the file is opened, so a usage error does not depend on the file.
int RunAttached(int argc, char** argv) {
  const char* command = "attached";
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0, {{"output", 'o', true}, {"help", 'h', false}}, &error)) {
    return UsageError(command, kAttachedUsage, error);
  }
  if (args.Has("help")) return PrintUsage(kAttachedUsage);
  if (args.Positional().size() != 2) {
    return UsageError(command, kAttachedUsage, "expected FILE and one of label, preview, thumbnail");
  }
  const std::string& which = args.Positional()[1];
  // The three read functions share one signature, so the name is turned into a pointer once and
  // the code below is the same for all of them.
  uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*) = nullptr;
  if (which == "label") {
    read = QrxReadLabel;
  } else if (which == "preview") {
    read = QrxReadPreview;
  } else if (which == "thumbnail") {
    read = QrxReadThumb;
  } else {
    return UsageError(command, kAttachedUsage, "unknown picture \"" + which + "\"");
  }
  if (!args.Has("output")) return UsageError(command, kAttachedUsage, "give the output file with -o");
  if (RefuseOutputIsInput(command, args.Positional()[0], args.Value("output", ""))) return kExitFailure;
  QrxFormatFileObj* reader = OpenReader(command, args.Positional()[0]);
  if (reader == nullptr) return kExitFailure;
  QrxImageInfo picture = {};
  const uint32_t ret = read(reader, &picture);
  int status = kExitOk;
  if (ret != 0) {
    if (IsAbsentPicture(ret)) {
      // Not a failure of the library: the slide was scanned without this picture.
      char code[48];
      // Even with eight digits for the kind, the text takes 35 characters and the terminator,
      // which fit in 48 bytes.
      snprintf(code, sizeof(code), " (code 0x%08" PRIX32 ", kind 0x%02" PRIX32 ")", ret, QrxErrorKind(ret));
      PrintError(command, ShownName(args.Positional()[0]) + ": this slide has no " + which + code);
    } else {
      PrintLibraryError(command, "reading the " + which + " picture", ret);
    }
    // An absent picture gets its own message but the same exit status as a failed read, as no
    // output was written.
    status = kExitFailure;
  } else if (!WriteOutputFile(command, args.Value("output", ""), picture.data, picture.dataLen)) {
    status = kExitFailure;
  }
  // Also runs after a failed read; picture was zeroed at its declaration, so it holds no stray
  // pointer.
  QrxDestroyImage(&picture);
  DestroyQrxReader(reader);
  return status;
}

}  // namespace qrx_tool
