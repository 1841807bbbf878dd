// qrx export to DICOM: a folder of DICOM files, one VL Whole Slide Microscopy Image instance per
// stored level (full resolution first), then the label, the overview (our preview) and the
// thumbnail, all in one series, with JPEG Baseline frames.
//
// A level's frames are the cells of its stored tile grid (QrxLevelInfo's tile size from the
// canvas' corner, tile_grid.h). Each cell is one of three kinds, as in the TIFF export:
//   passed through  one stored tile is exactly the cell, in the level's chroma sampling: its
//                   stream is the frame, byte for byte;
//   hole            no stored tile touches the cell (regions of interest leave it out): the
//                   level's white frame, one white tile encoded once and repeated;
//   encoded         anything else (a tile cut by a region's or the canvas' edge, regions off the
//                   grid): its pixels are read with QrxReadRegionPixels, the edge repeated past the
//                   canvas, and encoded once at the level's stored quality and sampling.
// Every level is therefore a full grid (TILED_FULL). TILED_SPARSE would let a level leave its
// holes out, but dicom3tools' validator counts the frames of a full grid for every instance whose
// per-frame groups match its frames, sparse or not (its expected count is optical paths x focal
// planes x tile rows x tile columns, the two counts taken as 1 when absent), so no attribute
// makes a sparse level pass it; a white frame of a few hundred bytes per hole costs little.
// A slide of several focal planes gives each level's instance every plane, a full grid each, the
// planes from the glass up, every frame placed by its Plane Position (Slide) with its depth
// (TILED_SPARSE with every cell present: planes x cells frames, as the validator counts them).
// DCMTK builds every dataset and writes every file. A passed-through frame is not held: its item
// reads the tile from the slide file while DCMTK writes it (TileFactory). Every instance is made
// first and then all are written at once, a thread per file.
//
// UIDs are 2.25 UIDs of name-based UUIDs (NameBasedUid) of the slide's identity (its size, its
// first bytes and its tile index) with the options given, so the same export made twice gives the
// same UIDs. The acquisition time is the scan's (AcquisitionTime), unless AcquisitionDateTime is
// given.
#include "tools/qrx/export_dicom.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fcntl.h>
#include <lcms2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/qrx/commands.h"
#include "tools/qrx/dicom_web.h"
#include "tools/qrx/export.h"
#include "tools/qrx/output_file.h"
#include "tools/qrx/progress.h"
#include "tools/qrx/report.h"
#include "tools/qrx/slide_layout.h"
#include "tools/qrx/source_properties.h"
#include "tools/qrx/tiff_jpeg_tiles.h"
#include "tools/qrx/tile_codec.h"
#include "tools/qrx/tile_grid.h"
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {

// ---- UIDs and the attributes file ----

std::string NameBasedUid(const uint8_t (&space)[16], const std::string& name) {
  // Version 5 UUID: SHA-1 of the namespace and the name, version and variant bits set.
  std::string input(reinterpret_cast<const char*>(space), sizeof(space));
  input += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  unsigned __int128 value = 0;
  for (int i = 0; i < 16; ++i) value = (value << 8) | digest[i];
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return "2.25." + digits;
}

std::string NameBasedUid(const std::string& name) {
  // This program's own namespace for the UIDs of its exports.
  static const uint8_t kNamespace[16] = {0x6f, 0x1c, 0x3a, 0x52, 0x9e, 0x04, 0x4d, 0x1b,
                                         0x8a, 0x6e, 0x51, 0x2c, 0x07, 0xd3, 0xe4, 0x90};
  return NameBasedUid(kNamespace, name);
}

namespace {

// A JSON string at `at` (its opening quote); the escapes JSON allows, \u as UTF-8.
bool JsonString(const std::string& text, size_t* at, std::string* out) {
  size_t i = *at + 1;
  out->clear();
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i >= text.size()) return false;
    c = text[i++];
    switch (c) {
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'u': {
        if (i + 4 > text.size()) return false;
        const unsigned long code = strtoul(text.substr(i, 4).c_str(), nullptr, 16);
        i += 4;
        if (code < 0x80) {
          out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          out->push_back(static_cast<char>(0xC0 | (code >> 6)));
          out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          out->push_back(static_cast<char>(0xE0 | (code >> 12)));
          out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        break;
      }
      default:
        out->push_back(c);
    }
  }
  if (i >= text.size()) return false;
  *at = i + 1;
  return true;
}

void SkipBlanks(const std::string& text, size_t* at) {
  while (*at < text.size() && isspace(static_cast<unsigned char>(text[*at]))) ++*at;
}

}  // namespace

bool ReadDicomAttributes(const std::string& path, std::map<std::string, std::string>* attributes, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  size_t at = 0;
  const std::string shape = path + " must hold one JSON object of DICOM keywords and string values";
  SkipBlanks(text, &at);
  if (at >= text.size() || text[at++] != '{') {
    *error = shape;
    return false;
  }
  SkipBlanks(text, &at);
  if (at < text.size() && text[at] == '}') return true;
  while (true) {
    std::string key, value;
    SkipBlanks(text, &at);
    if (at >= text.size() || text[at] != '"' || !JsonString(text, &at, &key)) break;
    SkipBlanks(text, &at);
    if (at >= text.size() || text[at++] != ':') break;
    SkipBlanks(text, &at);
    if (at >= text.size() || text[at] != '"' || !JsonString(text, &at, &value)) break;
    (*attributes)[key] = value;
    SkipBlanks(text, &at);
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at < text.size() && text[at] == '}') {
      ++at;
      SkipBlanks(text, &at);
      if (at == text.size()) return true;
    }
    break;
  }
  *error = shape;
  return false;
}

namespace {

constexpr const char* kCommand = "export";
// What a value the DICOM object must have reads when the slide does not know it.
constexpr const char* kUnknown = "unknown";
// The slide records no depth of its focal plane; one micrometre stands for a single plane of a
// brightfield scan in the volume's depth and the pixels' thickness.
constexpr double kPlaneDepthMm = 0.001;
// Frames of all levels handled at most.
constexpr uint64_t kMaxFrames = 1ull << 26;
// Cells handed to the workers at once.
constexpr size_t kBatchCells = 256;

enum class Cell : uint8_t { kHole, kPass, kEncode };

// One VL Whole Slide Microscopy Image instance to write.
struct Instance {
  std::string fileName;                      // in the output folder
  std::string imageType;                     // the four values of ImageType and FrameType
  uint32_t columns = 0, rows = 0;            // of a frame
  uint32_t totalColumns = 0, totalRows = 0;  // of the level's pixel matrix
  double spacingMm = 0;                      // pixel spacing, 0 when not known
  bool monochrome = false;
  bool label = false;  // the slide's label shows in the picture (label, overview)
  // The frames as the pixel items that will hold them, each filled once where it is made.
  std::vector<std::unique_ptr<DcmPixelItem>> frames;
  uint64_t rawBytes = 0;  // of the pixels, for the compression ratio
  // A level of several focal planes: each plane's Z offset in micrometres, in the order of the
  // frames (plane by plane, each a full grid of `gridColumns` x `gridRows` in row order); empty
  // for one plane.
  std::vector<double> planeZUm;
  uint32_t gridColumns = 0, gridRows = 0;
};

// One level of one focal plane.
struct Level {
  uint32_t plane = 0;  // the focal plane's position (QrxFocalPlane::position)
  QrxLevelInfo info{};
  std::vector<QrxTileRecord> tiles;
  std::vector<Cell> cells;
  std::vector<uint32_t> passTile;  // per cell: the one stored tile that is the cell
  LevelTileCoding coding;
  uint32_t cols = 0, rows = 0;
};

std::string Trimmed(const char* text, size_t capacity) {
  std::string value(text, strnlen(text, capacity));
  while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

std::string DecimalText(double value) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%.10g", value);  // a DS holds 16 characters at most
  std::string text = buffer;
  if (text.size() > 16) {
    snprintf(buffer, sizeof(buffer), "%.8g", value);
    text = buffer;
  }
  return text;
}

std::string Stem(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// An sRGB profile made by Little CMS: our tiles hold sRGB pixels (the scanner's camera output as
// JPEG YCbCr), and a colour image needs the profile of its colours. Little CMS dates the profile
// when it is made; its header gets `when` (YYYYMMDDHHMMSS, the acquisition time) in its place, so
// that the same slide exported twice gives the same files.
std::vector<uint8_t> SrgbProfile(const std::string& when) {
  std::vector<uint8_t> bytes;
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  if (profile == nullptr) return bytes;
  cmsUInt32Number size = 0;
  if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  // The header's date and time: six big-endian 16-bit numbers at byte 24 (year, month, day, hours,
  // minutes, seconds).
  if (bytes.size() >= 36 && when.size() >= 14) {
    const int fields[6] = {std::stoi(when.substr(0, 4)), std::stoi(when.substr(4, 2)),  std::stoi(when.substr(6, 2)),
                           std::stoi(when.substr(8, 2)), std::stoi(when.substr(10, 2)), std::stoi(when.substr(12, 2))};
    for (int i = 0; i < 6; ++i) {
      bytes[24 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
      bytes[25 + 2 * i] = static_cast<uint8_t>(fields[i] & 0xFF);
    }
  }
  cmsCloseProfile(profile);
  return bytes;
}

void PutCode(DcmItem* item, const DcmTagKey& sequence, const char* value, const char* scheme, const char* meaning) {
  DcmItem* code = nullptr;
  if (item->findOrCreateSequenceItem(sequence, code, -2).bad() || code == nullptr) return;
  code->putAndInsertString(DCM_CodeValue, value);
  code->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
  code->putAndInsertString(DCM_CodeMeaning, meaning);
}

DcmItem* NewItem(DcmItem* parent, const DcmTagKey& sequence) {
  DcmItem* item = nullptr;
  if (parent->findOrCreateSequenceItem(sequence, item, -2).bad()) return nullptr;
  return item;
}

// A pixel item holding `length` bytes of `data` (its one copy of them). False when DCMTK cannot
// hold them.
bool MakeItem(const uint8_t* data, size_t length, std::unique_ptr<DcmPixelItem>* item) {
  if (length > 0xFFFFFFF0u) return false;
  auto made = std::make_unique<DcmPixelItem>(DcmTag(DCM_PixelItemTag));
  Uint8* bytes = nullptr;
  if (made->createUint8Array(static_cast<Uint32>(length), bytes).bad() || bytes == nullptr) return false;
  memcpy(bytes, data, length);
  *item = std::move(made);
  return true;
}

// ---- passed-through frames, read from the slide file as DCMTK writes them ----
//
// A stored tile that passes through is not held: its pixel item gets its value from this stream,
// which DCMTK opens when it writes the item, so the bytes go from the slide file's page cache into
// the instance's file once. The stream is the tile's `length` bytes at `offset` of the slide file
// (the descriptor the exporter holds open), then a zero byte when the length is odd (an item's
// value has an even length).

class TileBytes : public DcmProducer {
 public:
  TileBytes(int fd, uint64_t offset, uint32_t length)
      : fd_(fd), offset_(offset), length_(length), total_(length + (length & 1u)) {}
  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return at_ >= total_; }
  offile_off_t avail() override { return static_cast<offile_off_t>(total_ - at_); }
  offile_off_t read(void* buffer, offile_off_t size) override {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(std::max<offile_off_t>(size, 0)), total_ - at_);
    uint64_t done = 0;
    while (done < want) {
      if (at_ + done >= length_) {  // the pad byte
        out[done++] = 0;
        continue;
      }
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - done, length_ - (at_ + done)));
      const ssize_t got = pread(fd_, out + done, chunk, static_cast<off_t>(offset_ + at_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // the slide file shrank or failed: DCMTK's write fails with this status
        status_ = EC_InvalidStream;
        break;
      }
      done += static_cast<uint64_t>(got);
    }
    at_ += done;
    return static_cast<offile_off_t>(done);
  }
  offile_off_t skip(offile_off_t size) override {
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max<offile_off_t>(size, 0)), total_ - at_);
    at_ += n;
    return static_cast<offile_off_t>(n);
  }
  void putback(offile_off_t size) override {
    at_ -= std::min<uint64_t>(static_cast<uint64_t>(std::max<offile_off_t>(size, 0)), at_);
  }

 private:
  const int fd_;
  const uint64_t offset_;
  const uint64_t length_, total_;
  uint64_t at_ = 0;
  OFCondition status_ = EC_Normal;
};

// Holds the producer so that it is built before the DcmInputStream that reads it.
struct TileBytesHolder {
  explicit TileBytesHolder(int fd, uint64_t offset, uint32_t length) : bytes(fd, offset, length) {}
  TileBytes bytes;
};

class TileFactory : public DcmInputStreamFactory {
 public:
  TileFactory(int fd, uint64_t offset, uint32_t length) : fd_(fd), offset_(offset), length_(length) {}
  DcmInputStream* create() const override;
  DcmInputStreamFactory* clone() const override { return new TileFactory(*this); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  const int fd_;
  const uint64_t offset_;
  const uint32_t length_;
};

class TileStream : private TileBytesHolder, public DcmInputStream {
 public:
  TileStream(int fd, uint64_t offset, uint32_t length)
      : TileBytesHolder(fd, offset, length), DcmInputStream(&bytes), fd_(fd), offset_(offset), length_(length) {}
  DcmInputStreamFactory* newFactory() const override { return new TileFactory(fd_, offset_, length_); }

 private:
  const int fd_;
  const uint64_t offset_;
  const uint32_t length_;
};

DcmInputStream* TileFactory::create() const { return new TileStream(fd_, offset_, length_); }

// A pixel item whose value is the stored tile `length` bytes at `offset` of the slide file `fd`.
bool MakeLazyItem(int fd, uint64_t offset, uint32_t length, std::unique_ptr<DcmPixelItem>* item) {
  if (length > 0xFFFFFFF0u) return false;
  auto made = std::make_unique<DcmPixelItem>(DcmTag(DCM_PixelItemTag));
  // The element owns the factory from here.
  if (made->createValueFromTempFile(new TileFactory(fd, offset, length), length + (length & 1u), EBO_LittleEndian)
          .bad()) {
    return false;
  }
  *item = std::move(made);
  return true;
}

// The frame header of a JPEG stream: its size and the container's name of its chroma sampling.
struct FrameFacts {
  uint32_t width = 0, height = 0;
  uint32_t sampling = QRX_SAMPLING_UNKNOWN;
};

bool ReadFrameFacts(const uint8_t* stream, size_t length, FrameFacts* facts) {
  size_t at = 2;  // after the start of image
  while (at + 4 <= length) {
    if (stream[at] != 0xFF) return false;
    const uint8_t marker = stream[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t segment = (size_t{stream[at + 2]} << 8) | stream[at + 3];
    if (segment < 2 || at + 2 + segment > length) return false;
    if (marker == 0xC0) {  // baseline frame: precision, height, width, components, then per component
      if (segment < 8 + 3 * 3) return false;
      const uint8_t* body = stream + at + 4;
      facts->height = (uint32_t{body[1]} << 8) | body[2];
      facts->width = (uint32_t{body[3]} << 8) | body[4];
      const uint8_t luma = body[7];
      facts->sampling = luma == 0x11   ? QRX_SAMPLING_444
                        : luma == 0x21 ? QRX_SAMPLING_422
                        : luma == 0x22 ? QRX_SAMPLING_420
                                       : QRX_SAMPLING_UNKNOWN;
      return true;
    }
    if (marker == 0xDA) return false;  // a scan before any frame header
    at += 2 + segment;
  }
  return false;
}

void PutEmptySequence(DcmItem* item, const DcmTagKey& tag) { item->insertEmptyElement(tag); }

class DicomExporter {
 public:
  explicit DicomExporter(const ExportJob& job)
      : job_(job), pool_(std::max(1u, std::thread::hardware_concurrency())), codecs_(pool_.Size()) {}
  DicomExporter(const DicomExporter&) = delete;
  DicomExporter& operator=(const DicomExporter&) = delete;
  ~DicomExporter() {
    if (slideFd_ >= 0) close(slideFd_);
  }
  int Run();

 private:
  int Fail(const std::string& message) {
    PrintError(kCommand, message);
    return kExitFailure;
  }
  [[nodiscard]] bool ReadSlide(std::string* error);
  [[nodiscard]] bool ReadPlanes(std::string* error);
  [[nodiscard]] bool PlanLevel(uint32_t number, Level* level, std::string* error);
  [[nodiscard]] bool MakeLevel(uint32_t number, std::vector<Level>& planes, Instance* instance, std::string* error);
  // The frames of one plane of a level, from frames[first] on.
  [[nodiscard]] bool MakePlaneFrames(uint32_t number, Level& level, Instance* instance, size_t first,
                                     std::string* error);
  [[nodiscard]] bool MakeFrame(uint32_t number, const Level& level, uint64_t cell, TileCodec& codec,
                               std::vector<uint8_t>* pixels, std::vector<uint8_t>* encoded,
                               std::unique_ptr<DcmPixelItem>* frame, bool* passed, std::string* error);
  [[nodiscard]] bool MakePicture(const char* name, uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*),
                                 Instance* instance, bool* present, std::string* error);
  // Writes `instance` (its frames go into the file's dataset, leaving `instance` without them).
  [[nodiscard]] bool WriteInstance(Instance& instance, uint32_t number, const std::string& folder, std::string* error);
  // Writes every instance (`numbers` their instance numbers), several files at once.
  [[nodiscard]] bool WriteInstances(std::vector<Instance>& instances, const std::vector<uint32_t>& numbers,
                                    const std::string& folder, std::string* error);
  void PutCommon(DcmDataset* ds, const Instance& instance, uint32_t number);
  void OpenSlideFile();
  std::string Identity() const;

  const ExportJob& job_;
  WorkerPool pool_;
  std::vector<TileCodec> codecs_;
  QrxConfigInfo config_{};
  QrxScannerInfo scanner_{};
  std::vector<std::vector<Level>> levels_;  // per level, per focal plane in the frames' order
  // The focal planes in the frames' order (from the glass up) and their Z offsets in micrometres.
  std::vector<QrxFocalPlane> planes_;
  std::vector<double> planeZUm_;
  std::string identity_;
  std::string studyUid_, seriesUid_, picturesSeriesUid_, frameOfReferenceUid_, dimensionUid_, specimenUid_;
  std::string acquisition_;  // YYYYMMDDHHMMSS
  std::vector<uint8_t> iccProfile_;
  std::unique_ptr<Progress> progress_;
  // The slide file, open for reading passed-through tiles while their items are written (-1 for a
  // slide at a URL or a file that is no longer the one the reader opened), and its size.
  int slideFd_ = -1;
  uint64_t slideSize_ = 0;
  uint64_t passed_ = 0, encoded_ = 0, holes_ = 0;
  std::vector<std::string> written_;  // instance names, for the summary
};

// ---- the slide: configuration, scanner, levels and their cells ----

bool DicomExporter::ReadSlide(std::string* error) {
  uint32_t count = 0;
  uint32_t code = QrxReadConfig(job_.reader, &config_);
  if (code == 0) code = QrxGetLayerNum(job_.reader, &count);
  if (code != 0) {
    *error = "cannot read the slide's configuration: error " + DescribeCode(code);
    return false;
  }
  if (count == 0) {
    *error = "the slide has no pyramid levels";
    return false;
  }
  if (QrxReadScannerInfo(job_.reader, &scanner_) != 0) scanner_ = QrxScannerInfo{};
  if (!ReadPlanes(error)) return false;
  levels_.assign(count, std::vector<Level>(planes_.size()));
  uint64_t frames = 0;
  for (uint32_t n = 0; n < count; ++n) {
    for (size_t p = 0; p < planes_.size(); ++p) {
      levels_[n][p].plane = planes_[p].position;
      if (!PlanLevel(n, &levels_[n][p], error)) return false;
      frames += levels_[n][p].cells.size();
    }
    if (frames > kMaxFrames) {
      *error = "the slide's tile grids hold more than " + std::to_string(kMaxFrames) + " tiles; too large to export";
      return false;
    }
  }
  return true;
}

// The focal planes in the order DICOM gives the frames of a level: along the depth from the glass
// towards the coverslip. A plane's distance is from plane 0, positive deeper (towards the glass):
// the deepest plane is Z 0 and each other lies its distance less above it. Planes without a stated
// distance keep their positions' order, one micrometre apart (the depth stated for one plane).
bool DicomExporter::ReadPlanes(std::string* error) {
  uint32_t count = 0;
  uint32_t code = QrxGetFocalPlanes(job_.reader, nullptr, 0, &count);
  std::vector<QrxFocalPlane> planes(count);
  if (code == 0 && count > 0) code = QrxGetFocalPlanes(job_.reader, planes.data(), count, &count);
  if (code != 0 || count == 0) {
    *error = "cannot read the slide's focal planes: error " + DescribeCode(code);
    return false;
  }
  planes.resize(count);
  const bool measured =
      std::all_of(planes.begin(), planes.end(), [](const QrxFocalPlane& p) { return std::isfinite(p.distanceUm); });
  if (measured) {
    std::stable_sort(planes.begin(), planes.end(),
                     [](const QrxFocalPlane& a, const QrxFocalPlane& b) { return a.distanceUm > b.distanceUm; });
  }
  planes_ = planes;
  planeZUm_.clear();
  for (size_t i = 0; i < planes.size(); ++i) {
    planeZUm_.push_back(measured ? static_cast<double>(planes.front().distanceUm) - planes[i].distanceUm
                                 : static_cast<double>(i) * kPlaneDepthMm * 1000.0);
  }
  return true;
}

bool DicomExporter::PlanLevel(uint32_t number, Level* level, std::string* error) {
  const std::string name = "level " + std::to_string(number);
  uint32_t code = QrxGetPlaneLevelInfo(job_.reader, level->plane, number, &level->info);
  uint32_t count = 0;
  if (code == 0) code = QrxGetPlaneTileRecords(job_.reader, level->plane, number, nullptr, 0, &count);
  level->tiles.assign(count, QrxTileRecord{});
  if (code == 0 && count > 0) {
    code = QrxGetPlaneTileRecords(job_.reader, level->plane, number, level->tiles.data(), count, &count);
    level->tiles.resize(count);
  }
  if (code != 0) {
    *error = "cannot read the tile index of " + name + ": error " + DescribeCode(code);
    return false;
  }
  const QrxLevelInfo& info = level->info;
  const std::optional<TileGrid> grid =
      TileGrid::Of(Rect(0, 0, info.width, info.height), info.tileWidth, info.tileHeight);
  // DICOM frames are at most 65535 pixels on a side (Rows and Columns are 16-bit).
  if (!grid || info.width == 0 || info.height == 0 || info.tileWidth > 65535 || info.tileHeight > 65535) {
    *error = name + " has no canvas or no tile size DICOM frames can take";
    return false;
  }
  level->cols = grid->Cols();
  level->rows = grid->Rows();
  const uint64_t cellCount = grid->CellCount();
  if (cellCount > kMaxFrames) {
    *error = name + " has too many tiles to export";
    return false;
  }
  level->cells.assign(cellCount, Cell::kHole);
  level->passTile.assign(cellCount, UINT32_MAX);
  std::vector<uint8_t> covering(cellCount, 0);
  for (uint32_t i = 0; i < level->tiles.size(); ++i) {
    const QrxTileRecord& t = level->tiles[i];
    if (t.width == 0 || t.height == 0 || t.x >= info.width || t.y >= info.height) continue;
    const uint32_t c0 = t.x / info.tileWidth, r0 = t.y / info.tileHeight;
    const uint32_t c1 =
        std::min<uint32_t>(static_cast<uint32_t>((uint64_t{t.x} + t.width - 1) / info.tileWidth), level->cols - 1);
    const uint32_t r1 =
        std::min<uint32_t>(static_cast<uint32_t>((uint64_t{t.y} + t.height - 1) / info.tileHeight), level->rows - 1);
    for (uint32_t r = r0; r <= r1; ++r) {
      for (uint32_t c = c0; c <= c1; ++c) {
        const uint64_t cell = grid->Index(c, r);
        if (covering[cell] < 2) ++covering[cell];
        level->passTile[cell] = i;
      }
    }
  }
  level->coding = ReadLevelTileCoding(job_.reader, number);
  for (uint64_t cell = 0; cell < cellCount; ++cell) {
    if (covering[cell] == 0) continue;
    const QrxTileRecord& t = level->tiles[level->passTile[cell]];
    const Rect r = grid->Cell(static_cast<uint32_t>(cell % level->cols), static_cast<uint32_t>(cell / level->cols));
    // A frame is always a whole tile: a cell the canvas cuts is encoded, its edge repeated beyond.
    const bool exact =
        covering[cell] == 1 && t.x == r.x && t.y == r.y && t.width == info.tileWidth && t.height == info.tileHeight;
    level->cells[cell] = exact ? Cell::kPass : Cell::kEncode;
  }
  return true;
}

// ---- frames ----

void DicomExporter::OpenSlideFile() {
  QrxSourceInfo source{};
  if (QrxGetSourceInfo(job_.reader, &source) != 0 || source.kind != QRX_SOURCE_FILE) return;
  const int fd = open(job_.source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Only the file the reader opened: a path that names another file now is read through the reader.
  if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == source.device &&
      static_cast<uint64_t>(st.st_ino) == source.inode) {
    slideFd_ = fd;
    slideSize_ = source.size;
    return;
  }
  if (fd >= 0) close(fd);
}

bool DicomExporter::MakeFrame(uint32_t number, const Level& level, uint64_t cell, TileCodec& codec,
                              std::vector<uint8_t>* pixels, std::vector<uint8_t>* encoded,
                              std::unique_ptr<DcmPixelItem>* frame, bool* passed, std::string* error) {
  const QrxLevelInfo& info = level.info;
  const uint32_t col = static_cast<uint32_t>(cell % level.cols), row = static_cast<uint32_t>(cell / level.cols);
  const uint32_t x = col * info.tileWidth, y = row * info.tileHeight;
  *passed = false;
  if (level.cells[cell] == Cell::kPass) {
    const QrxTileRecord& t = level.tiles[level.passTile[cell]];
    // The frame must be what the instance says of every frame: baseline YCbCr in the level's
    // sampling and tile size. A stream that is not is encoded like a cut tile. (Only the markers
    // are read: estimating the quality of every tile would cost more than the copy.)
    auto fits = [&](const uint8_t* head, size_t headLength, const uint8_t* tail, size_t length) {
      FrameFacts facts;
      return length >= 4 && InspectJpegStream(head, headLength) == StreamVerdict::kCopyable &&
             ReadFrameFacts(head, headLength, &facts) && facts.width == info.tileWidth &&
             facts.height == info.tileHeight && facts.sampling == level.coding.sampling && tail[0] == 0xFF &&
             tail[1] == 0xD9;
    };
    // From the slide file: its header and its last two bytes are read here, the rest by DCMTK as
    // it writes the item. A header longer than the first bytes read takes the reader's way below.
    if (slideFd_ >= 0 && t.bytes >= 4 && t.offset <= slideSize_ && t.bytes <= slideSize_ - t.offset) {
      uint8_t head[4096], tail[2];
      const size_t headLength = std::min<size_t>(sizeof(head), t.bytes);
      if (pread(slideFd_, head, headLength, static_cast<off_t>(t.offset)) == static_cast<ssize_t>(headLength) &&
          pread(slideFd_, tail, 2, static_cast<off_t>(t.offset + t.bytes - 2)) == 2 &&
          fits(head, headLength, tail, t.bytes) && MakeLazyItem(slideFd_, t.offset, t.bytes, frame)) {
        *passed = true;
        return true;
      }
    }
    QrxImageInfo tile{};
    const uint32_t code = QrxReadPlaneStoredTile(job_.reader, level.plane, number, t.x, t.y, &tile);
    if (code == 0) {
      if (tile.dataLen >= 4 && fits(tile.data, tile.dataLen, tile.data + tile.dataLen - 2, tile.dataLen) &&
          MakeItem(tile.data, tile.dataLen, frame)) {
        QrxDestroyImage(&tile);
        *passed = true;
        return true;
      }
    }
    QrxDestroyImage(&tile);
  }
  const uint32_t w = std::min(info.tileWidth, info.width - x), h = std::min(info.tileHeight, info.height - y);
  const size_t stride = size_t{info.tileWidth} * 3;
  pixels->assign(stride * info.tileHeight, 255);
  uint32_t code =
      QrxReadPlaneRegionPixels(job_.reader, level.plane, number, x, y, w, h, QRX_PIXEL_RGB, pixels->data(), stride);
  if (code != 0) {
    if (!job_.skipDamaged) {
      *error = "cannot read the pixels of level " + std::to_string(number) + " at (" + std::to_string(x) + ", " +
               std::to_string(y) + "): error " + DescribeCode(code) + " (--skip-damaged exports them white)";
      return false;
    }
    fprintf(stderr, "qrx export: damaged source tile exported as white: level %u (%u, %u) %u x %u: error %s\n", number,
            x, y, w, h, DescribeCode(code).c_str());
    std::fill(pixels->begin(), pixels->end(), 255);
  }
  // Past the canvas the frame repeats its last column and row: readers ignore those pixels, and a
  // flat continuation keeps the edge free of the ringing a jump to white would bring.
  uint8_t* rgb = pixels->data();
  if (w < info.tileWidth) {
    for (uint32_t row = 0; row < h; ++row) {
      uint8_t* line = rgb + row * stride;
      for (uint32_t col = w; col < info.tileWidth; ++col) memcpy(line + col * 3, line + (w - 1) * 3, 3);
    }
  }
  for (uint32_t row = h; row < info.tileHeight; ++row) memcpy(rgb + row * stride, rgb + (h - 1) * stride, stride);
  code = codec.Encode(pixels->data(), info.tileWidth, info.tileHeight, stride, level.coding.quality, encoded,
                      level.coding.sampling);
  if (code == 0 && !MakeItem(encoded->data(), encoded->size(), frame)) code = kCodecRefused;
  if (code != 0) {
    *error = "cannot encode a tile of level " + std::to_string(number) + ": error " + DescribeCode(code);
    return false;
  }
  return true;
}

bool DicomExporter::MakeLevel(uint32_t number, std::vector<Level>& planes, Instance* instance, std::string* error) {
  const QrxLevelInfo& info = planes[0].info;
  for (const Level& level : planes) {
    if (level.info.width != info.width || level.info.height != info.height || level.info.tileWidth != info.tileWidth ||
        level.info.tileHeight != info.tileHeight || level.coding.sampling != planes[0].coding.sampling) {
      *error = "the focal planes of level " + std::to_string(number) + " differ in size, tiles or sampling";
      return false;
    }
  }
  instance->fileName = "level-" + std::to_string(number) + ".dcm";
  instance->imageType = number == 0 ? "ORIGINAL\\PRIMARY\\VOLUME\\NONE" : "DERIVED\\PRIMARY\\VOLUME\\RESAMPLED";
  instance->columns = info.tileWidth;
  instance->rows = info.tileHeight;
  instance->totalColumns = info.width;
  instance->totalRows = info.height;
  if (config_.mpp > 0 && std::isfinite(config_.mpp)) instance->spacingMm = config_.mpp * info.downsample / 1000.0;
  const size_t cellCount = planes[0].cells.size();
  instance->frames.resize(cellCount * planes.size());
  instance->rawBytes = uint64_t{info.tileWidth} * info.tileHeight * 3 * instance->frames.size();
  if (planes.size() > 1) {
    instance->planeZUm = planeZUm_;
    instance->gridColumns = planes[0].cols;
    instance->gridRows = planes[0].rows;
  }
  for (size_t p = 0; p < planes.size(); ++p) {
    if (!MakePlaneFrames(number, planes[p], instance, p * cellCount, error)) return false;
  }
  return true;
}

bool DicomExporter::MakePlaneFrames(uint32_t number, Level& level, Instance* instance, size_t first,
                                    std::string* error) {
  const QrxLevelInfo& info = level.info;
  // The holes' frame: one white tile at the level's coding, encoded once.
  std::vector<uint8_t> white;
  std::vector<uint64_t> cells;
  for (uint64_t cell = 0; cell < level.cells.size(); ++cell) {
    if (level.cells[cell] != Cell::kHole) {
      cells.push_back(cell);
    } else if (white.empty()) {
      const size_t stride = size_t{info.tileWidth} * 3;
      const std::vector<uint8_t> pixels(stride * info.tileHeight, 255);
      const uint32_t code = codecs_[0].Encode(pixels.data(), info.tileWidth, info.tileHeight, stride,
                                              level.coding.quality, &white, level.coding.sampling);
      if (code != 0) {
        *error = "cannot encode the white tile of level " + std::to_string(number) + ": error " + DescribeCode(code);
        return false;
      }
    }
  }
  for (uint64_t cell = 0; cell < level.cells.size(); ++cell) {
    if (level.cells[cell] != Cell::kHole) continue;
    if (!MakeItem(white.data(), white.size(), &instance->frames[first + cell])) {
      *error = "cannot hold the frames of level " + std::to_string(number);
      return false;
    }
    ++holes_;
  }
  std::vector<std::vector<uint8_t>> pixels(pool_.Size()), encoded(pool_.Size());
  std::mutex mutex;
  std::string failure;
  for (size_t batch = 0; batch < cells.size(); batch += kBatchCells) {
    const size_t count = std::min(kBatchCells, cells.size() - batch);
    pool_.ParallelFor(count, [&](size_t i, uint32_t worker) {
      bool passed = false;
      std::string why;
      if (!MakeFrame(number, level, cells[batch + i], codecs_[worker], &pixels[worker], &encoded[worker],
                     &instance->frames[first + cells[batch + i]], &passed, &why)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) failure = why;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      (passed ? passed_ : encoded_) += 1;
    });
    if (!failure.empty()) {
      *error = failure;
      return false;
    }
    if (progress_) progress_->Add(count);
  }
  return true;
}

// The label, preview or thumbnail as a one-frame instance; its stream passes through when it is
// baseline YCbCr or grey, else it is decoded and encoded once.
bool DicomExporter::MakePicture(const char* name, uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*),
                                Instance* instance, bool* present, std::string* error) {
  QrxImageInfo picture{};
  const uint32_t code = read(job_.reader, &picture);
  *present = false;
  if (code != 0) {
    QrxDestroyImage(&picture);
    if (IsAbsentPicture(code)) return true;
    if (job_.skipDamaged) {
      fprintf(stderr, "qrx export: damaged source picture left out: the %s cannot be read: error %s\n", name,
              DescribeCode(code).c_str());
      return true;
    }
    *error = "cannot read the " + std::string(name) + ": error " + DescribeCode(code);
    return false;
  }
  QrxJpegFacts facts{};
  (void)QrxReadJpegFacts(picture.data, picture.dataLen, 0, &facts);
  const bool grey = facts.components == 1 && facts.baseline && facts.singleScan && facts.tablesInStream;
  std::vector<uint8_t> frame;
  if (facts.damage[0] == '\0' && facts.baseline && (facts.passableAsYCbCr || grey)) {
    frame.assign(picture.data, picture.data + picture.dataLen);
    instance->monochrome = grey;
    instance->columns = facts.width;
    instance->rows = facts.height;
  } else {
    RgbPicture pixels;
    uint32_t c = facts.damage[0] == '\0' ? codecs_[0].Decode(picture.data, picture.dataLen, &pixels) : kCodecRefused;
    if (c == 0) {
      c = codecs_[0].Encode(pixels.pixels.data(), pixels.width, pixels.height, size_t{pixels.width} * 3,
                            QRX_DEFAULT_ATTACHED_QUALITY, &frame, QRX_SAMPLING_422);
    }
    if (c != 0) {
      QrxDestroyImage(&picture);
      const std::string why = facts.damage[0] != '\0' ? std::string(facts.damage) : "does not decode";
      if (job_.skipDamaged) {
        fprintf(stderr, "qrx export: damaged source picture left out: the %s: %s\n", name, why.c_str());
        return true;
      }
      *error = "the " + std::string(name) + " is damaged: " + why + " (--skip-damaged leaves it out)";
      return false;
    }
    instance->columns = pixels.width;
    instance->rows = pixels.height;
  }
  QrxDestroyImage(&picture);
  instance->totalColumns = instance->columns;
  instance->totalRows = instance->rows;
  instance->rawBytes = uint64_t{instance->columns} * instance->rows * (instance->monochrome ? 1 : 3);
  std::unique_ptr<DcmPixelItem> item;
  if (!MakeItem(frame.data(), frame.size(), &item)) {
    *error = "cannot hold the " + std::string(name);
    return false;
  }
  instance->frames.push_back(std::move(item));
  *present = true;
  return true;
}

// ---- datasets ----

std::string DicomExporter::Identity() const {
  // The slide's size, its first 64 KiB and its tile index name it; the options are part of what
  // is written, so they are part of the name too.
  std::string identity;
  QrxSourceInfo source{};
  if (QrxGetSourceInfo(job_.reader, &source) == 0) {
    identity += std::to_string(source.size) + ";";
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(65536, source.size)));
    if (QrxReadSourceBytes(job_.reader, 0, head.data(), head.size()) == 0) {
      identity.append(reinterpret_cast<const char*>(head.data()), head.size());
    }
  }
  for (const std::vector<Level>& planes : levels_) {
    for (const Level& level : planes) {
      for (const QrxTileRecord& t : level.tiles) {
        identity.append(reinterpret_cast<const char*>(&t), sizeof(t));
      }
    }
  }
  return identity;
}

void DicomExporter::PutCommon(DcmDataset* ds, const Instance& instance, uint32_t number) {
  const DicomOptions& o = job_.dicom;
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  ds->putAndInsertString(DCM_SOPClassUID, UID_VLWholeSlideMicroscopyImageStorage);
  ds->putAndInsertString(DCM_SOPInstanceUID, NameBasedUid(identity_ + "|instance|" + instance.fileName).c_str());
  // Patient and study: what the options say, present and empty otherwise.
  ds->putAndInsertString(DCM_PatientName, o.patientName.c_str());
  ds->putAndInsertString(DCM_PatientID, o.patientId.c_str());
  ds->putAndInsertString(DCM_PatientBirthDate, "");
  ds->putAndInsertString(DCM_PatientSex, "");
  ds->putAndInsertString(DCM_StudyInstanceUID, studyUid_.c_str());
  ds->putAndInsertString(DCM_StudyDate, acquisition_.substr(0, 8).c_str());
  ds->putAndInsertString(DCM_StudyTime, acquisition_.substr(8).c_str());
  ds->putAndInsertString(DCM_ReferringPhysicianName, "");
  ds->putAndInsertString(DCM_StudyID, "");
  ds->putAndInsertString(DCM_AccessionNumber, o.accession.c_str());
  // Series, frame of reference, equipment.
  ds->putAndInsertString(DCM_Modality, "SM");
  // The pyramid is one series, the label, overview and thumbnail a second one beside it (same
  // study, same frame of reference): viewers that take every instance of a series for a level of
  // one pyramid (Orthanc's WSI plugin) then show the pyramid as it is.
  const bool level = instance.imageType.find("VOLUME") != std::string::npos;
  ds->putAndInsertString(DCM_SeriesInstanceUID, level ? seriesUid_.c_str() : picturesSeriesUid_.c_str());
  ds->putAndInsertString(DCM_SeriesNumber, level ? "1" : "2");
  ds->putAndInsertString(DCM_FrameOfReferenceUID, frameOfReferenceUid_.c_str());
  ds->putAndInsertString(DCM_PositionReferenceIndicator, "SLIDE_CORNER");
  const std::string manufacturer = Trimmed(scanner_.manufacturer, sizeof(scanner_.manufacturer));
  const std::string model = Trimmed(scanner_.modelName, sizeof(scanner_.modelName));
  const std::string serial = Trimmed(scanner_.serialNumber, sizeof(scanner_.serialNumber));
  const std::string software = Trimmed(scanner_.softwareVersion, sizeof(scanner_.softwareVersion));
  // The equipment module wants all three; a slide that names none of them says so in words.
  ds->putAndInsertString(DCM_Manufacturer, manufacturer.empty() ? kUnknown : manufacturer.c_str());
  ds->putAndInsertString(DCM_ManufacturerModelName, model.empty() ? kUnknown : model.c_str());
  ds->putAndInsertString(DCM_DeviceSerialNumber, serial.empty() ? kUnknown : serial.c_str());
  // The scanner's software first, then this program, which wrote the instance.
  const std::string versions = (software.empty() ? "" : software + "\\") + "qrx " + QrxGetVersion();
  ds->putAndInsertString(DCM_SoftwareVersions, versions.c_str());
  // Image.
  ds->putAndInsertString(DCM_InstanceNumber, std::to_string(number).c_str());
  ds->putAndInsertString(DCM_ImageType, instance.imageType.c_str());
  ds->putAndInsertString(DCM_ContentDate, acquisition_.substr(0, 8).c_str());
  ds->putAndInsertString(DCM_ContentTime, acquisition_.substr(8).c_str());
  ds->putAndInsertString(DCM_AcquisitionDateTime, acquisition_.c_str());
  ds->putAndInsertString(DCM_AcquisitionDuration, "0");
  ds->putAndInsertString(DCM_ContentQualification, "RESEARCH");
  PutEmptySequence(ds, DCM_AcquisitionContextSequence);
  ds->putAndInsertUint16(DCM_SamplesPerPixel, instance.monochrome ? 1 : 3);
  // The whole-slide image module names YBR_FULL_422 for every lossy colour syntax, whatever the
  // stream's chroma sampling (which its frame header states; decoders follow the stream). A 4:4:4
  // level is therefore YBR_FULL_422 too, and its tiles still pass through.
  ds->putAndInsertString(DCM_PhotometricInterpretation, instance.monochrome ? "MONOCHROME2" : "YBR_FULL_422");
  if (!instance.monochrome) ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
  ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(instance.rows));
  ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(instance.columns));
  ds->putAndInsertUint16(DCM_BitsAllocated, 8);
  ds->putAndInsertUint16(DCM_BitsStored, 8);
  ds->putAndInsertUint16(DCM_HighBit, 7);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
  if (instance.monochrome) ds->putAndInsertString(DCM_PresentationLUTShape, "IDENTITY");
  ds->putAndInsertString(DCM_NumberOfFrames, std::to_string(instance.frames.size()).c_str());
  ds->putAndInsertUint32(DCM_TotalPixelMatrixColumns, instance.totalColumns);
  ds->putAndInsertUint32(DCM_TotalPixelMatrixRows, instance.totalRows);
  const size_t planes = std::max<size_t>(1, instance.planeZUm.size());
  ds->putAndInsertUint32(DCM_TotalPixelMatrixFocalPlanes, static_cast<Uint32>(planes));
  ds->putAndInsertString(DCM_LossyImageCompression, "01");
  uint64_t coded = 0;
  for (const auto& f : instance.frames) coded += f->getLength();
  ds->putAndInsertString(DCM_LossyImageCompressionRatio,
                         DecimalText(coded > 0 ? static_cast<double>(instance.rawBytes) / coded : 1.0).c_str());
  ds->putAndInsertString(DCM_LossyImageCompressionMethod, "ISO_10918_1");
  ds->putAndInsertString(DCM_VolumetricProperties, "VOLUME");
  ds->putAndInsertString(DCM_SpecimenLabelInImage, instance.label ? "YES" : "NO");
  ds->putAndInsertString(DCM_BurnedInAnnotation, instance.fileName == "label.dcm" ? "YES" : "NO");
  ds->putAndInsertString(DCM_FocusMethod, "AUTO");
  ds->putAndInsertString(DCM_ExtendedDepthOfField, "NO");
  // The slide's axes: columns along X, rows along Y, from the scanned picture's top-left corner
  // (the slide file gives no position of the picture on the glass).
  ds->putAndInsertString(DCM_ImageOrientationSlide, "1\\0\\0\\0\\1\\0");
  if (DcmItem* origin = NewItem(ds, DCM_TotalPixelMatrixOriginSequence)) {
    origin->putAndInsertString(DCM_XOffsetInSlideCoordinateSystem, "0");
    origin->putAndInsertString(DCM_YOffsetInSlideCoordinateSystem, "0");
  }
  if (instance.spacingMm > 0) {
    ds->putAndInsertString(DCM_ImagedVolumeWidth, DecimalText(instance.spacingMm * instance.totalColumns).c_str());
    ds->putAndInsertString(DCM_ImagedVolumeHeight, DecimalText(instance.spacingMm * instance.totalRows).c_str());
    // In µm: from the lowest plane to the highest, and the depth of one plane.
    const double span = instance.planeZUm.empty()
                            ? 0.0
                            : *std::max_element(instance.planeZUm.begin(), instance.planeZUm.end()) -
                                  *std::min_element(instance.planeZUm.begin(), instance.planeZUm.end());
    ds->putAndInsertString(DCM_ImagedVolumeDepth, DecimalText(span + kPlaneDepthMm * 1000.0).c_str());
  }
  if (instance.fileName == "label.dcm") {
    ds->putAndInsertString(DCM_LabelText, "");
    ds->putAndInsertString(DCM_BarcodeValue, "");
  }
  // Specimen and container: the identifiers the attributes give, else the slide's file name.
  const auto& attributes = job_.dicom.attributes;
  const auto containerGiven = attributes.find("ContainerIdentifier");
  const auto specimenGiven = attributes.find("SpecimenIdentifier");
  const std::string container = containerGiven != attributes.end() ? containerGiven->second : Stem(job_.source);
  const std::string specimenId = specimenGiven != attributes.end() ? specimenGiven->second : container;
  ds->putAndInsertString(DCM_ContainerIdentifier, container.c_str());
  PutEmptySequence(ds, DCM_IssuerOfTheContainerIdentifierSequence);
  PutCode(ds, DCM_ContainerTypeCodeSequence, "433466003", "SCT", "Microscope slide");
  if (DcmItem* specimen = NewItem(ds, DCM_SpecimenDescriptionSequence)) {
    specimen->putAndInsertString(DCM_SpecimenIdentifier, specimenId.c_str());
    specimen->putAndInsertString(DCM_SpecimenUID, specimenUid_.c_str());
    specimen->insertEmptyElement(DCM_IssuerOfTheSpecimenIdentifierSequence);
    specimen->insertEmptyElement(DCM_SpecimenPreparationSequence);
  }
  // One optical path: brightfield, full spectrum, sRGB colours, the objective's power.
  ds->putAndInsertString(DCM_NumberOfOpticalPaths, "1");
  if (DcmItem* path = NewItem(ds, DCM_OpticalPathSequence)) {
    path->putAndInsertString(DCM_OpticalPathIdentifier, "1");
    PutCode(path, DCM_IlluminationTypeCodeSequence, "111744", "DCM", "Brightfield illumination");
    PutCode(path, DCM_IlluminationColorCodeSequence, "414298005", "SCT", "Full Spectrum");
    if (!instance.monochrome && !iccProfile_.empty()) {
      path->putAndInsertUint8Array(DCM_ICCProfile, iccProfile_.data(), static_cast<unsigned long>(iccProfile_.size()));
      path->putAndInsertString(DCM_ColorSpace, "SRGB");
    }
    if (config_.scanRatio > 0 && std::isfinite(config_.scanRatio)) {
      path->putAndInsertString(DCM_ObjectiveLensPower, DecimalText(config_.scanRatio).c_str());
    }
  }
  // Frames: how they are organised, and what all of them share.
  // One plane: the implicit full grid. Several: every frame states its place and depth (TILED_SPARSE
  // with every cell of every plane present, which validators count as planes x cells frames).
  ds->putAndInsertString(DCM_DimensionOrganizationType, planes > 1 ? "TILED_SPARSE" : "TILED_FULL");
  if (DcmItem* organization = NewItem(ds, DCM_DimensionOrganizationSequence)) {
    organization->putAndInsertString(DCM_DimensionOrganizationUID, dimensionUid_.c_str());
  }
  // The frames' dimensions: column and row of the tile, and the focal plane's depth where there are
  // several planes.
  std::vector<DcmTagKey> indices = {DCM_ColumnPositionInTotalImagePixelMatrix, DCM_RowPositionInTotalImagePixelMatrix};
  if (planes > 1) indices.push_back(DCM_ZOffsetInSlideCoordinateSystem);
  for (const DcmTagKey& index : indices) {
    if (DcmItem* item = NewItem(ds, DCM_DimensionIndexSequence)) {
      item->putAndInsertString(DCM_DimensionOrganizationUID, dimensionUid_.c_str());
      item->putAndInsertTagKey(DCM_DimensionIndexPointer, index);
      item->putAndInsertTagKey(DCM_FunctionalGroupPointer, DCM_PlanePositionSlideSequence);
    }
  }
  if (DcmItem* shared = NewItem(ds, DCM_SharedFunctionalGroupsSequence)) {
    if (DcmItem* measures = NewItem(shared, DCM_PixelMeasuresSequence)) {
      if (instance.spacingMm > 0) {  // unknown for the label and the overview
        const std::string s = DecimalText(instance.spacingMm);
        measures->putAndInsertString(DCM_PixelSpacing, (s + "\\" + s).c_str());
        measures->putAndInsertString(DCM_SliceThickness, DecimalText(kPlaneDepthMm).c_str());
      }
    }
    if (DcmItem* frameType = NewItem(shared, DCM_WholeSlideMicroscopyImageFrameTypeSequence)) {
      frameType->putAndInsertString(DCM_FrameType, instance.imageType.c_str());
    }
    if (DcmItem* path = NewItem(shared, DCM_OpticalPathIdentificationSequence)) {
      path->putAndInsertString(DCM_OpticalPathIdentifier, "1");
    }
  }
  // Several focal planes: every frame states where it lies, its depth included; the frames come
  // plane by plane from the glass up, each plane's row by row.
  if (planes > 1 && instance.gridColumns > 0) {
    const uint64_t cells = uint64_t{instance.gridColumns} * instance.gridRows;
    for (uint64_t i = 0; i < instance.frames.size(); ++i) {
      const uint64_t cell = i % cells;
      const uint32_t x = static_cast<uint32_t>(cell % instance.gridColumns) * instance.columns;
      const uint32_t y = static_cast<uint32_t>(cell / instance.gridColumns) * instance.rows;
      DcmItem* frame = NewItem(ds, DCM_PerFrameFunctionalGroupsSequence);
      DcmItem* plane = frame != nullptr ? NewItem(frame, DCM_PlanePositionSlideSequence) : nullptr;
      if (plane == nullptr) continue;
      plane->putAndInsertSint32(DCM_ColumnPositionInTotalImagePixelMatrix, static_cast<Sint32>(x + 1));
      plane->putAndInsertSint32(DCM_RowPositionInTotalImagePixelMatrix, static_cast<Sint32>(y + 1));
      plane->putAndInsertString(DCM_XOffsetInSlideCoordinateSystem, DecimalText(instance.spacingMm * x).c_str());
      plane->putAndInsertString(DCM_YOffsetInSlideCoordinateSystem, DecimalText(instance.spacingMm * y).c_str());
      plane->putAndInsertString(DCM_ZOffsetInSlideCoordinateSystem, DecimalText(instance.planeZUm[i / cells]).c_str());
    }
  }
}

bool DicomExporter::WriteInstance(Instance& instance, uint32_t number, const std::string& folder, std::string* error) {
  DcmFileFormat file;
  DcmDataset* ds = file.getDataset();
  PutCommon(ds, instance, number);
  for (const auto& [keyword, value] : job_.dicom.attributes) {
    if (keyword == "SpecimenIdentifier") continue;  // inside the specimen description, set above
    DcmTag tag;
    if (DcmTag::findTagFromName(keyword.c_str(), tag).bad()) {
      *error = "--attributes: \"" + keyword + "\" is no DICOM keyword";
      return false;
    }
    const OFCondition put = ds->putAndInsertString(tag, value.c_str());
    if (put.bad()) {
      *error = "--attributes: cannot set " + keyword + ": " + put.text();
      return false;
    }
  }
  // The frames, encapsulated: the offset table first (when the level's stream fits its 32 bits).
  auto* pixelData = new DcmPixelData(DCM_PixelData);
  auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
  auto* table = new DcmPixelItem(DCM_PixelItemTag);
  sequence->insert(table);
  DcmOffsetList offsets;
  uint64_t total = 0;
  for (std::unique_ptr<DcmPixelItem>& frame : instance.frames) {
    const uint64_t length = frame->getLength();
    sequence->insert(frame.release());  // owned by the sequence from here
    const uint64_t itemBytes = 8 + length + (length & 1);
    offsets.push_back(static_cast<Uint32>(itemBytes));
    total += itemBytes;
  }
  if (total <= 0xFFFFFFFFull) table->createOffsetTable(offsets);
  pixelData->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, sequence);
  ds->insert(pixelData, true);
  const std::string path = folder + "/" + instance.fileName;
  errno = 0;
  const OFCondition saved = file.saveFile(path.c_str(), EXS_JPEGProcess1, EET_ExplicitLength, EGL_recalcGL,
                                          EPD_noChange, 0, 0, EWM_fileformat);
  // DCMTK's words say that the write failed; the system's errno says why (a full disk).
  const int why = errno;
  if (saved.bad()) {
    *error = "cannot write " + path + ": " + saved.text() + (why != 0 ? " (" + std::string(strerror(why)) + ")" : "");
    return false;
  }
  return true;
}

bool DicomExporter::WriteInstances(std::vector<Instance>& instances, const std::vector<uint32_t>& numbers,
                                   const std::string& folder, std::string* error) {
  // The largest first, so that the full-resolution level does not start last.
  std::vector<size_t> order(instances.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return instances[a].frames.size() > instances[b].frames.size(); });
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::string failure;
  auto work = [&]() {
    for (size_t k = next++; k < order.size(); k = next++) {
      std::string why;
      if (!WriteInstance(instances[order[k]], numbers[order[k]], folder, &why)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) failure = why;
      }
    }
  };
  const size_t count = std::min<size_t>(order.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  if (!failure.empty()) *error = failure;
  return failure.empty();
}

// When the slide was scanned, as YYYYMMDDHHMMSS: what the slide's source said of its scan (a
// slide made from a vendor's file by qrx create), else the scan time the file records (the
// writer's stamp when the scan began, in the scanning machine's local time), else the slide file's
// modification time (the end of the writing), else now.
std::string AcquisitionTime(const ExportJob& job) {
  std::string ignored;
  const std::string said = ScanDateTime(ReadSourceProperties(job.reader, &ignored));  // YYYY:MM:DD HH:MM:SS
  if (said.size() == 19) {
    std::string digits;
    for (const char c : said) {
      if (isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    if (digits.size() == 14) return digits;
  }
  QrxScanTime scan{};
  if (QrxGetScanTime(job.reader, &scan) == 0 && scan.year > 0) {
    char text[32];
    snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", scan.year, scan.month, scan.day, scan.hour, scan.minute,
             std::min(scan.second, 59));
    return text;
  }
  QrxSourceInfo source{};
  time_t seconds = 0;
  if (QrxGetSourceInfo(job.reader, &source) == 0 && source.kind == QRX_SOURCE_FILE) {
    seconds = static_cast<time_t>(source.modifiedNs / 1000000000);
  } else {
    seconds = time(nullptr);
  }
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
  return text;
}

int DicomExporter::Run() {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const bool web = IsUrl(job_.output);
  if (!web && RefuseOutputIsInput(kCommand, job_.source, job_.output)) return kExitFailure;
  if (!ReadSlide(&error)) return Fail(job_.source + ": " + error);
  OpenSlideFile();
  identity_ = Identity();
  std::string options;
  for (const std::string& v :
       {job_.dicom.patientId, job_.dicom.patientName, job_.dicom.accession, job_.dicom.studyUid}) {
    options += v + '\x1f';
  }
  for (const auto& [k, v] : job_.dicom.attributes) options += k + '=' + v + '\x1f';
  options += QrxGetVersion();
  const std::string slide = identity_;
  identity_ = slide + '\x1e' + options;
  studyUid_ = job_.dicom.studyUid.empty() ? NameBasedUid(slide + "|study") : job_.dicom.studyUid;
  seriesUid_ = NameBasedUid(identity_ + "|series");
  picturesSeriesUid_ = NameBasedUid(identity_ + "|pictures-series");
  frameOfReferenceUid_ = NameBasedUid(slide + "|frame-of-reference");
  dimensionUid_ = NameBasedUid(identity_ + "|dimensions");
  specimenUid_ = NameBasedUid(slide + "|specimen");
  acquisition_ = AcquisitionTime(job_);
  const auto given = job_.dicom.attributes.find("AcquisitionDateTime");
  if (given != job_.dicom.attributes.end() && given->second.size() >= 14) acquisition_ = given->second.substr(0, 14);
  if (acquisition_.size() < 14 || acquisition_.find_first_not_of("0123456789") != std::string::npos) {
    return Fail("--attributes: AcquisitionDateTime must begin with YYYYMMDDHHMMSS");
  }
  iccProfile_ = SrgbProfile(acquisition_);

  // The folder: the target's temporary, or (for STOW-RS) a temporary of our own that goes after.
  OutputFile partial;
  std::string folder;
  if (web) {
    const char* dir = getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/qrx-dicom-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
      return Fail("cannot create a temporary folder: " + std::string(strerror(errno)));
    folder = name;
    partial.AlsoRemove(folder, true);  // removed on a signal, and by `partial` when done
  } else {
    if (!partial.Create(job_.output, OutputKind::kFolder, &error)) return Fail(error);
    folder = partial.Path();
  }
  auto cleanup = [&]() {
    std::error_code ignored;
    if (web) std::filesystem::remove_all(folder, ignored);
  };
  uint64_t cells = 0;
  for (const std::vector<Level>& planes : levels_) {
    for (const Level& level : planes) {
      cells +=
          level.cells.size() - static_cast<uint64_t>(std::count(level.cells.begin(), level.cells.end(), Cell::kHole));
    }
  }
  progress_ = std::make_unique<Progress>("exporting tiles", cells, !job_.quiet && Progress::StderrIsTerminal());
  // Every instance is made first (a passed-through frame is only its place in the slide file), then
  // all are written at once, each file by its own thread.
  std::vector<Instance> instances;
  std::vector<uint32_t> numbers;
  instances.reserve(levels_.size() + 3);
  for (uint32_t n = 0; n < levels_.size(); ++n) {
    instances.emplace_back();
    numbers.push_back(n + 1);
    if (!MakeLevel(n, levels_[n], &instances.back(), &error)) {
      progress_->Finish();
      cleanup();
      return Fail("cannot export " + job_.source + ": " + error);
    }
  }
  progress_->Finish();
  struct Picture {
    const char* name;
    const char* file;
    const char* type;
    uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*);
  };
  static const Picture kPictures[] = {
      {"label", "label.dcm", "ORIGINAL\\PRIMARY\\LABEL\\NONE", QrxReadLabel},
      {"preview", "overview.dcm", "ORIGINAL\\PRIMARY\\OVERVIEW\\NONE", QrxReadPreview},
      {"thumbnail", "thumbnail.dcm", "DERIVED\\PRIMARY\\THUMBNAIL\\RESAMPLED", QrxReadThumb}};
  uint32_t number = 1;
  for (const Picture& p : kPictures) {
    Instance instance;
    bool present = false;
    if (!MakePicture(p.name, p.read, &instance, &present, &error)) {
      cleanup();
      return Fail("cannot export " + job_.source + ": " + error);
    }
    if (!present) continue;
    instance.fileName = p.file;
    instance.imageType = p.type;
    instance.label = std::strcmp(p.name, "thumbnail") != 0;
    // The thumbnail shows the whole canvas: its pixels are as large as the canvas' over its size.
    if (std::strcmp(p.name, "thumbnail") == 0 && !levels_.empty() && config_.mpp > 0 && std::isfinite(config_.mpp)) {
      const double across = static_cast<double>(levels_[0][0].info.width) / instance.totalColumns;
      const double down = static_cast<double>(levels_[0][0].info.height) / instance.totalRows;
      if (std::fabs(across - down) <= 0.02 * across) instance.spacingMm = config_.mpp * across / 1000.0;
    }
    instances.push_back(std::move(instance));
    numbers.push_back(number++);
  }
  if (!WriteInstances(instances, numbers, folder, &error)) {
    cleanup();
    return Fail("cannot export " + job_.source + ": " + error);
  }
  for (const Instance& instance : instances) written_.push_back(instance.fileName);
  if (web) {
    std::vector<std::string> files;
    for (const std::string& name : written_) files.push_back(folder + "/" + name);
    StowReport report;
    const bool sent = StowInstances(job_.output, files, &report, &error);
    cleanup();
    if (!sent) return Fail("STOW-RS to " + UrlForMessages(job_.output) + ": " + error);
    if (job_.summary != nullptr) {
      ExportSummary& s = *job_.summary;
      s.container = "DICOMweb";
      s.written = UrlForMessages(job_.output);
      s.instances = static_cast<uint32_t>(files.size());
      s.levels = static_cast<uint32_t>(levels_.size());
      s.series = seriesUid_;
      s.httpStatus = report.status;
      s.passed = passed_, s.encoded = encoded_, s.white = holes_;
    }
    if (!job_.json) {
      printf("stored %zu instances of series %s at %s (HTTP %ld)\n", files.size(), seriesUid_.c_str(),
             UrlForMessages(job_.output).c_str(), report.status);
    }
    return kExitOk;
  }
  if (!partial.Commit(&error)) return Fail(error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (job_.summary != nullptr) {
    ExportSummary& s = *job_.summary;
    s.container = "DICOM";
    s.written = job_.output;
    s.instances = static_cast<uint32_t>(written_.size());
    s.levels = static_cast<uint32_t>(levels_.size());
    s.series = seriesUid_;
    s.passed = passed_, s.encoded = encoded_, s.white = holes_;
  }
  if (job_.json) return kExitOk;
  printf("exported %s to %s (DICOM, %zu instances, series %s) in %.2f s: %" PRIu64 " tiles passed through, %" PRIu64
         " encoded, %" PRIu64 " holes white\n",
         job_.source.c_str(), job_.output.c_str(), written_.size(), seriesUid_.c_str(), seconds, passed_, encoded_,
         holes_);
  return kExitOk;
}

}  // namespace

int ExportDicom(const ExportJob& job) {
  DicomExporter exporter(job);
  return exporter.Run();
}

}  // namespace qrx_tool
