// qrx create: writes a container file from a picture or a whole-slide file through the public
// writer functions, as acquisition software would: configuration, regions of interest, attached
// pictures, then the full-resolution tiles in scan order (row by row), then the flush.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/image_source.h"
#include "tools/qrx/jpeg_tile_source.h"
#include "tools/qrx/output_file.h"
#include "tools/qrx/progress.h"
#include "tools/qrx/regions.h"
#include "tools/qrx/report.h"
#include "tools/qrx/tiff_jpeg_tiles.h"
#include "tools/qrx/tile_codec.h"
#include "tools/qrx/tile_grid.h"
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {

const char kCreateUsage[] =
    "usage: qrx create INPUT OUTPUT [options]\n"
    "       qrx create --planes PICTURE,PICTURE,... OUTPUT [options]\n"
    "\n"
    "Writes the container file OUTPUT from INPUT, a PNM, PNG, JPEG or TIFF picture or any\n"
    "whole-slide file OpenSlide reads. The picture is cut into tiles, encoded with the library's\n"
    "own JPEG encoder and streamed to the writer in scan order; the writer builds the pyramid.\n"
    "A TIFF or Aperio slide whose full resolution is tiled in baseline YCbCr JPEG keeps its\n"
    "tiles as they are (the shared JPEG tables merged into each, nothing decoded or encoded);\n"
    "edge tiles and streams the container's decoder refuses are encoded. Regions of interest\n"
    "are the areas that are not white background (or the whole picture). A slide's macro\n"
    "picture becomes the preview (else one of at most 1024 pixels is made from the picture);\n"
    "the thumbnail (at most 256) is made from the picture; the label and the scanner's\n"
    "identity (manufacturer, model, serial, software) are kept.\n"
    "INPUT may also be a DICOM whole-slide image series (VL Whole Slide Microscopy Image): a\n"
    "folder of its files, or one of them (the others of its series are taken from its folder);\n"
    "its JPEG Baseline full-resolution frames are kept as they are, its pixel spacing, objective\n"
    "power, equipment, label and overview are taken over. A series of several focal planes is a\n"
    "z-stack of its own: every plane is kept, from the top of the section down, with the\n"
    "distances its Z offsets state, each plane's frames kept as they are.\n"
    "A z-stack (one picture per focal plane) becomes a slide with focal planes: INPUT a folder of\n"
    "pictures (sorted by file name, byte order: use leading zeros), an OME-TIFF whose image has\n"
    "more than one Z plane or an ImageJ stack of slices (in order, with the distances they\n"
    "state), or the pictures listed by --planes. Pictures go from the top of the section down.\n"
    "The middle picture (of an even count, the upper middle one) is the reference plane,\n"
    "position 0, which every tool shows by default; the others take positions 1, 2, ... in input\n"
    "order. Regions, preview and thumbnail come from the reference plane; every plane's tiles are\n"
    "encoded (a DICOM series' frames excepted).\n"
    "OUTPUT is written under a temporary name in its folder and renamed into place when whole:\n"
    "an existing OUTPUT is replaced only on success; a failure or Ctrl-C leaves it untouched.\n"
    "\n"
    "  --tile-size N|WxH   tile size in pixels, 16..2048 (default: the source's JPEG tiles when\n"
    "                      they can be kept, else 256)\n"
    "  --ratio 2|4         ratio between neighbouring levels (default 2)\n"
    "  --quality Q         JPEG quality of encoded tiles, 1..100 (default 70)\n"
    "  --subsampling 444|422|420  chroma resolution of encoded tiles (default 444: stains differ\n"
    "                      by colour, and on H&E tissue 4:4:4 at quality 70 comes as close to the\n"
    "                      source as 4:2:2 at quality 90 in a quarter fewer bytes; 4:2:2 and\n"
    "                      4:2:0 stop near 35 dB however high the quality). Next to tiles kept\n"
    "                      from the source the default is the source's, so that a level has one\n"
    "                      chroma layout\n"
    "  --reencode          decode and encode every tile, even ones that could be kept\n"
    "  --threads N         worker threads for encoding and for the writer (default: all cores)\n"
    "  --mag M             magnification of the full resolution (default: the slide's)\n"
    "  --mpp U             micrometres per pixel (default: the slide's); a source without a\n"
    "                      magnification or mpp is refused unless --mag and --mpp are given.\n"
    "                      Both are read from OpenSlide's properties, OME-XML, the TIFF\n"
    "                      resolution tags and our own TIFF export's description; a source that\n"
    "                      states its pixel size but no magnification gets 10 / mpp (noted)\n"
    "  --regions auto|whole  regions of interest: tissue areas (default) or the whole picture\n"
    "  --input-format auto|pnm|png|jpeg|tiff|dicom|openslide   (default auto: by content)\n"
    "  --planes LIST       the z-stack's pictures, comma-separated, from the top plane down\n"
    "  --plane-spacing UM  distance between neighbouring planes in micrometres (default: as an\n"
    "                      OME-TIFF states it, else unknown)\n"
    "  --reference-plane K the input plane (0 the first) that becomes position 0 (default: the\n"
    "                      middle one)\n"
    "  --json              print the summary as one JSON document (schema \"qrx-create\"\n"
    "                      version 1), no progress line\n"
    "  -q, --quiet         no progress line and no summary\n"
    "  -h, --help\n";

namespace {

constexpr const char* kCommand = "create";
constexpr uint32_t kPreviewSide = 1024;
constexpr uint32_t kThumbnailSide = 256;
// A macro photograph is kept at its own size up to this long side.
constexpr uint32_t kMacroSide = 4096;
// Tile sides the tool writes. The format takes larger tiles, but the reader decodes a tile in one
// pass within its decoder's 30 MiB pool, so a slide of 4096 x 4096 tiles would be written,
// verified and then refuse every region read.
constexpr uint32_t kMinTileSide = 16;
constexpr uint32_t kMaxTileSide = 2048;

struct CreateOptions {
  std::string input;
  std::string output;
  uint32_t tileWidth = 256;
  uint32_t tileHeight = 256;
  uint32_t ratio = 2;
  bool tileSizeGiven = false;
  uint32_t quality = QRX_DEFAULT_TILE_QUALITY;
  uint32_t subsampling = QRX_SAMPLING_444;
  bool subsamplingGiven = false;
  bool reencode = false;
  uint32_t threads = 1;
  float magnification = 0.0f;  // 0: from the input
  float mpp = 0.0f;            // 0: from the input
  bool wholePicture = false;
  std::string inputFormat = "auto";
  bool quiet = false;
  std::vector<std::string> planeList;  // --planes, in order
  float planeSpacing = 0.0f;           // --plane-spacing; 0: as the input states it
  bool referenceGiven = false;
  uint32_t referencePlane = 0;  // --reference-plane
  bool json = false;            // the summary as one JSON document ("qrx-create" version 1), no progress line
};

// The comma-separated items of `text`; false for an empty item.
[[nodiscard]] bool SplitList(const std::string& text, std::vector<std::string>* items) {
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    items->push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (items->back().empty()) return false;
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

[[nodiscard]] bool ParseTileSize(const std::string& text, uint32_t* width, uint32_t* height) {
  const size_t x = text.find('x');
  if (x == std::string::npos) {
    return ParseU32(text, kMinTileSide, kMaxTileSide, width) && ParseU32(text, kMinTileSide, kMaxTileSide, height);
  }
  return ParseU32(text.substr(0, x), kMinTileSide, kMaxTileSide, width) &&
         ParseU32(text.substr(x + 1), kMinTileSide, kMaxTileSide, height);
}

[[nodiscard]] int ParseOptions(int argc, char** argv, CreateOptions* o) {
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0,
                  {{"tile-size", 0, true},
                   {"ratio", 0, true},
                   {"quality", 0, true},
                   {"subsampling", 0, true},
                   {"reencode", 0, false},
                   {"threads", 0, true},
                   {"mag", 0, true},
                   {"mpp", 0, true},
                   {"regions", 0, true},
                   {"input-format", 0, true},
                   {"planes", 0, true},
                   {"plane-spacing", 0, true},
                   {"reference-plane", 0, true},
                   {"quiet", 'q', false},
                   {"json", 0, false},
                   {"help", 'h', false}},
                  &error)) {
    return UsageError(kCommand, kCreateUsage, error);
  }
  if (args.Has("help")) {
    PrintUsage(kCreateUsage);
    return -1;
  }
  if (args.Has("planes")) {
    if (!SplitList(args.Value("planes", ""), &o->planeList)) {
      return UsageError(kCommand, kCreateUsage, "--planes must list pictures separated by commas");
    }
    if (args.Positional().size() != 1) return UsageError(kCommand, kCreateUsage, "with --planes, expected OUTPUT only");
    o->input = o->planeList[0];
    o->output = args.Positional()[0];
  } else {
    if (args.Positional().size() != 2) return UsageError(kCommand, kCreateUsage, "expected INPUT and OUTPUT");
    o->input = args.Positional()[0];
    o->output = args.Positional()[1];
  }
  o->referenceGiven = args.Has("reference-plane");
  if (!OptionPositiveFloat(kCommand, args, "plane-spacing", 0.0f, &o->planeSpacing) ||
      !OptionU32(kCommand, args, "reference-plane", 0, 0, QRX_MAX_FOCAL_PLANES - 1, &o->referencePlane)) {
    return kExitUsage;
  }
  if (args.Has("tile-size") && !ParseTileSize(args.Value("tile-size", ""), &o->tileWidth, &o->tileHeight)) {
    return UsageError(kCommand, kCreateUsage, "--tile-size must be N or WxH with sides from 16 to 2048");
  }
  o->tileSizeGiven = args.Has("tile-size");
  o->subsamplingGiven = args.Has("subsampling");
  const std::string subsampling = args.Value("subsampling", "444");
  if (subsampling == "444") {
    o->subsampling = QRX_SAMPLING_444;
  } else if (subsampling == "422") {
    o->subsampling = QRX_SAMPLING_422;
  } else if (subsampling == "420") {
    o->subsampling = QRX_SAMPLING_420;
  } else {
    return UsageError(kCommand, kCreateUsage, "--subsampling must be 444, 422 or 420");
  }
  o->reencode = args.Has("reencode");
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (!OptionU32(kCommand, args, "ratio", 2, 2, 4, &o->ratio) ||
      !OptionU32(kCommand, args, "quality", QRX_DEFAULT_TILE_QUALITY, 1, 100, &o->quality) ||
      !OptionU32(kCommand, args, "threads", cores, 1, 1024, &o->threads) ||
      !OptionPositiveFloat(kCommand, args, "mag", 0.0f, &o->magnification) ||
      !OptionPositiveFloat(kCommand, args, "mpp", 0.0f, &o->mpp)) {
    return kExitUsage;
  }
  if (o->ratio == 3) return UsageError(kCommand, kCreateUsage, "--ratio must be 2 or 4");
  const std::string regions = args.Value("regions", "auto");
  if (regions != "auto" && regions != "whole") {
    return UsageError(kCommand, kCreateUsage, "--regions must be auto or whole");
  }
  o->wholePicture = regions == "whole";
  o->inputFormat = args.Value("input-format", "auto");
  o->json = args.Has("json");
  o->quiet = args.Has("quiet") || o->json;
  return kExitOk;
}

// Overview reduction: a power of two giving at least kPreviewSide pixels on the long side when
// the picture allows, and at least four overview pixels across a tile for tissue detection.
uint32_t OverviewFactor(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight) {
  const uint32_t longSide = std::max(width, height);
  const uint32_t tileLimit = std::max(1u, std::min(tileWidth, tileHeight) / 4);
  uint32_t factor = 1;
  while (factor * 2 <= tileLimit && longSide / (factor * 2) >= kPreviewSide) factor *= 2;
  return factor;
}

// Encodes an attached picture; false with a message printed.
[[nodiscard]] bool EncodePicture(TileCodec* codec, const RgbPicture& picture, std::vector<uint8_t>* jpeg,
                                 const char* what) {
  const uint32_t ret = codec->Encode(picture.pixels.data(), picture.width, picture.height, picture.width * 3u,
                                     QRX_DEFAULT_ATTACHED_QUALITY, jpeg);
  if (ret != 0) {
    PrintLibraryError(kCommand, std::string("encoding the ") + what, ret);
    return false;
  }
  return true;
}

// Whether the down-sampling block of tiles of `width` x `height` fits a picture of `imageWidth`
// x `imageHeight`: it holds at most 32 x 32 tiles (a picture narrower than a block holds fewer).
// Empty when it fits, else why not.
std::string BlockProblem(uint32_t width, uint32_t height, uint32_t ratio, uint32_t imageWidth, uint32_t imageHeight) {
  uint32_t blockWidth = 0, blockHeight = 0;
  const bool block = QrxGetDownsamplingBlock(width, height, ratio, &blockWidth, &blockHeight) == 0;
  const std::optional<TileGrid> pictureTiles = TileGrid::Of(Rect(0, 0, imageWidth, imageHeight), width, height);
  if (!block || !pictureTiles) {
    return "a picture of " + std::to_string(imageWidth) + " x " + std::to_string(imageHeight) + " pixels has no tiles";
  }
  const uint32_t tilesPerSide = blockWidth / width;
  if (std::min(tilesPerSide, pictureTiles->Cols()) > 32 || std::min(tilesPerSide, pictureTiles->Rows()) > 32) {
    return "tiles of " + std::to_string(width) + " x " + std::to_string(height) + " are too small for ratio " +
           std::to_string(ratio) + ": a down-sampling block would hold " + std::to_string(tilesPerSide) + " x " +
           std::to_string(tilesPerSide) + " tiles (at most 32 x 32)";
  }
  return "";
}

struct PendingTile {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> jpeg;
  uint32_t ret = 0;
  bool copied = false;        // the source's stream, kept as it is
  const char* why = nullptr;  // why a tile of a copying source was encoded instead
};

class Creator {
 public:
  explicit Creator(const CreateOptions& options)
      : o_(options), pool_(options.threads), codecs_(pool_.Size()), checked_(pool_.Size()) {}
  ~Creator() {
    if (writer_ != nullptr) DestroyQrxWriter(writer_);
  }
  [[nodiscard]] int Run();

 private:
  [[nodiscard]] bool Prepare();
  [[nodiscard]] bool OpenInput();
  [[nodiscard]] bool PlacePlanes();
  [[nodiscard]] bool TakeCalibration();
  [[nodiscard]] bool ReadOverviewFromTiles(uint32_t factor, std::string* error);
  void ChooseTileSource();
  [[nodiscard]] bool WriteScanner();
  [[nodiscard]] bool WriteMetadata();
  [[nodiscard]] bool CopyOrEncodeRow(size_t plane, uint32_t y, std::vector<PendingTile>* row,
                                     std::vector<uint8_t>* band);
  [[nodiscard]] bool WriteRow(const std::vector<std::vector<PendingTile>>& planeRows);
  std::string PlaneSummary() const;
  [[nodiscard]] bool WriteTiles();
  std::string TileSummary() const;
  void PrintJsonSummary(uint64_t bytes, double seconds, const QrxWriterSummary* writer) const;
  bool Fail(const std::string& what, uint32_t code) {
    // The library's code says that the file could not be written; the writer's summary says why
    // (a full device, an I/O error).
    QrxWriterSummary summary{};
    const bool failedWrite =
        writer_ != nullptr && QrxGetWriterSummary(writer_, &summary) == 0 && summary.writeErrno != 0;
    PrintLibraryError(kCommand, failedWrite ? what + " (" + strerror(static_cast<int>(summary.writeErrno)) + ")" : what,
                      code);
    return false;
  }

  const CreateOptions& o_;
  WorkerPool pool_;
  std::vector<TileCodec> codecs_;
  std::vector<RgbPicture> checked_;  // per worker: a copied stream decoded by the check
  // The input's pictures, one per focal plane in input order (one for an ordinary picture).
  PlaneStack stack_;
  // The picture every single-plane step reads (regions, overview, preview): the reference plane.
  ImageSource* source_ = nullptr;
  // The picture that speaks for the input (calibration, identity, properties, label, macro): the
  // first one, which for an OME-TIFF carries the description.
  ImageSource* meta_ = nullptr;
  size_t reference_ = 0;                         // input index of the reference plane
  std::vector<QrxFocalPlane> planes_;            // per input plane: its position and distance; empty for one
  std::unique_ptr<JpegTileSource> sourceTiles_;  // set when the source's tiles may be copied
  // With focal planes and sourceTiles_ set: every input plane's own tiles (null at the reference
  // plane, whose tiles are sourceTiles_).
  std::vector<std::unique_ptr<JpegTileSource>> planeTiles_;
  std::string noCopyReason_;  // why not, when they may not
  uint64_t copiedTiles_ = 0;
  std::map<std::string, uint64_t> encodedBecause_;  // tiles of a copying source encoded, by reason
  uint32_t subsampling_ = QRX_SAMPLING_444;         // of encoded tiles
  LevelTileCoding sourceCoding_;                    // of the first source tile kept; quality 0 when none
  std::vector<const char*> tileRefusal_;  // per source tile, row by row: null when it may be copied, else why not
  RgbPicture overview_;
  std::vector<PixelRect> regions_;
  uint32_t tileWidth_ = 0;
  uint32_t tileHeight_ = 0;
  float magnification_ = 0.0f;
  float mpp_ = 0.0f;
  uint64_t tileCount_ = 0;
  uint64_t regionPixels_ = 0;
  QrxFormatFileObj* writer_ = nullptr;
  // The file being written, under a temporary name until it is whole; removed on a failure.
  OutputFile output_;
};

// Opens the input: one picture, or the pictures of a z-stack.
bool Creator::OpenInput() {
  std::string error;
  for (const std::string& plane : o_.planeList) {
    if (RefuseOutputIsInput(kCommand, plane, o_.output)) return false;
  }
  if (RefuseOutputIsInput(kCommand, o_.input, o_.output)) return false;
  bool opened = false;
  if (!o_.planeList.empty()) {
    opened = OpenPlaneList(o_.planeList, o_.inputFormat, &stack_, &error);
  } else if (o_.inputFormat != "dicom" && o_.inputFormat != "openslide" && IsPlaneStackInput(o_.input)) {
    // A folder's pictures are each read as --input-format says.
    opened = OpenPlaneStack(o_.input, o_.inputFormat, &stack_, &error);
  } else if (o_.inputFormat == "dicom" ||
             (o_.inputFormat == "auto" && DetectSourceFormat(o_.input, &error) == "dicom")) {
    // A series of several focal planes is a z-stack of its own.
    opened = OpenDicomPlanes(o_.input, &stack_, &error);
  } else {
    std::unique_ptr<ImageSource> source = OpenImageSource(o_.input, o_.inputFormat, &error);
    opened = source != nullptr;
    if (opened) stack_.planes.push_back(std::move(source));
  }
  if (!opened) {
    PrintError(kCommand, error);
    return false;
  }
  return PlacePlanes();
}

// The reference plane and every plane's position and distance. The reference (by default the
// middle picture, the one a scanner focuses on) becomes position 0, which every tool shows; the
// others keep their input order in positions 1, 2, ...
bool Creator::PlacePlanes() {
  const size_t count = stack_.planes.size();
  if (count > QRX_MAX_FOCAL_PLANES) {
    PrintError(kCommand, "the z-stack has " + std::to_string(count) + " planes, more than the " +
                             std::to_string(QRX_MAX_FOCAL_PLANES) + " a slide holds");
    return false;
  }
  if (count == 1 && (o_.referenceGiven || o_.planeSpacing > 0.0f)) {
    PrintError(kCommand, "--reference-plane and --plane-spacing are for z-stacks; " + o_.input + " is one picture");
    return false;
  }
  if (o_.referenceGiven && o_.referencePlane >= count) {
    PrintError(kCommand, "--reference-plane " + std::to_string(o_.referencePlane) + " is not one of the " +
                             std::to_string(count) + " planes (0 to " + std::to_string(count - 1) + ")");
    return false;
  }
  reference_ = o_.referenceGiven ? o_.referencePlane : (count - 1) / 2;
  source_ = stack_.planes[reference_].get();
  meta_ = stack_.planes[0].get();
  if (count == 1) return true;
  for (size_t i = 0; i < count; ++i) {
    const ImageSource& plane = *stack_.planes[i];
    if (plane.Width() != source_->Width() || plane.Height() != source_->Height()) {
      PrintError(kCommand, "plane " + std::to_string(i) + " of the z-stack is " + std::to_string(plane.Width()) +
                               " x " + std::to_string(plane.Height()) + " pixels, the reference plane " +
                               std::to_string(source_->Width()) + " x " + std::to_string(source_->Height()) +
                               ": every plane must have the same size");
      return false;
    }
    QrxFocalPlane p{};
    p.position = static_cast<uint32_t>(i == reference_ ? 0 : i < reference_ ? i + 1 : i);
    const double offset = i >= reference_ ? static_cast<double>(i - reference_) : -static_cast<double>(reference_ - i);
    if (o_.planeSpacing > 0.0f) {
      p.distanceUm = static_cast<float>(offset * o_.planeSpacing);
    } else if (stack_.offsetsUm.size() == count) {
      p.distanceUm = static_cast<float>(stack_.offsetsUm[i] - stack_.offsetsUm[reference_]);
    } else {
      p.distanceUm = std::numeric_limits<float>::quiet_NaN();
    }
    planes_.push_back(p);
  }
  return true;
}

bool Creator::Prepare() {
  std::string error;
  if (!OpenInput()) return false;
  const uint32_t width = source_->Width(), height = source_->Height();
  subsampling_ = o_.subsampling;
  if (!TakeCalibration()) return false;
  ChooseTileSource();  // sets the tile size to the source's when it takes it
  const uint32_t tileWidth = tileWidth_ != 0 ? tileWidth_ : o_.tileWidth;
  const uint32_t tileHeight = tileHeight_ != 0 ? tileHeight_ : o_.tileHeight;
  // A picture smaller than a tile is one tile of its own size.
  tileWidth_ = std::min(tileWidth, width);
  tileHeight_ = std::min(tileHeight, height);
  const std::string problem = BlockProblem(tileWidth_, tileHeight_, o_.ratio, width, height);
  if (!problem.empty()) {
    PrintError(kCommand, problem);
    return false;
  }
  const uint32_t factor = OverviewFactor(width, height, tileWidth_, tileHeight_);
  if (sourceTiles_ ? !ReadOverviewFromTiles(factor, &error) : !source_->ReadOverview(factor, &overview_, &error)) {
    PrintError(kCommand, error);
    return false;
  }
  if (!o_.wholePicture) {
    regions_ = CellsToRegions(TissueCells(overview_, factor, width, height, tileWidth_, tileHeight_), width, height,
                              tileWidth_, tileHeight_);
  }
  if (regions_.empty()) {  // asked for, or no tissue found: the whole picture
    regions_.push_back(PixelRect{0, 0, width, height});
  }
  for (const PixelRect& r : regions_) {
    // Regions lie inside the picture: each has a tile grid.
    tileCount_ += TileGrid::Of(Rect(r.x, r.y, r.w, r.h), tileWidth_, tileHeight_)->CellCount();
    regionPixels_ += static_cast<uint64_t>(r.w) * r.h;
  }
  return true;
}

// Magnification and pixel size from the options, else as the source states them (see
// CalibrationOf). A source that states its own pixel size but no magnification (a libvips or
// microscope-camera TIFF with resolution tags) gets the magnification that pixel size
// conventionally stands for, 10 / mpp (0.25 um per pixel: 40x, 0.5: 20x), and a note says so, so
// that a conversion runs unattended from what the file states. Someone typing the options can
// type both: --mpp alone is refused, as is a source without a pixel size.
bool Creator::TakeCalibration() {
  const SourceCalibration stated = CalibrationOf(meta_->Properties());
  magnification_ = o_.magnification > 0.0f ? o_.magnification : static_cast<float>(stated.magnification);
  mpp_ = o_.mpp > 0.0f ? o_.mpp : static_cast<float>(stated.mpp);
  if (magnification_ <= 0.0f && o_.mpp <= 0.0f && stated.mpp > 0.0) {
    magnification_ = 10.0f / mpp_;
    fprintf(stderr,
            "qrx create: note: %s states %s um per pixel (%s) but no magnification; taking %sx (10 / mpp), give "
            "--mag M to set it\n",
            o_.input.c_str(), FloatText(mpp_).c_str(), stated.mppFrom.c_str(), FloatText(magnification_).c_str());
  }
  if (magnification_ > 0.0f && mpp_ > 0.0f) return true;
  const std::string missing = magnification_ > 0.0f ? "no pixel size (mpp)"
                              : mpp_ > 0.0f         ? "no magnification"
                                                    : "no magnification and no pixel size (mpp)";
  PrintError(kCommand, o_.input + " carries " + missing +
                           "; a made-up calibration has no place in a slide: give the scan's with --mag M "
                           "(objective magnification, e.g. 40) and --mpp U (micrometres per pixel, e.g. 0.25)");
  return false;
}

// Copies the source's tiles when its full resolution is tiled in JPEG streams the container
// takes at a tile size it takes; otherwise notes why not. The tile size is the source's whenever
// it could copy (with --reencode too, so that both ways cut the same tiles).
void Creator::ChooseTileSource() {
  const uint32_t width = source_->Width(), height = source_->Height();
  std::string ownReason;
  if (!planes_.empty()) {
    // A z-stack's planes are passed through when each keeps its own JPEG tiles (the frames of a
    // DICOM series' planes), all of one size; the reference plane's are checked below for all.
    planeTiles_.resize(stack_.planes.size());
    for (size_t p = 0; p < stack_.planes.size(); ++p) {
      if (p != reference_ && !(planeTiles_[p] = stack_.planes[p]->StoredJpegTiles(&ownReason))) break;
    }
    sourceTiles_ = source_->StoredJpegTiles(&ownReason);
    const bool all = sourceTiles_ && std::all_of(planeTiles_.begin(), planeTiles_.end(), [this](const auto& t) {
                       return t == nullptr || (t->TileWidth() == sourceTiles_->TileWidth() &&
                                               t->TileHeight() == sourceTiles_->TileHeight());
                     });
    const size_t kept =
        std::count_if(planeTiles_.begin(), planeTiles_.end(), [](const auto& t) { return t != nullptr; });
    if (!all || kept + 1 != stack_.planes.size()) {
      noCopyReason_ = ownReason.empty() ? "the planes of a z-stack are encoded" : ownReason;
      sourceTiles_.reset();
      planeTiles_.clear();
      return;
    }
  } else {
    sourceTiles_ = source_->StoredJpegTiles(&ownReason);
  }
  if (!sourceTiles_ && !source_->FirstTiffDirectoryIsFullResolution()) {
    noCopyReason_ = source_->FormatName() == "DICOM" ? ownReason : "not a TIFF whose first directory is the slide";
    return;
  }
  if (!sourceTiles_) {
    std::unique_ptr<TiffJpegTiles> tiff = TiffJpegTiles::Open(o_.input, width, height, &noCopyReason_);
    if (!tiff) return;
    sourceTiles_ = std::make_unique<TiffTileSource>(std::move(tiff));
  }
  const uint32_t w = sourceTiles_->TileWidth(), h = sourceTiles_->TileHeight();
  const std::string size = std::to_string(w) + " x " + std::to_string(h);
  if (o_.tileSizeGiven && (o_.tileWidth != w || o_.tileHeight != h)) {
    noCopyReason_ = "--tile-size differs from the source's tiles of " + size;
  } else if (w < kMinTileSide || h < kMinTileSide || w > kMaxTileSide || h > kMaxTileSide || w > width || h > height) {
    noCopyReason_ = "the source's tiles of " + size + " are not a tile size the container takes for this picture";
  } else if (!BlockProblem(w, h, o_.ratio, width, height).empty()) {
    noCopyReason_ = BlockProblem(w, h, o_.ratio, width, height);
  } else if (o_.reencode) {
    tileWidth_ = w, tileHeight_ = h;
  } else {
    tileWidth_ = w, tileHeight_ = h;
    return;
  }
  sourceTiles_.reset();
  planeTiles_.clear();
}

// The source's own identity where it names one; a plain picture names this tool.
bool Creator::WriteScanner() {
  const ScannerIdentity id = meta_->Identity();
  // A source that names its scanner at all is taken at its word: what it leaves out stays empty
  // rather than being filled with this tool's name.
  const bool named = !id.manufacturer.empty() || !id.model.empty() || !id.serial.empty() || !id.software.empty();
  const std::string manufacturer = !id.manufacturer.empty()   ? id.manufacturer
                                   : !meta_->Vendor().empty() ? meta_->Vendor()
                                                              : "qrx";
  const std::string model = named ? id.model : "qrx create from " + meta_->FormatName();
  const std::string software = named ? id.software : std::string("qrx ") + QrxGetVersion();
  QrxScannerInfo scanner = {};
  snprintf(scanner.manufacturer, sizeof(scanner.manufacturer), "%s", manufacturer.c_str());
  snprintf(scanner.modelName, sizeof(scanner.modelName), "%s", model.c_str());
  snprintf(scanner.serialNumber, sizeof(scanner.serialNumber), "%s", id.serial.c_str());
  snprintf(scanner.softwareVersion, sizeof(scanner.softwareVersion), "%s", software.c_str());
  const uint32_t ret = QrxWriteEquipInfo(writer_, &scanner);
  return ret == 0 || Fail("storing the scanner strings", ret);
}

// The overview of a copying source, from its tiles decoded by the container's decoder: each tile
// is checked once here, the pixels are the ones the copied tile will show, and the source's own
// reader is asked only for rows with a tile the check refuses.
bool Creator::ReadOverviewFromTiles(uint32_t factor, std::string* error) {
  const uint32_t width = source_->Width(), height = source_->Height();
  const uint32_t cols = QrxCeilDiv(width, tileWidth_), rows = QrxCeilDiv(height, tileHeight_);
  tileRefusal_.assign(static_cast<size_t>(cols) * rows, nullptr);
  OverviewBuilder builder(width, height, factor);
  std::vector<uint8_t> band(static_cast<size_t>(width) * tileHeight_ * 3);
  std::vector<std::vector<uint8_t>> streams(cols);
  Progress progress("checking source tiles", static_cast<uint64_t>(cols) * rows,
                    !o_.quiet && Progress::StderrIsTerminal());
  for (uint32_t row = 0; row < rows; ++row) {
    const uint32_t y = row * tileHeight_, bandRows = std::min(tileHeight_, height - y);
    const char** why = tileRefusal_.data() + static_cast<size_t>(row) * cols;
    for (uint32_t c = 0; c < cols; ++c) {  // libtiff reads on this thread only
      std::string ignored;
      if (!sourceTiles_->ReadTile(c * tileWidth_, y, &streams[c], &ignored)) {
        why[c] = "source tiles that could not be read as stored";
      }
    }
    pool_.ParallelFor(cols, [&](size_t c, uint32_t worker) {
      if (why[c] != nullptr) return;
      const std::vector<uint8_t>& stream = streams[c];
      RgbPicture& tile = checked_[worker];
      const StreamVerdict verdict = InspectJpegStream(stream.data(), stream.size());
      if (verdict != StreamVerdict::kCopyable) {
        why[c] = VerdictText(verdict);
      } else if (stream.size() > UINT32_MAX ||
                 codecs_[worker].Decode(stream.data(), static_cast<uint32_t>(stream.size()), &tile) != 0 ||
                 tile.width != tileWidth_ || tile.height != tileHeight_) {
        why[c] = "streams the container's decoder refuses";
      } else {
        const uint32_t x = static_cast<uint32_t>(c) * tileWidth_, w = std::min(tileWidth_, width - x);
        for (uint32_t r = 0; r < bandRows; ++r) {
          memcpy(band.data() + (static_cast<size_t>(r) * width + x) * 3,
                 tile.pixels.data() + static_cast<size_t>(r) * tileWidth_ * 3, static_cast<size_t>(w) * 3);
        }
      }
    });
    if (std::any_of(why, why + cols, [](const char* w) { return w != nullptr; }) &&
        !source_->ReadRows(y, bandRows, band.data(), error)) {
      return false;
    }
    for (uint32_t r = 0; r < bandRows; ++r) builder.AddRow(band.data() + static_cast<size_t>(r) * width * 3);
    progress.Add(cols);
  }
  progress.Finish();
  overview_ = builder.Take();
  // Encoded tiles take the chroma layout of the copied ones (unless asked otherwise): readers
  // that describe a level by one layout, as a TIFF directory does, then describe it rightly.
  const auto first = std::find(tileRefusal_.begin(), tileRefusal_.end(), nullptr);
  QrxJpegHeader meta{};
  std::string ignored;
  if (first != tileRefusal_.end()) {
    const size_t index = static_cast<size_t>(first - tileRefusal_.begin());
    if (sourceTiles_->ReadTile(static_cast<uint32_t>(index % cols) * tileWidth_,
                               static_cast<uint32_t>(index / cols) * tileHeight_, &streams[0], &ignored)) {
      // The kept tiles' coding, read exactly from their tables, is what the writer is told.
      sourceCoding_ = StreamTileCoding(streams[0].data(), streams[0].size());
      if (!o_.subsamplingGiven &&
          codecs_[0].ReadHeader(streams[0].data(), static_cast<uint32_t>(streams[0].size()), &meta) == 0) {
        subsampling_ = meta.sampling;
      }
    }
  }
  return true;
}

bool Creator::WriteMetadata() {
  std::string error;
  if (!output_.Create(o_.output, OutputKind::kFile, &error)) {
    PrintError(kCommand, error);
    return false;
  }
  // The writer keeps its journal beside the file it writes: it goes with the temporary.
  output_.AlsoRemove(output_.Path() + ".journal");
  writer_ = GetQrxWriter(output_.Path().c_str(), o_.threads);
  if (writer_ == nullptr) {
    PrintError(kCommand, "cannot create " + o_.output + " (the writer refused the file name or thread count)");
    return false;
  }
  if (!WriteScanner()) return false;
  uint32_t ret = 0;

  QrxConfigInfo config = {};
  config.tileWidth = tileWidth_;
  config.tileHeight = tileHeight_;
  config.imageWidth = source_->Width();
  config.imageHeight = source_->Height();
  config.scanRatio = magnification_;
  config.downsamplingRatio = static_cast<float>(o_.ratio);
  config.mpp = mpp_;
  // The planes belong to the scan configuration: they are stated before it.
  if (!planes_.empty() &&
      (ret = QrxSetFocalPlanes(writer_, static_cast<uint32_t>(planes_.size()), planes_.data())) != 0) {
    return Fail("stating the focal planes", ret);
  }
  if ((ret = QrxSetScanConfig(writer_, &config)) != 0) return Fail("setting the scan configuration", ret);
  for (const PixelRect& r : regions_) {
    if ((ret = QrxAddRoiInfo(writer_, r.x, r.y, r.w, r.h)) != 0) return Fail("adding a region of interest", ret);
  }
  // How the tiles are coded, for the levels the writer builds from them and for the file's record:
  // the source's coding when its tiles are passed through, else what they are encoded with.
  const bool passing = sourceTiles_ && sourceCoding_.known;
  const uint32_t quality = passing ? sourceCoding_.quality : o_.quality;
  const uint32_t sampling = passing ? sourceCoding_.sampling : subsampling_;
  if ((ret = QrxSetTileCoding(writer_, quality, sampling)) != 0) return Fail("stating the tiles' coding", ret);

  TileCodec& codec = codecs_[0];
  std::vector<uint8_t> jpeg;
  // The slide's own photograph of the glass is the preview; a picture without one gets the
  // picture shrunk. The thumbnail always shows the picture.
  const RgbPicture shrunk = ShrinkToFit(overview_, kPreviewSide);
  RgbPicture macro;
  const bool photographed = meta_->ReadMacro(&macro);
  const RgbPicture& preview = photographed ? (macro = ShrinkToFit(macro, kMacroSide)) : shrunk;
  if (!EncodePicture(&codec, preview, &jpeg, "preview")) return false;
  if ((ret = QrxWritePrevImg(writer_, preview.width, preview.height, static_cast<uint32_t>(jpeg.size()),
                             jpeg.data())) != 0) {
    return Fail("storing the preview", ret);
  }
  const RgbPicture thumbnail = ShrinkToFit(shrunk, kThumbnailSide);
  if (!EncodePicture(&codec, thumbnail, &jpeg, "thumbnail")) return false;
  if ((ret = QrxWriteThumbImg(writer_, thumbnail.width, thumbnail.height, static_cast<uint32_t>(jpeg.size()),
                              jpeg.data())) != 0) {
    return Fail("storing the thumbnail", ret);
  }
  RgbPicture label;
  if (meta_->ReadLabel(&label)) {
    if (!EncodePicture(&codec, label, &jpeg, "label")) return false;
    if ((ret = QrxWriteLabelImg(writer_, label.width, label.height, static_cast<uint32_t>(jpeg.size()), jpeg.data())) !=
        0) {
      return Fail("storing the label", ret);
    }
  }
  // The input's name: a folder given as "stack/" is "stack".
  const std::string input = o_.input.substr(0, std::max<size_t>(1, o_.input.find_last_not_of('/') + 1));
  const size_t slash = input.find_last_of('/');
  const std::string format = planes_.empty() ? meta_->FormatName() : "z-stack of " + stack_.what;
  // The note says whether the preview is the source's photograph of the glass or was drawn here
  // from the picture: readers that show only the pictures a slide really has (the Python
  // package's OpenSlide interface) leave a drawn one out.
  const std::string note = "source=" + (slash == std::string::npos ? input : input.substr(slash + 1)) +
                           "; format=" + format + "; created by qrx " + QrxGetVersion() +
                           "; preview=" + (photographed ? "source" : "drawn");
  QrxPrivateInfo privateInfo = {};
  privateInfo.uid = QRX_UID_SOURCE_NOTE;
  privateInfo.data = reinterpret_cast<uint8_t*>(const_cast<char*>(note.data()));  // copied by the writer
  privateInfo.length = static_cast<uint32_t>(note.size());
  if ((ret = QrxWritePrivateInfo(writer_, &privateInfo)) != 0) return Fail("storing the private entry", ret);
  // Everything else the input said, under its own names.
  const SourceProperties properties = meta_->Properties();
  if (!properties.empty()) {
    const std::string json = SourcePropertiesJson(properties);
    QrxPrivateInfo entry = {};
    entry.uid = QRX_UID_SOURCE_PROPERTIES;
    entry.data = reinterpret_cast<uint8_t*>(const_cast<char*>(json.data()));  // copied by the writer
    entry.length = static_cast<uint32_t>(json.size());
    if ((ret = QrxWritePrivateInfo(writer_, &entry)) != 0) return Fail("storing the source properties", ret);
  }
  return true;
}

// Fills the tiles of one row of input plane `plane`: each full tile of a copying source that
// passed the check is read as stored; the others are encoded from the source's pixels, which are
// read only when some tile needs them. The reference plane's tiles were checked with the overview;
// another plane's are checked here, as they are read.
bool Creator::CopyOrEncodeRow(size_t plane, uint32_t y, std::vector<PendingTile>* row, std::vector<uint8_t>* band) {
  ImageSource& source = *stack_.planes[plane];
  JpegTileSource* tiles = plane == reference_ || planeTiles_.empty() ? sourceTiles_.get() : planeTiles_[plane].get();
  if (tiles != nullptr) {
    const size_t cols = QrxCeilDiv(source_->Width(), tileWidth_);
    for (PendingTile& t : *row) {  // libtiff reads on this thread only
      std::string error;
      const char* refusal =
          tiles == sourceTiles_.get() ? tileRefusal_[(t.y / tileHeight_) * cols + t.x / tileWidth_] : nullptr;
      if (t.w != tileWidth_ || t.h != tileHeight_) {
        t.why = "edge tiles cut to the picture";
      } else if (refusal != nullptr) {
        t.why = refusal;
      } else if (tiles->ReadTile(t.x, t.y, &t.jpeg, &error)) {
        t.copied = true;
      } else {
        t.why = "source tiles that could not be read as stored";
      }
    }
    if (tiles != sourceTiles_.get()) {
      pool_.ParallelFor(row->size(), [&](size_t i, uint32_t worker) {
        PendingTile& t = (*row)[i];
        if (!t.copied) return;
        RgbPicture& decoded = checked_[worker];
        const StreamVerdict verdict = InspectJpegStream(t.jpeg.data(), t.jpeg.size());
        if (verdict != StreamVerdict::kCopyable) {
          t.why = VerdictText(verdict);
        } else if (t.jpeg.size() > UINT32_MAX ||
                   codecs_[worker].Decode(t.jpeg.data(), static_cast<uint32_t>(t.jpeg.size()), &decoded) != 0 ||
                   decoded.width != tileWidth_ || decoded.height != tileHeight_) {
          t.why = "streams the container's decoder refuses";
        } else {
          return;
        }
        t.copied = false;
        t.jpeg.clear();
      });
    }
  }
  const bool anyEncoded = std::any_of(row->begin(), row->end(), [](const PendingTile& t) { return !t.copied; });
  if (!anyEncoded) return true;
  std::string error;
  const uint32_t width = source.Width();
  if (!source.ReadRows(y, std::min(tileHeight_, source.Height() - y), band->data(), &error)) {
    PrintError(kCommand, error);
    return false;
  }
  pool_.ParallelFor(row->size(), [&](size_t i, uint32_t worker) {
    PendingTile& t = (*row)[i];
    if (t.copied) return;
    t.ret = codecs_[worker].Encode(band->data() + static_cast<size_t>(t.x) * 3, t.w, t.h,
                                   static_cast<size_t>(width) * 3, o_.quality, &t.jpeg, subsampling_);
  });
  return true;
}

// Hands one row of tiles to the writer. With focal planes, as a scanner takes them: every plane
// of one field (from position 0 up), then the next field.
bool Creator::WriteRow(const std::vector<std::vector<PendingTile>>& planeRows) {
  std::vector<size_t> order(planeRows.size());  // input planes by position
  for (size_t p = 0; p < order.size(); ++p) order[p] = p;
  if (!planes_.empty()) {
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return planes_[a].position < planes_[b].position; });
  }
  for (size_t i = 0; i < planeRows[0].size(); ++i) {
    for (const size_t p : order) {
      const PendingTile& t = planeRows[p][i];
      const std::string where = "the tile at (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ")" +
                                (planes_.empty() ? "" : " of input plane " + std::to_string(p));
      if (!t.copied && t.ret != 0) return Fail("encoding " + where, t.ret);
      if (t.copied) {
        ++copiedTiles_;
      } else if (t.why != nullptr) {
        ++encodedBecause_[t.why];
      }
      QrxImageInfo info = {};
      info.x = t.x;
      info.y = t.y;
      info.width = t.w;
      info.height = t.h;
      info.data = const_cast<uint8_t*>(t.jpeg.data());  // copied by the writer
      info.dataLen = static_cast<uint32_t>(t.jpeg.size());
      const uint32_t ret = planes_.empty() ? QrxWriteImageSingle(writer_, &info)
                                           : QrxWriteImageToPlane(writer_, planes_[p].position, &info);
      if (ret != 0) return Fail("writing " + where, ret);
    }
  }
  return true;
}

bool Creator::WriteTiles() {
  const uint32_t width = source_->Width(), height = source_->Height();
  const size_t planeCount = stack_.planes.size();
  Progress progress("writing tiles", tileCount_ * planeCount, !o_.quiet && Progress::StderrIsTerminal());
  std::vector<uint8_t> band(static_cast<size_t>(width) * tileHeight_ * 3);
  std::vector<PendingTile> row;
  std::vector<std::vector<PendingTile>> planeRows(planeCount);
  for (uint32_t y = 0; y < height; y += tileHeight_) {
    // Tiles of this row inside a region, left to right (regions keep a tile apart, so none is
    // listed twice).
    row.clear();
    for (const PixelRect& r : regions_) {
      if (y < r.y || y >= r.y + r.h) continue;
      for (uint32_t x = r.x; x < r.x + r.w; x += tileWidth_) {
        PendingTile tile;
        tile.x = x, tile.y = y;
        tile.w = std::min(tileWidth_, r.x + r.w - x);
        tile.h = std::min(tileHeight_, r.y + r.h - y);
        row.push_back(std::move(tile));
      }
    }
    if (row.empty()) continue;
    std::sort(row.begin(), row.end(), [](const PendingTile& a, const PendingTile& b) { return a.x < b.x; });
    // Each plane's row is encoded in turn through the one band; only the streams wait.
    for (size_t p = 0; p < planeCount; ++p) {
      planeRows[p] = row;
      if (!CopyOrEncodeRow(p, y, &planeRows[p], &band)) return false;
    }
    if (!WriteRow(planeRows)) return false;
    progress.Add(row.size() * planeCount);
  }
  progress.Finish();
  return true;
}

// "N passed through, M encoded", with why tiles of a TIFF source were encoded.
std::string Creator::TileSummary() const {
  std::string text = std::to_string(copiedTiles_) + " passed through, " +
                     std::to_string(tileCount_ * stack_.planes.size() - copiedTiles_) + " encoded";
  if (!sourceTiles_) return text + " (" + (o_.reencode ? std::string("--reencode") : noCopyReason_) + ")";
  std::string reasons;
  for (const auto& [why, count] : encodedBecause_) {
    reasons += (reasons.empty() ? "" : "; ") + std::to_string(count) + " " + why;
  }
  return reasons.empty() ? text : text + " (" + reasons + ")";
}

// "5 (input plane: position, distance): 0: 1 at -2 um, 1: 2 at -1 um, 2: 0 at 0 um, ...".
std::string Creator::PlaneSummary() const {
  std::string text = std::to_string(planes_.size()) + " (input plane: position";
  text += std::isnan(planes_[0].distanceUm) ? "; distances unknown):" : ", distance from position 0):";
  for (size_t i = 0; i < planes_.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(i) + ": " + std::to_string(planes_[i].position);
    if (!std::isnan(planes_[i].distanceUm)) text += " at " + FloatText(planes_[i].distanceUm) + " um";
  }
  return text;
}

// The summary of --json: the same facts as the text lines, named (docs/json-schema.md).
void Creator::PrintJsonSummary(uint64_t bytes, double seconds, const QrxWriterSummary* writer) const {
  JsonWriter j(stdout);
  j.BeginObject();
  j.Field("format", "qrx-create");
  j.FieldUInt("version", 1);
  j.Field("input", o_.input);
  j.Field("input_format", source_->FormatName());
  j.Field("output", o_.output);
  j.FieldUInt("bytes", bytes);
  j.FieldUInt("width", source_->Width());
  j.FieldUInt("height", source_->Height());
  j.FieldUInt("tile_width", tileWidth_);
  j.FieldUInt("tile_height", tileHeight_);
  j.BeginArray("regions");
  for (const PixelRect& r : regions_) {
    j.BeginObject();
    j.FieldUInt("x", r.x);
    j.FieldUInt("y", r.y);
    j.FieldUInt("width", r.w);
    j.FieldUInt("height", r.h);
    j.EndObject();
  }
  j.EndArray();
  j.BeginObject("tiles");
  // Every plane's tiles count: a z-stack writes tileCount_ tiles per plane.
  const uint64_t written = tileCount_ * stack_.planes.size();
  j.FieldUInt("total", written);
  j.FieldUInt("passed_through", copiedTiles_);
  j.FieldUInt("encoded", written - copiedTiles_);
  // Why tiles were encoded: one reason for the whole source, or a count per reason.
  j.BeginObject("encoded_because");
  if (!sourceTiles_) {
    j.FieldUInt(o_.reencode ? "--reencode" : noCopyReason_.c_str(), written - copiedTiles_);
  } else {
    for (const auto& [why, count] : encodedBecause_) j.FieldUInt(why.c_str(), count);
  }
  j.EndObject();
  j.EndObject();
  if (writer != nullptr) {
    j.BeginObject("writer");
    j.FieldUInt("tiles_received", writer->tilesReceived);
    j.FieldUInt("white_fillers", writer->fillerTiles);
    j.EndObject();
  }
  if (planes_.size() > 1) j.FieldUInt("focal_planes", planes_.size());
  j.FieldDouble("seconds", seconds);
  j.FieldDouble("megapixels_per_second", seconds > 0 ? regionPixels_ / seconds / 1e6 : 0.0);
  j.EndObject();
  j.End();
}

int Creator::Run() {
  const auto start = std::chrono::steady_clock::now();
  if (!Prepare() || !WriteMetadata() || !WriteTiles()) {
    return kExitFailure;
  }
  const uint32_t ret = QrxFlushFile(writer_);
  if (ret != 0) {
    Fail("flushing " + o_.output, ret);
    return kExitFailure;
  }
  QrxWriterSummary summary{};
  const uint32_t counted = QrxGetWriterSummary(writer_, &summary);
  DestroyQrxWriter(writer_);
  writer_ = nullptr;
  std::string error;
  if (!output_.Commit(&error)) {
    PrintError(kCommand, error);
    return kExitFailure;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FILE* file = fopen(o_.output.c_str(), "rb");
  long long bytes = -1;
  if (file != nullptr && fseeko(file, 0, SEEK_END) == 0) bytes = ftello(file);
  if (file != nullptr) fclose(file);
  if (o_.json) {
    PrintJsonSummary(bytes < 0 ? 0 : static_cast<uint64_t>(bytes), seconds, counted == 0 ? &summary : nullptr);
  } else if (!o_.quiet) {
    printf("created %s from %s (%s, %u x %u): %zu region%s, %" PRIu64
           " full-resolution tiles of %u x %u, "
           "%lld bytes, %.2f s, %.1f MP/s\n",
           o_.output.c_str(), o_.input.c_str(), source_->FormatName().c_str(), source_->Width(), source_->Height(),
           regions_.size(), regions_.size() == 1 ? "" : "s", tileCount_, tileWidth_, tileHeight_, bytes, seconds,
           seconds > 0 ? regionPixels_ / seconds / 1e6 : 0.0);
    printf("tiles: %s\n", TileSummary().c_str());
    if (!planes_.empty()) printf("focal planes: %s\n", PlaneSummary().c_str());
    if (counted == 0) {
      printf("writer: %" PRIu64 " full-resolution tiles received, %" PRIu64 " never received (white fillers)\n",
             summary.tilesReceived, summary.fillerTiles);
    }
  }
  return kExitOk;
}

}  // namespace

int RunCreate(int argc, char** argv) {
  CreateOptions options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed == -1) return kExitOk;  // --help
  if (parsed != kExitOk) return parsed;
  // On a failure the creator removes its temporary (after its writer handle closed the file);
  // whatever was at OUTPUT before stays as it was.
  Creator creator(options);
  return creator.Run();
}

}  // namespace qrx_tool
