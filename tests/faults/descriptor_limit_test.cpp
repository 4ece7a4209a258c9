// The helper at its descriptor limit: connections wait in the backlog, nothing ends the process,
// and once descriptors are free again requests are answered as usual. Strangers that say nothing
// cannot fill the table: connections waiting for their request line are capped and timed out.

#include <thread>
#include <utility>
#include <vector>

#include "fault_tests.h"

namespace pavisto::faults {
namespace {

constexpr unsigned long limit = 64;

TEST(DescriptorLimit, ReachedAndReleased) {
    HelperProcess helper(withDevices(json::array({simDevice("a", 320, 240)}), limit));
    ASSERT_TRUE(helper.readyForHotplug());
    // Viewers each hold a descriptor of the helper for as long as they watch.
    std::vector<std::unique_ptr<Peer>> holders;
    for (unsigned long i = 0; i < limit + 20; ++i) {
        holders.push_back(helper.open("stream", "a"));
        ASSERT_TRUE(holders.back()->connected());
    }
    // Descriptors the helper inherited above the limit also count, so it is at least the limit.
    waitUntil([&] { return helper.openDescriptors() >= static_cast<long>(limit); }, 10s);
    // The count reaches the limit while the last accepts may still land: take it once it holds still.
    long full = helper.openDescriptors();
    waitUntil(
        [&] {
            std::this_thread::sleep_for(100ms);
            const long now = helper.openDescriptors();
            return std::exchange(full, now) == now;
        },
        5s);
    EXPECT_GE(full, static_cast<long>(limit)) << "the helper should be out of descriptors";

    // A request now waits in the backlog: no answer while every descriptor is taken, for as long
    // as this looks.
    constexpr auto unansweredFor = 1s;
    Peer waiting(helper.port());
    waiting.send(helper.request("snapshot.png", "a"));
    ASSERT_TRUE(waiting.pump(unansweredFor));
    EXPECT_EQ(waiting.total, 0u);
    EXPECT_EQ(helper.openDescriptors(), full) << "more connections were taken in";
    EXPECT_TRUE(helper.running());

    holders.clear();
    auto late = waiting.readToEnd();
    ASSERT_TRUE(late) << "the request in the backlog was never answered";
    EXPECT_EQ(statusOf(*late), "HTTP/1.1 200 OK");

    auto answer = helper.fetch("snapshot.png", "a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(helper.running());
    EXPECT_EQ(helper.errorText().find("listener failed"), std::string::npos) << helper.errorText();
}

}  // namespace
}  // namespace pavisto::faults
