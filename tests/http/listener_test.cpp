// The listener and request intake over real loopback sockets, against the in-process server.
#include "http/listener.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/wire.h"
#include "server.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::Server;

// Long enough for a wrongly routed answer to show up on loopback; the positive checks do not
// depend on it.
constexpr auto quiet = 100ms;

const std::string forbidden = plainResponse("403 Forbidden", "text/plain", "");
const std::string badRequest = plainResponse("400 Bad Request", "text/plain", "");

class Listener : public ::testing::Test {
protected:
    Server server;
};

TEST_F(Listener, AnnouncesItsPortAndTokenThenTheDevices) {
    ASSERT_TRUE(Server::waitUntil([&] { return !server.eventsOf("devices").empty(); }));
    const auto events = server.channel.events();
    ASSERT_GE(events.size(), 2u);
    const auto& ready = events[0];
    EXPECT_EQ(ready.dump(), "{\"event\":\"ready\",\"port\":" + std::to_string(server.port) + ",\"token\":\"" +
                                Server::token + "\"}");
    EXPECT_NE(server.port, 0);
    EXPECT_EQ(events[1]["event"], "devices");
    EXPECT_EQ(server.eventsOf("ready").size(), 1u);
}

TEST_F(Listener, IsReachableOnlyAt127001) {
    EXPECT_TRUE(Peer(server.port, "127.0.0.1").connected());
    EXPECT_FALSE(Peer(server.port, "127.0.0.2").connected());
}

TEST_F(Listener, ALineSplitOverSegmentsIsAnsweredOnlyOnceItsLineEndArrives) {
    Peer peer(server.port);
    peer.write("GET / HT");
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.write("TP/1.1\r");
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.write("\nHost: x\r\n\r\n");
    EXPECT_EQ(peer.readToEnd(), forbidden);
}

TEST_F(Listener, ABareLineFeedIsNeverRouted) {
    Peer peer(server.port);
    peer.write("GET / HTTP/1.1\nHost: x\n\n");
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.shutdownWrite();
    EXPECT_EQ(peer.readToEnd(), "");
}

TEST_F(Listener, TheLimitWithoutLineEndWaitsAndOneByteMoreClosesSilently) {
    Peer peer(server.port);
    peer.write(std::string(16384, 'a'));
    EXPECT_TRUE(peer.silentFor(quiet));
    peer.write("a");
    EXPECT_EQ(peer.readToEnd(), "");
}

TEST_F(Listener, ALineFeedThatTakesTheHeadPastTheLimitIsStillRouted) {
    Peer peer(server.port);
    // However the bytes are cut into receives, the head passes 16384 bytes only with the LF.
    peer.write(std::string(16383, 'a') + "\r\n");
    EXPECT_EQ(peer.readToEnd(), badRequest);
}

TEST_F(Listener, HeadersBodyAndAPipelinedRequestGetNoAnswerOfTheirOwn) {
    Peer peer(server.port);
    peer.write("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
               "GET /" + std::string(Server::token) + "/stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readToEnd(), forbidden);
}

TEST_F(Listener, APeerThatLeavesBeforeItsLineEndsGetsNothing) {
    for (const char* sent : {"", "GET / HTTP/1.1"}) {
        Peer peer(server.port);
        peer.write(sent);
        peer.shutdownWrite();
        EXPECT_EQ(peer.readToEnd(), "") << sent;
    }
    Peer after(server.port);
    after.write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(after.readToEnd(), forbidden);
}

TEST_F(Listener, InvalidUtf8InTheLineIsRoutedLikeAnyOtherLine) {
    Peer peer(server.port);
    peer.write("GET /\xFF\xC3( HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readToEnd(), badRequest) << "the replacement characters are not valid in a target";
}

TEST_F(Listener, ManyPeersAtOnceAreEachAnswered) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(std::make_unique<Peer>(server.port));
        peers.back()->write("GET /");
    }
    for (auto& peer : peers) peer->write(" HTTP/1.1\r\n\r\n");
    for (auto& peer : peers) EXPECT_EQ(peer->readToEnd(), forbidden);
}

}  // namespace
}  // namespace pavisto
