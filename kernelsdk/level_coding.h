// The coding of the levels as the writer records it in the private entry QRX_UID_LEVEL_CODING and
// the reader reads it back: the entry's byte layout (described beside the tag in qrx_sdk.h) and the
// translation between the JPEG kernels' sampling factors and the public QRX_SAMPLING_* values.
#ifndef QRX_KERNELSDK_LEVEL_CODING_H
#define QRX_KERNELSDK_LEVEL_CODING_H

#include <cstdint>
#include <vector>

#include "qrx_sdk.h"

constexpr uint8_t kQrxLevelCodingVersion = 1;
constexpr uint32_t kQrxLevelCodingHeaderLen = 8;
constexpr uint32_t kQrxLevelCodingLevelLen = 4;
constexpr uint32_t kQrxLevelCodingMaxLevels = 255;

// The entry's bytes recording `levels` (index = level); empty when they cannot be recorded: no
// level, more than kQrxLevelCodingMaxLevels, or a level whose quality, sampling or source is not
// one a record may hold.
std::vector<uint8_t> QrxEncodeLevelCoding(const std::vector<QrxLevelCoding>& levels);

// The levels recorded by an entry's `length` bytes at `data`; false when the bytes are not a
// valid record of this version (another layout, a caller's own bytes under the tag).
[[nodiscard]] bool QrxDecodeLevelCoding(const uint8_t* data, uint32_t length, std::vector<QrxLevelCoding>* levels);

// QRX_SAMPLING_* of a kernel sampling factor (KREL_DOWNSAMPLE_*); QRX_SAMPLING_UNKNOWN for any
// other value.
// True for QRX_SAMPLING_444, _422 and _420: the samplings a coding may state or record.
inline bool QrxIsNamedSampling(uint32_t sampling) {
  return sampling == QRX_SAMPLING_444 || sampling == QRX_SAMPLING_422 || sampling == QRX_SAMPLING_420;
}
uint32_t QrxSamplingOfFactor(uint32_t downSampleFactor);
// The kernel sampling factor of QRX_SAMPLING_444, _422 or _420; KREL_DOWNSAMPLE_DEFAULT otherwise.
uint32_t QrxFactorOfSampling(uint32_t sampling);

#endif  // QRX_KERNELSDK_LEVEL_CODING_H
