// Local processes that connect to the helper's port without a word: at the usual descriptor limit
// of 1024, 1,100 of them leave the parent's requests answered and its streams running, and take
// nothing with them when they go.

#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fault_tests.h"

namespace pavisto::faults {
namespace {

constexpr unsigned long helperLimit = 1024;
constexpr int strangerCount = 1100;

// This test holds more connections than the usual soft limit allows.
bool roomForStrangers() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= strangerCount + 200;
}

TEST(Strangers, SilentConnectionsCannotStarveTheParent) {
    if (!roomForStrangers()) GTEST_SKIP() << "this process may not hold " << strangerCount + 200 << " descriptors";
    HelperProcess helper(withDevices(json::array({simDevice("a", 320, 240, 30)}), helperLimit));
    ASSERT_TRUE(helper.readyForHotplug());
    const long before = helper.openDescriptors();

    // A stream that is running before the strangers come, read on a thread of its own.
    Peer viewer(helper.port());
    viewer.send(helper.request("stream", "a"));
    std::atomic<bool> watching{true};
    std::atomic<std::size_t> parts{0};
    std::thread reader([&] {
        while (watching && viewer.pump(50ms)) parts = static_cast<std::size_t>(viewer.stream.parts());
    });
    ASSERT_TRUE(waitUntil([&] { return parts >= 5; }, 10s)) << "the stream never started";
    const long streaming = helper.openDescriptors();

    // They connect and say nothing; the helper ends the oldest as more come.
    std::vector<std::unique_ptr<Peer>> strangers;
    const std::size_t partsBefore = parts;
    const auto churnStart = Clock::now();
    for (int i = 0; i < strangerCount; ++i) {
        strangers.push_back(std::make_unique<Peer>(helper.port()));
        ASSERT_TRUE(strangers.back()->connected()) << i;
    }

    // The parent's snapshot request among them is answered within a few seconds.
    const auto answer = helper.fetch("snapshot.png", "a", 5s);
    ASSERT_TRUE(answer) << "the parent's request was starved";
    EXPECT_EQ(statusOf(*answer), "HTTP/1.1 200 OK");

    // Strangers come and go while the stream runs: it keeps going at its pace (30 frames/s; a
    // third of that is the least a loaded machine must manage). Each round of strangers stays for
    // a fixed time, the stretch over which that pace is measured.
    constexpr auto roundStay = 500ms;
    for (int round = 0; round < 3; ++round) {
        strangers.erase(strangers.begin(), strangers.begin() + 300);
        for (int i = 0; i < 300; ++i) strangers.push_back(std::make_unique<Peer>(helper.port()));
        std::this_thread::sleep_for(roundStay);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - churnStart).count();
    EXPECT_GE(static_cast<double>(parts - partsBefore), 10 * seconds)
        << parts - partsBefore << " parts in " << seconds << " s";
    EXPECT_TRUE(helper.running());

    // Silent ones are ended within the deadline (5 s from their connecting; the last came just
    // now); when the rest go, so do their descriptors.
    long left = 0;
    waitUntil([&] { return (left = helper.openDescriptors()) == streaming; }, 6s);
    EXPECT_EQ(left, streaming) << "only what the stream holds is left";
    strangers.clear();
    watching = false;
    reader.join();
    viewer.close();
    long now = 0;
    waitUntil([&] { return (now = helper.openDescriptors()) == before; }, 10s);
    EXPECT_EQ(now, before) << "descriptors back to where they started";
}

}  // namespace
}  // namespace pavisto::faults
