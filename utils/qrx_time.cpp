/*
 * Takes wall-clock readings and measures elapsed time between them.
 */
#include "utils/qrx_time.h"

QrxTimePoint NowTimePoint() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

int64_t GetElapsedMillis(const QrxTimePoint& timePoint) {
  // Negative if the system clock was set back past timePoint.
  const int64_t nanos = (NowTimePoint() - timePoint).count();
  return nanos / 1000000;
}
