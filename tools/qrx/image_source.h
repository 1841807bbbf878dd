// Input pictures for `qrx create`: PNM (read here), PNG (libpng), JPEG (the system libjpeg), TIFF
// (libtiff) and whole-slide files (OpenSlide), all delivered as 8-bit RGB rows. Large inputs are
// read a band of rows at a time; nothing holds the whole picture unless its format demands it
// (interlaced PNG).
#ifndef QRX_TOOLS_QRX_IMAGE_SOURCE_H
#define QRX_TOOLS_QRX_IMAGE_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qrx/source_properties.h"

namespace qrx_tool {

class JpegTileSource;  // jpeg_tile_source.h

// Largest width or height the container accepts for a full-resolution image.
constexpr uint32_t kMaxImageSide = 134217728u;  // 2^27

// A picture in memory: rows top to bottom, R G B per pixel.
struct RgbPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// Who made a slide, as the source file names it; empty fields are unknown.
struct ScannerIdentity {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string software;  // software name and version, as the scanner writes them
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // "PNM", "PNG", "JPEG", "TIFF" or "OpenSlide (<vendor>)".
  virtual std::string FormatName() const = 0;
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // Reads rows [y, y + rows) into `rgb` (Width() * rows * 3 bytes). Reading is fastest in
  // increasing row order; a row before the last one read may cost reopening the input.
  [[nodiscard]] virtual bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) = 0;
  // A reduced picture of ceil(Width() / factor) x ceil(Height() / factor) pixels, each the mean
  // of its factor x factor cell (cells at the right and bottom edges may be partial).
  [[nodiscard]] virtual bool ReadOverview(uint32_t factor, RgbPicture* overview, std::string* error);
  // Every property the input declares, under its original name, from which CalibrationOf reads
  // its pixel size and magnification (see source_properties.h).
  virtual SourceProperties Properties() const { return {}; }
  virtual std::string Vendor() const { return ""; }
  virtual ScannerIdentity Identity() const { return {}; }
  // The slide's label picture, when the input has one.
  [[nodiscard]] virtual bool ReadLabel(RgbPicture* /*label*/) { return false; }
  // The slide's macro picture (a photograph of the whole glass), when the input has one.
  [[nodiscard]] virtual bool ReadMacro(RgbPicture* /*macro*/) { return false; }
  // True when the input is a TIFF file whose first directory holds the full-resolution picture
  // exactly as ReadRows delivers it (same size, same place), so its tiles may be copied.
  virtual bool FirstTiffDirectoryIsFullResolution() const { return false; }
  // The input's own JPEG tiles of its full resolution, when it keeps them apart (a DICOM
  // whole-slide image's frames); null, with `reason`, when it does not.
  [[nodiscard]] virtual std::unique_ptr<JpegTileSource> StoredJpegTiles(std::string* reason);

 protected:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// Opens `path`. `format` is "auto" (decided by the file's first bytes, OpenSlide for any file it
// recognises that is not a plain picture) or one of "pnm", "png", "jpeg", "tiff", "openslide".
[[nodiscard]] std::unique_ptr<ImageSource> OpenImageSource(const std::string& path, const std::string& format,
                                                           std::string* error);

// The format "auto" takes `path` for (one of the names `format` takes above); empty, with `error`
// when the file cannot be read, or with `error` empty when no format recognises it.
std::string DetectSourceFormat(const std::string& path, std::string* error);

// Format-specific openers (image_source_*.cpp).
[[nodiscard]] std::unique_ptr<ImageSource> OpenPnmSource(const std::string& path, std::string* error);
[[nodiscard]] std::unique_ptr<ImageSource> OpenPngSource(const std::string& path, std::string* error);
[[nodiscard]] std::unique_ptr<ImageSource> OpenJpegSource(const std::string& path, std::string* error);
[[nodiscard]] std::unique_ptr<ImageSource> OpenTiffSource(const std::string& path, std::string* error);
[[nodiscard]] std::unique_ptr<ImageSource> OpenSlideSource(const std::string& path, std::string* error);
[[nodiscard]] std::unique_ptr<ImageSource> OpenDicomSource(const std::string& path, std::string* error);
// The directory `page` (0 the first) of a TIFF file, read as OpenTiffSource reads the first.
[[nodiscard]] std::unique_ptr<ImageSource> OpenTiffPageSource(const std::string& path, uint32_t page,
                                                              std::string* error);
// True for a DICOM file ("DICM" after its 128-byte preamble) or a folder holding one.
bool IsDicomInput(const std::string& path);
// Makes libtiff keep its errors for LastTiffError (and drop its warnings) instead of printing
// them; clears the last error of this thread. Called before every libtiff call that may fail.
void InstallTiffHandlers();
std::string LastTiffError();
// True when OpenSlide recognises the file as a slide.
bool IsOpenSlideFile(const std::string& path);

// ---- z-stacks: one picture per focal plane ----

// The pictures of a z-stack in the input's plane order (the top of the section first, each next
// plane deeper), each with its distance from the first plane in micrometres when the input
// states it.
struct PlaneStack {
  std::vector<std::unique_ptr<ImageSource>> planes;
  std::vector<double> offsetsUm;  // per plane, from the first; empty when the input states none
  std::string what;               // the input in words, for the slide's note: "5 PNG pictures"
};

// Whether `path` is a z-stack by itself: a folder of pictures that is not a DICOM series, or a
// TIFF file whose OME-XML gives its image more than one Z plane, or an ImageJ stack of slices.
bool IsPlaneStackInput(const std::string& path);
// Opens the z-stack `path` (see IsPlaneStackInput): a folder's pictures sorted by file name (byte
// order, hidden files left out), each opened as `format` says; an OME-TIFF's Z planes in Z order
// with their distances from the OME-XML (each plane's PositionZ, else PhysicalSizeZ apart); an
// ImageJ stack's slices in order, `spacing` apart when its unit is a length.
[[nodiscard]] bool OpenPlaneStack(const std::string& path, const std::string& format, PlaneStack* stack,
                                  std::string* error);
// Opens the DICOM whole-slide series `path` (as OpenDicomSource takes it) with one picture per
// focal plane of its full resolution, from the top of the section down (the Z offsets, which grow
// from the glass up, in reverse), each plane's offset from the top one; a series of one plane is
// a stack of that one picture.
[[nodiscard]] bool OpenDicomPlanes(const std::string& path, PlaneStack* stack, std::string* error);
// Opens the pictures `paths`, one per plane in the order given.
[[nodiscard]] bool OpenPlaneList(const std::vector<std::string>& paths, const std::string& format, PlaneStack* stack,
                                 std::string* error);

// Accumulates rows, in order, into a picture of cell means (the generic ReadOverview).
class OverviewBuilder {
 public:
  OverviewBuilder(uint32_t width, uint32_t height, uint32_t factor);
  // Adds the next row of `width` RGB pixels.
  void AddRow(const uint8_t* rgb);
  // The finished picture (valid after all `height` rows were added).
  RgbPicture Take() { return std::move(picture_); }

 private:
  void EmitRow();
  uint32_t width_;
  uint32_t height_;
  uint32_t factor_;
  uint32_t row_ = 0;
  // Per picture column and channel, the sum over the rows of the current overview row (at most
  // `factor` rows of 8-bit samples, so 32 bits hold it for any factor below 2^24).
  std::vector<uint32_t> columns_;
  RgbPicture picture_;
};

// Box-filters `picture` down so that neither side exceeds `maxSide` (the aspect ratio is kept;
// a picture already small enough is copied).
RgbPicture ShrinkToFit(const RgbPicture& picture, uint32_t maxSide);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_IMAGE_SOURCE_H
