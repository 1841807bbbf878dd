/*
 * Checks and sorts a list of focal planes and converts it to and from a little-endian byte entry.
 * The entry holds four magic bytes, a 32-bit count, then 8 bytes per plane: position and raw
 * distance bits. Encoding keeps the given order, and neither direction runs the list check.
 */
#include "kernelsdk/focal_planes.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace qrxplanes {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'F', 'P', 1};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// The top byte is made unsigned first, because 128 or more shifted left by 24 overflows int.
uint32_t GetU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

std::string ListProblem(const std::vector<QrxFocalPlane>& planes) {
  std::set<uint32_t> seen;
  for (const QrxFocalPlane& plane : planes) {
    if (!seen.insert(plane.position).second) {
      return "focal plane position " + std::to_string(plane.position) + " is given twice";
    }
  }
  // An empty list is refused here too.
  if (seen.count(0) == 0) {
    return "the focal planes have no plane at position 0";
  }
  return "";
}

std::vector<QrxFocalPlane> ByPosition(std::vector<QrxFocalPlane> planes) {
  std::sort(planes.begin(), planes.end(),
            [](const QrxFocalPlane& a, const QrxFocalPlane& b) { return a.position < b.position; });
  return planes;
}

std::vector<uint8_t> EncodeEntry(const std::vector<QrxFocalPlane>& planes) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
  PutU32(out, static_cast<uint32_t>(planes.size()));
  for (const QrxFocalPlane& plane : planes) {
    uint32_t bits = 0;
    std::memcpy(&bits, &plane.distanceUm, sizeof(bits));
    PutU32(out, plane.position);
    PutU32(out, bits);
  }
  return out;
}

bool DecodeEntry(const uint8_t* data, size_t length, std::vector<QrxFocalPlane>& planes) {
  if (data == nullptr || length < 8 || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
    return false;
  }
  const uint32_t count = GetU32(data + 4);
  // The length must match exactly: two planes take 8 + 2 * 8 = 24 bytes.
  if (count > QRX_MAX_FOCAL_PLANES || length != 8 + static_cast<size_t>(count) * 8) {
    return false;
  }
  // Cleared only after the checks, so a refused entry leaves the caller's list unchanged.
  planes.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + 8 + static_cast<size_t>(i) * 8;
    QrxFocalPlane plane{};
    plane.position = GetU32(p);
    const uint32_t bits = GetU32(p + 4);
    std::memcpy(&plane.distanceUm, &bits, sizeof(bits));
    planes.push_back(plane);
  }
  return true;
}

}  // namespace qrxplanes
