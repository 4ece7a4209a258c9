// The registry's once-a-second pass.

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "capture/registry.h"
#include "fake_viewer.h"
#include "support/manual_clock.h"
#include "support/memfd_channel.h"
#include "support/scripted_platform.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;

// A stand-in capture that records its ticks and may ask to be dropped.
struct StandIn {
    // The log belongs to the test, so what was recorded can still be read after the map has
    // dropped this object.
    std::vector<TimePoint>* ticks;
    // Returned from tick: false asks the pass to drop this capture, true keeps it.
    bool keep;
    bool tick(TimePoint now) {
        ticks->push_back(now);
        return keep;
    }
};

TEST(TickEach, EveryCaptureOfThePassIsTickedOnceWithOneNow) {
    std::vector<TimePoint> aTicks, bTicks, cTicks;
    std::map<std::string, std::shared_ptr<StandIn>> captures{
        {"a", std::make_shared<StandIn>(StandIn{&aTicks, false})},
        {"b", std::make_shared<StandIn>(StandIn{&bTicks, true})},
        {"c", std::make_shared<StandIn>(StandIn{&cTicks, false})},
    };
    const TimePoint now = TimePoint{} + std::chrono::seconds(42);
    std::vector<std::string> dropped;
    // The callback first runs for "a", whose tick returns false, and empties the whole map at
    // once. "b" and "c" are then gone from it before their turn, yet both must still be ticked, so
    // the pass cannot depend on the live map for what is left to visit.
    tickEach(captures, now, [&](const std::string& id) {
        dropped.push_back(id);
        // Dropping during the pass also removes entries not yet visited from the live map.
        captures.erase("a");
        captures.erase("b");
        captures.erase("c");
    });
    // Comparing with a one-element vector checks the count and the time together: a second tick or
    // a different now would fail.
    EXPECT_EQ(aTicks, std::vector<TimePoint>{now});
    EXPECT_EQ(bTicks, std::vector<TimePoint>{now});
    EXPECT_EQ(cTicks, std::vector<TimePoint>{now});
    // "b" is missing because its keep is true, although the callback erased it from the map too.
    EXPECT_EQ(dropped, (std::vector<std::string>{"a", "c"}));
}


TEST(Registry, APassDropsTheCapturesGoneIdleAndReportsThemStopped) {
    boost::asio::io_context work;
    testing::CapturedChannel channel;
    testing::ScriptedPlatform platform;
    testing::ManualClock clock;
    CaptureRegistry captures(
        {work.get_executor(), work.get_executor(), work.get_executor(), work.get_executor(), channel.channel, clock},
        platform);
    ASSERT_TRUE(captures.findOrOpen("dev-a"));
    // This viewer is what keeps "dev-b" through the pass that drops "dev-a".
    captures.findOrOpen("dev-b")->stream(std::make_shared<testing::FakeViewer>());
    work.poll();  // both open

    // Nothing here advances the manual clock, so this is also the time at which both captures
    // opened.
    const TimePoint start = clock.now();
    captures.tick(start + 3s);  // unwatched since it opened
    EXPECT_EQ(captures.all().size(), 2u) << "exactly three seconds unwatched";
    // The limit is strict: at 3 s "dev-a" stays, one nanosecond later it goes.
    captures.tick(start + 3s + 1ns);
    ASSERT_EQ(captures.all().size(), 1u);
    EXPECT_TRUE(captures.all().contains("dev-b"));
    EXPECT_EQ(platform.sessionsStopped, 1);
    const auto events = channel.events();
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "state"}, {"id", "dev-a"}, {"state", "stopped"}, {"width", 0}, {"height", 0}}));
}

}  // namespace
}  // namespace pavisto
