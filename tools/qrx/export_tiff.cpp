// qrx export to a tiled pyramidal TIFF: one page per stored level (full resolution first), each
// tiled with the stored tile size and JPEG compressed, then the label, preview and thumbnail as
// stripped JPEG pages of reduced-resolution type, as libvips' `tiffsave --tile --pyramid` lays out
// a slide and OpenSlide reads a generic tiled TIFF. The first page names the scanner (Make,
// Model), the time of the scan (DateTime), and in its description the magnification and pixel
// size, which `qrx create` reads back; its resolution tags give the pixel size to libvips. The
// DateTime is the scan's as the slide's source said it (never the time of the export: exporting a
// slide twice gives the same file).
//
// The OME-TIFF export is the same pass with another layout: the lower levels are SubIFDs of the
// full resolution, whose description is the OME-XML (pixel size, objective, instrument, channel),
// and the label and macro (our preview) follow as OME images of their own.
//
// Each cell of a level's TIFF tile grid is one of three kinds:
//   passed through  one stored tile is exactly the cell: its stream is copied byte for byte;
//   white           no stored tile touches the cell: it points at one white tile written once;
//   encoded         anything else (a cell cut by a region's or the canvas' edge, regions not on the
//                   grid, a stream that cannot stand in the TIFF): its pixels are read with
//                   QrxReadRegionPixels (white where nothing is stored) and encoded once with our
//                   encoder at the level's stored quality and chroma sampling.
// Everything is planned before the first byte is written: the kinds, the headers of the streams to
// copy, and an upper bound of the output size that decides between TIFF and BigTIFF. The copied
// streams are read with positioned reads (a file that shrinks under a mapping would kill the
// process) and checked against the size and time the slide had when it was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "tools/qrx/commands.h"
#include "tools/qrx/export.h"
#include "tools/qrx/output_file.h"
#include "tools/qrx/progress.h"
#include "tools/qrx/report.h"
#include "tools/qrx/slide_layout.h"
#include "tools/qrx/source_properties.h"
#include "tools/qrx/tiff_output.h"
#include "tools/qrx/tile_codec.h"
#include "tools/qrx/tile_grid.h"
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {
namespace {

constexpr const char* kCommand = "export";
// Cells of all levels handled at most (16 bytes each in the TIFF's arrays, a few in memory here):
// a slide of two million pixels square in 256-pixel tiles.
constexpr uint64_t kMaxCells = 1ull << 26;
constexpr uint64_t kClassicTiffLimit = 0xFFFFFFFFull;
// Room per page beside its tile arrays: the directory entries, resolution values, the
// description and the software name.
constexpr uint64_t kPageOverhead = 4096;
// Cells handed to the workers at once; their streams wait in memory for the writer.
constexpr size_t kBatchCells = 256;
// Bytes of a stored stream read to check its header before the export: its tables and frame.
constexpr uint64_t kHeaderBytes = 16384;

enum class Cell : uint8_t { kWhite, kPass, kEncode };

struct CellRect {
  uint32_t x, y, w, h;
};

struct Level {
  PlaneReader plane;    // the focal plane the level belongs to
  uint32_t number = 0;  // the level's number in its plane's pyramid
  QrxLevelInfo info{};
  uint32_t tileWidth = 0;  // of the TIFF grid: the stored tile size, rounded up to a multiple of 16
  uint32_t tileHeight = 0;
  uint32_t cols = 0, rows = 0;
  std::vector<QrxTileRecord> tiles;  // stored tiles, by y then x
  std::vector<Cell> cells;           // row by row
  std::vector<uint32_t> passTile;    // per cell: index in `tiles` of its one covering tile
  uint32_t quality = QRX_DEFAULT_COMPUTED_QUALITY;
  uint32_t samplingH = 2, samplingV = 1;
  uint32_t samplingFactor = QRX_SAMPLING_422;
};

struct Attached {
  const char* name = "";
  std::vector<uint8_t> jpeg;
  uint32_t width = 0, height = 0, components = 3, samplingH = 2, samplingV = 1;
  bool encoded = false;  // the stored stream could not stand in the TIFF as it is
};

struct Damage {
  uint32_t plane, level, x, y, width, height;
  std::string why;
  bool operator<(const Damage& o) const { return std::tie(plane, level, y, x) < std::tie(o.plane, o.level, o.y, o.x); }
};

std::string Basename(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class TiffExporter {
 public:
  explicit TiffExporter(const ExportJob& job)
      : job_(job), pool_(std::max(1u, std::thread::hardware_concurrency())), workers_(pool_.Size()) {}
  ~TiffExporter() {
    if (sourceFd_ >= 0) close(sourceFd_);
  }
  int Run();

 private:
  struct Worker {
    TileCodec codec;
    std::vector<uint8_t> pixels;
  };
  // One cell's stream on its way to the writer.
  struct Product {
    Cell kind = Cell::kWhite;
    std::vector<uint8_t> bytes;  // an encoded tile, or a passed-through one as read from the source
    bool failed = false;         // unrecoverable: the message is in error_
  };

  int Fail(const std::string& message) {
    PrintError(kCommand, message);
    return kExitFailure;
  }
  int FailCode(const std::string& what, uint32_t code) {
    PrintLibraryError(kCommand, what, code);
    return kExitFailure;
  }
  [[nodiscard]] bool PlanLevels(std::string* error);
  [[nodiscard]] bool PlanLevel(Level* level, std::string* error);
  void ChooseCoding(size_t index, Level* level);
  [[nodiscard]] bool CheckPassThrough(Level* level, std::string* error);
  // "level 2", or "plane 3 level 2" when the export holds several planes.
  std::string LevelName(uint32_t plane, uint32_t level) const;
  // Reads the stored tile's stream at the position its record states (as QrxReadStoredTile reads
  // it). "" on success; why not otherwise: the record points past the end of the file (damage), or
  // the file no longer holds the bytes it had when opened (a failure of the export, in error_).
  // At most `limit` bytes are read (the first ones).
  std::string ReadStored(const QrxTileRecord& t, std::vector<uint8_t>* bytes, uint64_t limit);
  // Set when the source changed under the export.
  bool SourceChanged(std::string* error) const;
  std::string DamageMessage() const;
  [[nodiscard]] bool OpenSource(std::string* error);
  [[nodiscard]] bool PlanAttached(std::string* error);
  uint64_t OutputBound() const;
  std::string Description() const;
  std::string OmeXml() const;
  std::string AcquisitionDate() const;
  [[nodiscard]] bool WriteLevel(size_t index, Level& level, TiffOutput& out, std::string* error);
  void MakeCell(const Level& level, uint64_t cell, Worker& w, Product* product);
  [[nodiscard]] bool ComposeAroundDamage(const Level& level, const CellRect& rect, Worker& w);
  [[nodiscard]] bool WhiteTile(const Level& level, Worker& w, std::vector<uint8_t>* jpeg, std::string* error);
  [[nodiscard]] bool WriteAttached(TiffOutput& out, std::string* error);
  void NoteDamage(const Level& level, const QrxTileRecord& t, const std::string& why);
  void PrintSummary(double seconds, uint64_t bytes, bool bigTiff) const;

  const ExportJob& job_;
  // The source file, read with positioned reads: its size and modification time when opened.
  int sourceFd_ = -1;
  uint64_t sourceSize_ = 0;
  int64_t sourceModifiedNs_ = 0;
  std::atomic<bool> sourceShrank_{false};
  QrxConfigInfo config_{};
  QrxScannerInfo scanner_{};
  std::string dateTime_;  // of the scan, as TIFF's DateTime writes it; empty when the slide does not say
  WorkerPool pool_;
  std::vector<Worker> workers_;
  // The planes exported, in the order of the output (focal order for OME-TIFF, else the one
  // chosen), and every level of each, plane after plane.
  std::vector<QrxFocalPlane> planes_;
  uint32_t levelsPerPlane_ = 0;
  std::vector<Level> levels_;
  std::vector<Attached> attached_;
  std::unique_ptr<Progress> progress_;
  std::mutex mutex_;
  std::set<Damage> damaged_;
  std::string error_;  // first unrecoverable failure of a worker
  uint64_t passed_ = 0, encoded_ = 0, white_ = 0;
  // The white tiles written so far, by their TIFF tile size and coding: one per distinct kind.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> whiteTiles_;
};

// ---- planning: the levels, their cells and the coding of the tiles we encode ----

bool TiffExporter::PlanLevels(std::string* error) {
  uint32_t count = 0;
  uint32_t code = QrxReadConfig(job_.reader, &config_);
  if (code == 0) code = QrxReadScannerInfo(job_.reader, &scanner_);
  if (code == 0) code = QrxGetLayerNum(job_.reader, &count);
  if (code != 0) {
    *error = "cannot read the slide's configuration: error " + DescribeCode(code);
    return false;
  }
  if (count == 0) {
    *error = "the slide has no pyramid levels";
    return false;
  }
  if (job_.ome) {
    planes_ = FocalOrder(job_.planes);
  } else {
    for (const QrxFocalPlane& p : job_.planes) {
      if (p.position == job_.plane) planes_.push_back(p);
    }
  }
  if (planes_.empty()) {
    *error = "the slide has no focal plane at position " + std::to_string(job_.plane);
    return false;
  }
  levelsPerPlane_ = count;
  levels_.resize(static_cast<size_t>(count) * planes_.size());
  uint64_t cells = 0;
  for (size_t n = 0; n < levels_.size(); ++n) {
    levels_[n].plane = PlaneReader(job_.reader, planes_[n / count].position, job_.planes.size());
    levels_[n].number = static_cast<uint32_t>(n % count);
    if (!PlanLevel(&levels_[n], error)) return false;
    ChooseCoding(n, &levels_[n]);
    if (!CheckPassThrough(&levels_[n], error)) return false;
    cells += levels_[n].cells.size();
    if (cells > kMaxCells) {
      *error = "the slide's tile grids hold more than " + std::to_string(kMaxCells) + " tiles; too large to export";
      return false;
    }
  }
  return true;
}

std::string TiffExporter::LevelName(uint32_t plane, uint32_t level) const {
  return (planes_.size() > 1 ? "plane " + std::to_string(plane) + " " : std::string()) + "level " +
         std::to_string(level);
}

bool TiffExporter::PlanLevel(Level* level, std::string* error) {
  const std::string name = LevelName(level->plane.Position(), level->number);
  uint32_t code = level->plane.LevelInfo(level->number, &level->info);
  if (code == 0) code = level->plane.TileRecords(level->number, &level->tiles);
  if (code != 0) {
    *error = "cannot read the tile index of " + name + ": error " + DescribeCode(code);
    return false;
  }
  const QrxLevelInfo& info = level->info;
  if (info.width == 0 || info.height == 0 || info.tileWidth == 0 || info.tileHeight == 0 || info.tileWidth > 65536 ||
      info.tileHeight > 65536) {
    *error = name + " has no canvas or no tile size";
    return false;
  }
  // TIFF tiles are multiples of 16 on each side; another stored size cannot be passed through.
  level->tileWidth = static_cast<uint32_t>(QrxCeilDiv(info.tileWidth, 16) * 16);
  level->tileHeight = static_cast<uint32_t>(QrxCeilDiv(info.tileHeight, 16) * 16);
  const uint64_t cols = QrxCeilDiv(info.width, level->tileWidth);
  const uint64_t rows = QrxCeilDiv(info.height, level->tileHeight);
  if (cols * rows > kMaxCells) {
    *error = name + " has a tile grid of " + std::to_string(cols) + " x " + std::to_string(rows) +
             " tiles; too large to export";
    return false;
  }
  level->cols = static_cast<uint32_t>(cols);
  level->rows = static_cast<uint32_t>(rows);
  const uint64_t cellCount = cols * rows;
  level->cells.assign(cellCount, Cell::kWhite);
  level->passTile.assign(cellCount, UINT32_MAX);
  std::vector<uint8_t> covering(cellCount, 0);  // stored tiles touching each cell, up to 2
  for (uint32_t i = 0; i < level->tiles.size(); ++i) {
    const QrxTileRecord& t = level->tiles[i];
    if (t.width == 0 || t.height == 0 || t.width > info.tileWidth || t.height > info.tileHeight) {
      *error = name + " has a stored tile of " + std::to_string(t.width) + " x " + std::to_string(t.height) + " at (" +
               std::to_string(t.x) + ", " + std::to_string(t.y) + "), not within the tile size";
      return false;
    }
    if (t.x >= info.width || t.y >= info.height) continue;  // off the canvas: nothing of it is drawn
    const uint64_t c0 = t.x / level->tileWidth, r0 = t.y / level->tileHeight;
    const uint64_t c1 = std::min<uint64_t>((uint64_t{t.x} + t.width - 1) / level->tileWidth, cols - 1);
    const uint64_t r1 = std::min<uint64_t>((uint64_t{t.y} + t.height - 1) / level->tileHeight, rows - 1);
    for (uint64_t r = r0; r <= r1; ++r) {
      for (uint64_t c = c0; c <= c1; ++c) {
        const uint64_t cell = r * cols + c;
        if (covering[cell] < 2) ++covering[cell];
        level->passTile[cell] = i;
      }
    }
  }
  for (uint64_t cell = 0; cell < cellCount; ++cell) {
    if (covering[cell] == 0) continue;
    const QrxTileRecord& t = level->tiles[level->passTile[cell]];
    const uint64_t x = cell % cols * level->tileWidth, y = cell / cols * level->tileHeight;
    const bool exact =
        covering[cell] == 1 && t.x == x && t.y == y && t.width == level->tileWidth && t.height == level->tileHeight;
    level->cells[cell] = exact ? Cell::kPass : Cell::kEncode;
  }
  return true;
}

// The quality and chroma sampling of the tiles we encode for a level: those of its stored tiles
// (as the file records them, else as its first tile shows them), so that a level's page has one
// sampling.
void TiffExporter::ChooseCoding(size_t index, Level* level) {
  const LevelTileCoding coding = ReadLevelTileCoding(job_.reader, level->number);
  if (coding.known) {
    level->quality = coding.quality;
    level->samplingFactor = coding.sampling;
    level->samplingH = level->samplingFactor == QRX_SAMPLING_444 ? 1 : 2;
    level->samplingV = level->samplingFactor == QRX_SAMPLING_420 ? 2 : 1;
    return;
  }
  if (level->number > 0) {  // nothing usable stored here: code as the level above
    const Level& above = levels_[index - 1];
    level->quality = above.quality;
    level->samplingFactor = above.samplingFactor;
    level->samplingH = above.samplingH;
    level->samplingV = above.samplingV;
  }
}

// Reads the header of every stream to be passed through, before anything is written: one that
// cannot stand as a tile of this page (another sampling, no tables of its own, not YCbCr) is
// encoded instead; a broken header is damage, which fails the export here (or, with
// --skip-damaged, makes the cell white). The scans are checked as the tiles are copied.
bool TiffExporter::CheckPassThrough(Level* level, std::string* error) {
  std::vector<uint64_t> pass;
  for (uint64_t cell = 0; cell < level->cells.size(); ++cell) {
    if (level->cells[cell] == Cell::kPass) pass.push_back(cell);
  }
  // A header is read per tile: one thread does it faster than handing tiles to others.
  std::vector<uint8_t> scratch;
  for (const uint64_t cell : pass) {
    const QrxTileRecord& t = level->tiles[level->passTile[cell]];
    // The header is within the first bytes; the whole stream is read only when they end too soon.
    QrxJpegFacts facts{};
    std::string why = ReadStored(t, &scratch, kHeaderBytes);
    if (why.empty()) (void)QrxReadJpegFacts(scratch.data(), scratch.size(), 1, &facts), why = facts.damage;
    if (!why.empty() && scratch.size() < t.bytes && !sourceShrank_) {
      why = ReadStored(t, &scratch, t.bytes);
      if (why.empty()) (void)QrxReadJpegFacts(scratch.data(), scratch.size(), 1, &facts), why = facts.damage;
    }
    if (sourceShrank_) {
      *error = error_;
      return false;
    }
    if (!why.empty()) {
      NoteDamage(*level, t, why);
      level->cells[cell] = Cell::kWhite;
    } else if (!facts.passableAsYCbCr || facts.width != t.width || facts.height != t.height ||
               facts.lumaH != level->samplingH || facts.lumaV != level->samplingV) {
      level->cells[cell] = Cell::kEncode;
    }
  }
  if (!damaged_.empty() && !job_.skipDamaged) {
    *error = DamageMessage();
    return false;
  }
  return true;
}

std::string TiffExporter::DamageMessage() const {
  const Damage& d = *damaged_.begin();
  return "damaged source tile at " + LevelName(d.plane, d.level) + " (" + std::to_string(d.x) + ", " +
         std::to_string(d.y) + "): " + d.why + " (--skip-damaged exports it as white)";
}

void TiffExporter::NoteDamage(const Level& level, const QrxTileRecord& t, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  damaged_.insert(Damage{level.plane.Position(), level.number, t.x, t.y, t.width, t.height, why});
}

// ---- the attached pictures: passed through when their streams stand as a JPEG strip ----

bool TiffExporter::PlanAttached(std::string* error) {
  struct Source {
    const char* name;
    uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*);
  };
  static const Source kSources[] = {{"label", QrxReadLabel}, {"preview", QrxReadPreview}, {"thumbnail", QrxReadThumb}};
  for (const Source& s : kSources) {
    // OME-TIFF keeps the label and the macro; its pyramid stands for the thumbnail.
    if (job_.ome && strcmp(s.name, "thumbnail") == 0) continue;
    QrxImageInfo picture{};
    const uint32_t code = s.read(job_.reader, &picture);
    if (code != 0) {
      QrxDestroyImage(&picture);
      if (IsAbsentPicture(code)) continue;  // the slide has none
      if (!job_.skipDamaged) {
        *error = "cannot read the " + std::string(s.name) + ": error " + DescribeCode(code);
        return false;
      }
      damaged_.insert(
          Damage{0, UINT32_MAX, 0, 0, 0, 0, std::string(s.name) + " cannot be read: error " + DescribeCode(code)});
      continue;
    }
    Attached a;
    a.name = s.name;
    QrxJpegFacts facts{};
    (void)QrxReadJpegFacts(picture.data, picture.dataLen, 0, &facts);
    const std::string why = facts.damage;
    const bool grey = facts.components == 1 && facts.baseline && facts.singleScan && facts.tablesInStream;
    if (why.empty() && (facts.passableAsYCbCr || grey)) {
      a.jpeg.assign(picture.data, picture.data + picture.dataLen);
      a.width = facts.width, a.height = facts.height, a.components = facts.components;
      a.samplingH = facts.lumaH, a.samplingV = facts.lumaV;
    } else {
      // Not a stream a TIFF strip can hold as it is: decoded and encoded once.
      RgbPicture pixels;
      TileCodec& codec = workers_[0].codec;
      uint32_t c = why.empty() ? codec.Decode(picture.data, picture.dataLen, &pixels) : kCodecRefused;
      if (c == 0) {
        c = codec.Encode(pixels.pixels.data(), pixels.width, pixels.height, size_t{pixels.width} * 3,
                         QRX_DEFAULT_ATTACHED_QUALITY, &a.jpeg);
      }
      if (c != 0) {
        const std::string reason = !why.empty() ? why : "does not decode: error " + DescribeCode(c);
        if (!job_.skipDamaged) {
          QrxDestroyImage(&picture);
          *error = "the " + std::string(s.name) + " is damaged: " + reason + " (--skip-damaged leaves it out)";
          return false;
        }
        damaged_.insert(Damage{0, UINT32_MAX, 0, 0, 0, 0, std::string(s.name) + ": " + reason});
        QrxDestroyImage(&picture);
        continue;
      }
      a.width = pixels.width, a.height = pixels.height, a.encoded = true;
    }
    QrxDestroyImage(&picture);
    attached_.push_back(std::move(a));
  }
  return true;
}

// ---- the size bound that decides BigTIFF before writing ----

uint64_t TiffExporter::OutputBound() const {
  uint64_t bound = 16 + kPageOverhead + Description().size();
  for (const Level& level : levels_) {
    const uint64_t encodedMost = TileCodec::EncodeCapacity(level.tileWidth, level.tileHeight);
    bound += kPageOverhead + level.cells.size() * 16 + encodedMost;  // arrays, one white tile
    for (uint64_t cell = 0; cell < level.cells.size(); ++cell) {
      if (level.cells[cell] == Cell::kPass) bound += level.tiles[level.passTile[cell]].bytes;
      if (level.cells[cell] == Cell::kEncode) bound += encodedMost;
    }
  }
  for (const Attached& a : attached_) bound += kPageOverhead + a.jpeg.size();
  return bound;
}

std::string TiffExporter::Description() const {
  if (job_.ome) return OmeXml();
  std::string text = "qrx export of " + Basename(job_.source) + ": magnification " +
                     (config_.scanRatio > 0 && std::isfinite(config_.scanRatio) ? FloatText(config_.scanRatio) + "x"
                                                                                : std::string("unknown"));
  text += config_.mpp > 0 && std::isfinite(config_.mpp) ? ", " + FloatText(config_.mpp) + " um per pixel"
                                                        : std::string(", pixel size unknown");
  if (job_.planes.size() > 1) {  // one plane of a z-stack: which one
    const QrxFocalPlane& p = planes_[0];
    text += "; focal plane at position " + std::to_string(p.position) + " of " + std::to_string(job_.planes.size()) +
            (std::isnan(p.distanceUm) ? std::string() : ", " + FloatText(p.distanceUm) + " um from plane 0");
  }
  return text;
}

// The OME-XML of the first page: the slide as image 0 (its pixel size and objective, the
// scanner as the instrument's microscope, one RGB channel with what the slide's source said of
// its channel), then the label and macro as images of their own, each tied to its IFD.
// The scan's time as OME writes it, "<AcquisitionDate>YYYY-MM-DDTHH:MM:SS</AcquisitionDate>";
// empty when the slide does not say.
std::string TiffExporter::AcquisitionDate() const {
  if (dateTime_.size() != 19) return "";
  std::string iso = dateTime_;
  iso[4] = iso[7] = '-';
  iso[10] = 'T';
  return "<AcquisitionDate>" + iso + "</AcquisitionDate>";
}

std::string TiffExporter::OmeXml() const {
  // XML text: markup characters and the white space a parser would normalise as references;
  // other control characters have no place in XML 1.0 and are left out.
  const auto escape = [](const std::string& value) {
    std::string text;
    for (const char c : value) {
      switch (c) {
        case '&':
          text += "&amp;";
          break;
        case '<':
          text += "&lt;";
          break;
        case '>':
          text += "&gt;";
          break;
        case '"':
          text += "&quot;";
          break;
        case '\t':
          text += "&#9;";
          break;
        case '\n':
          text += "&#10;";
          break;
        case '\r':
          text += "&#13;";
          break;
        default:
          if (static_cast<unsigned char>(c) >= 0x20) text += c;
      }
    }
    return text;
  };
  const auto attribute = [&escape](const char* name, const std::string& value) {
    return value.empty() ? std::string() : std::string(" ") + name + "=\"" + escape(value) + "\"";
  };
  const auto field = [](const char* text, size_t size) { return std::string(text, strnlen(text, size)); };
  std::string ignored;
  const auto stored = ReadSourceProperties(job_.reader, &ignored);
  const auto property = [&stored](const std::string& name) {
    for (const auto& p : stored) {
      if (p.first == name) return p.second;
    }
    return std::string();
  };
  const bool calibrated = config_.mpp > 0 && std::isfinite(config_.mpp);
  const bool magnified = config_.scanRatio > 0 && std::isfinite(config_.scanRatio);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
      "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\"" +
      attribute("Creator", std::string("qrx export ") + QrxGetVersion()) + ">";
  xml += "<Instrument ID=\"Instrument:0\"><Microscope" +
         attribute("Manufacturer", field(scanner_.manufacturer, sizeof(scanner_.manufacturer))) +
         attribute("Model", field(scanner_.modelName, sizeof(scanner_.modelName))) +
         attribute("SerialNumber", field(scanner_.serialNumber, sizeof(scanner_.serialNumber))) + "/>";
  xml += "<Objective ID=\"Objective:0\"" +
         (magnified ? attribute("NominalMagnification", FloatText(config_.scanRatio)) : std::string()) +
         attribute("LensNA", property("ome.Objective.LensNA")) + "/></Instrument>";
  // The slide's Z planes (pages 0 .. count - 1, from the top down): their distances from plane 0
  // as each plane's PositionZ, and the spacing as PhysicalSizeZ when it is even.
  const size_t sizeZ = planes_.size();
  const bool distances = sizeZ > 1 && std::none_of(planes_.begin(), planes_.end(),
                                                   [](const QrxFocalPlane& p) { return std::isnan(p.distanceUm); });
  bool even = distances;
  for (size_t z = 2; even && z < sizeZ; ++z) {
    const double step = planes_[1].distanceUm - planes_[0].distanceUm;
    even = std::fabs((planes_[z].distanceUm - planes_[z - 1].distanceUm) - step) <= 1e-4 * std::fabs(step);
  }
  const auto pixels = [&](int image, uint32_t ifd, uint32_t width, uint32_t height, uint32_t samples, bool slide) {
    const std::string id = std::to_string(image);
    const size_t z = slide ? sizeZ : 1;
    std::string p = "<Pixels ID=\"Pixels:" + id + "\" DimensionOrder=\"XYCZT\" Type=\"uint8\"" +
                    attribute("SizeX", std::to_string(width)) + attribute("SizeY", std::to_string(height)) +
                    attribute("SizeC", std::to_string(samples)) + attribute("SizeZ", std::to_string(z)) +
                    " SizeT=\"1\" Interleaved=\"true\"";
    if (slide && calibrated) {
      p += attribute("PhysicalSizeX", FloatText(config_.mpp)) + " PhysicalSizeXUnit=\"\xC2\xB5m\"" +
           attribute("PhysicalSizeY", FloatText(config_.mpp)) + " PhysicalSizeYUnit=\"\xC2\xB5m\"";
    }
    if (slide && even && planes_[1].distanceUm != planes_[0].distanceUm) {
      p += attribute("PhysicalSizeZ", FloatText(std::fabs(planes_[1].distanceUm - planes_[0].distanceUm))) +
           " PhysicalSizeZUnit=\"\xC2\xB5m\"";
    }
    p += "><Channel ID=\"Channel:" + id + ":0\"" + attribute("SamplesPerPixel", std::to_string(samples));
    if (slide) {
      const ChannelFacts channel = ChannelOf(stored);
      p += attribute("Name", channel.name) + attribute("Fluor", channel.fluor);
      if (!channel.excitationNm.empty()) {
        p += attribute("ExcitationWavelength", channel.excitationNm) + " ExcitationWavelengthUnit=\"nm\"";
      }
      if (!channel.emissionNm.empty()) {
        p += attribute("EmissionWavelength", channel.emissionNm) + " EmissionWavelengthUnit=\"nm\"";
      }
    }
    p += "/><TiffData IFD=\"" + std::to_string(ifd) + "\" PlaneCount=\"" + std::to_string(z) + "\"/>";
    for (size_t plane = 0; slide && distances && plane < z; ++plane) {
      p += "<Plane TheZ=\"" + std::to_string(plane) + "\" TheT=\"0\" TheC=\"0\"" +
           attribute("PositionZ", FloatText(planes_[plane].distanceUm)) + " PositionZUnit=\"\xC2\xB5m\"/>";
    }
    return p + "</Pixels>";
  };
  const uint32_t samples = 3;
  xml += "<Image ID=\"Image:0\"" + attribute("Name", Basename(job_.source)) + ">" + AcquisitionDate() +
         "<InstrumentRef ID=\"Instrument:0\"/><ObjectiveSettings ID=\"Objective:0\"/>" +
         (stored.empty() ? std::string() : std::string("<AnnotationRef ID=\"Annotation:0\"/>")) +
         pixels(0, 0, levels_[0].info.width, levels_[0].info.height, samples, true) + "</Image>";
  int image = 1;
  for (const Attached& a : attached_) {
    const std::string name = strcmp(a.name, "preview") == 0 ? "macro" : a.name;
    xml += "<Image ID=\"Image:" + std::to_string(image) + "\"" + attribute("Name", name) + ">" +
           pixels(image, static_cast<uint32_t>(sizeZ + image - 1), a.width, a.height, a.components, false) + "</Image>";
    ++image;
  }
  // The slide's source properties, under their original names, for `qrx create` to take back.
  if (!stored.empty()) {
    xml += "<StructuredAnnotations><MapAnnotation ID=\"Annotation:0\"" +
           attribute("Namespace", kOmeSourcePropertiesNamespace) + "><Value>";
    for (const auto& p : stored) xml += "<M" + attribute("K", p.first) + ">" + escape(p.second) + "</M>";
    xml += "</Value></MapAnnotation></StructuredAnnotations>";
  }
  return xml + "</OME>";
}

// ---- writing ----

bool TiffExporter::WhiteTile(const Level& level, Worker& w, std::vector<uint8_t>* jpeg, std::string* error) {
  const size_t bytes = size_t{level.tileWidth} * level.tileHeight * 3;
  w.pixels.assign(bytes, 255);
  const uint32_t code = w.codec.Encode(w.pixels.data(), level.tileWidth, level.tileHeight, size_t{level.tileWidth} * 3,
                                       level.quality, jpeg, level.samplingFactor);
  if (code != 0) *error = "cannot encode a white tile: error " + DescribeCode(code);
  return code == 0;
}

// Draws the cell tile by tile, leaving white the stored tiles that do not decode (listed as
// damaged). False when a stored tile could not be drawn and --skip-damaged was not given, or
// the library refused a tile that decodes.
bool TiffExporter::ComposeAroundDamage(const Level& level, const CellRect& cell, Worker& w) {
  const size_t stride = size_t{level.tileWidth} * 3;
  std::fill(w.pixels.begin(), w.pixels.end(), 255);
  // Tiles are sorted by y; none is taller than the stored tile height.
  const uint32_t fromY = cell.y > level.info.tileHeight ? cell.y - level.info.tileHeight : 0;
  auto it = std::lower_bound(level.tiles.begin(), level.tiles.end(), fromY,
                             [](const QrxTileRecord& t, uint32_t y) { return t.y < y; });
  bool whole = true;
  for (; it != level.tiles.end() && it->y < uint64_t{cell.y} + cell.h; ++it) {
    const uint64_t x0 = std::max<uint64_t>(it->x, cell.x), y0 = std::max<uint64_t>(it->y, cell.y);
    const uint64_t x1 = std::min<uint64_t>(uint64_t{it->x} + it->width, uint64_t{cell.x} + cell.w);
    const uint64_t y1 = std::min<uint64_t>(uint64_t{it->y} + it->height, uint64_t{cell.y} + cell.h);
    if (x0 >= x1 || y0 >= y1) continue;
    uint8_t* out = w.pixels.data() + (y0 - cell.y) * stride + (x0 - cell.x) * 3;
    const uint32_t code = level.plane.RegionPixels(level.number, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                                                   static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0),
                                                   QRX_PIXEL_RGB, out, stride);
    if (code == 0) continue;
    // A stream our decoder takes is not damaged: the library refused to draw it for another
    // reason (a tile too large for its decoder), which no --skip-damaged should paper over.
    QrxImageInfo tile{};
    RgbPicture decoded;
    const bool decodes = level.plane.StoredTile(level.number, it->x, it->y, &tile) == 0 &&
                         w.codec.Decode(tile.data, tile.dataLen, &decoded) == 0;
    QrxDestroyImage(&tile);
    if (decodes) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_.empty()) {
        error_ = "the library cannot draw the " + std::to_string(it->width) + " x " + std::to_string(it->height) +
                 " tile at " + LevelName(level.plane.Position(), level.number) + " (" + std::to_string(it->x) + ", " +
                 std::to_string(it->y) + "), though it decodes: error " + DescribeCode(code);
      }
      return false;
    }
    NoteDamage(level, *it, "does not decode: error " + DescribeCode(code));
    whole = false;
    for (uint64_t y = y0; y < y1; ++y) memset(out + (y - y0) * stride, 255, (x1 - x0) * 3);
  }
  return whole || job_.skipDamaged;
}

void TiffExporter::MakeCell(const Level& level, uint64_t cell, Worker& w, Product* product) {
  product->kind = level.cells[cell];
  if (product->kind == Cell::kWhite) return;
  const uint32_t col = static_cast<uint32_t>(cell % level.cols), row = static_cast<uint32_t>(cell / level.cols);
  const CellRect rect{col * level.tileWidth, row * level.tileHeight, level.tileWidth, level.tileHeight};
  if (product->kind == Cell::kPass) {
    // The stored stream, read from the source.
    const QrxTileRecord& t = level.tiles[level.passTile[cell]];
    std::string damage = ReadStored(t, &product->bytes, t.bytes);
    if (sourceShrank_) {
      product->failed = true;  // the message is in error_
      return;
    }
    // Its header was read when the export was planned; its end is checked here. What lies between
    // is entropy-coded data, copied as stored: reading it through would cost more than the copy,
    // and `qrx verify` decodes every tile.
    const std::vector<uint8_t>& b = product->bytes;
    if (damage.empty() && (b.size() < 4 || b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9)) {
      damage = "ends without its end-of-image marker";
    }
    const char* why = damage.empty() ? nullptr : damage.c_str();
    if (why == nullptr) return;
    NoteDamage(level, t, why);
    product->kind = Cell::kWhite;
    product->failed = !job_.skipDamaged;
    return;
  }
  const size_t stride = size_t{level.tileWidth} * 3;
  w.pixels.resize(stride * level.tileHeight);
  uint32_t code =
      level.plane.RegionPixels(level.number, rect.x, rect.y, rect.w, rect.h, QRX_PIXEL_RGB, w.pixels.data(), stride);
  if (code != 0 && !ComposeAroundDamage(level, rect, w)) {
    product->failed = true;  // listed as damage, or the refusal noted: the export stops
    return;
  }
  code = w.codec.Encode(w.pixels.data(), rect.w, rect.h, stride, level.quality, &product->bytes, level.samplingFactor);
  if (code != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty())
      error_ = "cannot encode a tile of " + LevelName(level.plane.Position(), level.number) + ": error " +
               DescribeCode(code);
    product->failed = true;
  }
}

bool TiffExporter::WriteLevel(size_t index, Level& level, TiffOutput& out, std::string* error) {
  TiffPage page;
  page.width = level.info.width;
  page.height = level.info.height;
  page.tileWidth = level.tileWidth;
  page.tileHeight = level.tileHeight;
  page.subsamplingH = level.samplingH;
  page.subsamplingV = level.samplingV;
  page.reducedResolution = level.number > 0;
  // Each plane's full resolution heads its pyramid (OME-TIFF: its lower levels are its SubIFDs);
  // the first page describes the slide.
  if (job_.ome && level.number == 0) page.subIfds = static_cast<uint16_t>(levelsPerPlane_ - 1);
  if (index == 0) {
    page.description = Description();
    page.make = std::string(scanner_.manufacturer, strnlen(scanner_.manufacturer, sizeof(scanner_.manufacturer)));
    page.model = std::string(scanner_.modelName, strnlen(scanner_.modelName, sizeof(scanner_.modelName)));
    page.dateTime = dateTime_;
  }
  if (config_.mpp > 0 && std::isfinite(config_.mpp) && level.info.downsample > 0) {
    page.pixelsPerCentimetre = 1e4 / (static_cast<double>(config_.mpp) * level.info.downsample);
  }
  if (!out.BeginPage(page, error)) return false;
  std::vector<uint32_t> whiteCells;
  std::vector<Product> products(kBatchCells);
  for (uint64_t first = 0; first < level.cells.size(); first += kBatchCells) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kBatchCells, level.cells.size() - first));
    for (size_t i = 0; i < count; ++i) {
      products[i].kind = Cell::kWhite;  // the buffers are kept: they are only ever overwritten
      products[i].failed = false;
    }
    // Copying stored streams is a read each; only cells to encode are worth other threads.
    const size_t toEncode = static_cast<size_t>(
        std::count(level.cells.begin() + static_cast<std::ptrdiff_t>(first),
                   level.cells.begin() + static_cast<std::ptrdiff_t>(first + count), Cell::kEncode));
    // Each cell is written once made; a stream copied through is written while still in the
    // processor's cache from its check.
    auto write = [&](size_t i) {
      const uint32_t cell = static_cast<uint32_t>(first + i);
      const Product& p = products[i];
      if (p.failed) {
        *error = error_.empty() && !damaged_.empty() ? DamageMessage() : error_;
        return false;
      }
      if (p.kind == Cell::kWhite) {
        whiteCells.push_back(cell);
        return true;
      }
      const bool pass = p.kind == Cell::kPass;
      if (!out.WriteTile(cell, p.bytes.data(), p.bytes.size(), false, nullptr, error)) {
        return false;
      }
      (pass ? passed_ : encoded_) += 1;
      return true;
    };
    if (toEncode > 1) {
      pool_.ParallelFor(count,
                        [&](size_t i, uint32_t worker) { MakeCell(level, first + i, workers_[worker], &products[i]); });
      for (size_t i = 0; i < count; ++i) {
        if (!write(i)) return false;
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        MakeCell(level, first + i, workers_[0], &products[i]);
        if (!write(i)) return false;
      }
    }
    if (progress_) progress_->Add(count);
  }
  if (!whiteCells.empty()) {
    const auto key = std::make_tuple(level.tileWidth, level.tileHeight, level.quality, level.samplingFactor);
    auto found = whiteTiles_.find(key);
    size_t shareFrom = 0;
    if (found == whiteTiles_.end()) {  // the first white cell of its kind holds the white tile
      std::vector<uint8_t> white;
      uint64_t offset = 0;
      if (!WhiteTile(level, workers_[0], &white, error) ||
          !out.WriteTile(whiteCells[0], white.data(), white.size(), false, &offset, error)) {
        return false;
      }
      found = whiteTiles_.emplace(key, std::make_pair(offset, uint64_t{white.size()})).first;
      shareFrom = 1;
    }
    for (size_t i = shareFrom; i < whiteCells.size(); ++i) {
      out.ShareTile(whiteCells[i], found->second.first, found->second.second);
    }
    white_ += whiteCells.size();
  }
  return out.EndPage(error);
}

bool TiffExporter::WriteAttached(TiffOutput& out, std::string* error) {
  for (const Attached& a : attached_) {
    TiffPage page;
    page.width = a.width;
    page.height = a.height;
    page.samples = a.components;
    page.subsamplingH = a.samplingH;
    page.subsamplingV = a.samplingV;
    // In OME-TIFF each is an image of its own, named in the OME-XML.
    page.reducedResolution = !job_.ome;
    if (!job_.ome) page.description = a.name;
    if (!out.BeginPage(page, error) || !out.WriteStrip(a.jpeg.data(), a.jpeg.size(), error) || !out.EndPage(error)) {
      return false;
    }
  }
  return true;
}

// A slide at a URL is exported from a local copy: every stored tile is passed through, so all its
// bytes are needed anyway. The copy is an unlinked temporary file (mapped like a local source,
// gone with the process), filled in large range requests. The descriptor, or -1 with `error`.
int CopyToTemporaryFile(QrxFormatFileObj* reader, std::string* error) {
  QrxSourceInfo source = {};
  if (QrxGetSourceInfo(reader, &source) != 0) {
    *error = "cannot learn the size of the slide";
    return -1;
  }
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/qrx-export-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a temporary copy in " + name + ": " + strerror(errno);
    return -1;
  }
  unlink(name.c_str());
  constexpr uint64_t kChunk = 16ull << 20;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, source.size)));
  for (uint64_t at = 0; at < source.size; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, source.size - at));
    if (QrxReadSourceBytes(reader, at, chunk.data(), n) != 0) {
      *error = "cannot read bytes " + std::to_string(at) + ".." + std::to_string(at + n - 1) + " of the slide";
      close(fd);
      return -1;
    }
    size_t done = 0;
    while (done < n) {
      const ssize_t put = write(fd, chunk.data() + done, n - done);
      if (put <= 0) {
        *error = "cannot write the temporary copy: " + std::string(strerror(errno));
        close(fd);
        return -1;
      }
      done += static_cast<size_t>(put);
    }
  }
  return fd;
}

void TiffExporter::PrintSummary(double seconds, uint64_t bytes, bool bigTiff) const {
  std::string pictures;
  for (const Attached& a : attached_) pictures += std::string(pictures.empty() ? " + " : ", ") + a.name;
  // Which focal planes went out, for a slide that has several.
  std::string planes;
  if (job_.planes.size() > 1) {
    planes = planes_.size() > 1 ? ", " + std::to_string(planes_.size()) + " focal planes"
                                : ", focal plane " + std::to_string(planes_[0].position);
  }
  const char* container = job_.ome ? (bigTiff ? "OME-TIFF, BigTIFF" : "OME-TIFF") : (bigTiff ? "BigTIFF" : "TIFF");
  if (job_.summary != nullptr) {
    ExportSummary& s = *job_.summary;
    s.container = container;
    s.written = job_.output;
    s.bytes = bytes;
    s.levels = levelsPerPlane_;
    for (const Attached& a : attached_) s.pictures.push_back(a.name);
    s.passed = passed_, s.encoded = encoded_, s.white = white_;
  }
  if (job_.json) return;
  printf("exported %s to %s (%s, %u level%s%s%s, %" PRIu64 " bytes) in %.2f s: %" PRIu64
         " tiles passed through, %" PRIu64 " encoded, %" PRIu64 " white (one shared tile)\n",
         job_.source.c_str(), job_.output.c_str(), container, levelsPerPlane_, levelsPerPlane_ == 1 ? "" : "s",
         planes.c_str(), pictures.c_str(), bytes, seconds, passed_, encoded_, white_);
}

bool TiffExporter::OpenSource(std::string* error) {
  QrxSourceInfo info{};
  if (QrxGetSourceInfo(job_.reader, &info) != 0) {
    *error = "cannot learn the size of " + job_.source;
    return false;
  }
  const bool local = info.kind == QRX_SOURCE_FILE;
  const int fd = local ? open(job_.source.c_str(), O_RDONLY | O_CLOEXEC) : CopyToTemporaryFile(job_.reader, error);
  if (fd < 0 && !error->empty()) return false;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "cannot read " + job_.source + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  sourceFd_ = fd;
  sourceSize_ = info.size;
  sourceModifiedNs_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The path must still name the file the reader opened, as it was then.
  if (local && (static_cast<uint64_t>(st.st_dev) != info.device || static_cast<uint64_t>(st.st_ino) != info.inode ||
                static_cast<uint64_t>(st.st_size) != info.size || sourceModifiedNs_ != info.modifiedNs)) {
    *error = job_.source + " changed after it was opened; export it again";
    return false;
  }
  if (!local) sourceModifiedNs_ = 0;  // our own copy: only its size is checked
  return true;
}

std::string TiffExporter::ReadStored(const QrxTileRecord& t, std::vector<uint8_t>* bytes, uint64_t limit) {
  if (t.offset > sourceSize_ || t.bytes > sourceSize_ - t.offset) {
    bytes->clear();
    return "lies past the end of the file";
  }
  const size_t length = static_cast<size_t>(std::min<uint64_t>(t.bytes, limit));
  bytes->resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(sourceFd_, bytes->data() + done, length - done, static_cast<off_t>(t.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sourceShrank_.exchange(true)) {
        error_ = got == 0 ? job_.source + " changed while it was exported: it is now shorter than the " +
                                std::to_string(sourceSize_) + " bytes it had"
                          : "cannot read " + job_.source + ": " + strerror(errno);
      }
      return "unreadable";
    }
    done += static_cast<size_t>(got);
  }
  return "";
}

bool TiffExporter::SourceChanged(std::string* error) const {
  struct stat st {};
  if (fstat(sourceFd_, &st) != 0) {
    *error = "cannot examine " + job_.source + ": " + strerror(errno);
    return true;
  }
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (static_cast<uint64_t>(st.st_size) != sourceSize_ || (sourceModifiedNs_ != 0 && modified != sourceModifiedNs_)) {
    *error = job_.source + " changed while it was exported (its size or time is not what it was); export it again";
    return true;
  }
  return false;
}

int TiffExporter::Run() {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (RefuseOutputIsInput(kCommand, job_.source, job_.output)) return kExitFailure;
  if (!OpenSource(&error)) return Fail(error);
  if (!PlanLevels(&error) || !PlanAttached(&error)) return Fail(job_.source + ": " + error);
  if (job_.ome && levelsPerPlane_ > 0xFFFF) return Fail(job_.source + ": too many levels for SubIFDs");
  std::string ignored;
  dateTime_ = ScanDateTime(ReadSourceProperties(job_.reader, &ignored));
  const uint64_t bound = OutputBound();
  bool bigTiff = job_.bigTiff == BigTiffChoice::kAlways;
  if (job_.bigTiff == BigTiffChoice::kAuto) bigTiff = bound > kClassicTiffLimit;
  if (!bigTiff && bound > kClassicTiffLimit) {
    return Fail("the output could reach " + std::to_string(bound) +
                " bytes, past the 4 GiB of a classic TIFF; use --bigtiff auto or always");
  }
  OutputFile partial;
  if (!partial.Create(job_.output, OutputKind::kFile, &error)) return Fail(error);
  const int fd = open(partial.Path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("cannot write " + job_.output + ": " + strerror(errno));
  uint64_t cells = 0;
  for (const Level& level : levels_) cells += level.cells.size();
  progress_ = std::make_unique<Progress>("exporting tiles", cells, !job_.quiet && Progress::StderrIsTerminal());
  {
    TiffOutput out;
    bool ok = out.Open(fd, job_.output, bigTiff, &error);
    for (uint32_t n = 0; ok && n < levels_.size(); ++n) ok = WriteLevel(n, levels_[n], out, &error);
    ok = ok && WriteAttached(out, &error);
    ok = ok && out.Close(&error);
    progress_->Finish();
    // A source that changed under us may have given bytes of two versions: nothing is kept.
    if (ok && SourceChanged(&error)) return Fail(error);
    if (!ok) {
      partial.Discard();
      // Tiles that no longer read are the source changing under us, not damage in the slide.
      std::string changed;
      if (sourceShrank_) return Fail(error_);
      if (SourceChanged(&changed)) return Fail(changed);
      return Fail("cannot export " + job_.source + ": " + error);
    }
  }
  struct stat st {};
  if (!partial.Commit(&error)) return Fail(error);
  const uint64_t bytes = stat(job_.output.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintSummary(seconds, bytes, bigTiff);
  for (const Damage& d : damaged_) {
    if (d.level == UINT32_MAX) {
      fprintf(stderr, "qrx export: damaged source picture left out: %s\n", d.why.c_str());
    } else {
      fprintf(stderr, "qrx export: damaged source tile exported as white: %s (%u, %u) %u x %u: %s\n",
              LevelName(d.plane, d.level).c_str(), d.x, d.y, d.width, d.height, d.why.c_str());
    }
  }
  return kExitOk;
}

}  // namespace

int ExportTiff(const ExportJob& job) {
  TiffExporter exporter(job);
  return exporter.Run();
}

int ExportOmeTiff(const ExportJob& job) {
  ExportJob ome = job;
  ome.ome = true;
  TiffExporter exporter(ome);
  return exporter.Run();
}

}  // namespace qrx_tool
