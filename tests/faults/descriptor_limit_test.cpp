// The helper at its descriptor limit: connections wait in the backlog, nothing ends the process,
// and once descriptors are free again requests are answered as usual. Strangers that say nothing
// cannot fill the table: connections waiting for their request line are capped and timed out.

#include <vector>

#include "rig.h"

namespace pavisto::faults {
namespace {

constexpr unsigned long limit = 64;

TEST(DescriptorLimit, ReachedAndReleased) {
    Rig rig(json::array({device("a", 320, 240)}), limit);
    // Viewers each hold a descriptor of the helper for as long as they watch.
    std::vector<std::unique_ptr<Peer>> holders;
    for (unsigned long i = 0; i < limit + 20; ++i) {
        holders.push_back(std::make_unique<Peer>(rig.port));
        ASSERT_TRUE(holders.back()->connected());
        holders.back()->send(rig.request("stream", "a"));
    }
    // Descriptors the helper inherited above the limit also count, so it is at least the limit.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && rig.openDescriptors() < static_cast<long>(limit))
        std::this_thread::sleep_for(50ms);
    const long full = rig.openDescriptors();
    EXPECT_GE(full, static_cast<long>(limit)) << "the helper should be out of descriptors";

    // A request now waits in the backlog: no answer while every descriptor is taken.
    Peer waiting(rig.port);
    waiting.send(rig.request("snapshot.png", "a"));
    ASSERT_TRUE(waiting.pump(1s));
    EXPECT_EQ(waiting.total, 0u);
    EXPECT_EQ(rig.openDescriptors(), full) << "more connections were taken in";
    EXPECT_TRUE(rig.running());

    holders.clear();
    auto late = waiting.readToEnd();
    ASSERT_TRUE(late) << "the request in the backlog was never answered";
    EXPECT_EQ(statusOf(*late), "HTTP/1.1 200 OK");

    Peer fresh(rig.port);
    fresh.send(rig.request("snapshot.png", "a"));
    auto answer = fresh.readToEnd();
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(rig.running());
    EXPECT_EQ(rig.helper->errorText().find("listener failed"), std::string::npos) << rig.helper->errorText();
}

}  // namespace
}  // namespace pavisto::faults
