// The codec's facts of a stream (what `qrx export` reads before copying a stored stream into a
// TIFF), on arbitrary bytes: KrelReadJpegFacts reads nothing outside the stream, in full and
// header-only mode, and a stream it calls whole and passable has the facts a TIFF tile needs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagekernels/krel_jpeg_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so that AddressSanitizer sees any read past the stream.
  std::vector<uint8_t> stream(data, data + size);
  for (const bool headerOnly : {false, true}) {
    KrelJpegFacts f;
    const char* why = KrelReadJpegFacts(stream.data(), stream.size(), &f, headerOnly);
    if (why != f.why || strnlen(f.why, sizeof(f.why)) == sizeof(f.why)) abort();  // the reason is f's own, ended
    if (why[0] == '\0' && KrelPassableAsYCbCr(&f)) {
      if (f.width == 0 || f.height == 0 || f.components != 3 || f.lumaH > 4 || f.lumaV > 4) abort();
    }
    if (KrelEstimateQuality(&f) > 100) abort();
  }
  return 0;
}
