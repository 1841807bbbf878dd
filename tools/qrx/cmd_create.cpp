// qrx create: writes a container file from a picture or a whole-slide file through the public
// writer functions, as acquisition software would: configuration, regions of interest, attached
// pictures, then the full-resolution tiles in scan order (row by row), then the flush.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kernelsdk/pyramid_geometry.h"
#include "kernelsdk/qrx_tags.h"
#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/image_source.h"
#include "tools/qrx/progress.h"
#include "tools/qrx/regions.h"
#include "tools/qrx/report.h"
#include "tools/qrx/tile_codec.h"
#include "tools/qrx/version.h"
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {

const char kCreateUsage[] =
    "usage: qrx create INPUT OUTPUT [options]\n"
    "\n"
    "Writes the container file OUTPUT from INPUT, a PNM, PNG, JPEG or TIFF picture or any\n"
    "whole-slide file OpenSlide reads. The picture is cut into tiles, encoded with the library's\n"
    "own JPEG encoder and streamed to the writer in scan order; the writer builds the pyramid.\n"
    "Regions of interest are the areas that are not white background (or the whole picture);\n"
    "a preview (at most 1024 pixels) and a thumbnail (at most 256) are made from the picture,\n"
    "and a slide's label picture is kept.\n"
    "\n"
    "  --tile-size N|WxH   tile size in pixels, 16..4096 (default 256)\n"
    "  --ratio 2|4         ratio between neighbouring levels (default 2)\n"
    "  --quality Q         JPEG quality of the tiles, 1..100 (default 70)\n"
    "  --threads N         worker threads for encoding and for the writer (default: all cores)\n"
    "  --mag M             magnification of the full resolution (default: the slide's, else 40)\n"
    "  --mpp U             micrometres per pixel (default: the slide's, else 0.25)\n"
    "  --regions auto|whole  regions of interest: tissue areas (default) or the whole picture\n"
    "  --input-format auto|pnm|png|jpeg|tiff|openslide   (default auto: by content)\n"
    "  -q, --quiet         no progress line and no summary\n"
    "  -h, --help\n";

namespace {

constexpr const char* kCommand = "create";
constexpr uint32_t kPreviewSide = 1024;
constexpr uint32_t kThumbnailSide = 256;
constexpr uint32_t kAttachedQuality = 90;

struct CreateOptions {
  std::string input;
  std::string output;
  uint32_t tileWidth = 256;
  uint32_t tileHeight = 256;
  uint32_t ratio = 2;
  uint32_t quality = 70;
  uint32_t threads = 1;
  float magnification = 0.0f;  // 0: from the input, else 40
  float mpp = 0.0f;            // 0: from the input, else 0.25
  bool wholePicture = false;
  std::string inputFormat = "auto";
  bool quiet = false;
};

[[nodiscard]] bool ParseTileSize(const std::string& text, uint32_t* width, uint32_t* height) {
  const size_t x = text.find('x');
  if (x == std::string::npos) {
    return ParseU32(text, 16, 4096, width) && ParseU32(text, 16, 4096, height);
  }
  return ParseU32(text.substr(0, x), 16, 4096, width) && ParseU32(text.substr(x + 1), 16, 4096, height);
}

[[nodiscard]] int ParseOptions(int argc, char** argv, CreateOptions* o) {
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0,
                  {{"tile-size", 0, true},
                   {"ratio", 0, true},
                   {"quality", 0, true},
                   {"threads", 0, true},
                   {"mag", 0, true},
                   {"mpp", 0, true},
                   {"regions", 0, true},
                   {"input-format", 0, true},
                   {"quiet", 'q', false},
                   {"help", 'h', false}},
                  &error)) {
    return UsageError(kCommand, kCreateUsage, error);
  }
  if (args.Has("help")) {
    PrintUsage(kCreateUsage);
    return -1;
  }
  if (args.Positional().size() != 2) return UsageError(kCommand, kCreateUsage, "expected INPUT and OUTPUT");
  o->input = args.Positional()[0];
  o->output = args.Positional()[1];
  if (args.Has("tile-size") && !ParseTileSize(args.Value("tile-size", ""), &o->tileWidth, &o->tileHeight)) {
    return UsageError(kCommand, kCreateUsage, "--tile-size must be N or WxH with sides from 16 to 4096");
  }
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (!OptionU32(kCommand, args, "ratio", 2, 2, 4, &o->ratio) ||
      !OptionU32(kCommand, args, "quality", 70, 1, 100, &o->quality) ||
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
  o->quiet = args.Has("quiet");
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
  const uint32_t ret =
      codec->Encode(picture.pixels.data(), picture.width, picture.height, picture.width * 3u, kAttachedQuality, jpeg);
  if (ret != 0) {
    PrintLibraryError(kCommand, std::string("encoding the ") + what, ret);
    return false;
  }
  return true;
}

struct PendingTile {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> jpeg;
  uint32_t ret = 0;
};

class Creator {
 public:
  explicit Creator(const CreateOptions& options) : o_(options), pool_(options.threads), codecs_(pool_.Size()) {}
  ~Creator() {
    if (writer_ != nullptr) DestroyQrxWriter(writer_);
  }
  [[nodiscard]] int Run();
  // True once the output file was created (and so is ours to remove after a failure).
  bool CreatedOutput() const { return createdOutput_; }

 private:
  [[nodiscard]] bool Prepare();
  [[nodiscard]] bool WriteMetadata();
  [[nodiscard]] bool WriteTiles();
  bool Fail(const std::string& what, uint32_t code) {
    PrintLibraryError(kCommand, what, code);
    return false;
  }

  const CreateOptions& o_;
  WorkerPool pool_;
  std::vector<TileCodec> codecs_;
  std::unique_ptr<ImageSource> source_;
  RgbPicture overview_;
  std::vector<PixelRect> regions_;
  uint32_t tileWidth_ = 0;
  uint32_t tileHeight_ = 0;
  float magnification_ = 40.0f;
  float mpp_ = 0.25f;
  uint64_t tileCount_ = 0;
  uint64_t regionPixels_ = 0;
  QrxFormatFileObj* writer_ = nullptr;
  bool createdOutput_ = false;
};

bool Creator::Prepare() {
  std::string error;
  struct stat in = {}, out = {};
  if (stat(o_.input.c_str(), &in) == 0 && stat(o_.output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino) {
    PrintError(kCommand, "OUTPUT is the INPUT file; writing it would destroy the picture being read");
    return false;
  }
  source_ = OpenImageSource(o_.input, o_.inputFormat, &error);
  if (source_ == nullptr) {
    PrintError(kCommand, error);
    return false;
  }
  const uint32_t width = source_->Width(), height = source_->Height();
  // A picture smaller than a tile is one tile of its own size.
  tileWidth_ = std::min(o_.tileWidth, width);
  tileHeight_ = std::min(o_.tileHeight, height);
  // The writer's down-sampling block. It holds at most 32 x 32 tiles; a picture narrower than a
  // block holds fewer.
  const std::optional<pyramid::DownSampleBlock> block =
      pyramid::ComputeDownSampleBlock(tileWidth_, tileHeight_, o_.ratio);
  const std::optional<pyramid::Grid> pictureTiles =
      pyramid::Grid::Of(Rect(0, 0, width, height), tileWidth_, tileHeight_);
  if (!block || !pictureTiles) {
    PrintError(kCommand,
               "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels has no tiles");
    return false;
  }
  const uint32_t tilesPerSide = block->width / tileWidth_;
  const uint32_t blockCols = std::min(tilesPerSide, pictureTiles->Cols());
  const uint32_t blockRows = std::min(tilesPerSide, pictureTiles->Rows());
  if (blockCols > 32 || blockRows > 32) {
    PrintError(kCommand, "tiles of " + std::to_string(tileWidth_) + " x " + std::to_string(tileHeight_) +
                             " are too small for ratio " + std::to_string(o_.ratio) +
                             ": a down-sampling block would "
                             "hold " +
                             std::to_string(tilesPerSide) + " x " + std::to_string(tilesPerSide) +
                             " tiles (at most 32 x 32)");
    return false;
  }
  magnification_ = o_.magnification > 0.0f          ? o_.magnification
                   : source_->Magnification() > 0.0 ? static_cast<float>(source_->Magnification())
                                                    : 40.0f;
  mpp_ = o_.mpp > 0.0f ? o_.mpp : source_->Mpp() > 0.0 ? static_cast<float>(source_->Mpp()) : 0.25f;
  const uint32_t factor = OverviewFactor(width, height, tileWidth_, tileHeight_);
  if (!source_->ReadOverview(factor, &overview_, &error)) {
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
    tileCount_ += pyramid::Grid::Of(Rect(r.x, r.y, r.w, r.h), tileWidth_, tileHeight_)->CellCount();
    regionPixels_ += static_cast<uint64_t>(r.w) * r.h;
  }
  return true;
}

bool Creator::WriteMetadata() {
  writer_ = GetQrxWriter(o_.output.c_str(), o_.threads);
  if (writer_ == nullptr) {
    PrintError(kCommand, "cannot create " + o_.output + " (the writer refused the file name or thread count)");
    return false;
  }
  createdOutput_ = true;
  QrxScannerInfo scanner = {};
  const std::string vendor = source_->Vendor().empty() ? "qrx" : source_->Vendor();
  const std::string model = "qrx create from " + source_->FormatName();
  const std::string software = std::string("qrx ") + kQrxToolVersion;
  snprintf(scanner.manufacturer, sizeof(scanner.manufacturer), "%s", vendor.c_str());
  snprintf(scanner.modelName, sizeof(scanner.modelName), "%s", model.c_str());
  snprintf(scanner.softwareVersion, sizeof(scanner.softwareVersion), "%s", software.c_str());
  uint32_t ret = QrxWriteEquipInfo(writer_, &scanner);
  if (ret != 0) return Fail("storing the scanner strings", ret);

  QrxConfigInfo config = {};
  config.tileWidth = tileWidth_;
  config.tileHeight = tileHeight_;
  config.imageWidth = source_->Width();
  config.imageHeight = source_->Height();
  config.scanRatio = magnification_;
  config.downsamplingRatio = static_cast<float>(o_.ratio);
  config.mpp = mpp_;
  if ((ret = QrxSetScanConfig(writer_, &config)) != 0) return Fail("setting the scan configuration", ret);
  for (const PixelRect& r : regions_) {
    if ((ret = QrxAddRoiInfo(writer_, r.x, r.y, r.w, r.h)) != 0) return Fail("adding a region of interest", ret);
  }

  TileCodec& codec = codecs_[0];
  std::vector<uint8_t> jpeg;
  const RgbPicture preview = ShrinkToFit(overview_, kPreviewSide);
  if (!EncodePicture(&codec, preview, &jpeg, "preview")) return false;
  if ((ret = QrxWritePrevImg(writer_, preview.width, preview.height, static_cast<uint32_t>(jpeg.size()),
                             jpeg.data())) != 0) {
    return Fail("storing the preview", ret);
  }
  const RgbPicture thumbnail = ShrinkToFit(preview, kThumbnailSide);
  if (!EncodePicture(&codec, thumbnail, &jpeg, "thumbnail")) return false;
  if ((ret = QrxWriteThumbImg(writer_, thumbnail.width, thumbnail.height, static_cast<uint32_t>(jpeg.size()),
                              jpeg.data())) != 0) {
    return Fail("storing the thumbnail", ret);
  }
  RgbPicture label;
  if (source_->ReadLabel(&label)) {
    if (!EncodePicture(&codec, label, &jpeg, "label")) return false;
    if ((ret = QrxWriteLabelImg(writer_, label.width, label.height, static_cast<uint32_t>(jpeg.size()), jpeg.data())) !=
        0) {
      return Fail("storing the label", ret);
    }
  }
  const size_t slash = o_.input.find_last_of('/');
  const std::string note = "source=" + (slash == std::string::npos ? o_.input : o_.input.substr(slash + 1)) +
                           "; format=" + source_->FormatName() + "; created by qrx " + kQrxToolVersion;
  QrxPrivateInfo privateInfo = {};
  privateInfo.uid = kUidQrxSourceNote;
  privateInfo.data = reinterpret_cast<uint8_t*>(const_cast<char*>(note.data()));  // copied by the writer
  privateInfo.length = static_cast<uint32_t>(note.size());
  if ((ret = QrxWritePrivateInfo(writer_, &privateInfo)) != 0) return Fail("storing the private entry", ret);
  return true;
}

bool Creator::WriteTiles() {
  const uint32_t width = source_->Width(), height = source_->Height();
  Progress progress("writing tiles", tileCount_, !o_.quiet && Progress::StderrIsTerminal());
  std::vector<uint8_t> band(static_cast<size_t>(width) * tileHeight_ * 3);
  std::vector<PendingTile> row;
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
    const uint32_t rows = std::min(tileHeight_, height - y);
    std::string error;
    if (!source_->ReadRows(y, rows, band.data(), &error)) {
      PrintError(kCommand, error);
      return false;
    }
    pool_.ParallelFor(row.size(), [&](size_t i, uint32_t worker) {
      PendingTile& t = row[i];
      t.ret = codecs_[worker].Encode(band.data() + static_cast<size_t>(t.x) * 3, t.w, t.h,
                                     static_cast<size_t>(width) * 3, o_.quality, &t.jpeg);
    });
    for (const PendingTile& t : row) {
      if (t.ret != 0)
        return Fail("encoding the tile at (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ")", t.ret);
      QrxImageInfo info = {};
      info.x = t.x;
      info.y = t.y;
      info.width = t.w;
      info.height = t.h;
      info.data = const_cast<uint8_t*>(t.jpeg.data());  // copied by the writer
      info.dataLen = static_cast<uint32_t>(t.jpeg.size());
      const uint32_t ret = QrxWriteImageSingle(writer_, &info);
      if (ret != 0) {
        return Fail("writing the tile at (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ")", ret);
      }
    }
    progress.Add(row.size());
  }
  progress.Finish();
  return true;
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
  DestroyQrxWriter(writer_);
  writer_ = nullptr;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!o_.quiet) {
    FILE* file = fopen(o_.output.c_str(), "rb");
    long long bytes = -1;
    if (file != nullptr && fseeko(file, 0, SEEK_END) == 0) bytes = ftello(file);
    if (file != nullptr) fclose(file);
    printf("created %s from %s (%s, %u x %u): %zu region%s, %" PRIu64
           " full-resolution tiles of %u x %u, "
           "%lld bytes, %.2f s, %.1f MP/s\n",
           o_.output.c_str(), o_.input.c_str(), source_->FormatName().c_str(), source_->Width(), source_->Height(),
           regions_.size(), regions_.size() == 1 ? "" : "s", tileCount_, tileWidth_, tileHeight_, bytes, seconds,
           seconds > 0 ? regionPixels_ / seconds / 1e6 : 0.0);
  }
  return kExitOk;
}

}  // namespace

int RunCreate(int argc, char** argv) {
  CreateOptions options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed == -1) return kExitOk;  // --help
  if (parsed != kExitOk) return parsed;
  int status = kExitFailure;
  bool created = false;
  {
    Creator creator(options);
    status = creator.Run();
    created = creator.CreatedOutput();
  }  // the writer handle is gone here, its file closed
  if (status != kExitOk && created) {
    unlink(options.output.c_str());  // an unfinished file is of no use
  }
  return status;
}

}  // namespace qrx_tool
