// The level-coding entry's bytes, written by the writer at its flush and read by the reader.
#include "kernelsdk/level_coding.h"

#include "imagekernels/krel_simp_jpeg.h"

namespace {

// Packs one quality, sampling and source per level into an 8-byte header plus 4 bytes a level, and
// unpacks it under the same rules. Both directions go through ValidLevel, so the encoder refuses
// the same values as the decoder. The two switches at the end are inverses for the three named
// samplings; other values fall to each one's default.
constexpr uint8_t kMagic[3] = {'Q', 'L', 'C'};

bool ValidLevel(uint32_t quality, uint32_t sampling, uint32_t source) {
  return quality >= 1 && quality <= 100 && QrxIsNamedSampling(sampling) &&
         (source == QRX_CODING_RECORDED_STATED || source == QRX_CODING_RECORDED_BUILT);
}

}  // namespace

std::vector<uint8_t> QrxEncodeLevelCoding(const std::vector<QrxLevelCoding>& levels) {
  // The upper limit of 255 is what lets the count fit the single byte at index 4.
  if (levels.empty() || levels.size() > kQrxLevelCodingMaxLevels) {
    return {};
  }
  // The zero fill matters: bytes 5 to 7 of the header and the fourth byte of each level are not
  // written below, and the decoder insists on 0 there. Three levels take 8 + 3 x 4 = 20 bytes.
  std::vector<uint8_t> bytes(kQrxLevelCodingHeaderLen + kQrxLevelCodingLevelLen * levels.size(), 0);
  bytes[0] = kMagic[0];
  bytes[1] = kMagic[1];
  bytes[2] = kMagic[2];
  bytes[3] = kQrxLevelCodingVersion;
  bytes[4] = static_cast<uint8_t>(levels.size());
  uint8_t* at = bytes.data() + kQrxLevelCodingHeaderLen;
  for (const QrxLevelCoding& level : levels) {
    if (!ValidLevel(level.quality, level.sampling, level.source)) {
      // One bad level discards the whole entry, so no partial list is returned.
      return {};
    }
    at[0] = static_cast<uint8_t>(level.quality);
    at[1] = static_cast<uint8_t>(level.sampling);
    at[2] = static_cast<uint8_t>(level.source);
    at += kQrxLevelCodingLevelLen;
  }
  return bytes;
}

bool QrxDecodeLevelCoding(const uint8_t* data, uint32_t length, std::vector<QrxLevelCoding>* levels) {
  if (data == nullptr || length < kQrxLevelCodingHeaderLen || data[0] != kMagic[0] || data[1] != kMagic[1] ||
      data[2] != kMagic[2] || data[3] != kQrxLevelCodingVersion || data[5] != 0 || data[6] != 0 || data[7] != 0) {
    return false;
  }
  const uint32_t count = data[4];
  // The length must match exactly; trailing bytes are refused as well as missing ones.
  if (count == 0 || length != kQrxLevelCodingHeaderLen + kQrxLevelCodingLevelLen * count) {
    return false;
  }
  // Filled aside and moved out at the end, so `*levels` is untouched when false is returned.
  std::vector<QrxLevelCoding> read(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* at = data + kQrxLevelCodingHeaderLen + kQrxLevelCodingLevelLen * i;
    if (!ValidLevel(at[0], at[1], at[2]) || at[3] != 0) {
      return false;
    }
    read[i] = QrxLevelCoding{at[0], at[1], at[2], 0};
  }
  *levels = std::move(read);
  return true;
}

uint32_t QrxSamplingOfFactor(uint32_t downSampleFactor) {
  switch (downSampleFactor) {
    case KREL_DOWNSAMPLE_444:
      return QRX_SAMPLING_444;
    case KREL_DOWNSAMPLE_422:
      return QRX_SAMPLING_422;
    case KREL_DOWNSAMPLE_420:
      return QRX_SAMPLING_420;
    default:
      return QRX_SAMPLING_UNKNOWN;
  }
}

uint32_t QrxFactorOfSampling(uint32_t sampling) {
  switch (sampling) {
    case QRX_SAMPLING_444:
      return KREL_DOWNSAMPLE_444;
    case QRX_SAMPLING_422:
      return KREL_DOWNSAMPLE_422;
    case QRX_SAMPLING_420:
      return KREL_DOWNSAMPLE_420;
    default:
      return KREL_DOWNSAMPLE_DEFAULT;
  }
}
