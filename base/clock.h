#pragma once
// Time for every interval the helper measures: monotonic, so a wall-clock jump can neither keep a
// device open nor close it early.

#include <chrono>

namespace pavisto {

using TimePoint = std::chrono::steady_clock::time_point;

// Earlier than any real time, yet close enough that an interval measured from it neither
// overflows nor loses exactness when compared with a tunable (a year before boot).
inline constexpr TimePoint distantPast = TimePoint{} - std::chrono::hours(24 * 365);

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace pavisto
