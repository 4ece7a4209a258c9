#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/clock.h"

namespace pavisto::testing {

// A clock that moves only when the test says so. advance() queues each alarm it takes past its
// time on that alarm's work queue, earliest first, for the test to run; setting `current` moves
// time without ringing anything.
class ManualClock final : public Clock {
public:
    TimePoint now() const override { return current; }
    void advance(std::chrono::nanoseconds by) {
        current += by;
        std::vector<Manual*> due;
        for (Manual* alarm : alarms_)
            if (alarm->ring && alarm->at <= current) due.push_back(alarm);
        std::stable_sort(due.begin(), due.end(), [](const Manual* a, const Manual* b) { return a->at < b->at; });
        for (Manual* alarm : due) alarm->queue();
    }
    // Alarms are dropped before the clock.
    std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor work) const override {
        return std::make_unique<Manual>(*this, std::move(work));
    }

    TimePoint current = TimePoint{} + std::chrono::hours(1);

private:
    struct Manual final : Alarm {
        Manual(const ManualClock& clock, boost::asio::any_io_executor work) : clock(clock), work(std::move(work)) {
            clock.alarms_.push_back(this);
        }
        ~Manual() override { std::erase(clock.alarms_, this); }
        void set(TimePoint time, std::function<void()> then) override {
            at = time;
            ring = std::move(then);
            if (at <= clock.now()) queue();
        }
        void queue() { boost::asio::post(work, std::exchange(ring, nullptr)); }

        const ManualClock& clock;
        const boost::asio::any_io_executor work;
        TimePoint at;
        std::function<void()> ring;  // empty once queued
    };

    mutable std::vector<Manual*> alarms_;
};

}  // namespace pavisto::testing
