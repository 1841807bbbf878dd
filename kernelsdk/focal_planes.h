// Focal planes of a scan (a z-stack): the checks of a caller's plane list, and the bytes of the
// private entry QRX_UID_FOCAL_PLANES that records the planes with their distances. The planes
// themselves are images of the scan, addressed by their position (imagePositionZ).
#ifndef QRX_KERNELSDK_FOCAL_PLANES_H
#define QRX_KERNELSDK_FOCAL_PLANES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qrx_sdk.h"

namespace qrxplanes {

// Why `planes` cannot be a scan's planes ("" when it can): no position 0, or a position twice.
std::string ListProblem(const std::vector<QrxFocalPlane>& planes);
// The planes by position from 0 up: the order of the scan's images, so that plane 0 is the first
// image, the one every other function reads.
std::vector<QrxFocalPlane> ByPosition(std::vector<QrxFocalPlane> planes);
// The entry's bytes, and back; false for bytes that are not such an entry.
std::vector<uint8_t> EncodeEntry(const std::vector<QrxFocalPlane>& planes);
[[nodiscard]] bool DecodeEntry(const uint8_t* data, size_t length, std::vector<QrxFocalPlane>& planes);

}  // namespace qrxplanes

#endif  // QRX_KERNELSDK_FOCAL_PLANES_H
