// The helper as the helper runs it, in-process on real loopback sockets: what it announces, and a
// few requests end to end (the whole table runs in memory in route_test.cpp).
#include "app/listening.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/wire.h"
#include "in_process_helper.h"
#include "support/frames.h"
#include "support/loopback_peer.h"

namespace pavisto {
namespace {

using testing::Peer;
using testing::request;
using testing::InProcessHelper;
using testing::tokenPrefix;

// The constructor has already waited for "ready", but "devices" may come later, so it is waited
// for before the order is checked.
TEST(InProcessHelper, AnnouncesItsPortAndTokenThenTheDevices) {
    InProcessHelper helper;
    ASSERT_TRUE(testing::waitUntil([&] { return !helper.eventsOf("devices").empty(); }));
    const auto events = helper.channel.events();
    ASSERT_GE(events.size(), 2u);
    const auto& ready = events[0];
    // Comparing the dumped text also fixes the order of the keys and rules out extra ones, which a
    // field by field check would let through.
    EXPECT_EQ(ready.dump(), "{\"event\":\"ready\",\"port\":" + std::to_string(helper.port) + ",\"token\":\"" +
                                InProcessHelper::token + "\"}");
    // The port stays 0 when the wait for "ready" runs out.
    EXPECT_NE(helper.port, 0);
    EXPECT_EQ(events[1]["event"], "devices");
    EXPECT_EQ(helper.eventsOf("ready").size(), 1u);
}

// One helper serves every test of the suite, so a test that changes its state must put it back
// before it ends.
class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The frame is handed to the capture on the work thread, where the app runs, not on the
        // test's own thread.
        helper = new InProcessHelper;
        // A picture for the snapshots.
        helper->thread.run([] { helper->app.captures.findOrOpen("dev-a")->captureOutput(testing::solidFrame(64, 48)); });
    }
    static void TearDownTestSuite() {
        delete helper;
        helper = nullptr;
    }
    // Reads until the helper closes the connection, so it suits answers that end. A stream has no
    // such end, and its test reads a fixed number of bytes instead.
    static std::optional<std::string> answer(const std::string& line) {
        Peer peer(helper->port);
        peer.send(request(line));
        return peer.readToEnd();
    }
    static InProcessHelper* helper;
};

InProcessHelper* EndToEnd::helper = nullptr;

TEST_F(EndToEnd, AStreamStartsWithItsHead) {
    Peer peer(helper->port);
    peer.send(request("GET " + tokenPrefix + "stream?device=dev-a HTTP/1.1"));
    EXPECT_EQ(peer.readExactly(streamHead.size()), streamHead);
}

TEST_F(EndToEnd, ASnapshotIsOnePng) {
    const std::optional<std::string> png = answer("GET " + tokenPrefix + "snapshot.png?device=dev-a HTTP/1.1");
    ASSERT_TRUE(png);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: ";
    // Must hold before the body is looked for: the search below takes for granted that a header
    // block is there, and skips the 4 bytes of its closing blank line.
    ASSERT_TRUE(png->starts_with(head)) << *png;
    EXPECT_TRUE(png->substr(png->find("\r\n\r\n") + 4).starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(EndToEnd, RefusalsAndMissingDevicesAreAnswered) {
    EXPECT_EQ(answer("GET /x/stream?device=dev-a HTTP/1.1"), plainResponse("403 Forbidden", "text/plain", ""));
    EXPECT_EQ(answer("GET " + tokenPrefix + "stream?device=nope HTTP/1.1"),
              plainResponse("404 Not Found", "text/plain", "device not connected"));
    helper->setAuthorization(platform::denied);
    EXPECT_EQ(answer("GET " + tokenPrefix + "stream?device=dev-a HTTP/1.1"),
              plainResponse("403 Forbidden", "text/plain", "camera access not granted"));
    // Later tests share this helper and need access again. The checks above are EXPECTs, so this
    // line is reached even when one of them fails.
    helper->setAuthorization(platform::authorized);
}

}  // namespace
}  // namespace pavisto
