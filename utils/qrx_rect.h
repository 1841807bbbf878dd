// The base of every geometric record: a rectangle in pixels of one frame.
#ifndef QRX_UTILS_QRX_RECT_H
#define QRX_UTILS_QRX_RECT_H

#include <cstdint>
#include <string>

class Rect {
 public:
  Rect() = default;
  Rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) : x(x), y(y), w(w), h(h) {}
  Rect(const Rect&) = default;
  Rect& operator=(const Rect&) = default;
  virtual ~Rect() = default;

  // "[x, y] => [x+w, y+h] (W=w, H=h)" for log lines.
  std::string ToString() const;

  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

#endif  // QRX_UTILS_QRX_RECT_H
