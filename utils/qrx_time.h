// Time points of the system clock for the timing statistics.
#ifndef QRX_UTILS_QRX_TIME_H
#define QRX_UTILS_QRX_TIME_H

#include <chrono>
#include <cstdint>

using QrxTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

QrxTimePoint NowTimePoint();
// Whole milliseconds from `timePoint` to now, truncated toward zero.
int64_t GetElapsedMillis(const QrxTimePoint& timePoint);

#endif  // QRX_UTILS_QRX_TIME_H
