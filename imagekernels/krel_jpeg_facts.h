// What the codec tells of a JPEG stream without decoding a pixel: its frame, its sampling and
// quantisation tables, whether it stands alone (its own tables) and whether its structure is
// whole; and the one estimate of the quality setting behind its tables, which the decoder's
// header facts use as well. Only the markers and the scan's byte stuffing are read. Plain
// records and pointers only, so that a C function can hand them on unchanged.
#ifndef QRX_IMAGEKERNELS_KREL_JPEG_FACTS_H
#define QRX_IMAGEKERNELS_KREL_JPEG_FACTS_H

#include <cstddef>
#include <cstdint>

struct KrelJpegFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 0;  // 1 (grey) or 3 (YCbCr)
  uint32_t lumaH = 1;       // sampling factors of the first component
  uint32_t lumaV = 1;
  bool chromaOneByOne = true;     // the second and third components are sampled 1x1
  bool baseline = false;          // SOF0: 8-bit, Huffman, sequential
  bool singleScan = false;        // one scan holding every component, ended by the EOI
  bool tablesInStream = false;    // every quantisation and Huffman table it uses is defined in it
  bool colourTransformed = true;  // YCbCr as the TIFF photometric says (no Adobe transform 0, no R/G/B ids)
  uint16_t quant[2][64] = {};     // tables of the first and second component, natural order
  bool quantSeen[2] = {false, false};
  char why[64] = {};  // why the structure is not whole; empty when it is
};

// Reads the stream into `facts` and returns facts->why: empty when its structure is whole (SOI,
// well-formed segments, a frame, a scan whose 0xFF bytes are stuffed or restart markers, the EOI
// last), otherwise why not (damage). A whole stream may still not be fit to pass through: see
// KrelPassableAsYCbCr. With `headerOnly` the reading stops after the scan header (the scan is
// taken as one scan when it holds every component), so the first bytes of a stream are enough.
const char* KrelReadJpegFacts(const uint8_t* data, size_t length, KrelJpegFacts* facts, bool headerOnly = false);

// True when the stream can stand as one tile (or strip) of a TIFF with JPEG compression and
// YCbCr photometric: baseline, three components with 1x1 chroma, one scan, its own tables and
// coded with the colour transform.
bool KrelPassableAsYCbCr(const KrelJpegFacts* facts);

// The two readings of a quality setting from the luma and chroma tables (natural order).
enum KrelQualityRule : uint32_t {
  // The IJG quality (1..100) whose scaled Annex K tables are nearest: exact for every stream
  // libjpeg or our encoder wrote at a quality setting.
  KREL_QUALITY_NEAREST = 0,
  // The quality the decoder's header facts report: the IJG scaling (5000 / q below 50, 200 - 2q
  // from 50 on) inverted for the average percentage by which the two tables scale the Annex K
  // tables, rounded down to a multiple of 5.
  KREL_QUALITY_HEADER = 1,
};

// The quality setting behind the two tables by `rule`.
uint32_t KrelEstimateQuality(const uint16_t* luma, const uint16_t* chroma, KrelQualityRule rule);

// The nearest quality of the stream's two tables; 0 when the stream has not both.
uint32_t KrelEstimateQuality(const KrelJpegFacts* facts);

// How a stored tile was coded, so that tiles encoded beside it (edge tiles of an export, reduced
// DeepZoom levels) match it: the quality and the chroma sampling as our encoder names it
// (KREL_DOWNSAMPLE_444, _422 or _420; a sampling it cannot make, such as 4:1:1, becomes 4:2:2).
struct KrelStreamCoding {
  uint32_t quality = 0;
  uint32_t samplingFactor = 0;
};

// The coding of a stream whose facts were read: a whole YCbCr stream fit to pass through, with both
// quantisation tables; false for any other.
bool KrelCodingOfFacts(const KrelJpegFacts* facts, KrelStreamCoding* coding);
// The same, reading the stream first.
bool KrelReadStreamCoding(const uint8_t* data, size_t length, KrelStreamCoding* coding);

#endif  // QRX_IMAGEKERNELS_KREL_JPEG_FACTS_H
