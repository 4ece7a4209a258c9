#pragma once
// Time for every interval the helper measures: monotonic, so a wall-clock jump can neither keep a
// device open nor close it early. Timed work asks its clock for an alarm instead of arming a timer
// of its own, so that under a test's clock it runs when the test moves time, not after real waits.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace pavisto {

using TimePoint = std::chrono::steady_clock::time_point;

// Earlier than any real time, yet close enough that an interval measured from it neither
// overflows nor loses exactness when compared with a tunable (a year before boot).
inline constexpr TimePoint distantPast = TimePoint{} - std::chrono::hours(24 * 365);

// Calls back once its clock reads a set time.
class Alarm {
public:
    virtual ~Alarm() = default;
    // `ring` runs on the alarm's work queue once the clock reads `at` or later (queued at once if
    // it already does). One setting at a time: set it again once it has rung. Dropping the alarm
    // drops a ring not yet due; one already due may still run, so `ring` holds its owner weakly.
    virtual void set(TimePoint at, std::function<void()> ring) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // An alarm that keeps to this clock and rings on `work`.
    virtual std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor work) const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor work) const override;
};

}  // namespace pavisto
