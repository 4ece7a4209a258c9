/*
 * Drives Client over a FakeConnection, which records sends, limits and cancels and leaves a send
 * pending until the test completes it. A test can therefore look at the client while bytes are in
 * flight, then choose success or the error broken. Together the cases fix when a frame is dropped,
 * when an answer closes its client, and which bytes are shared instead of copied. Nothing here
 * uses a socket or a second thread.
 */
#include "http/client.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "http/wire.h"
#include "support/fake_connection.h"

namespace pavisto {
namespace {

using testing::FakeConnection;

using testing::broken;

// Plain text will do for a JPEG, since these tests compare only bytes and pointers.
SharedBytes jpegOf(const std::string& text) { return std::make_shared<const std::string>(text); }

// What a part around `jpeg` puts on the wire.
std::string partWire(const std::string& jpeg) { return partHead(jpeg.size()) + jpeg + std::string(partTail); }

// The connection is declared first because the client is built from it. The test keeps its own
// pointer to inspect what the client did.
struct Fixture {
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::shared_ptr<Client> client = std::make_shared<Client>(connection);
};

TEST(Client, StartsOpenAndIdleAndTouchesNothing) {
    Fixture f;
    EXPECT_FALSE(f.client->closed());
    EXPECT_FALSE(f.client->sending());
    // Building a client neither starts its connection nor reads from it; that is left to whoever
    // owns the two.
    EXPECT_EQ(f.connection->starts, 0);
    EXPECT_EQ(f.connection->receives, 0);
}

TEST(Client, CloseCancelsOnce) {
    Fixture f;
    f.client->close();
    EXPECT_TRUE(f.client->closed());
    EXPECT_EQ(f.connection->cancels, 1);
    f.client->close();
    EXPECT_EQ(f.connection->cancels, 1);
}

TEST(Client, AFailedConnectionIsClosedButNeverCancelled) {
    Fixture f;
    // The connection ends by itself here: closed() must follow it without a close(), and a later
    // close() has nothing left to cancel.
    f.connection->fail();
    EXPECT_TRUE(f.client->closed());
    f.client->close();
    EXPECT_EQ(f.connection->cancels, 0);
}

TEST(Client, FramesOfferedWhileOneIsInFlightAreDropped) {
    Fixture f;
    f.client->sendPart(jpegOf("frame 1"));
    EXPECT_TRUE(f.client->sending());
    f.client->sendPart(jpegOf("frame 2"));
    f.client->sendPart(jpegOf("frame 3"));
    ASSERT_EQ(f.connection->sent.size(), 1u);
    // Completion only makes room for another part. Frames 2 and 3 were dropped, not queued, so
    // sent stays at 1 until frame 4 makes it 2.
    f.connection->completeSend();
    EXPECT_FALSE(f.client->sending());
    f.client->sendPart(jpegOf("frame 4"));
    ASSERT_EQ(f.connection->sent.size(), 2u);
    EXPECT_EQ(f.connection->sentText(0), partWire("frame 1"));
    EXPECT_EQ(f.connection->sentText(1), partWire("frame 4"));
    EXPECT_FALSE(f.client->closed());
}

// One state in which an offered frame must be dropped.
struct DropRow {
    // Becomes part of the test's name, where GoogleTest does not accept spaces.
    const char* name;
    // Brings a fresh fixture into that state; it may send something itself.
    std::function<void(Fixture&)> arrange;
};

class FrameDropped : public ::testing::TestWithParam<DropRow> {};

TEST_P(FrameDropped, NothingIsWritten) {
    Fixture f;
    GetParam().arrange(f);
    // Counted after arrange, because the partInFlight row has already sent one part: 1 before, 1
    // after.
    const auto before = f.connection->sent.size();
    f.client->sendPart(jpegOf("jpeg"));
    EXPECT_EQ(f.connection->sent.size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Client, FrameDropped,
    ::testing::Values(DropRow{"closed", [](Fixture& f) { f.client->close(); }},
                      DropRow{"connectionFailed", [](Fixture& f) { f.connection->fail(); }},
                      DropRow{"partInFlight", [](Fixture& f) { f.client->sendPart(jpegOf("earlier")); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, ASendErrorClosesTheClientAndStillEndsSending) {
    Fixture f;
    f.client->sendPart(jpegOf("jpeg"));
    f.connection->completeSend(broken);
    EXPECT_TRUE(f.client->closed());
    // Checked apart from closed(), since the failed send must clear the in-flight state as well.
    EXPECT_FALSE(f.client->sending());
    EXPECT_EQ(f.connection->cancels, 1);
}

TEST(Client, ACompletionThatOutlivesItsClientStillRunsThen) {
    auto connection = std::make_shared<FakeConnection>();
    auto client = std::make_shared<Client>(connection);
    bool ran = false;
    // Two kinds of completion are left pending: this one has a callback of the caller's, the part
    // below only the client's own bookkeeping.
    client->send({std::make_shared<const std::string>("bytes")}, [&ran] { ran = true; });
    client->sendPart(jpegOf("jpeg"));
    std::weak_ptr<Client> weak = client;
    client.reset();
    EXPECT_TRUE(weak.expired()) << "a send in flight must not keep its client alive";
    // One of the two sends fails and the other succeeds after the client has gone. The callback
    // runs all the same, and no cancel is made on behalf of a client that no longer exists.
    connection->completeSend(broken);
    connection->completeSend();
    EXPECT_TRUE(ran);
    EXPECT_EQ(connection->cancels, 0);
}

TEST(Client, AReplyIsOneResponseThenCloseOnceItWasProcessed) {
    Fixture f;
    f.client->reply(Reply::deviceNotConnected);
    ASSERT_EQ(f.connection->sent.size(), 1u);
    EXPECT_EQ(f.connection->sentText(0), plainResponse("404 Not Found", "text/plain", "device not connected"));
    // Still open while the answer is on its way; closing now could cut it off. Only the completion
    // below closes the client.
    EXPECT_FALSE(f.client->closed());
    // sending() speaks of stream parts only, so a pending reply does not count.
    EXPECT_FALSE(f.client->sending());
    f.connection->completeSend();
    EXPECT_TRUE(f.client->closed());
    EXPECT_EQ(f.connection->cancels, 1);
}

TEST(Client, AReplyToAClosedClientIsStillHandedOverAndClosesNothingTwice) {
    Fixture f;
    f.client->close();
    f.client->reply(Reply::badRequest);
    ASSERT_EQ(f.connection->sent.size(), 1u);
    // The failure would normally close the client; it is closed already, so the count of cancels
    // stays at 1.
    f.connection->completeSend(broken);
    EXPECT_EQ(f.connection->cancels, 1);
}

TEST(Client, AReplyIgnoresAPartInFlight) {
    Fixture f;
    f.client->sendPart(jpegOf("jpeg"));
    f.client->reply(Reply::noFrameYet);
    // The rule that drops frames is for parts alone: an answer goes out behind the pending one.
    EXPECT_EQ(f.connection->sent.size(), 2u);
}

// A stream keeps its parts in flight while they wait unsent, so that a slow viewer skips frames
// (see above) instead of queueing them in the system; a plain answer is sent whole however slowly
// it is read.
TEST(Client, OnlyAStreamBoundsWhatTheSystemHoldsUnsentAndBeforeItsHead) {
    Fixture stream;
    stream.client->startStream();
    ASSERT_EQ(stream.connection->unsentLimits.size(), 1u);
    EXPECT_EQ(stream.connection->unsentLimits[0].bytes, streamUnsentLimit);
    // Zero sends before the limit means that it was in force when the stream head was handed over.
    EXPECT_EQ(stream.connection->unsentLimits[0].sendsBefore, 0u);
    EXPECT_LT(streamUnsentLimit, 64u << 10) << "less than a part of any size";

    Fixture answer;
    // Both kinds of plain answer go through one client; the reply is not completed, so the client
    // is still open for the PNG.
    answer.client->reply(Reply::notFound);
    answer.client->sendPng(std::make_shared<const std::string>("png"));
    EXPECT_TRUE(answer.connection->unsentLimits.empty());
}

TEST(Client, ASnapshotIsItsHeadAndTheSharedPngThenClose) {
    Fixture f;
    const SharedBytes png = std::make_shared<const std::string>("\x89PNG");
    f.client->sendPng(png);
    ASSERT_EQ(f.connection->sentPieces.size(), 1u);
    ASSERT_EQ(f.connection->sentPieces[0].size(), 2u);
    // The same pointer, not just equal bytes: a large snapshot is handed over without being
    // copied.
    EXPECT_EQ(f.connection->sentPieces[0][1].get(), png.get());
    EXPECT_EQ(f.connection->sentText(0), plainResponse("200 OK", "image/png", *png));
    f.connection->completeSend();
    EXPECT_TRUE(f.client->closed());
}

TEST(Client, TheFirstPartFollowsTheStreamHeadAtOnce) {
    Fixture f;
    f.client->startStream();
    // The head is still pending here. If it counted as a part in flight, the first frame would be
    // dropped and a viewer would wait for the next one.
    EXPECT_FALSE(f.client->sending());
    f.client->sendPart(jpegOf("one"));
    f.connection->completeSend();
    // The first completion is for the head and this one for part "one". With only one of them
    // made, the part would still be in flight and "two" would be dropped.
    f.connection->completeSend();
    f.client->sendPart(jpegOf("two"));
    std::string wire;
    for (const auto& bytes : f.connection->sent) wire += *bytes;
    std::string expected(streamHead);
    // Written out by hand instead of built with partHead, so a change to the wire format shows up
    // here. The boundary leaves with the part it ends, so a viewer need not wait for the next
    // frame to see that this one is complete.
    expected.append("Content-Type: image/jpeg\r\nContent-Length: 3\r\n\r\none\r\n--frame\r\n"
                    "Content-Type: image/jpeg\r\nContent-Length: 3\r\n\r\ntwo\r\n--frame\r\n");
    EXPECT_EQ(wire, expected);
}

TEST(Client, OneJpegIsSharedByEveryWatcherWithoutACopy) {
    // Two clients with a connection each, as when two viewers watch one device.
    Fixture a, b;
    const SharedBytes jpeg = jpegOf("jpeg");
    a.client->sendPart(jpeg);
    b.client->sendPart(jpeg);
    ASSERT_EQ(a.connection->sentPieces.size(), 1u);
    ASSERT_EQ(b.connection->sentPieces.size(), 1u);
    // One gathered write each: the head, the JPEG itself, the boundary.
    for (const auto* pieces : {&a.connection->sentPieces[0], &b.connection->sentPieces[0]}) {
        ASSERT_EQ(pieces->size(), 3u);
        // "jpeg" is 4 bytes long, the length the head has to announce.
        EXPECT_EQ(*(*pieces)[0], partHead(4));
        // Pointer equality shows that both viewers send the same buffer, so another watcher costs
        // no further copy of the frame.
        EXPECT_EQ((*pieces)[1].get(), jpeg.get());
        EXPECT_EQ(*(*pieces)[2], partTail);
    }
    EXPECT_TRUE(a.client->sending());
    EXPECT_TRUE(b.client->sending());
}

}  // namespace
}  // namespace pavisto
