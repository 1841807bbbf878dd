// The JPEG tiles of a TIFF file's first directory as they are stored, for `qrx create` to copy
// into the container without decoding and encoding them (no second generation of loss). A TIFF
// keeps the tables its tiles share (quantisation and Huffman) once, in the JPEGTables tag, and
// each tile as an abbreviated stream without them; a tile becomes a stream that stands alone
// when the tables' segments are put after its start-of-image marker (with a JFIF segment, which
// the container's decoder wants); the coded data stay as they are.
#ifndef QRX_TOOLS_QRX_TIFF_JPEG_TILES_H
#define QRX_TOOLS_QRX_TIFF_JPEG_TILES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qrx_tool {

// What a stream's markers say about copying it into the container, whose readers decode every
// tile as baseline YCbCr with luma sampled 1x1, 2x1 or 2x2 and chroma 1x1.
enum class StreamVerdict {
  kCopyable,     // baseline, 8 bits, three components, YCbCr, a sampling the container keeps
  kMalformed,    // no start of image, a segment running past the end, no frame or scan header
  kNotBaseline,  // progressive, lossless, arithmetic-coded or 12-bit
  kRgbCoded,     // coded without the colour transform: Adobe marker with transform 0, ids 'R' 'G' 'B'
  kOtherLayout,  // not three components, or a sampling other than the container's three
};

// Reads the markers of `stream` up to its scan header.
StreamVerdict InspectJpegStream(const uint8_t* stream, size_t length);
const char* VerdictText(StreamVerdict verdict);

// Puts the segments of `tables` (a stream of tables only: SOI, segments, EOI; may be empty)
// after the SOI of the abbreviated `tile`, and a JFIF segment before them when neither has one:
// the container's decoder takes only streams with a JFIF segment, and JFIF states what the
// TIFF's photometric YCbCr states. Frame, scan and entropy-coded data stay as they are. False
// when either is not shaped so (no SOI, tables without EOI).
[[nodiscard]] bool MergeJpegTables(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& tile,
                                   std::vector<uint8_t>* stream);

class TiffJpegTiles {
 public:
  ~TiffJpegTiles();
  TiffJpegTiles(const TiffJpegTiles&) = delete;
  TiffJpegTiles& operator=(const TiffJpegTiles&) = delete;

  // Opens the first directory of `path` when it is a `width` x `height` picture in JPEG tiles of
  // three 8-bit YCbCr samples; otherwise nullptr and `reason` says why its tiles cannot be copied.
  static std::unique_ptr<TiffJpegTiles> Open(const std::string& path, uint32_t width, uint32_t height,
                                             std::string* reason);

  uint32_t TileWidth() const { return tileWidth_; }
  uint32_t TileHeight() const { return tileHeight_; }
  // The stream of the tile whose top-left pixel is (x, y), a multiple of the tile size, with the
  // shared tables merged in. False (with `error`) for a missing, empty or oversized tile or a
  // read failure; the caller then takes the tile's pixels another way. Not thread-safe.
  [[nodiscard]] bool ReadTile(uint32_t x, uint32_t y, std::vector<uint8_t>* stream, std::string* error);

 private:
  TiffJpegTiles() = default;

  void* tiff_ = nullptr;  // TIFF*, owned
  uint32_t tileWidth_ = 0;
  uint32_t tileHeight_ = 0;
  uint32_t columns_ = 0;
  uint32_t tileCount_ = 0;
  std::vector<uint8_t> tables_;
  std::vector<uint8_t> raw_;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_TIFF_JPEG_TILES_H
