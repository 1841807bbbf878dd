/*
 * Takes the compressed JPEG tiles of a TIFF's first directory as they are, without decoding them,
 * and makes each one a JPEG stream that stands alone. Open checks the directory's tags and keeps
 * the tile grid and the shared JPEG tables; ReadTile then turns a pixel position into a tile
 * index, reads the raw bytes and has MergeJpegTables join them with those tables.
 * InspectJpegStream judges from the headers alone whether a stream fits the container. ReadTile
 * does not ask for that verdict, so it is a separate step on the merged stream.
 */
#include "tools/qrx/tiff_jpeg_tiles.h"

#include <tiffio.h>

#include <cstring>

#include "tools/qrx/image_source.h"
#include "utils/qrx_const.h"

namespace qrx_tool {
namespace {

// JPEG markers read here.
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSof0 = 0xC0;  // baseline DCT
constexpr uint8_t kSof15 = 0xCF;
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kJpg = 0xC8;
constexpr uint8_t kDac = 0xCC;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kApp0 = 0xE0;
constexpr uint8_t kApp14 = 0xEE;

// The JFIF segment the container's encoder writes (JFIF 1.01, no units, density 1x1, no
// thumbnail). The container's decoder takes only streams that carry one.
constexpr uint8_t kJfifSegment[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                    0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// A tile stream larger than this many bytes per pixel is not a tile of sane JPEG.
constexpr uint64_t kMaxBytesPerPixel = 8;

// The range 0xC0 to 0xCF also holds three markers that start no frame. Without the exclusions a
// Huffman table (0xC4) would be taken for a frame header and the stream reported as not baseline.
bool IsSof(uint8_t marker) {
  return marker >= kSof0 && marker <= kSof15 && marker != kDht && marker != kJpg && marker != kDac;
}

// The three sampling layouts the container's tiles take: luma 1x1, 2x1 or 2x2, chroma 1x1.
bool IsContainerSampling(const uint8_t sampling[3]) {
  // A sampling byte holds the horizontal factor in its high four bits and the vertical one in its
  // low four: 0x21 is 2x1.
  const bool chromaWhole = sampling[1] == 0x11 && sampling[2] == 0x11;
  return chromaWhole && (sampling[0] == 0x11 || sampling[0] == 0x21 || sampling[0] == 0x22);
}

}  // namespace

// Walks the segments after the start marker and stops at the first scan header, so the coded
// picture data is never looked at. Unfit frames are refused at once, but the RGB and sampling
// verdicts wait for the scan header, because an Adobe segment may stand before or after the frame
// header.
StreamVerdict InspectJpegStream(const uint8_t* s, size_t length) {
  if (length < 4 || s[0] != 0xFF || s[1] != kSoi) return StreamVerdict::kMalformed;
  bool frameSeen = false;
  bool adobeRgb = false;
  uint8_t ids[3] = {};
  uint8_t sampling[3] = {};
  size_t i = 2;
  while (i + 4 <= length) {
    if (s[i] != 0xFF) return StreamVerdict::kMalformed;  // segments follow each other directly
    const uint8_t marker = s[i + 1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, so that the second 0xFF can be the prefix of the real marker: FF FF
      // DA is looked at again as FF DA.
      ++i;
      continue;
    }
    const size_t segment = (static_cast<size_t>(s[i + 2]) << 8) | s[i + 3];  // counts its own two bytes
    // A length below 2 would wrap bodyLength round to a huge value. Past this test the whole
    // segment lies in the buffer, so the reads below need only check bodyLength.
    if (segment < 2 || i + 2 + segment > length) return StreamVerdict::kMalformed;
    const uint8_t* body = s + i + 4;
    const size_t bodyLength = segment - 2;
    if (IsSof(marker)) {
      if (marker != kSof0 || bodyLength < 6 || body[0] != 8) return StreamVerdict::kNotBaseline;  // or not 8-bit
      // For three components the stated length is 17, so bodyLength is 15: six fixed bytes, then
      // three for each component (id, sampling, quantization table).
      if (body[5] != 3 || bodyLength != 6 + 3 * 3) return StreamVerdict::kOtherLayout;
      for (int c = 0; c < 3; ++c) {
        ids[c] = body[6 + 3 * c];
        sampling[c] = body[7 + 3 * c];
      }
      frameSeen = true;
    } else if (marker == kApp14 && bodyLength >= 12 && memcmp(body, "Adobe", 5) == 0) {
      adobeRgb = body[11] == 0;  // transform 0: the components are R, G, B as they stand
    } else if (marker == kSos) {
      if (!frameSeen) return StreamVerdict::kMalformed;
      // Tested before the sampling, since RGB components at 1x1 each would otherwise pass as
      // copyable.
      if (adobeRgb || (ids[0] == 'R' && ids[1] == 'G' && ids[2] == 'B')) return StreamVerdict::kRgbCoded;
      return IsContainerSampling(sampling) ? StreamVerdict::kCopyable : StreamVerdict::kOtherLayout;
    }
    i += 2 + segment;
  }
  return StreamVerdict::kMalformed;
}

const char* VerdictText(StreamVerdict verdict) {
  switch (verdict) {
    case StreamVerdict::kCopyable:
      return "copyable";
    case StreamVerdict::kMalformed:
      return "not a well-formed JPEG stream";
    case StreamVerdict::kNotBaseline:
      return "not baseline 8-bit JPEG";
    case StreamVerdict::kRgbCoded:
      return "coded as RGB without the colour transform";
    case StreamVerdict::kOtherLayout:
      return "a component count or sampling the container does not keep";
  }
  return "unknown";
}

namespace {

// True when a JFIF segment comes before the scan header (or the end of a stream of tables).
bool HasJfifSegment(const uint8_t* s, size_t length) {
  for (size_t i = 2; i + 4 <= length && s[i] == 0xFF;) {
    const uint8_t marker = s[i + 1];
    const size_t segment = (static_cast<size_t>(s[i + 2]) << 8) | s[i + 3];
    if (marker == kSos || segment < 2 || i + 2 + segment > length) return false;
    // A length of 7 leaves five body bytes, just enough to compare "JFIF" with its closing zero.
    if (marker == kApp0 && segment >= 7 && memcmp(s + i + 4, "JFIF", 5) == 0) return true;
    i += 2 + segment;
  }
  return false;
}

}  // namespace

// The result is the start marker, a JFIF segment if neither input has one, the tables without
// their own start and end markers, then the rest of the tile. A 1000-byte tile with 574 bytes of
// tables and no JFIF gives 1000 + 570 + 18 = 1588 bytes. Empty tables are accepted. `stream` is
// cleared before the inputs are copied, so it must be neither of them; on false it is left
// untouched.
bool MergeJpegTables(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& tile,
                     std::vector<uint8_t>* stream) {
  if (tile.size() < 2 || tile[0] != 0xFF || tile[1] != kSoi) return false;
  const size_t n = tables.size();
  if (n != 0 && (n < 4 || tables[0] != 0xFF || tables[1] != kSoi || tables[n - 2] != 0xFF || tables[n - 1] != kEoi)) {
    return false;
  }
  const bool jfif = HasJfifSegment(tile.data(), tile.size()) || (n != 0 && HasJfifSegment(tables.data(), n));
  stream->clear();
  stream->reserve(tile.size() + n + sizeof(kJfifSegment));
  stream->insert(stream->end(), tile.begin(), tile.begin() + 2);
  if (!jfif) stream->insert(stream->end(), kJfifSegment, kJfifSegment + sizeof(kJfifSegment));
  // The tables' end marker has to go, or a decoder would stop there before reaching the tile's
  // data.
  if (n != 0) stream->insert(stream->end(), tables.begin() + 2, tables.end() - 2);
  stream->insert(stream->end(), tile.begin() + 2, tile.end());
  return true;
}

TiffJpegTiles::~TiffJpegTiles() {
  if (tiff_ != nullptr) TIFFClose(static_cast<TIFF*>(tiff_));
}

std::unique_ptr<TiffJpegTiles> TiffJpegTiles::Open(const std::string& path, uint32_t width, uint32_t height,
                                                   std::string* reason) {
  InstallTiffHandlers();
  std::unique_ptr<TiffJpegTiles> tiles(new TiffJpegTiles());
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    *reason = "libtiff cannot open the file" + (LastTiffError().empty() ? "" : " (" + LastTiffError() + ")");
    return nullptr;
  }
  // Stored at once, so that each early return below closes the file through the destructor.
  tiles->tiff_ = tiff;
  uint32_t w = 0, h = 0;
  // TIFFGetField leaves its variable alone when a tag is absent, so a missing photometric tag
  // stays 0 and is refused below. The Defaulted calls fill in TIFF's default instead.
  uint16_t compression = 0, photometric = 0, samples = 0, bits = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  if (w != width || h != height) {
    *reason = "the first TIFF directory is not the full-resolution picture";
    return nullptr;
  }
  if (!TIFFIsTiled(tiff)) {
    *reason = "the full-resolution picture is not tiled";
    return nullptr;
  }
  if (compression != COMPRESSION_JPEG) {
    *reason = "the tiles are not JPEG (TIFF compression " + std::to_string(compression) + ")";
    return nullptr;
  }
  if (samples != 3 || bits != 8 || planar != PLANARCONFIG_CONTIG) {
    *reason = "the tiles are not three interleaved 8-bit samples";
    return nullptr;
  }
  if (photometric != PHOTOMETRIC_YCBCR) {
    // JPEG data under photometric RGB is coded as R, G, B: read as YCbCr it would change colours.
    *reason = photometric == PHOTOMETRIC_RGB
                  ? "the tiles are RGB-coded JPEG (TIFF photometric RGB)"
                  : "the tiles are not YCbCr (TIFF photometric " + std::to_string(photometric) + ")";
    return nullptr;
  }
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tiles->tileWidth_);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tiles->tileHeight_);
  // Both sizes are divisors here or in ReadTile.
  if (tiles->tileWidth_ == 0 || tiles->tileHeight_ == 0) {
    *reason = "the tile size is 0";
    return nullptr;
  }
  // Rounded up to count a partly filled last column: width 1000 with 256-pixel tiles gives 4.
  tiles->columns_ = QrxCeilDiv(width, tiles->tileWidth_);
  tiles->tileCount_ = TIFFNumberOfTiles(tiff);
  uint32_t tablesLength = 0;
  const void* tables = nullptr;
  // The tag is optional; tables_ then stays empty. The buffer belongs to libtiff, hence the copy.
  if (TIFFGetField(tiff, TIFFTAG_JPEGTABLES, &tablesLength, &tables) == 1 && tables != nullptr && tablesLength > 0) {
    const uint8_t* t = static_cast<const uint8_t*>(tables);
    tiles->tables_.assign(t, t + tablesLength);
  }
  return tiles;
}

bool TiffJpegTiles::ReadTile(uint32_t x, uint32_t y, std::vector<uint8_t>* stream, std::string* error) {
  TIFF* tiff = static_cast<TIFF*>(tiff_);
  // Tiles are numbered row by row. With 256-pixel tiles in 4 columns, x 512 and y 256 give 1 * 4 +
  // 2 = 6.
  const uint64_t index = static_cast<uint64_t>(y / tileHeight_) * columns_ + x / tileWidth_;
  if (x % tileWidth_ != 0 || y % tileHeight_ != 0 || index >= tileCount_) {
    *error = "no such tile";
    return false;
  }
  int missing = 0;
  const uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, static_cast<uint32_t>(index), &missing);
  if (missing != 0) {
    *error = "no byte count for the tile";
    return false;
  }
  // Bounds the allocation below, as the count comes from the file: a 256x256 tile may have up to
  // 589824 bytes.
  if (bytes == 0 || bytes > kMaxBytesPerPixel * tileWidth_ * tileHeight_ + 65536) {
    *error = "tile of " + std::to_string(bytes) + " bytes";
    return false;
  }
  raw_.resize(bytes);
  InstallTiffHandlers();
  const tmsize_t got = TIFFReadRawTile(tiff, static_cast<uint32_t>(index), raw_.data(), static_cast<tmsize_t>(bytes));
  if (got < 0 || static_cast<uint64_t>(got) != bytes) {
    *error = "cannot read the tile" + (LastTiffError().empty() ? "" : " (" + LastTiffError() + ")");
    return false;
  }
  if (!MergeJpegTables(tables_, raw_, stream)) {
    *error = "the tile or the JPEG tables are not shaped as JPEG streams";
    return false;
  }
  return true;
}

}  // namespace qrx_tool
