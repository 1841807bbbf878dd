// What an export needs to know of a stored JPEG stream before copying it byte for byte into
// another container: its frame, its sampling and quantisation tables, whether it stands alone
// (its own tables) and whether its structure is whole. Only the markers and the scan's byte
// stuffing are read; no pixel is decoded.
#ifndef QRX_TOOLS_QRX_JPEG_FACTS_H
#define QRX_TOOLS_QRX_JPEG_FACTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrx_tool {

struct JpegFacts {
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
};

// Reads the stream. Returns an empty string when its structure is whole (SOI, well-formed
// segments, a frame, a scan whose 0xFF bytes are stuffed or restart markers, the EOI last);
// otherwise why not (damage). A whole stream may still not be fit to pass through: see
// PassableAsYCbCr. With `headerOnly` the reading stops after the scan header (the scan is taken
// as one scan when it holds every component), so the first bytes of a stream are enough.
std::string ReadJpegFacts(const uint8_t* data, size_t length, JpegFacts* facts, bool headerOnly = false);

// True when the stream can stand as one tile (or strip) of a TIFF with JPEG compression and
// YCbCr photometric: baseline, three components with 1x1 chroma, one scan, its own tables and
// coded with the colour transform.
bool PassableAsYCbCr(const JpegFacts& facts);

// The IJG quality (1..100) whose scaled Annex K tables are nearest the stream's two tables:
// exact for every stream libjpeg or our encoder wrote at a quality setting. 0 when the stream
// has not both tables.
uint32_t EstimateQuality(const JpegFacts& facts);

// How a stored tile was coded, so that tiles encoded beside it (edge tiles of an export, reduced
// DeepZoom levels) match it: the quality and the chroma sampling as our encoder names it
// (KREL_DOWNSAMPLE_444, _422 or _420; a sampling it cannot make, such as 4:1:1, becomes 4:2:2).
struct StreamCoding {
  uint32_t quality = 0;
  uint32_t samplingFactor = 0;
};

// The coding of a whole YCbCr stream with both quantisation tables; false for any other.
bool ReadStreamCoding(const uint8_t* data, size_t length, StreamCoding* coding);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_JPEG_FACTS_H
