// The rounding of the decoder's fancy (triangle-filter) chroma up-sampling, a parameter of every
// decode.
//
// FORMAT is this format's own rounding: the decoder that builds the pyramid and serves region
// JPEGs uses it, every stored derived tile depends on it, and `qrx verify` recomputes with it.
// Against the IJG rounding it lifts each up-sampled chroma sample by about one step (2x1 filter)
// or a fraction of one (2x2 filter), which shifts the mean colour of 4:2:2 and 4:2:0 decodes.
//
// IJG is the rounding of libjpeg and libjpeg-turbo (jdsample.c, fancy up-sampling on): decoded
// pixels are then bit-identical to the system libjpeg's with the accurate integer DCT and default
// settings, for 4:4:4, 4:2:2 and 4:2:0 streams. Analysis, where colour is data, takes this one.
// (4:4:4 streams have nothing to up-sample: both give the same pixels.)
#ifndef QRX_IMAGEKERNELS_KREL_UPSAMPLE_ROUNDING_H
#define QRX_IMAGEKERNELS_KREL_UPSAMPLE_ROUNDING_H

#include <cstdint>

enum class KrelUpsampleRounding : uint8_t {
  FORMAT = 0,
  IJG = 1,
};

#endif  // QRX_IMAGEKERNELS_KREL_UPSAMPLE_ROUNDING_H
