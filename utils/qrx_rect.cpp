/*
 * Renders a rectangle as two corners plus its size.
 */
#include "utils/qrx_rect.h"

#include "utils/bounds_check.h"

std::string Rect::ToString() const {
  char buf[128];
  // At most 81 characters: six ten-digit numbers plus 21 fixed ones.
  const int n = sprintf_s(buf, sizeof(buf), "[%u, %u] => [%u, %u] (W=%u, H=%u)", x, y, x + w, y + h, w, h);
  if (n < 0) {
    return "Rect ToString failed!";
  }
  return std::string(buf, static_cast<size_t>(n));
}
