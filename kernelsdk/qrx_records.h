// Records shared by the writer and the reader: the scan tree (scan result, image, frame, region,
// sample block, tile), the metadata records (equipment, attached pictures, private entries,
// specimen) and the pixel-data position. The writer fills them from the caller's calls and
// serialises them; the reader fills them from a file.
#ifndef QRX_KERNELSDK_QRX_RECORDS_H
#define QRX_KERNELSDK_QRX_RECORDS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/qrx_file.h"
#include "utils/qrx_rect.h"

// Releases a block from QrxMalloc; the deleter of every heap buffer the library owns.
struct QrxFreeDeleter {
  void operator()(void* block) const { QrxFree(block); }
};
// An owned byte buffer from QrxMalloc (null when empty).
using QrxBuffer = std::unique_ptr<uint8_t[], QrxFreeDeleter>;

// Allocates `size` bytes with QrxMalloc; null on failure (also for size 0 on some platforms).
inline QrxBuffer QrxAllocBuffer(size_t size) { return QrxBuffer(static_cast<uint8_t*>(QrxMalloc(size))); }

// ---- metadata records ----

// The scanner strings.
struct EquipmentInfo {
  std::string manufacturer;
  std::string modelName;
  std::string serialNumber;
  std::string softwareVersion;
};

enum AttachedImageType : int32_t {
  LABEL_IMAGE = 0,
  PREVIEW_IMAGE = 1,
  THUMBNAIL_IMAGE = 2,
};

// One attached-picture slot (label, preview or thumbnail).
struct QrxAttachedImageInfo {
  QrxAttachedImageInfo() = default;
  explicit QrxAttachedImageInfo(AttachedImageType type) : imageType(type) {}

  // "LABEL_IMAGE", "PREVIEW_IMAGE", "THUMBNAIL_IMAGE", or "UNKNOWN_IMAGE" for any other type.
  const char* GetName() const;

  AttachedImageType imageType = LABEL_IMAGE;
  uint32_t width = 0;        // pixels, as declared by the caller or read from the file
  uint32_t height = 0;       // pixels
  uint64_t dataOffset = 0;   // of the JPEG bytes, counted from the pixel-data start
  uint64_t dataLength = 0;   // bytes of the JPEG stream
  std::string barcodeValue;  // written only in the label slot's entry
  std::string imageRemarks;  // written only when not empty
  QrxBuffer data;            // the handle's copy of the picture (writer) or the read cache (reader)
  bool present = false;      // the slot holds a picture
};

// One private entry: caller-defined bytes under a tag from kUidPrivateFirst up. Shared between the
// handle's map and whoever reads or writes it; the bytes go with the last owner.
struct PrivateInfo {
  uint32_t uid = 0;
  QrxBuffer data;
  uint32_t length = 0;
};

// Slide, sample and patient fields; strings empty and numbers 0 until set.
struct SpecimenInfo {
  std::string slideNo;
  uint16_t sampleType = 0;
  std::string sampleName;
  uint32_t materialPosition = 0;
  uint8_t slideType = 0;
  std::string antibodyType;
  std::string pathologyNo;
  uint8_t subspecialty = 0;
  std::string patientId;
  std::string patientName;
  uint8_t patientSex = 0;
  std::string dateOfBirth;
  uint8_t cardType = 0;
  std::string cardNo;
  std::string sendHospital;
  std::string sendDepartment;
  std::string sendTime;
  std::string inpatientNo;
  std::string outpatientNo;
  std::string patientArea;
  std::string bedNo;
};

// Position of the pixel-data region as decoded by the reader.
struct PixelEntryInfo {
  uint64_t fileOffset = 0;  // absolute offset of the first byte after the pixel-data entry header
  uint64_t pixeLen = 0;     // length of the pixel-data value
};

// ---- scan tree ----

// Three colour bytes written in this order into every pixel of a filler picture.
struct QrxColor {
  uint8_t r = 255;
  uint8_t g = 255;
  uint8_t b = 255;
};

// The scan configuration at the head of every scan result. The defaults are those of a scan
// result the reader creates before parsing its configuration.
struct QrxScanConfig {
  uint32_t scanMode = 4;
  uint32_t tileWidth = 256;  // pixels of a full-resolution tile
  uint32_t tileHeight = 256;
  uint32_t imageWidth = 0;  // pixels of the full-resolution image
  uint32_t imageHeight = 0;
  float scanRatio = 40.0f;  // magnification of frame 0
  float mpp = 0.0f;         // micrometres per pixel of frame 0
  uint8_t downsamplingMode = 0;
  QrxColor fillColor;                        // colour of filler tiles
  float downsamplingRatio = 2.0f;            // between neighbouring frames: 2 or 4
  std::vector<uint32_t> imagePositionZList;  // one entry per image (focal plane)
  uint32_t downsamplingWidth = 0;            // width of one down-sampling block in pixels
  uint32_t downsamplingHeight = 0;           // height of one down-sampling block
  uint32_t scanId = 0;
  std::string scanTime;
  uint32_t scanDuration = 0;
  uint8_t compressMethod = 0;
  uint32_t downSampTimes = 0;  // frames produced from one block by one down-sampling task
};

// A tile slot and tile record: rectangle in its frame's pixels, position and length of its JPEG
// bytes in the pixel data, and the bytes while the tile waits in memory (null = empty slot).
class QrxJpegInfo : public Rect {
 public:
  QrxJpegInfo() = default;
  QrxJpegInfo(uint32_t x, uint32_t y, uint32_t w, uint32_t h) : Rect(x, y, w, h) {}
  QrxJpegInfo(QrxJpegInfo&&) = default;
  QrxJpegInfo& operator=(QrxJpegInfo&&) = default;

  // The record without its bytes.
  QrxJpegInfo CopyWithoutData() const {
    QrxJpegInfo copy(x, y, w, h);
    copy.offset = offset;
    copy.jpegLen = jpegLen;
    copy.reserved = reserved;
    return copy;
  }

  // A slot of the reader's index holds a tile when a tile entry of the file placed one there:
  // a place never stored is empty, while an entry with 0 bytes is a damaged tile.
  bool Recorded() const { return indexed || jpegLen != 0; }

  uint64_t offset = 0;    // counted from the pixel-data start
  uint32_t jpegLen = 0;   // bytes of the JPEG stream
  uint32_t reserved = 0;  // the tile entry's last u32 (written as 0)
  bool indexed = false;   // the reader found a tile entry for this slot
  QrxBuffer data;
};

// A sample block: one down-sampling block of one region in one frame, with its tile slots.
// Shared between the region grid and the down-sampling tasks that work on it.
class SampleAsyncInfo : public Rect {
 public:
  SampleAsyncInfo() = default;
  SampleAsyncInfo(uint32_t x, uint32_t y, uint32_t w, uint32_t h) : Rect(x, y, w, h) {}
  SampleAsyncInfo(const SampleAsyncInfo&) = delete;
  SampleAsyncInfo& operator=(const SampleAsyncInfo&) = delete;

  uint32_t downSampleTimes = 0;                     // frames produced from this block; set by its task
  std::vector<std::shared_ptr<QrxJpegInfo>> tiles;  // slots, row-major
  bool complete = false;                            // every slot filled (guarded by `lock`)
  uint32_t filledCount = 0;                         // slots filled so far (guarded by `lock`)
  uint32_t roiIdx = 0;                              // position of the owning region in its frame's region list
  std::mutex lock;                                  // filling a slot and detecting completion exactly once
};

// A region of interest projected onto one frame.
class FrameRoi : public Rect {
 public:
  FrameRoi() = default;
  FrameRoi(uint32_t x, uint32_t y, uint32_t w, uint32_t h) : Rect(x, y, w, h) {}
  FrameRoi(FrameRoi&&) = default;
  FrameRoi& operator=(FrameRoi&&) = default;

  uint32_t blocksPerRow = 0;                              // writer: sample blocks per row
  std::vector<std::shared_ptr<SampleAsyncInfo>> samples;  // writer: sample blocks, row-major
  std::vector<QrxJpegInfo> roiTiles;                      // reader: the region's tile index, row-major
  uint32_t tilesPerRow = 0;                               // reader: slots per row of roiTiles
};

// One pyramid level of one image.
struct FrameInfo {
  uint32_t frameId = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  float frameRatio = 0.0f;  // magnification of this level
  uint64_t scale = 1;       // reader: full-resolution pixels per pixel, as the regions were projected onto it
  uint64_t frameSize = 0;   // total bytes of the level's tiles (reader)
  // Regions projected onto this level, in the order they were added. While a writer runs,
  // appending and looking up entries takes the handle's region-list mutex.
  std::vector<FrameRoi> frameRois;
  std::vector<QrxJpegInfo> tiles;  // tile records in file order
};

// One image (focal plane) of a scan.
struct ImageInfo {
  uint32_t imageId = 0;
  uint32_t channelNum = 3;
  int32_t planarConfiguration = 1;
  int32_t dataRepresentation = 1;
  uint32_t imagePositionZ = 0;
  float imageReserved = 0.0f;
  std::vector<FrameInfo> frames;  // index = frameId; frame 0 is the full resolution

  // The first frame whose frameRatio equals `scale` (IsFloatEqual), or null (reader).
  const FrameInfo* GetFrameByScale(float scale) const;
};

// One scan: its configuration and its images. Held in a std::deque by the handle so that a
// scan result never moves once created (tasks keep references to its configuration and images).
struct ScanResult {
  QrxScanConfig config;
  std::vector<ImageInfo> images;
};

#endif  // QRX_KERNELSDK_QRX_RECORDS_H
