#pragma once
// The helper's fixed numbers. Intervals are measured on the monotonic clock (base/clock.h).

#include <chrono>
#include <cstdint>
#include <ratio>

namespace pavisto {

inline constexpr double streamMaxEdge = 1440;
// Exactly 1/31 s (not 1/30): compared against whole nanoseconds without rounding.
inline constexpr std::chrono::duration<std::int64_t, std::ratio<1, 31>> streamMinFrameInterval{1};
inline constexpr double streamJpegQuality = 0.72;
inline constexpr std::chrono::milliseconds captureIdleSeconds{3000};
inline constexpr std::chrono::milliseconds waitingAfterSeconds{2500};
inline constexpr std::chrono::milliseconds snapshotWaitSeconds{4000};

}  // namespace pavisto
