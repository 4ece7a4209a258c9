// The built helper, started as its parent starts it, under pressure from its peers.
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <thread>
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
HelperProcess::Options simulator() {
    HelperProcess::Options options;
    options.program = std::filesystem::relative(PAVISTO_SIM_PROGRAM, testing::binaryDir()).string();
    return options;
}

struct Running {
    explicit Running(HelperProcess::Options options) : helper(std::move(options)) {
        const auto ready = helper.waitFor("ready");
        if (ready) {
            port = (*ready)["port"].get<std::uint16_t>();
            token = (*ready)["token"].get<std::string>();
        }
    }
    std::string line(const std::string& rest) const { return "GET /" + token + "/" + rest + " HTTP/1.1\r\n\r\n"; }

    HelperProcess helper;
    std::uint16_t port = 0;
    std::string token;
};

const std::string notConnected = plainResponse("404 Not Found", "text/plain", "device not connected");
const std::string forbidden = plainResponse("403 Forbidden", "text/plain", "");

TEST(Process, RunningOutOfDescriptorsOnlyPausesAccepting) {
    constexpr unsigned long limit = 64;
    HelperProcess::Options options = simulator();
    options.descriptorLimit = limit;
    Running server(options);
    ASSERT_NE(server.port, 0);

    // Viewers that never read: each holds one of the helper's descriptors until it leaves. (Silent
    // peers would not do: those waiting for their request line are capped.)
    std::vector<std::unique_ptr<Peer>> idle;
    for (unsigned long i = 0; i < 2 * limit; ++i) {
        idle.push_back(std::make_unique<Peer>(server.port));
        ASSERT_TRUE(idle.back()->connected());
        idle.back()->send(server.line("stream?device=sim-0"));
    }
    ASSERT_TRUE(waitUntil([&] { return descriptorsBelow(server.helper.pid(), limit) == limit; }))
        << "the helper never reached its descriptor limit: " << descriptorsBelow(server.helper.pid(), limit);

    Peer waiting(server.port);
    waiting.send(server.line("stream?device=nope"));
    EXPECT_TRUE(waiting.silentFor(300ms)) << "nothing can be accepted while no descriptor is free";
    EXPECT_FALSE(server.helper.waitExit(0ms));

    idle.clear();
    EXPECT_EQ(waiting.readToEnd(), notConnected);
    Peer fresh(server.port);
    fresh.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fresh.readToEnd(), forbidden);

    EXPECT_FALSE(server.helper.waitExit(100ms)) << server.helper.errorText();
    EXPECT_EQ(server.helper.errorText().find("[pavisto]"), std::string::npos) << server.helper.errorText();
}

TEST(Process, APeerThatVanishesWhileItsStreamIsWrittenHarmsNothing) {
    Running server(simulator());
    ASSERT_NE(server.port, 0);
    for (int round = 0; round < 3; ++round) {
        Peer viewer(server.port);
        viewer.send(server.line("stream?device=sim-0"));
        ASSERT_EQ(viewer.readExactly(streamHead.size()), streamHead);
        // Frames flow; then not reading lets the socket buffers fill, so a part is still on its
        // way when the reset comes.
        ASSERT_EQ(viewer.readExactly(1000).size(), 1000u);
        std::this_thread::sleep_for(300ms);
        viewer.reset();
    }
    Peer after(server.port);
    after.send(server.line("snapshot.png?device=sim-0"));
    const auto answer = after.readToEnd();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n")) << answer->substr(0, 80);
    EXPECT_FALSE(server.helper.waitExit(0ms)) << "exit status " << *server.helper.waitExit(0ms);
}

}  // namespace
}  // namespace pavisto
