#pragma once
// A capture's fixed numbers. Intervals are measured on the monotonic clock (base/clock.h).

#include <chrono>
#include <cstdint>
#include <ratio>

namespace pavisto {

inline constexpr double streamMaxEdge = 1440;
// Exactly 1/31 s (not 1/30): compared against whole nanoseconds without rounding.
inline constexpr std::chrono::duration<std::int64_t, std::ratio<1, 31>> streamMinFrameInterval{1};
inline constexpr double streamJpegQuality = 0.72;
// Durations, whatever unit they are written in: how long a capture may go unwatched before it
// closes, how long without a frame before it reports "waiting", how long a snapshot request
// waits for a frame.
inline constexpr std::chrono::milliseconds captureIdleLimit{3000};
inline constexpr std::chrono::milliseconds waitingAfter{2500};
inline constexpr std::chrono::milliseconds snapshotWaitLimit{4000};

}  // namespace pavisto
