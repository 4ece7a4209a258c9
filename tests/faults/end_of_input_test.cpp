// The parent closes standard input while the helper is busy with a burst of requests: the helper
// ends at once with status 0.

#include <vector>

#include "fault_tests.h"

namespace pavisto::faults {
namespace {

TEST(EndOfInput, DuringABurstEndsWithStatusZero) {
    HelperProcess helper(withDevices(json::array({simDevice("a", 1179, 2556), simDevice("b", 1920, 1080)})));
    ASSERT_TRUE(helper.readyForHotplug());
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 30; ++i) {
        peers.push_back(helper.open(i % 3 ? "snapshot.png" : "stream", i % 2 ? "a" : "b"));
    }
    // The burst is under way once a first snapshot has been answered.
    const bool answered = waitUntil(
        [&] {
            for (auto& peer : peers) {
                peer->pump(10ms);
                if (peer->received.starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/png")) return true;
            }
            return false;
        },
        10s);
    ASSERT_TRUE(answered);

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
}

}  // namespace
}  // namespace pavisto::faults
