// The listener and request intake over real loopback sockets, in-process.
#include "http/listener.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/wire.h"
#include "loopback_server.h"
#include "support/loopback_peer.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Peer;

// Long enough for a wrongly routed answer to show up on loopback; the positive checks do not
// depend on it.
constexpr auto quiet = 100ms;

// The tests compare everything a peer reads up to the close with these, so an extra or partial
// answer fails too. A plain "GET /" gets the 403, because its target does not carry the token.
const std::string forbidden = plainResponse("403 Forbidden", "text/plain", "");
const std::string badRequest = plainResponse("400 Bad Request", "text/plain", "");

// Each test gets a server of its own. Its constructor waits for the ready report, and the port is
// stored before that report is counted, so the port can be used as soon as the test body runs.
class Listener : public ::testing::Test {
protected:
    LoopbackServer server;
};

TEST_F(Listener, ReportsOnceThatItListensAndAtWhichPort) {
    ASSERT_TRUE(server.opened);
    EXPECT_NE(server.port, 0);
    server.thread.settle();
    EXPECT_EQ(server.readies, 1);
    EXPECT_EQ(server.failures, 0);
    Peer peer(server.port);
    EXPECT_TRUE(peer.connected());
}

TEST_F(Listener, IsReachableOnlyAt127001) {
    EXPECT_TRUE(Peer(server.port, "127.0.0.1").connected());
    EXPECT_FALSE(Peer(server.port, "127.0.0.2").connected());
}

TEST_F(Listener, ALineSplitOverSegmentsIsAnsweredOnlyOnceItsLineEndArrives) {
    Peer peer(server.port);
    peer.send("GET / HT");
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.send("TP/1.1\r");
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.send("\nHost: x\r\n\r\n");
    EXPECT_EQ(peer.readToEnd(), forbidden);
}

// The silence alone could mean a slow answer. Ending the input makes the server close, and reading
// nothing up to that close shows that no answer was sent.
TEST_F(Listener, ABareLineFeedIsNeverRouted) {
    Peer peer(server.port);
    peer.send("GET / HTTP/1.1\nHost: x\n\n");
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.shutdownWrite();
    EXPECT_EQ(peer.readToEnd(), "");
}

// 16384 bytes are still within the limit, so the connection stays open and quiet. Byte 16385 makes
// the server close without a word, which the peer sees as an empty read.
TEST_F(Listener, TheLimitWithoutLineEndWaitsAndOneByteMoreClosesSilently) {
    Peer peer(server.port);
    peer.send(std::string(16384, 'a'));
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.send("a");
    EXPECT_EQ(peer.readToEnd(), "");
}

// 16383 bytes plus the CR make 16384, and the LF is byte 16385. The line is a single word with no
// target, so routing it gives the 400, while giving up would have given nothing.
TEST_F(Listener, ALineFeedThatTakesTheHeadPastTheLimitIsStillRouted) {
    Peer peer(server.port);
    // However the bytes are cut into receives, the head passes 16384 bytes only with the LF.
    peer.send(std::string(16383, 'a') + "\r\n");
    EXPECT_EQ(peer.readToEnd(), badRequest);
}

// The second request carries the right token and a known resource, so if it were read it would add
// a "200 OK". Reading exactly one 403 up to the close shows that it was dropped.
TEST_F(Listener, HeadersBodyAndAPipelinedRequestGetNoAnswerOfTheirOwn) {
    Peer peer(server.port);
    peer.send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
               "GET /" + std::string(LoopbackServer::token) + "/stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readToEnd(), forbidden);
}

// The second case is a whole request line that lacks just its CR LF, and it counts as unfinished
// too. The last peer shows that the listener still accepts after such departures.
TEST_F(Listener, APeerThatLeavesBeforeItsLineEndsGetsNothing) {
    for (const char* sent : {"", "GET / HTTP/1.1"}) {
        Peer peer(server.port);
        peer.send(sent);
        peer.shutdownWrite();
        EXPECT_EQ(peer.readToEnd(), "") << sent;
    }
    Peer after(server.port);
    after.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(after.readToEnd(), forbidden);
}

TEST_F(Listener, InvalidUtf8InTheLineIsRoutedLikeAnyOtherLine) {
    Peer peer(server.port);
    // The '(' is no continuation byte, so C3 stays an incomplete sequence. It is no hex digit
    // either, so it also ends the escape in the string literal.
    peer.send("GET /\xFF\xC3( HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readToEnd(), badRequest) << "the replacement characters are not valid in a target";
}

// All the peers send half a line before the first one finishes, so many of them wait together. The
// server runs with the intake's default limit, which has to leave room for all 50.
TEST_F(Listener, ManyPeersAtOnceAreEachAnswered) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(std::make_unique<Peer>(server.port));
        peers.back()->send("GET /");
    }
    for (auto& peer : peers) peer->send(" HTTP/1.1\r\n\r\n");
    for (auto& peer : peers) EXPECT_EQ(peer->readToEnd(), forbidden);
}

}  // namespace
}  // namespace pavisto
