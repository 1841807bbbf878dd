// SHA-256 (FIPS 180-4), for the slide fingerprint that programs written for OpenSlide compare
// (QrxGetQuickHash). Incremental: Update any number of times, then Final once.
#ifndef QRX_UTILS_QRX_SHA256_H
#define QRX_UTILS_QRX_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

class QrxSha256 {
 public:
  QrxSha256();
  void Update(const void* data, size_t length);
  // The 32-byte digest; the object must not be updated afterwards.
  void Final(uint8_t digest[32]);
  // The digest as 64 lower-case hexadecimal digits.
  std::string FinalHex();

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint64_t length_ = 0;  // bytes seen
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

#endif  // QRX_UTILS_QRX_SHA256_H
