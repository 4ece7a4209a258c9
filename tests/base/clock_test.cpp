// The real clock's alarm, on real time: the only place it is waited for.
#include "base/clock.h"

#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace pavisto {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, AnAlarmRingsOnceOnItsWorkQueueWhenTheClockReadsItsTime) {
    boost::asio::io_context work;
    SteadyClock clock;
    auto alarm = clock.alarm(work.get_executor());
    const TimePoint at = clock.now() + 10ms;
    int rings = 0;
    std::optional<TimePoint> rangAt;
    alarm->set(at, [&] {
        ++rings;
        rangAt = clock.now();
    });
    // The alarm is set but nothing has run the queue yet, so a ring here would have come from
    // another thread or from inside set().
    EXPECT_EQ(rings, 0) << "only on the work queue";
    // Returns once no work is left, so the pending alarm has to keep the queue alive until it
    // rings.
    work.run();
    EXPECT_EQ(rings, 1);
    ASSERT_TRUE(rangAt);
    EXPECT_GE(*rangAt, at);
}

TEST(SteadyClock, AnAlarmDroppedBeforeItsTimeNeverRings) {
    boost::asio::io_context work;
    SteadyClock clock;
    auto alarm = clock.alarm(work.get_executor());
    bool rang = false;
    alarm->set(clock.now() + 1h, [&] { rang = true; });
    // Dropping the alarm must also cancel its wait, or run() below would block for the whole hour.
    alarm.reset();
    work.run();
    EXPECT_FALSE(rang);
}

}  // namespace
}  // namespace pavisto
