// The encoders of computed IIIF answers beside the library's colour JPEG (TileCodec): PNG through
// libpng (RGB, grey, or one bit a pixel for bitonal answers) and grey JPEG through the system
// libjpeg (one component: a third of the work and bytes of a colour stream whose three channels
// are equal, and every decoder gives back grey values).
#ifndef QRX_TOOLS_QRX_SERVE_ENCODE_H
#define QRX_TOOLS_QRX_SERVE_ENCODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace qrx_tool {

// How the pixels handed to EncodePng are laid out and stored.
enum class PngPixels {
  kRgb,   // 3 bytes a pixel, stored as 8-bit RGB
  kGray,  // 1 byte a pixel, stored as 8-bit grey
  kBits,  // 1 byte a pixel, 0 or 255, stored as 1-bit grey
};

// Encodes `height` rows of `width` pixels (rows packed, no padding) into `png` (replaced).
// False with `why` set when libpng fails or memory runs out.
[[nodiscard]] bool EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, PngPixels layout,
                             std::vector<uint8_t>* png, std::string* why);

// Encodes `height` rows of `width` grey bytes (rows packed) as a baseline one-component JPEG at
// `quality` (1..100, the IJG tables) into `jpeg` (replaced). False with `why` set.
[[nodiscard]] bool EncodeGrayJpeg(const uint8_t* gray, uint32_t width, uint32_t height, uint32_t quality,
                                  std::vector<uint8_t>* jpeg, std::string* why);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_ENCODE_H
