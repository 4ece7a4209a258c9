#pragma once

#include "base/clock.h"

namespace pavisto::testing {

// A clock that moves only when the test says so.
class ManualClock final : public Clock {
public:
    TimePoint now() const override { return current; }
    void advance(std::chrono::nanoseconds by) { current += by; }

    TimePoint current = TimePoint{} + std::chrono::hours(1);
};

}  // namespace pavisto::testing
