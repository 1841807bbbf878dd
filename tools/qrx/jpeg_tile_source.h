// Stored JPEG tiles of a `qrx create` input that the container may keep as they are: a TIFF's
// first directory (tiff_jpeg_tiles.h) or a DICOM whole-slide image's full-resolution frames
// (image_source_dicom.cpp). The creator checks each stream before it keeps it.
#ifndef QRX_TOOLS_QRX_JPEG_TILE_SOURCE_H
#define QRX_TOOLS_QRX_JPEG_TILE_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/qrx/tiff_jpeg_tiles.h"

namespace qrx_tool {

class JpegTileSource {
 public:
  virtual ~JpegTileSource() = default;
  virtual uint32_t TileWidth() const = 0;
  virtual uint32_t TileHeight() const = 0;
  // The stream of the tile whose top-left pixel is (x, y), a multiple of the tile size, standing
  // alone (tables and a JFIF segment in it). False (with `error`) for a missing tile or a read
  // failure; the caller then takes the tile's pixels another way. Not thread-safe.
  [[nodiscard]] virtual bool ReadTile(uint32_t x, uint32_t y, std::vector<uint8_t>* stream, std::string* error) = 0;
};

// A TIFF's first directory as a JpegTileSource.
class TiffTileSource : public JpegTileSource {
 public:
  explicit TiffTileSource(std::unique_ptr<TiffJpegTiles> tiles) : tiles_(std::move(tiles)) {}
  uint32_t TileWidth() const override { return tiles_->TileWidth(); }
  uint32_t TileHeight() const override { return tiles_->TileHeight(); }
  [[nodiscard]] bool ReadTile(uint32_t x, uint32_t y, std::vector<uint8_t>* stream, std::string* error) override {
    return tiles_->ReadTile(x, y, stream, error);
  }

 private:
  std::unique_ptr<TiffJpegTiles> tiles_;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_JPEG_TILE_SOURCE_H
