// A DICOM whole-slide image series as a `qrx create` input, read with DCMTK: the VOLUME instance
// with the largest total pixel matrix is the full resolution; its frames are tiles (TILED_FULL in
// row order, or TILED_SPARSE where each frame states its place, holes white). JPEG Baseline frames
// are handed to the creator as they are (StoredJpegTiles); every frame is decoded with the system
// libjpeg for the rows. Pixel spacing, objective power, equipment and the LABEL and OVERVIEW
// instances are taken over. A source reads one focal plane; a series of several is opened as one
// source per plane (OpenDicomPlanes), which share one decoded band. Frame data stay in the files until a frame is read
// (DCMTK loads large values on access), so a series of any size is read a band of tiles at a time.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "tools/qrx/dicom_web.h"
#include "tools/qrx/image_source.h"
#include "tools/qrx/jpeg_tile_source.h"
#include "tools/qrx/source_properties.h"
#include "tools/qrx/tiff_jpeg_tiles.h"

namespace qrx_tool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";

bool HasDicomMagic(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char bytes[132];
  const size_t got = fread(bytes, 1, sizeof(bytes), f);
  fclose(f);
  return got == sizeof(bytes) && memcmp(bytes + 128, "DICM", 4) == 0;
}

// ---- decoding a frame with the system libjpeg ----

struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void JpegFail(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Decodes `jpeg` to RGB (a grey stream too). False for a stream libjpeg refuses.
bool DecodeRgb(const uint8_t* jpeg, size_t length, RgbPicture* picture) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg, static_cast<unsigned long>(length));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  picture->width = info.output_width;
  picture->height = info.output_height;
  picture->pixels.resize(size_t{picture->width} * picture->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture->pixels.data() + size_t{info.output_scanline} * picture->width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// A frame's stream without the padding that makes its item even: it ends at its EOI marker.
void TrimToEoi(std::vector<uint8_t>* stream) {
  while (stream->size() >= 2 && !((*stream)[stream->size() - 2] == 0xFF && stream->back() == 0xD9)) {
    if (stream->back() != 0x00) return;  // not padding: left for the decoder to judge
    stream->pop_back();
  }
}

// ---- one instance ----

struct Instance {
  std::unique_ptr<DcmFileFormat> file;
  std::string path;
  std::string flavor;  // Image Type value 3: VOLUME, LABEL, OVERVIEW, THUMBNAIL
  std::string series;
  std::string transferSyntax;
  std::string photometric;
  uint32_t columns = 0, rows = 0;            // of a frame
  uint32_t totalColumns = 0, totalRows = 0;  // of the pixel matrix
  uint32_t frames = 0;
  uint16_t samples = 3;
  bool sparse = false;
  // Where each frame lies: its cell of the tile grid and its focal plane (an index into depths).
  struct Place {
    uint32_t column, row, plane;
  };
  std::vector<Place> places;
  // The focal planes' Z offsets in micrometres from the glass up; one 0 for a single plane. Known
  // false when the instance states no distances (a full grid of several planes without a spacing).
  std::vector<double> depths{0.0};
  bool depthsKnown = true;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> frameAt;  // (column, row) of the tile grid -> frame

  // Fills frameAt with the frames of focal plane `plane` (an index into depths). At a place of
  // that plane the first frame is the one taken (further optical paths are not read).
  void SelectPlane(uint32_t plane) {
    frameAt.clear();
    for (uint32_t i = 0; i < places.size(); ++i) {
      if (places[i].plane == plane) frameAt.emplace(std::make_pair(places[i].column, places[i].row), i);
    }
  }

  DcmDataset* Data() const { return file->getDataset(); }

  // The bytes of frame `index` as stored (one fragment per frame). False with `error`.
  bool ReadFrame(uint32_t index, std::vector<uint8_t>* bytes, std::string* error) const {
    DcmElement* element = nullptr;
    if (Data()->findAndGetElement(DCM_PixelData, element).bad() || element == nullptr) {
      *error = path + " has no pixel data";
      return false;
    }
    auto* pixels = static_cast<DcmPixelData*>(element);
    if (transferSyntax != kJpegBaseline) {  // native 8-bit pixels, frame after frame
      const Uint32 frameBytes = columns * rows * samples;
      bytes->resize(frameBytes);
      if (pixels->getPartialValue(bytes->data(), index * frameBytes, frameBytes).bad()) {
        *error = path + ": cannot read frame " + std::to_string(index + 1);
        return false;
      }
      return true;
    }
    DcmPixelSequence* sequence = nullptr;
    if (pixels->getEncapsulatedRepresentation(EXS_JPEGProcess1, nullptr, sequence).bad() || sequence == nullptr) {
      *error = path + " holds no encapsulated frames";
      return false;
    }
    if (sequence->card() != frames + 1) {
      *error = path + " splits its frames into several fragments, which is not read";
      return false;
    }
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (sequence->getItem(item, index + 1).bad() || item->getUint8Array(data).bad() || data == nullptr) {
      *error = path + ": cannot read frame " + std::to_string(index + 1);
      return false;
    }
    bytes->assign(data, data + item->getLength());
    item->compact();  // the value goes back to the file until it is read again
    TrimToEoi(bytes);
    return true;
  }

  // Frame `index` as RGB pixels.
  bool DecodeFrame(uint32_t index, RgbPicture* picture, std::string* error) const {
    std::vector<uint8_t> bytes;
    if (!ReadFrame(index, &bytes, error)) return false;
    if (transferSyntax == kJpegBaseline) {
      if (!DecodeRgb(bytes.data(), bytes.size(), picture) || picture->width != columns || picture->height != rows) {
        *error = path + ": frame " + std::to_string(index + 1) + " does not decode to " + std::to_string(columns) +
                 " x " + std::to_string(rows) + " pixels";
        return false;
      }
      return true;
    }
    picture->width = columns, picture->height = rows;
    if (samples == 3) {
      picture->pixels = std::move(bytes);
    } else {
      picture->pixels.resize(size_t{columns} * rows * 3);
      for (size_t i = 0; i < size_t{columns} * rows; ++i) memset(&picture->pixels[i * 3], bytes[i], 3);
    }
    return true;
  }
};

std::string Text(DcmItem* item, const DcmTagKey& tag, bool deep = false) {
  OFString value;
  if (item->findAndGetOFStringArray(tag, value, deep).bad()) return "";
  return value.c_str();
}

// Reads the header of one file; false (with `why`) for what is no whole-slide instance we read.
bool LoadInstance(const std::string& path, Instance* instance, std::string* why) {
  instance->file = std::make_unique<DcmFileFormat>();
  instance->path = path;
  const OFCondition loaded = instance->file->loadFile(path.c_str());
  if (loaded.bad()) {
    *why = path + ": " + loaded.text();
    return false;
  }
  DcmDataset* ds = instance->Data();
  if (Text(ds, DCM_SOPClassUID) != UID_VLWholeSlideMicroscopyImageStorage) {
    *why = path + " is no VL Whole Slide Microscopy Image";
    return false;
  }
  const std::string type = Text(ds, DCM_ImageType);
  size_t at = 0;
  for (int i = 0; i < 2 && at != std::string::npos; ++i) at = type.find('\\', at) + 1;
  instance->flavor = at == 0 ? "" : type.substr(at, type.find('\\', at) - at);
  instance->series = Text(ds, DCM_SeriesInstanceUID);
  instance->transferSyntax = DcmXfer(ds->getOriginalXfer()).getXferID();
  instance->photometric = Text(ds, DCM_PhotometricInterpretation);
  Uint16 rows = 0, columns = 0, samples = 0, bits = 0;
  Uint32 totalColumns = 0, totalRows = 0;
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, columns);
  ds->findAndGetUint16(DCM_SamplesPerPixel, samples);
  ds->findAndGetUint16(DCM_BitsAllocated, bits);
  if (ds->findAndGetUint32(DCM_TotalPixelMatrixColumns, totalColumns).bad()) totalColumns = columns;
  if (ds->findAndGetUint32(DCM_TotalPixelMatrixRows, totalRows).bad()) totalRows = rows;
  Sint32 frames = 1;
  ds->findAndGetSint32(DCM_NumberOfFrames, frames);
  instance->rows = rows, instance->columns = columns, instance->samples = samples;
  instance->totalColumns = totalColumns, instance->totalRows = totalRows;
  instance->frames = frames > 0 ? static_cast<uint32_t>(frames) : 0;
  const bool native = instance->transferSyntax == UID_LittleEndianExplicitTransferSyntax ||
                      instance->transferSyntax == UID_LittleEndianImplicitTransferSyntax;
  if (rows == 0 || columns == 0 || instance->frames == 0 || totalColumns == 0 || totalRows == 0) {
    *why = path + " has no frames";
    return false;
  }
  if (!(instance->transferSyntax == kJpegBaseline ||
        (native && bits == 8 && (samples == 1 || instance->photometric == "RGB")))) {
    *why = path + " is in transfer syntax " + instance->transferSyntax + " (" + instance->photometric +
           "), not JPEG Baseline nor native 8-bit RGB or grey";
    return false;
  }
  // Where each frame lies: the plane positions of a sparse instance, else row by row, plane by
  // plane. Which plane is read is the source's choice (SelectPlane).
  const uint32_t gridCols = (totalColumns + columns - 1) / columns;
  const uint32_t gridRows = (totalRows + rows - 1) / rows;
  DcmSequenceOfItems* perFrame = nullptr;
  instance->sparse = Text(ds, DCM_DimensionOrganizationType) == "TILED_SPARSE";
  if (instance->sparse && ds->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good() &&
      perFrame != nullptr) {
    std::vector<double> z;  // per frame
    for (uint32_t i = 0; i < instance->frames && i < perFrame->card(); ++i) {
      DcmItem* plane = nullptr;
      Sint32 column = 0, row = 0;
      if (perFrame->getItem(i)->findAndGetSequenceItem(DCM_PlanePositionSlideSequence, plane, 0).bad() ||
          plane->findAndGetSint32(DCM_ColumnPositionInTotalImagePixelMatrix, column).bad() ||
          plane->findAndGetSint32(DCM_RowPositionInTotalImagePixelMatrix, row).bad() || column < 1 || row < 1 ||
          (column - 1) % columns != 0 || (row - 1) % rows != 0) {
        *why = path + ": frame " + std::to_string(i + 1) + " lies off the tile grid";
        return false;
      }
      Float64 depth = 0;  // micrometres from the glass up; a frame without one is at the one depth there is
      (void)plane->findAndGetFloat64(DCM_ZOffsetInSlideCoordinateSystem, depth);
      instance->places.push_back(
          {static_cast<uint32_t>(column - 1) / columns, static_cast<uint32_t>(row - 1) / rows, 0});
      z.push_back(depth);
    }
    instance->depths = z;
    std::sort(instance->depths.begin(), instance->depths.end());
    instance->depths.erase(std::unique(instance->depths.begin(), instance->depths.end()), instance->depths.end());
    if (instance->depths.empty()) instance->depths.push_back(0.0);
    for (size_t i = 0; i < z.size(); ++i) {
      instance->places[i].plane = static_cast<uint32_t>(
          std::lower_bound(instance->depths.begin(), instance->depths.end(), z[i]) - instance->depths.begin());
    }
  } else {
    // The full grid of each plane in turn (then of each optical path), the planes from the glass
    // up, Spacing Between Slices apart when the instance states it.
    Uint32 planes = 1;
    if (ds->findAndGetUint32(DCM_TotalPixelMatrixFocalPlanes, planes).bad() || planes == 0) planes = 1;
    const uint64_t cells = uint64_t{gridCols} * gridRows;
    // No more planes than the frames fill (a count from the file sizes nothing beyond them).
    planes = static_cast<Uint32>(std::min<uint64_t>(planes, (instance->frames + cells - 1) / cells));
    Float64 spacing = 0.0;
    DcmItem* measures = nullptr;
    instance->depthsKnown =
        planes == 1 || (ds->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, measures, 0).good() &&
                        measures->findAndGetSequenceItem(DCM_PixelMeasuresSequence, measures, 0).good() &&
                        measures->findAndGetFloat64(DCM_SpacingBetweenSlices, spacing).good() && spacing > 0);
    instance->depths.clear();
    for (uint32_t p = 0; p < planes; ++p) instance->depths.push_back(p * spacing * 1000.0);  // mm -> um
    for (uint64_t i = 0; i < instance->frames && i < cells * planes; ++i) {
      const uint64_t cell = i % cells;
      instance->places.push_back({static_cast<uint32_t>(cell % gridCols), static_cast<uint32_t>(cell / gridCols),
                                  static_cast<uint32_t>(i / cells)});
    }
  }
  return true;
}

// ---- the series ----

// A folder of instances retrieved by DICOMweb, removed with the last source that reads it.
struct TemporaryFolder {
  std::string path;
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One tile row of the full resolution decoded, white where no frame lies; `owner` is the source
// (the focal plane) it belongs to, null while it is being filled.
struct Band {
  std::vector<uint8_t> pixels;  // Width() x frame rows
  const void* owner = nullptr;
  uint32_t row = 0;
};

// The full resolution's JPEG Baseline frames as tiles.
class DicomFrames : public JpegTileSource {
 public:
  explicit DicomFrames(const Instance* base) : base_(base) {}
  uint32_t TileWidth() const override { return base_->columns; }
  uint32_t TileHeight() const override { return base_->rows; }
  bool ReadTile(uint32_t x, uint32_t y, std::vector<uint8_t>* stream, std::string* error) override {
    const auto found = base_->frameAt.find({x / base_->columns, y / base_->rows});
    if (found == base_->frameAt.end()) {
      *error = "no frame at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      return false;
    }
    if (!base_->ReadFrame(found->second, &frame_, error)) return false;
    // The container's decoder wants a JFIF segment; a frame with one stays byte for byte.
    return MergeJpegTables({}, frame_, stream) || (*error = "frame is no JPEG stream", false);
  }

 private:
  const Instance* base_;
  std::vector<uint8_t> frame_;
};

class DicomSource : public ImageSource {
 public:
  std::string FormatName() const override { return "DICOM"; }
  // The calibration under OpenSlide's names, which the tool's calibration reading takes from every
  // kind of input.
  SourceProperties Properties() const override {
    SourceProperties p;
    char text[64];
    if (mpp_ > 0) {
      snprintf(text, sizeof(text), "%.9g", mpp_);
      p["openslide.mpp-x"] = p["openslide.mpp-y"] = text;
    }
    if (magnification_ > 0) {
      snprintf(text, sizeof(text), "%.9g", magnification_);
      p["openslide.objective-power"] = text;
    }
    return p;
  }
  ScannerIdentity Identity() const override { return identity_; }
  bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) override;
  bool ReadLabel(RgbPicture* label) override { return ReadPicture(label_, label); }
  bool ReadMacro(RgbPicture* macro) override { return ReadPicture(overview_, macro); }
  std::unique_ptr<JpegTileSource> StoredJpegTiles(std::string* reason) override {
    if (base_->transferSyntax != kJpegBaseline) {
      *reason = "its frames are not JPEG Baseline";
      return nullptr;
    }
    if (base_->samples != 3) {
      *reason = "its frames are grey";
      return nullptr;
    }
    return std::make_unique<DicomFrames>(base_);
  }

  // A folder, or a file whose series in its folder is read; `series` names the pyramid's series
  // when not empty. `plane` is the focal plane read (an index from the glass up), kMiddlePlane
  // the middle one along the depth (the lower of two middles).
  static constexpr uint32_t kMiddlePlane = UINT32_MAX;
  bool Open(const std::string& path, const std::string& series, uint32_t plane, std::string* error);
  // The focal planes' Z offsets of the full resolution in micrometres from the glass up, and
  // whether the series states them.
  const std::vector<double>& Depths() const { return base_->depths; }
  bool DepthsKnown() const { return base_->depthsKnown; }
  // The band is shared by the planes of one series: they are read a tile row each in turn.
  void ShareBand(const std::shared_ptr<Band>& band) { band_ = band; }
  std::shared_ptr<TemporaryFolder> temporary_;  // retrieved instances, removed with the last source

 private:
  bool ReadPicture(const Instance* instance, RgbPicture* picture) {
    std::string ignored;
    return instance != nullptr && instance->DecodeFrame(0, picture, &ignored);
  }
  // Decodes the tile row `tileRow` of the full resolution into band_ (white where no frame lies).
  bool LoadBand(uint32_t tileRow, std::string* error);

  std::vector<Instance> instances_;
  Instance* base_ = nullptr;
  const Instance* label_ = nullptr;
  const Instance* overview_ = nullptr;
  double mpp_ = 0.0, magnification_ = 0.0;
  ScannerIdentity identity_;
  std::shared_ptr<Band> band_ = std::make_shared<Band>();
};

bool DicomSource::Open(const std::string& path, const std::string& series, uint32_t plane, std::string* error) {
  std::error_code ec;
  std::vector<std::string> files;
  std::string wantedSeries = series;
  if (fs::is_directory(path, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) {
      if (e.is_regular_file(ec) && HasDicomMagic(e.path().string())) files.push_back(e.path().string());
    }
  } else {
    // One instance: the others of its series in its folder come with it.
    Instance first;
    if (!LoadInstance(path, &first, error)) return false;
    wantedSeries = first.series;
    const fs::path folder = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      if (e.is_regular_file(ec) && HasDicomMagic(e.path().string())) files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  std::string lastWhy;
  for (const std::string& file : files) {
    Instance instance;
    if (!LoadInstance(file, &instance, &lastWhy)) continue;
    instances_.push_back(std::move(instance));
  }
  // The full resolution: the largest VOLUME instance (of the named file's series when one was named).
  for (Instance& i : instances_) {
    // An instance without Image Type (some converters leave it out) counts as a pyramid level.
    if ((i.flavor != "VOLUME" && !i.flavor.empty()) || (!wantedSeries.empty() && i.series != wantedSeries)) continue;
    if (base_ == nullptr || uint64_t{i.totalColumns} * i.totalRows > uint64_t{base_->totalColumns} * base_->totalRows) {
      base_ = &i;
    }
  }
  if (base_ == nullptr) {
    *error = path + " holds no VOLUME instance of a DICOM whole-slide image" +
             (lastWhy.empty() ? std::string() : " (" + lastWhy + ")");
    return false;
  }
  if (base_->totalColumns > kMaxImageSide || base_->totalRows > kMaxImageSide) {
    *error = base_->path + ": a pixel matrix larger than a slide may be";
    return false;
  }
  width_ = base_->totalColumns;
  height_ = base_->totalRows;
  const uint32_t planes = static_cast<uint32_t>(base_->depths.size());
  if (plane != kMiddlePlane && plane >= planes) {
    *error = base_->path + " has " + std::to_string(planes) + " focal planes, not plane " + std::to_string(plane);
    return false;
  }
  base_->SelectPlane(plane == kMiddlePlane ? (planes - 1) / 2 : plane);
  // Label and overview of the same study (they may sit in a series of their own).
  const std::string study = Text(base_->Data(), DCM_StudyInstanceUID);
  for (const Instance& i : instances_) {
    if (Text(i.Data(), DCM_StudyInstanceUID) != study) continue;
    if (i.flavor == "LABEL" && label_ == nullptr) label_ = &i;
    if (i.flavor == "OVERVIEW" && overview_ == nullptr) overview_ = &i;
  }
  DcmDataset* ds = base_->Data();
  Float64 spacing = 0.0, across = 0.0, power = 0.0;
  // A scan's pixels are square: row and column spacings that differ are no calibration (a converter
  // that knew none spread a default extent over the picture) and are left unknown.
  if (ds->findAndGetFloat64(DCM_PixelSpacing, spacing, 0, true).good() &&
      ds->findAndGetFloat64(DCM_PixelSpacing, across, 1, true).good() && spacing > 0 &&
      std::fabs(spacing - across) <= 1e-6 * spacing) {
    mpp_ = spacing * 1000.0;
  }
  if (ds->findAndGetFloat64(DCM_ObjectiveLensPower, power, 0, true).good() && power > 0) magnification_ = power;
  // "unknown" is what an export writes for a value the equipment module demands and the slide lacked.
  auto known = [](const std::string& v) { return v == "unknown" ? std::string() : v; };
  identity_.manufacturer = known(Text(ds, DCM_Manufacturer));
  identity_.model = known(Text(ds, DCM_ManufacturerModelName));
  identity_.serial = known(Text(ds, DCM_DeviceSerialNumber));
  // The scanner's software first; the converter that wrote the instance after it is left out.
  std::string software = Text(ds, DCM_SoftwareVersions);
  const size_t converter = software.rfind("\\qrx ");
  if (converter != std::string::npos) software.resize(converter);
  if (software.rfind("qrx ", 0) == 0) software.clear();
  identity_.software = software;
  return true;
}

bool DicomSource::LoadBand(uint32_t tileRow, std::string* error) {
  Band& band = *band_;
  if (band.owner == this && band.row == tileRow) return true;
  band.owner = nullptr;  // until it is whole
  band.pixels.assign(size_t{width_} * base_->rows * 3, 255);
  const uint32_t cols = (width_ + base_->columns - 1) / base_->columns;
  RgbPicture tile;
  for (uint32_t c = 0; c < cols; ++c) {
    const auto found = base_->frameAt.find({c, tileRow});
    if (found == base_->frameAt.end()) continue;  // a hole of a sparse level: white
    if (!base_->DecodeFrame(found->second, &tile, error)) return false;
    const uint32_t x = c * base_->columns, w = std::min(base_->columns, width_ - x);
    for (uint32_t r = 0; r < base_->rows; ++r) {
      memcpy(band.pixels.data() + (size_t{r} * width_ + x) * 3, tile.pixels.data() + size_t{r} * base_->columns * 3,
             size_t{w} * 3);
    }
  }
  band.owner = this;
  band.row = tileRow;
  return true;
}

bool DicomSource::ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t row = y + r;
    if (!LoadBand(row / base_->rows, error)) return false;
    memcpy(rgb + size_t{r} * width_ * 3, band_->pixels.data() + size_t{row % base_->rows} * width_ * 3,
           size_t{width_} * 3);
  }
  return true;
}

}  // namespace

bool IsDicomInput(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return HasDicomMagic(path);
  for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) {
    if (e.is_regular_file(ec) && HasDicomMagic(e.path().string())) return true;
  }
  return false;
}

namespace {

// The folder to open: `path` itself, or for a DICOMweb series URL a temporary folder its instances
// are retrieved into (`series` then names the series).
bool Retrieve(const std::string& path, std::shared_ptr<TemporaryFolder>* temporary, std::string* folder,
              std::string* series, std::string* error) {
  *folder = path;
  if (!IsDicomWebSeriesUrl(path)) return true;
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/qrx-dicomweb-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    *error = "cannot create a temporary folder: " + std::string(strerror(errno));
    return false;
  }
  *temporary = std::make_shared<TemporaryFolder>();
  (*temporary)->path = *folder = name;
  return RetrieveDicomWebSeries(path, name, series, error);
}

}  // namespace

std::unique_ptr<ImageSource> OpenDicomSource(const std::string& path, std::string* error) {
  auto source = std::make_unique<DicomSource>();
  std::string folder, series;
  if (!Retrieve(path, &source->temporary_, &folder, &series, error)) return nullptr;
  return source->Open(folder, series, DicomSource::kMiddlePlane, error) ? std::move(source) : nullptr;
}

bool OpenDicomPlanes(const std::string& path, PlaneStack* stack, std::string* error) {
  std::shared_ptr<TemporaryFolder> temporary;
  std::string folder, series;
  if (!Retrieve(path, &temporary, &folder, &series, error)) return false;
  auto first = std::make_unique<DicomSource>();
  first->temporary_ = temporary;
  if (!first->Open(folder, series, 0, error)) return false;
  const std::vector<double> depths = first->Depths();
  const size_t count = depths.size();
  if (count == 1) {
    stack->planes.push_back(std::move(first));
    stack->what = "DICOM series";
    return true;
  }
  // The stack goes from the top of the section down: from the coverslip towards the glass, the
  // reverse of the Z offsets, which grow from the glass up.
  std::vector<std::unique_ptr<ImageSource>> planes(count);
  const bool known = first->DepthsKnown();
  const std::shared_ptr<Band> band = std::make_shared<Band>();
  first->ShareBand(band);
  planes[count - 1] = std::move(first);
  for (size_t i = 0; i + 1 < count; ++i) {
    auto source = std::make_unique<DicomSource>();
    source->temporary_ = temporary;
    source->ShareBand(band);
    if (!source->Open(folder, series, static_cast<uint32_t>(count - 1 - i), error)) return false;
    planes[i] = std::move(source);
  }
  stack->planes = std::move(planes);
  stack->offsetsUm.clear();
  for (size_t i = 0; known && i < count; ++i) stack->offsetsUm.push_back(depths.back() - depths[count - 1 - i]);
  stack->what = "DICOM series with " + std::to_string(count) + " focal planes";
  return true;
}

}  // namespace qrx_tool
