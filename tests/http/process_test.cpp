// The built helper, started as its parent starts it, under pressure from its peers.
#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/wire.h"
#include "support/helper_process.h"
#include "support/loopback_peer.h"
#include "support/wait_until.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::Peer;
using testing::waitUntil;

// Descriptors of `pid` numbered below `limit`: the ones a new accept competes for. (Any inherited
// above the limit are not counted.)
std::size_t descriptorsBelow(int pid, unsigned long limit) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.' && std::stoul(entry->d_name) < limit;
        ::closedir(dir);
    }
    return count;
}

// The simulator build of the helper, wherever the build put it.
HelperProcess::Options simulator() { return HelperProcess::Options::ofProgram(PAVISTO_SIM_PROGRAM); }

const std::string notConnected = plainResponse("404 Not Found", "text/plain", "device not connected");
const std::string forbidden = plainResponse("403 Forbidden", "text/plain", "");

TEST(Process, RunningOutOfDescriptorsOnlyPausesAccepting) {
    constexpr unsigned long limit = 64;
    HelperProcess::Options options = simulator();
    options.descriptorLimit = limit;
    HelperProcess helper(options);
    helper.readStart();
    ASSERT_NE(helper.port(), 0);

    // Viewers that never read: each holds one of the helper's descriptors until it leaves. (Silent
    // peers would not do: those waiting for their request line are capped.)
    std::vector<std::unique_ptr<Peer>> idle;
    for (unsigned long i = 0; i < 2 * limit; ++i) {
        idle.push_back(helper.open("stream", "sim-0"));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(waitUntil([&] { return descriptorsBelow(helper.pid(), limit) == limit; }))
        << "the helper never reached its descriptor limit: " << descriptorsBelow(helper.pid(), limit);

    Peer waiting(helper.port());
    waiting.send(helper.request("stream?device=nope"));
    EXPECT_TRUE(waiting.silentFor(300ms)) << "nothing can be accepted while no descriptor is free";
    EXPECT_FALSE(helper.waitExit(0ms));

    idle.clear();
    EXPECT_EQ(waiting.readToEnd(), notConnected);
    Peer fresh(helper.port());
    fresh.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fresh.readToEnd(), forbidden);

    EXPECT_FALSE(helper.waitExit(100ms)) << helper.errorText();
    EXPECT_EQ(helper.errorText().find("[pavisto]"), std::string::npos) << helper.errorText();
}

TEST(Process, APeerThatVanishesWhileItsStreamIsWrittenHarmsNothing) {
    HelperProcess helper(simulator());
    helper.readStart();
    ASSERT_NE(helper.port(), 0);
    for (int round = 0; round < 3; ++round) {
        Peer viewer(helper.port());
        viewer.send(helper.request("stream?device=sim-0"));
        ASSERT_EQ(viewer.readExactly(streamHead.size()), streamHead);
        // Frames flow; then, as the viewer reads no more, the socket buffers fill until the helper
        // holds a part back, so the reset comes while that part is on its way.
        ASSERT_EQ(viewer.readExactly(1000).size(), 1000u);
        ASSERT_TRUE(waitUntil([&] { return viewer.heldBackByOtherEnd() > 0; })) << "no part was held back";
        viewer.reset();
    }
    const auto answer = helper.fetch("snapshot.png", "sim-0");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n")) << answer->substr(0, 80);
    EXPECT_FALSE(helper.waitExit(0ms)) << "exit status " << *helper.waitExit(0ms);
}

}  // namespace
}  // namespace pavisto
