// The camera-access question while the permission is undetermined, with the simulated platform.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "http/wire.h"
#include "in_process_helper.h"
#include "support/loopback_peer.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimPlatform;
using testing::Peer;
using testing::request;
using testing::InProcessHelper;
using testing::tokenPrefix;
using testing::waitUntil;

// Checks what becomes of requests that arrive before camera access is decided. Each test sends
// requests to a helper whose simulated platform leaves the question open, then settles it through
// answerAccess(). Results are read from both ends: the bytes the peer receives and the permission
// events the helper has collected.
class Access : public ::testing::Test {
protected:
    static std::unique_ptr<platform::CapturePlatform> undetermined(boost::asio::any_io_executor work) {
        platform::sim::Scenario scenario;
        scenario.devices = {platform::sim::DeviceSpec{"sim-0", "Simulated Screen", "Simulator1,1", 64, 48, 30}};
        scenario.permission = platform::notDetermined;
        scenario.access = platform::sim::AccessAnswer::wait;
        return std::make_unique<SimPlatform>(std::move(work), scenario);
    }
    SimPlatform& sim() { return static_cast<SimPlatform&>(*helper.platform); }
    std::size_t permissionEvents() const { return helper.eventsOf("permission").size(); }

    InProcessHelper helper{undetermined};
};

TEST_F(Access, AGrantServesTheRequestThatWaitedForIt) {
    Peer peer(helper.port);
    peer.send(request("GET " + tokenPrefix + "stream?device=sim-0 HTTP/1.1"));
    // Silence shows that the request is held, neither served nor refused, while the question is
    // open.
    EXPECT_TRUE(peer.silentFor(100ms));
    EXPECT_EQ(permissionEvents(), 0u);
    sim().answerAccess(true);
    // Reads just the length of the head, since frames may follow it on a stream.
    EXPECT_EQ(peer.readExactly(streamHead.size()), streamHead);
    const auto permissions = helper.eventsOf("permission");
    ASSERT_EQ(permissions.size(), 1u);
    EXPECT_EQ(permissions[0]["status"], "granted");
}

TEST_F(Access, ARefusalAnswersTheRequestThatWaitedForIt) {
    Peer peer(helper.port);
    peer.send(request("GET " + tokenPrefix + "snapshot.png?device=sim-0 HTTP/1.1"));
    EXPECT_TRUE(peer.silentFor(100ms));
    sim().answerAccess(false);
    // The held request is routed a second time after the refusal and ends in the 403 branch.
    EXPECT_EQ(peer.readToEnd(), plainResponse("403 Forbidden", "text/plain", "camera access not granted"));
    ASSERT_EQ(permissionEvents(), 1u);
    EXPECT_EQ(helper.eventsOf("permission")[0]["status"], "denied");
}

TEST_F(Access, EachWaitingRequestIsAnsweredWithItsOwnPermissionEvent) {
    Peer stream(helper.port), missing(helper.port);
    stream.send(request("GET " + tokenPrefix + "stream?device=sim-0 HTTP/1.1"));
    // The unknown device is not noticed yet: permission is checked before the lookup, so this
    // request waits too and gets its 404 only after the grant.
    missing.send(request("GET " + tokenPrefix + "stream?device=nope HTTP/1.1"));
    EXPECT_TRUE(missing.silentFor(100ms));
    sim().answerAccess(true);
    EXPECT_EQ(stream.readExactly(streamHead.size()), streamHead);
    EXPECT_EQ(missing.readToEnd(), plainResponse("404 Not Found", "text/plain", "device not connected"));
    // Two requests waited, each with its own access handler, so one answer yields two events.
    EXPECT_EQ(permissionEvents(), 2u);
}

TEST_F(Access, AClientThatLeftWhileWaitingIsNotRoutedAgain) {
    {
        Peer peer(helper.port);
        peer.send(request("GET " + tokenPrefix + "stream?device=sim-0 HTTP/1.1"));
        // Ends only the sending side, so the peer can still read and see how the helper closes the
        // connection.
        peer.shutdownWrite();
        EXPECT_EQ(peer.readToEnd(), "") << "closed on the end of input, unanswered";
    }
    sim().answerAccess(true);
    // The event is emitted even for a client that has left, which makes it the sign that the
    // answer reached the work queue.
    ASSERT_TRUE(waitUntil([&] { return permissionEvents() == 1; }));
    // Lets work already queued finish, so that the checks for absence below do not pass merely by
    // being early.
    helper.thread.settle();
    EXPECT_TRUE(helper.eventsOf("state").empty()) << "no device was opened for it";
    // Run on the helper's thread, because the captures may be touched only on the work queue.
    EXPECT_TRUE(helper.thread.run([&] { return helper.app.captures.all().empty(); }));
}

TEST_F(Access, NoQuestionForARequestThatFailsAnEarlierCheck) {
    // Each of these lines should be turned away before the permission status is read, so none may
    // leave a handler waiting.
    for (const std::string& line : {"GET /" + std::string(48, '0') + "/stream?device=sim-0 HTTP/1.1",
                                   "GET " + tokenPrefix + "nothing?device=sim-0 HTTP/1.1", "POST " + tokenPrefix + "stream"}) {
        Peer peer(helper.port);
        peer.send(request(line));
        // Only the end of the connection matters here, not which refusal was sent.
        EXPECT_TRUE(peer.readToEnd().has_value()) << line;
    }
    sim().answerAccess(true);
    // An access handler would post further work before any event appeared, so the queue is settled
    // twice before counting none.
    helper.thread.settle();
    helper.thread.settle();
    EXPECT_EQ(permissionEvents(), 0u) << "nobody was waiting for the answer";
}

}  // namespace
}  // namespace pavisto
