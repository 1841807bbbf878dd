// The IIIF image request parameters of qrx serve (tools/qrx/serve_iiif.h) on arbitrary text: the
// first 4 bytes choose the image size, the rest is REGION/SIZE/ROTATION/QUALITY.FORMAT. An accepted
// request always has a region inside the image and an output within the pixel limits; a refused
// one has a status and a message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/qrx/serve_iiif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  const uint32_t width = 1 + ((data[0] | data[1] << 8) << 8 | data[2]) % 200000;
  const uint32_t height = 1 + (static_cast<uint32_t>(data[3]) << 10 | data[2]) % 200000;
  std::vector<std::string> parts(1);
  for (size_t i = 4; i < size; ++i) {
    if (data[i] == '/' && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(4);
  qrx_tool::IiifRequest request;
  qrx_tool::IiifRefusal refusal;
  if (qrx_tool::ParseIiifRequest(parts[0], parts[1], parts[2], parts[3], width, height, &request, &refusal)) {
    const uint64_t right = uint64_t{request.region.x} + request.region.w;
    const uint64_t bottom = uint64_t{request.region.y} + request.region.h;
    if (request.region.w == 0 || request.region.h == 0 || right > width || bottom > height) abort();
    if (request.width == 0 || request.height == 0 || request.width > qrx_tool::kIiifMaxSide ||
        request.height > qrx_tool::kIiifMaxSide || uint64_t{request.width} * request.height > qrx_tool::kIiifMaxArea) {
      abort();
    }
  } else if ((refusal.status != 400 && refusal.status != 404 && refusal.status != 501) || refusal.message.empty()) {
    abort();
  }
  return 0;
}
