// qrx info: everything the reader knows about a file, as text or as JSON. The levels' tile counts,
// bytes and tile lists are the reader's public tile index (QrxGetLevelInfo, QrxGetTileRecords):
// the tiles QrxReadImg and QrxReadRegionPixels draw. The down-sampling block, the pixel-data
// position, the levels' stored sizes and the private entries' tags come from the reader's records,
// which the interface does not expose. The text shows each level's canvas; the JSON gives both the
// stored frame ("width", "height") and the canvas.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/qrx/cli.h"
#include "tools/qrx/commands.h"
#include "tools/qrx/report.h"
#include "tools/qrx/slide_layout.h"
#include "tools/qrx/source_properties.h"

namespace qrx_tool {

// Printed by RunInfo for --help and with a usage error. The options must match the table RunInfo
// gives to Parse, and the schema name and version must match the "format" and "version" fields
// that PrintJson writes.
const char kInfoUsage[] =
    "usage: qrx info FILE [--json] [--tiles]\n"
    "\n"
    "Shows what the container file FILE holds: scanner strings, scan configuration (tile size,\n"
    "down-sampling ratio, magnification, micrometres per pixel, image size completed from the\n"
    "regions of interest), every pyramid level (magnification, size, tiles, bytes, average tile\n"
    "size), the regions of interest, the attached pictures, the private entries, the slide's\n"
    "fingerprint (quickhash-1, as QrxGetQuickHash defines it) and the properties of the file it\n"
    "was made from. A slide with focal planes (a z-stack) lists them: each plane's position, its\n"
    "distance from plane 0 and its tiles and bytes over all levels; the levels shown are plane 0's.\n"
    "\n"
    "  --json    print one JSON document instead of text (schema: \"qrx-info\" version 1)\n"
    "  --tiles   also list every stored tile of every level (position, size, offset, bytes)\n"
    "  -h, --help\n";

namespace {

constexpr const char* kCommand = "info";

// The outcome of reading one attached picture, in three states: present with its sizes, unreadable
// with a nonzero error, or absent with neither set. Collect sets present or error but not both,
// and the sizes stay 0 unless present is true.
struct AttachedState {
  // Both the label in the text and the key in the JSON "attached" object, so a change here changes
  // the JSON document too.
  const char* name;
  bool present = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes = 0;
  uint32_t error = 0;  // a failure other than "absent"
};

// One level as the public index gives it.
struct LevelTiles {
  QrxLevelInfo info = {};
  // Empty without --tiles, so code that needs the number of tiles uses info.tileCount and not
  // records.size().
  std::vector<QrxTileRecord> records;  // with --tiles only, row by row
};

// What the two printers need, gathered by Collect before any output starts. RunInfo destroys the
// reader before it prints, so no field may point into memory that belongs to the reader.
struct InfoData {
  std::string path;
  // Set by the caller, not by Collect; RunInfo leaves 0 when the reader cannot describe its
  // source.
  uint64_t fileBytes = 0;
  // Manufacturer, model, serial number, software version: Collect fills them in this order and
  // both printers index them by it.
  std::string scanner[4];
  QrxConfigInfo config = {};
  // Sizes both levels and coding and bounds the loops over the levels, so Collect reads it before
  // it calls the helpers.
  uint32_t layerCount = 0;
  std::vector<RoiInfo> regions;
  // The order must match the readers array in Collect, which stores the result of reader i in
  // entry i.
  AttachedState attached[3] = {{"label"}, {"preview"}, {"thumbnail"}};
  // Must be loaded before the private entries are searched and before PixelDataOffset is used.
  SlideLayout layout;
  std::vector<LevelTiles> levels;  // the public index, level 0 first
  // Every level's coding when the file records it (its entry is then shown here, not among the
  // private entries); empty otherwise, so that info reads no tile to estimate it.
  std::vector<QrxLevelCoding> coding;
  // The line of a file rebuilt from its journal (its QRX_UID_RECOVERED entry); empty otherwise.
  std::string recovered;
  // What the slide keeps of its input (QRX_UID_SOURCE_PROPERTIES), in stored order.
  std::vector<std::pair<std::string, std::string>> sourceProperties;
  bool sourcePropertiesRead = false;  // the entry is present and parsed
  std::string quickHash;              // QrxGetQuickHash; empty when it cannot be made
  // The focal planes by position, with each plane's tiles and bytes over all its levels.
  struct Plane {
    QrxFocalPlane plane{};
    uint64_t tiles = 0;
    uint64_t bytes = 0;
  };
  // The text shows them only when there are at least two; the JSON lists them whatever their
  // number.
  std::vector<Plane> planes;
};

// Every focal plane with its public tile index summed over the levels.
[[nodiscard]] bool CollectPlanes(QrxFormatFileObj* reader, InfoData* data) {
  std::vector<QrxFocalPlane> planes;
  // This code is carried through both loops. After the first failure no further level is read; the
  // remaining planes are still appended with totals of 0, but the false result makes Collect fail,
  // so they are not printed.
  uint32_t ret = ReadFocalPlanes(reader, &planes);
  for (const QrxFocalPlane& p : planes) {
    InfoData::Plane plane;
    plane.plane = p;
    // The view is bound to one position, so LevelInfo below answers for this plane and the sums do
    // not mix planes.
    const PlaneReader view(reader, p.position, planes.size());
    for (uint32_t level = 0; ret == 0 && level < data->layerCount; ++level) {
      QrxLevelInfo info{};
      ret = view.LevelInfo(level, &info);
      plane.tiles += info.tileCount;
      plane.bytes += info.bytes;
    }
    data->planes.push_back(plane);
  }
  if (ret != 0) PrintLibraryError(kCommand, "reading the focal planes", ret);
  return ret == 0;
}

// "-1.5 um", or "unknown" for a plane whose distance was not given.
std::string DistanceText(float um) { return std::isnan(um) ? "unknown" : FloatText(um) + " um"; }

// A value other than the 4:4:4 and 4:2:2 constants is shown as 4:2:0.
const char* SamplingText(uint32_t sampling) {
  return sampling == QRX_SAMPLING_444 ? "4:4:4" : sampling == QRX_SAMPLING_422 ? "4:2:2" : "4:2:0";
}
// Two words are enough: CollectRecordedCoding discards a coding whose source is
// QRX_CODING_ESTIMATED, so an estimate does not reach this function and cannot appear as "built".
const char* CodingSourceText(uint32_t source) { return source == QRX_CODING_RECORDED_STATED ? "stated" : "built"; }

// True for a private entry that info shows as the levels' coding.
bool ShownAsCoding(const InfoData& d, uint32_t uid) { return uid == QRX_UID_LEVEL_CODING && !d.coding.empty(); }

// True for a private entry that info shows in its own words (the levels' coding, the source's
// properties) rather than in the list of private entries.
bool ShownElsewhere(const InfoData& d, uint32_t uid) {
  // The properties entry is hidden only if it could be parsed. One that failed to parse stays in
  // the private list, so the output still shows that it exists.
  return ShownAsCoding(d, uid) || (uid == QRX_UID_SOURCE_PROPERTIES && d.sourcePropertiesRead);
}

// The levels' coding as the file records it; nothing when it records none.
void CollectRecordedCoding(QrxFormatFileObj* reader, InfoData* data) {
  const auto& entries = data->layout.privateEntries;
  // A file without the entry returns here, before QrxGetLevelCoding is called and could answer
  // with an estimate.
  if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.first == QRX_UID_LEVEL_CODING; })) {
    return;
  }
  // Filled locally and moved at the end, so data->coding is either empty or holds one element for
  // each level. PrintJson relies on this when it indexes the coding by level number.
  std::vector<QrxLevelCoding> coding(data->layerCount);
  for (uint32_t level = 0; level < data->layerCount; ++level) {
    // One level that fails or is only estimated drops the coding of all levels; ShownAsCoding then
    // turns false and the entry appears in the private list again.
    if (QrxGetLevelCoding(reader, level, &coding[level]) != 0 || coding[level].source == QRX_CODING_ESTIMATED) return;
  }
  data->coding = std::move(coding);
}

// What the mark of a recovered file says, with the tiles that became fillers.
void CollectRecoveredMark(QrxFormatFileObj* reader, InfoData* data) {
  QrxPrivateInfo mark{};
  mark.uid = QRX_UID_RECOVERED;
  // A failed read is not reported: recovered stays empty and PrintText leaves the line out.
  if (QrxReadPrivateInfo(reader, &mark) != 0) return;
  const uint8_t* b = mark.data;
  // Joins four bytes, lowest first, whatever the byte order of the host or the alignment of the
  // data: 10 27 00 00 (hex) gives 0x2710, which is 10000.
  auto le32 = [b](size_t at) {
    return static_cast<uint32_t>(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  // The length is tested first, so neither memcmp nor le32 reads past a shorter entry. The 20
  // bytes are the 4-byte signature, the kept tiles at 4, the damaged ones at 8 and a 64-bit byte
  // count at 12, stored low half first.
  if (mark.length == 20 && memcmp(b, "QRC\x01", 4) == 0) {
    const uint32_t kept = le32(4);
    const uint64_t ignored = le32(12) | static_cast<uint64_t>(le32(16)) << 32;
    // Comes from the public index, so CollectTileIndex must have run before this function.
    const uint32_t level0 = data->levels.empty() ? 0 : data->levels[0].info.tileCount;
    // The fillers are the tiles of level 0 that were not kept: with 500 tiles and 480 kept the
    // text says 20 white fillers. When kept is not below the level's count the result is 0, since
    // the unsigned subtraction would wrap around.
    data->recovered = "from its journal: " + std::to_string(kept) + " tiles kept, " +
                      std::to_string(level0 > kept ? level0 - kept : 0) + " white fillers, " + std::to_string(le32(8)) +
                      " damaged, " + std::to_string(ignored) + " torn journal bytes ignored";
  } else {
    data->recovered = "from its journal (mark of another version)";
  }
  // The text is built before this call because b points into the mark's data.
  QrxDestroyPrivateInfo(&mark);
}

// Stops at the first NUL or after 256 bytes, so a field of that size that is filled to its end
// needs no terminator.
std::string FieldText(const char* field) { return std::string(field, strnlen(field, 256)); }

// Every level's geometry and, with `tiles`, its tile records, through the public interface.
[[nodiscard]] bool CollectTileIndex(QrxFormatFileObj* reader, bool tiles, InfoData* data) {
  data->levels.resize(data->layerCount);
  for (uint32_t level = 0; level < data->layerCount; ++level) {
    LevelTiles& out = data->levels[level];
    uint32_t ret = QrxGetLevelInfo(reader, level, &out.info);
    if (ret == 0 && tiles) {
      // The array is given the size the level announces, passed as the capacity, and then cut to
      // the number of records really returned, so the printers meet no blank rows.
      out.records.resize(out.info.tileCount);
      uint32_t count = 0;
      ret = QrxGetTileRecords(reader, level, out.records.data(), out.info.tileCount, &count);
      out.records.resize(count);
    }
    if (ret != 0) {
      PrintLibraryError(kCommand, "reading the tile index of level " + std::to_string(level), ret);
      return false;
    }
  }
  return true;
}

// Offset of a tile's stream from the pixel-data start, as the file stores it.
uint64_t PixelDataOffset(const InfoData& d, const QrxTileRecord& t) { return t.offset - d.layout.pixelDataOffset; }

// Reads everything; prints the failing step and returns false on an error of the library.
[[nodiscard]] bool Collect(QrxFormatFileObj* reader, bool tiles, InfoData* data) {
  QrxScannerInfo scanner;
  // A failure to read the scanner strings, the configuration, the level count or the regions ends
  // the collection. The pictures, the source properties and the hash further down are optional and
  // do not.
  uint32_t ret = QrxReadScannerInfo(reader, &scanner);
  if (ret != 0) {
    PrintLibraryError(kCommand, "reading the scanner strings", ret);
    return false;
  }
  data->scanner[0] = FieldText(scanner.manufacturer);
  data->scanner[1] = FieldText(scanner.modelName);
  data->scanner[2] = FieldText(scanner.serialNumber);
  data->scanner[3] = FieldText(scanner.softwareVersion);
  if ((ret = QrxReadConfig(reader, &data->config)) != 0) {
    PrintLibraryError(kCommand, "reading the scan configuration", ret);
    return false;
  }
  if ((ret = QrxGetLayerNum(reader, &data->layerCount)) != 0) {
    PrintLibraryError(kCommand, "reading the number of levels", ret);
    return false;
  }
  uint32_t roiCount = 0;
  if ((ret = QrxGetRoiNum(reader, &roiCount)) != 0) {
    PrintLibraryError(kCommand, "reading the number of regions of interest", ret);
    return false;
  }
  data->regions.resize(roiCount);
  // With no regions the call is skipped, as data() of an empty vector may be null.
  if (roiCount != 0 && (ret = QrxGetRoiInfos(reader, data->regions.data(), roiCount)) != 0) {
    PrintLibraryError(kCommand, "reading the regions of interest", ret);
    return false;
  }
  uint32_t (*const readers[3])(QrxFormatFileObj*, QrxImageInfo*) = {QrxReadLabel, QrxReadPreview, QrxReadThumb};
  // A picture that cannot be read does not stop info. An absent one leaves its state at the
  // defaults; another failure is kept as a code for the printers to describe.
  for (int i = 0; i < 3; ++i) {
    QrxImageInfo picture = {};
    ret = readers[i](reader, &picture);
    AttachedState& state = data->attached[i];
    if (ret == 0) {
      state.present = true;
      state.width = picture.width;
      state.height = picture.height;
      state.bytes = picture.dataLen;
      // Only the dimensions and the length are reported, so the picture itself is released at
      // once.
      QrxDestroyImage(&picture);
    } else if (!IsAbsentPicture(ret)) {
      state.error = ret;
    }
  }
  std::string error;
  if (!LoadSlideLayout(reader, &data->layout, &error)) {
    PrintError(kCommand, data->path + ": " + error);
    return false;
  }
  // The tile index comes first: the recovery mark below needs level 0's tile count. Both helpers
  // print their own error, so none is added here.
  if (!CollectTileIndex(reader, tiles, data) || !CollectPlanes(reader, data)) return false;
  CollectRecordedCoding(reader, data);
  CollectRecoveredMark(reader, data);
  // Cleared because an empty string is the sign of success in the tests below.
  error.clear();
  data->sourceProperties = ReadSourceProperties(reader, &error);
  // Only a warning on stderr: the rest of the information is still printed, and the JSON on stdout
  // is not disturbed.
  if (!error.empty()) fprintf(stderr, "qrx %s: %s: %s\n", kCommand, data->path.c_str(), error.c_str());
  const auto& entries = data->layout.privateEntries;
  // The absence of an error does not show that the entry exists, so the private entries are
  // searched as well.
  data->sourcePropertiesRead = error.empty() && std::any_of(entries.begin(), entries.end(), [](const auto& e) {
                                 return e.first == QRX_UID_SOURCE_PROPERTIES;
                               });
  // Room for 64 characters and the terminator.
  char hash[65] = {};
  if (data->layerCount > 0 && QrxGetQuickHash(reader, hash) == 0) data->quickHash = hash;
  return true;
}

// Works from d alone, as the reader may already be gone. `tiles` must be the flag that was given
// to Collect; otherwise the list of stored tiles has a heading and no rows.
void PrintText(const InfoData& d, bool tiles) {
  printf("file            %s (%" PRIu64 " bytes)\n", d.path.c_str(), d.fileBytes);
  printf("scanner         manufacturer %s, model %s, serial %s, software %s\n", JsonQuote(d.scanner[0]).c_str(),
         JsonQuote(d.scanner[1]).c_str(), JsonQuote(d.scanner[2]).c_str(), JsonQuote(d.scanner[3]).c_str());
  printf("image           %u x %u pixels at %sx, %s um/pixel\n", d.config.imageWidth, d.config.imageHeight,
         FloatText(d.config.scanRatio).c_str(), FloatText(d.config.mpp).c_str());
  printf("tiles           %u x %u pixels, ratio %s between levels, down-sampling blocks %u x %u\n", d.config.tileWidth,
         d.config.tileHeight, FloatText(d.config.downsamplingRatio).c_str(), d.layout.downsamplingWidth,
         d.layout.downsamplingHeight);
  printf("pixel data      %" PRIu64 " bytes from offset %" PRIu64 "\n", d.layout.pixelDataLength,
         d.layout.pixelDataOffset);
  printf("levels          %u\n", d.layerCount);
  printf("  %5s %13s %19s %8s %13s %9s\n", "level", "magnification", "width x height", "tiles", "bytes", "avg tile");
  for (size_t i = 0; i < d.levels.size(); ++i) {
    const QrxLevelInfo& info = d.levels[i].info;
    // The canvas the reads address (QrxReadImg, QrxReadRegionPixels, qrx region), not the
    // stored frame, which is rounded up to whole down-sampling blocks.
    char size[32];
    // The longest result, "4294967295 x 4294967295", takes 23 characters and the terminator, so 32
    // bytes are enough.
    snprintf(size, sizeof(size), "%u x %u", info.width, info.height);
    // Whole-number division that rounds down, with 0 for a level without tiles: 1000 bytes in 3
    // tiles give 333. PrintJson computes the same value.
    const uint64_t average = info.tileCount == 0 ? 0 : info.bytes / info.tileCount;
    printf("  %5u %13s %19s %8u %13" PRIu64 " %9" PRIu64 "\n", info.level, FloatText(info.magnification).c_str(), size,
           info.tileCount, info.bytes, average);
  }
  if (!d.coding.empty()) {
    std::string text;
    for (size_t i = 0; i < d.coding.size(); ++i) {
      const QrxLevelCoding& c = d.coding[i];
      // Builds one line for all levels, such as "0: quality 80 4:2:0 built, 1: quality 75 4:4:4
      // stated".
      text += (i == 0 ? "" : ", ") + std::to_string(i) + ": quality " + std::to_string(c.quality) + " " +
              SamplingText(c.sampling) + " " + CodingSourceText(c.source);
    }
    printf("coding          %s\n", text.c_str());
  }
  if (!d.recovered.empty()) printf("recovered       %s\n", d.recovered.c_str());
  if (!d.quickHash.empty()) printf("quickhash-1     %s\n", d.quickHash.c_str());
  if (d.planes.size() > 1) {
    printf("focal planes    %zu (position: distance from plane 0, tiles and bytes of all levels)\n", d.planes.size());
    for (const InfoData::Plane& p : d.planes) {
      printf("  %u: %s, %" PRIu64 " tiles, %" PRIu64 " bytes\n", p.plane.position,
             DistanceText(p.plane.distanceUm).c_str(), p.tiles, p.bytes);
    }
  }
  printf("regions         %zu\n", d.regions.size());
  for (size_t i = 0; i < d.regions.size(); ++i) {
    const RoiInfo& r = d.regions[i];
    printf("  %zu: x %u, y %u, %u x %u\n", i, r.startX, r.startY, r.width, r.height);
  }
  printf("attached\n");
  for (const AttachedState& a : d.attached) {
    if (a.present) {
      printf("  %-10s %u x %u, %u bytes\n", a.name, a.width, a.height, a.bytes);
    } else if (a.error != 0) {
      printf("  %-10s unreadable: error %s\n", a.name, DescribeCode(a.error).c_str());
    } else {
      printf("  %-10s absent\n", a.name);
    }
  }
  const auto& entries = d.layout.privateEntries;
  // Counts with the same test as the loop below, so that the number in the heading agrees with the
  // lines under it.
  printf("private         %zu\n",
         static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                           [&d](const auto& e) { return !ShownElsewhere(d, e.first); })));
  for (const auto& entry : entries) {
    if (ShownElsewhere(d, entry.first)) continue;
    printf("  0x%08" PRIX32 "  %u bytes\n", entry.first, entry.second);
  }
  if (!d.sourceProperties.empty()) {
    printf("source          %zu properties\n", d.sourceProperties.size());
    for (const auto& p : d.sourceProperties) printf("  %s = %s\n", p.first.c_str(), JsonQuote(p.second).c_str());
  }
  if (tiles) {
    printf("stored tiles    (level: x, y, width x height, offset, bytes)\n");
    for (const LevelTiles& level : d.levels) {
      for (const QrxTileRecord& t : level.records) {
        printf("  %u: %u, %u, %u x %u, %" PRIu64 ", %u\n", level.info.level, t.x, t.y, t.width, t.height,
               PixelDataOffset(d, t), t.bytes);
      }
    }
  }
}

// Writes the "qrx-info" document to a stream: stdout for RunInfo, a memory stream for
// InfoJsonDocument. Programs read these keys, so renaming one changes the schema. Each Begin call
// needs its matching End call in the same nesting.
void PrintJson(FILE* out, const InfoData& d, bool tiles) {
  JsonWriter j(out);
  j.BeginObject();
  j.Field("format", "qrx-info");
  j.FieldUInt("version", 1);
  j.BeginObject("file");
  j.Field("path", d.path);
  j.FieldUInt("bytes", d.fileBytes);
  j.EndObject();
  j.BeginObject("scanner");
  j.Field("manufacturer", d.scanner[0]);
  j.Field("model", d.scanner[1]);
  j.Field("serial", d.scanner[2]);
  j.Field("software", d.scanner[3]);
  j.EndObject();
  j.BeginObject("config");
  j.FieldUInt("tile_width", d.config.tileWidth);
  j.FieldUInt("tile_height", d.config.tileHeight);
  j.FieldUInt("image_width", d.config.imageWidth);
  j.FieldUInt("image_height", d.config.imageHeight);
  j.FieldFloat("magnification", d.config.scanRatio);
  j.FieldFloat("mpp", d.config.mpp);
  j.FieldFloat("downsampling_ratio", d.config.downsamplingRatio);
  j.FieldUInt("downsampling_mode", d.config.downsamplingMode);
  j.FieldUInt("block_width", d.layout.downsamplingWidth);
  j.FieldUInt("block_height", d.layout.downsamplingHeight);
  j.EndObject();
  j.BeginObject("pixel_data");
  j.FieldUInt("offset", d.layout.pixelDataOffset);
  j.FieldUInt("bytes", d.layout.pixelDataLength);
  j.EndObject();
  j.FieldUInt("level_count", d.layerCount);
  j.BeginArray("levels");
  for (size_t i = 0; i < d.levels.size(); ++i) {
    const QrxLevelInfo& info = d.levels[i].info;
    j.BeginObject();
    j.FieldUInt("level", info.level);
    j.FieldFloat("magnification", info.magnification);
    // The stored frame from the layout stands beside the canvas from the public index. Both are
    // taken with the same i, so the two lists must have the same levels in the same order.
    j.FieldUInt("width", d.layout.levels[i].width);
    j.FieldUInt("height", d.layout.levels[i].height);
    j.FieldUInt("canvas_width", info.width);
    j.FieldUInt("canvas_height", info.height);
    j.FieldUInt("tiles", info.tileCount);
    j.FieldUInt("bytes", info.bytes);
    j.FieldUInt("average_tile_bytes", info.tileCount == 0 ? 0 : info.bytes / info.tileCount);
    // These three keys are left out, rather than written as null, when the file records no usable
    // coding.
    if (!d.coding.empty()) {
      j.FieldUInt("quality", d.coding[i].quality);
      j.Field("sampling", SamplingText(d.coding[i].sampling));
      j.Field("coding", CodingSourceText(d.coding[i].source));
    }
    if (tiles) {
      j.BeginArray("tile_list");
      for (const QrxTileRecord& t : d.levels[i].records) {
        j.BeginObject();
        j.FieldUInt("x", t.x);
        j.FieldUInt("y", t.y);
        j.FieldUInt("width", t.width);
        j.FieldUInt("height", t.height);
        // Relative to the "offset" of "pixel_data": with pixel data at 4096, a tile at file
        // position 5000 is written as 904. A reader of the JSON adds the two to find the stream.
        j.FieldUInt("offset", PixelDataOffset(d, t));
        j.FieldUInt("bytes", t.bytes);
        j.EndObject();
      }
      j.EndArray();
    }
    j.EndObject();
  }
  j.EndArray();
  j.BeginArray("regions");
  for (const RoiInfo& r : d.regions) {
    j.BeginObject();
    j.FieldUInt("x", r.startX);
    j.FieldUInt("y", r.startY);
    j.FieldUInt("width", r.width);
    j.FieldUInt("height", r.height);
    j.EndObject();
  }
  j.EndArray();
  j.BeginObject("attached");
  for (const AttachedState& a : d.attached) {
    j.BeginObject(a.name);
    j.FieldBool("present", a.present);
    if (a.present) {
      j.FieldUInt("width", a.width);
      j.FieldUInt("height", a.height);
      j.FieldUInt("bytes", a.bytes);
    }
    // Tells an unreadable picture from an absent one, since "present" is false for both.
    if (a.error != 0) {
      j.Field("error", DescribeCode(a.error));
    }
    j.EndObject();
  }
  j.EndObject();
  j.BeginArray("private");
  for (const auto& entry : d.layout.privateEntries) {
    if (ShownElsewhere(d, entry.first)) continue;
    char hex[16];
    // Two characters of prefix, eight digits and the terminator take 11 of the 16 bytes.
    snprintf(hex, sizeof(hex), "0x%08" PRIX32, entry.first);
    j.BeginObject();
    j.FieldUInt("uid", entry.first);
    j.Field("uid_hex", hex);
    j.FieldUInt("bytes", entry.second);
    j.EndObject();
  }
  j.EndArray();
  // The key is missing when no hash could be made, so a consumer must not count on it.
  if (!d.quickHash.empty()) j.Field("quickhash-1", d.quickHash);
  j.BeginArray("focal_planes");
  for (const InfoData::Plane& p : d.planes) {
    j.BeginObject();
    j.FieldUInt("position", p.plane.position);
    j.FieldFloat("distance_um", p.plane.distanceUm);  // null when not given
    j.FieldUInt("tiles", p.tiles);
    j.FieldUInt("bytes", p.bytes);
    j.EndObject();
  }
  j.EndArray();
  j.BeginObject("source_properties");
  for (const auto& p : d.sourceProperties) j.Field(p.first.c_str(), p.second);
  j.EndObject();
  j.EndObject();
  j.End();
}

}  // namespace

// Builds the document of --json without --tiles in memory for a caller that has a reader open. The
// reader stays the caller's to destroy, and *json is changed only on success.
bool InfoJsonDocument(QrxFormatFileObj* reader, const std::string& shownPath, uint64_t fileBytes, std::string* json) {
  InfoData data;
  data.path = shownPath;
  data.fileBytes = fileBytes;
  // Collect reports its own error; the failures of the memory stream below are returned without a
  // message.
  if (!Collect(reader, false, &data)) return false;
  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  if (out == nullptr) return false;
  PrintJson(out, data, false);
  // The stream sets buffer and length only when it is flushed or closed, so the text is copied
  // after fclose.
  const bool ok = fclose(out) == 0;
  if (ok) json->assign(buffer, length);
  // open_memstream allocates the buffer with malloc and leaves it to the caller, so it is freed
  // whether or not fclose succeeded.
  free(buffer);
  return ok;
}

// Collects first and prints afterwards, so a failed read leaves no half-written text or JSON on
// stdout.
int RunInfo(int argc, char** argv) {
  ArgList args;
  std::string error;
  if (!args.Parse(argc, argv, 0, {{"json", 0, false}, {"tiles", 0, false}, {"help", 'h', false}}, &error)) {
    return UsageError(kCommand, kInfoUsage, error);
  }
  // Tested before the number of arguments, so that "qrx info --help" works without a FILE.
  if (args.Has("help")) return PrintUsage(kInfoUsage);
  if (args.Positional().size() != 1) {
    return UsageError(kCommand, kInfoUsage, "expected exactly one FILE");
  }
  InfoData data;
  const std::string given = args.Positional()[0];
  QrxFormatFileObj* reader = OpenReader(kCommand, given);
  if (reader == nullptr) return kExitFailure;
  // A URL is shown without its credentials and query; the size is what the reader opened.
  data.path = ShownName(given);
  QrxSourceInfo source = {};
  data.fileBytes = QrxGetSourceInfo(reader, &source) == 0 ? source.size : 0;
  const bool ok = Collect(reader, args.Has("tiles"), &data);
  // Destroyed before the result is looked at, so the success and the failure path both release it.
  DestroyQrxReader(reader);
  if (!ok) return kExitFailure;
  if (args.Has("json")) {
    PrintJson(stdout, data, args.Has("tiles"));
  } else {
    PrintText(data, args.Has("tiles"));
  }
  return kExitOk;
}

}  // namespace qrx_tool
