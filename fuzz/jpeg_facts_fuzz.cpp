// What `qrx export` reads of a stored stream before copying it into a TIFF, on arbitrary bytes:
// ReadJpegFacts reads nothing outside the stream, in full and header-only mode, and a stream it
// calls whole and passable has the facts a TIFF tile needs.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/qrx/jpeg_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so that AddressSanitizer sees any read past the stream.
  std::vector<uint8_t> stream(data, data + size);
  for (const bool headerOnly : {false, true}) {
    qrx_tool::JpegFacts f;
    const std::string why = qrx_tool::ReadJpegFacts(stream.data(), stream.size(), &f, headerOnly);
    if (why.empty() && qrx_tool::PassableAsYCbCr(f)) {
      if (f.width == 0 || f.height == 0 || f.components != 3 || f.lumaH > 4 || f.lumaV > 4) abort();
    }
    if (qrx_tool::EstimateQuality(f) > 100) abort();
  }
  return 0;
}
