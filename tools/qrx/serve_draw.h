// Pictures the tile server makes: an IIIF region at a size, turned, in a colour form and a format.
// A colour JPEG request whose region and size are exactly a stored tile gets that tile's stream as
// stored; any other is drawn from the coarsest stored level with at least as many pixels as the
// request (raw pixel reads), reduced by an area (box) filter to the asked size, made grey or
// bitonal, mirrored and turned, and encoded: colour JPEG with our encoder, grey JPEG with the
// system libjpeg, both at that level's quality; PNG with libpng (serve_encode).
//
// Grey is the luma of ITU-R BT.601 (0.299 R + 0.587 G + 0.114 B, rounded), the weights of JPEG's
// own YCbCr: a grey answer is the luminance a colour JPEG of the same pixels carries. Bitonal is
// that grey cut at its middle: 128 and above white, below black.
#ifndef QRX_TOOLS_QRX_SERVE_DRAW_H
#define QRX_TOOLS_QRX_SERVE_DRAW_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qrx/serve_iiif.h"
#include "tools/qrx/serve_slides.h"
#include "tools/qrx/tile_codec.h"

namespace qrx_tool {

// A thread's buffers, kept between requests.
struct DrawScratch {
  TileCodec codec;
  std::vector<uint8_t> source;  // raw pixels of one band of the source level
  std::vector<uint8_t> output;  // the output picture, RGB
  std::vector<uint8_t> gray;    // the output picture made grey or bitonal
  std::vector<uint8_t> turned;  // the output picture mirrored or turned
  std::vector<uint32_t> colStart, colEnd, rowStart, rowEnd;
};

// How a picture was made.
enum class DrawKind { kPassedThrough, kComputed };

// The stored tile of `level` at (x, y), byte for byte: read, and its header parsed (a few
// microseconds, no decode) so that a tile whose header is damaged is refused. False with `status`
// (500) and `why` set.
[[nodiscard]] bool ReadStoredTile(const OpenedSlide& slide, uint32_t level, uint32_t x, uint32_t y, TileCodec* codec,
                                  std::vector<uint8_t>* jpeg, int* status, std::string* why);

// Buffers a thread keeps between pictures; larger ones are released after the picture.
constexpr size_t kKeptScratchBytes = 4u << 20;

// The level a computed picture of `region` (full-resolution pixels) at width x height is drawn
// from, given the levels' whole downsamples (0 for a level whose downsample is not whole): the
// coarsest level whose pixels under the region are at least width x height in number (by area,
// not per axis) and are no coarser than the answer's along at least one axis; level 0 when none
// is. Its downsample goes to `downsample`.
uint32_t ChooseSourceLevel(const std::vector<uint64_t>& downsamples, const Rect& region, uint32_t width,
                           uint32_t height, uint64_t* downsample);

// Makes the grey form of `count` RGB pixels (BT.601 luma, rounded), or with `bitonal` its cut
// at 128 into 0 and 255.
void ToGray(const uint8_t* rgb, size_t count, bool bitonal, uint8_t* gray);

// Mirrors (on the vertical axis, first) and turns `turns` quarter turns clockwise the
// width x height picture `in` of `channels` bytes a pixel (rows packed) into `out`, whose rows
// are packed too (width and height swapped for an odd number of turns).
void MirrorAndTurn(const uint8_t* in, uint32_t width, uint32_t height, uint32_t channels, bool mirrored, uint32_t turns,
                   uint8_t* out);

// Draws `request` of `slide` into `picture` (in the request's format), decoding at most
// `maxDecodePixels` source pixels. False with `why` set (and `status`: 500 for a stored tile that
// does not read or decode, the text naming a tile the file records with 0 bytes, or a picture
// that does not encode; 400 for a request that would decode more than the bound or that the
// slide's levels cannot serve within bounded memory).
[[nodiscard]] bool DrawIiif(const OpenedSlide& slide, const IiifRequest& request, uint64_t maxDecodePixels,
                            DrawScratch* scratch, std::vector<uint8_t>* picture, DrawKind* kind, int* status,
                            std::string* why);

// Gives back the scratch's buffers when they hold more than kKeptScratchBytes, and the
// allocator's free memory with them: memory of the drawing is bounded for the whole server, not
// grown per thread to the largest picture it ever drew.
void ReleaseLargeScratch(DrawScratch* scratch);

// Sets the allocator so that large buffers go back to the system when freed (once, at start).
void BoundDrawingMemory();

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_DRAW_H
