#pragma once
// A capture's fixed numbers. Intervals are measured on the monotonic clock (base/clock.h).

#include <chrono>
#include <cstdint>
#include <ratio>

namespace pavisto {

inline constexpr double streamMaxEdge = 1440;
// Exactly 1/31 s (not 1/30): compared against whole nanoseconds without rounding.
inline constexpr std::chrono::duration<std::int64_t, std::ratio<1, 31>> streamMinFrameInterval{1};
// How much earlier than its turn a frame may come and still be streamed. A camera's time stamps
// jitter (uvcvideo stamps a buffer with its first packet's arrival, a few milliseconds either
// way): at 30 frames a second a frame may come 10 ms after the one before it and is still due.
inline constexpr std::chrono::milliseconds streamPacingTolerance{10};
inline constexpr double streamJpegQuality = 0.72;
// Durations, whatever unit they are written in: how long a capture may go unwatched before it
// closes, how long without a frame before it reports "waiting", how long a snapshot request
// waits for a frame.
inline constexpr std::chrono::milliseconds captureIdleLimit{3000};
inline constexpr std::chrono::milliseconds waitingAfter{2500};
inline constexpr std::chrono::milliseconds snapshotWaitLimit{4000};

}  // namespace pavisto
