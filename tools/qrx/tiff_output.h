// The libtiff side of `qrx export`: a TIFF written page by page from JPEG streams that are
// already made (stored tiles copied byte for byte, or tiles our encoder made), never encoded by
// libtiff itself. Tiles of a page may share the bytes of a tile written before (one white tile
// for every cell the slide does not cover).
#ifndef QRX_TOOLS_QRX_TIFF_OUTPUT_H
#define QRX_TOOLS_QRX_TIFF_OUTPUT_H

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrx_tool {

// One page (IFD): a tiled pyramid level or a stripped attached picture, JPEG compressed.
struct TiffPage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t tileWidth = 0;     // 0: one strip holding the whole picture
  uint32_t tileHeight = 0;    // both multiples of 16 when tiled (TIFF requires it)
  uint32_t samples = 3;       // 3: YCbCr, 1: grey
  uint32_t subsamplingH = 2;  // YCbCr subsampling of the JPEG streams (luma factors)
  uint32_t subsamplingV = 1;
  bool reducedResolution = false;  // NewSubfileType 1: every page but the full resolution
  std::string description;         // ImageDescription; none when empty
  double pixelsPerCentimetre = 0;  // X and Y resolution; none when 0
  std::string make, model;         // Make and Model (the scanner); none when empty
  std::string software = "qrx export";
  std::string dateTime;  // DateTime, "YYYY:MM:DD HH:MM:SS"; none when empty
  // The number of pages that follow as this page's SubIFDs (its reduced resolutions, as OME-TIFF
  // keeps a pyramid); the pages after them continue the main chain.
  uint16_t subIfds = 0;
};

class TiffOutput {
 public:
  TiffOutput();
  ~TiffOutput();
  TiffOutput(const TiffOutput&) = delete;
  TiffOutput& operator=(const TiffOutput&) = delete;

  // Takes the open descriptor `fd` of an empty file (closed by Close or the destructor). False
  // with *error set.
  [[nodiscard]] bool Open(int fd, const std::string& name, bool bigTiff, std::string* error);
  [[nodiscard]] bool BeginPage(const TiffPage& page, std::string* error);
  // Tiles across and down of the current tiled page.
  uint32_t TilesAcross() const { return tilesAcross_; }
  uint32_t TilesDown() const { return tilesDown_; }
  // Writes the JPEG stream of tile `index` (row by row from the top left) and stores the
  // position of its bytes in the file in *offset (when not null). With `stable` the bytes stay
  // valid and unchanged until Close, and are written from where they are, later.
  [[nodiscard]] bool WriteTile(uint32_t index, const uint8_t* data, size_t length, bool stable, uint64_t* offset,
                               std::string* error);
  // Tile `index`, never written, takes the `length` bytes at `offset` written before (in this
  // page or an earlier one).
  void ShareTile(uint32_t index, uint64_t offset, uint64_t length) { shared_.push_back({index, {offset, length}}); }
  // Writes the one strip of a stripped page.
  [[nodiscard]] bool WriteStrip(const uint8_t* data, size_t length, std::string* error);
  // Fills in the shared tiles and writes the page's directory.
  [[nodiscard]] bool EndPage(std::string* error);
  // Closes the file (the last directory written). False when libtiff reported a failure.
  [[nodiscard]] bool Close(std::string* error);

 private:
  class BufferedFile;
  static int OnError(TIFF*, void* self, const char* module, const char* format, va_list args);
  static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
  std::string Failure(const char* what) const;

  TIFF* tiff_ = nullptr;
  std::unique_ptr<BufferedFile> file_;  // what libtiff writes through
  uint32_t tilesAcross_ = 0;
  uint32_t tilesDown_ = 0;
  uint64_t tileCount_ = 0;
  std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> shared_;
  std::string lastError_;  // libtiff's last message
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_TIFF_OUTPUT_H
