// Capture logic on a scripted platform, fake connections and a manual clock: nothing here waits.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "capture/capture.h"
#include "capture/imaging.h"
#include "support/scripted_platform.h"
#include "support/fake_connection.h"
#include "http/wire.h"
#include "shell/devices.h"
#include "base/tunables.h"
#include "support/frames.h"
#include "support/manual_clock.h"
#include "support/memfd_channel.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;

const std::string unlockedBody = "no frame \xe2\x80\x94 is the device unlocked?";

class CaptureTest : public ::testing::Test {
protected:
    struct Watcher {
        std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
        std::shared_ptr<Client> client = std::make_shared<Client>(connection);
    };

    std::shared_ptr<Capture> open(const std::string& id = "dev-a") { return captureFor(process, id); }

    // The "state" events written so far, as "state WxH".
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& event : channel.events())
            if (event["event"] == "state")
                out.push_back(event["state"].get<std::string>() + " " + std::to_string(event["width"].get<int>()) + "x" +
                              std::to_string(event["height"].get<int>()));
        return out;
    }

    // Statuses of the plain responses a watcher received, e.g. "200 OK".
    static std::string statusOf(const Watcher& watcher, std::size_t index = 0) {
        const std::string text = watcher.connection->sentText(index);
        return text.substr(9, text.find("\r\n") - 9);
    }
    static std::string bodyOf(const Watcher& watcher, std::size_t index = 0) {
        const std::string text = watcher.connection->sentText(index);
        return text.substr(text.find("\r\n\r\n") + 4);
    }
    static bool isPart(const SharedBytes& bytes) { return bytes->starts_with("Content-Type: image/jpeg\r\n"); }

    boost::asio::io_context work;
    testing::CapturedChannel channel;
    testing::ScriptedPlatform platform;
    testing::ManualClock clock;
    Imaging imaging;
    Process process{work, channel.channel, platform, clock, imaging, "token", {}};
};

TEST_F(CaptureTest, OpeningRegistersOnceAndReportsStarting) {
    auto capture = open();
    ASSERT_TRUE(capture);
    EXPECT_EQ(open(), capture);
    EXPECT_EQ(process.captures.size(), 1u);
    EXPECT_EQ(platform.sessionsStarted, 1);
    EXPECT_EQ(states(), std::vector<std::string>{"starting 0x0"});
    EXPECT_EQ(capture->idleSince, clock.now());
    EXPECT_EQ(capture->lastFrameAt, distantPast);
    EXPECT_EQ(capture->lastEncodeAt, distantPast);

    auto other = open("dev-b");
    ASSERT_TRUE(other);
    EXPECT_NE(other, capture);
    EXPECT_EQ(process.captures.size(), 2u);
}

TEST_F(CaptureTest, UnknownIdOpensNothingAndSaysNothing) {
    for (const std::string id : {"nope", "", "DEV-A"}) EXPECT_FALSE(open(id)) << id;
    EXPECT_TRUE(process.captures.empty());
    EXPECT_EQ(channel.eventText(), "");
    EXPECT_EQ(channel.diagnosticText(), "");
}

TEST_F(CaptureTest, ConstructionFailuresRegisterNothingAndRepeatTheirDiagnostic) {
    using Failure = testing::ScriptedPlatform::Failure;
    const std::pair<Failure, std::string> cases[] = {
        {Failure::input, "[pavisto] could not open Camera A: The device is in use\n"},
        {Failure::addInput, "[pavisto] cannot add Camera A to a capture session\n"},
        {Failure::addOutput, ""},
    };
    for (const auto& [failure, diagnostic] : cases) {
        testing::CapturedChannel out;
        platform.failure = failure;
        Process attempt{work, out.channel, platform, clock, imaging, "token", {}};
        EXPECT_FALSE(captureFor(attempt, "dev-a"));
        EXPECT_FALSE(captureFor(attempt, "dev-a"));
        EXPECT_TRUE(attempt.captures.empty());
        EXPECT_EQ(out.diagnosticText(), diagnostic + diagnostic);
        EXPECT_EQ(out.eventText(), "");
    }
    EXPECT_EQ(platform.sessionsStarted, 0);
}

TEST_F(CaptureTest, FirstFrameIsEncodedAtOnceAndPacingIsExactlyOneThirtyFirst) {
    auto capture = open();
    Watcher w;
    capture->addStreamClient(w.client);
    ASSERT_EQ(w.connection->sent.size(), 1u);
    EXPECT_EQ(*w.connection->sent[0], streamHead);
    w.connection->completeSend();

    // Just under 1/31 s in whole nanoseconds is too early; the first nanosecond at or past it is not.
    const auto justUnder = std::chrono::nanoseconds(32'258'064);
    const std::pair<std::chrono::nanoseconds, bool> frames[] = {
        {0ns, true}, {10ms, false}, {justUnder - 10ms, false}, {1ns, true}, {justUnder, false}, {1ns, true},
    };
    std::size_t parts = 0;
    for (const auto& [after, encoded] : frames) {
        clock.advance(after);
        capture->captureOutput(testing::solidFrame(64, 48));
        if (encoded) ++parts;
        ASSERT_EQ(w.connection->sent.size(), 1 + parts) << "at +" << after.count() << "ns";
        if (encoded) {
            EXPECT_TRUE(isPart(w.connection->sent.back()));
            EXPECT_EQ(capture->lastEncodeAt, clock.now());
            w.connection->completeSend();
        }
    }
}

TEST_F(CaptureTest, BusyWatcherIsSkippedWhileTheOthersShareOnePart) {
    auto capture = open();
    Watcher busy, idle1, idle2;
    for (auto* w : {&busy, &idle1, &idle2}) {
        capture->addStreamClient(w->client);
        w->connection->completeSend();  // the head
    }
    capture->captureOutput(testing::solidFrame(64, 48));
    for (auto* w : {&idle1, &idle2}) w->connection->completeSend();
    ASSERT_EQ(busy.connection->sent.size(), 2u);
    EXPECT_EQ(busy.connection->sent[1], idle1.connection->sent[1]) << "one encoding, shared";

    clock.advance(40ms);
    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_EQ(busy.connection->sent.size(), 2u) << "busy: skipped";
    EXPECT_EQ(idle1.connection->sent.size(), 3u);
    EXPECT_EQ(idle2.connection->sent.size(), 3u);
    EXPECT_EQ(capture->lastEncodeAt, clock.now());

    // Everyone busy: still encoded and paced, nothing sent.
    clock.advance(40ms);
    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_EQ(capture->lastEncodeAt, clock.now());
    EXPECT_EQ(idle1.connection->sent.size(), 3u);

    // After its completion the busy watcher gets the next paced frame.
    busy.connection->completeSend();
    clock.advance(40ms);
    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_EQ(busy.connection->sent.size(), 3u);
}

TEST_F(CaptureTest, WatcherAttachedWhileAFrameIsHeldGetsItAtOnceUnpaced) {
    auto capture = open();
    Watcher first;
    capture->addStreamClient(first.client);
    capture->captureOutput(testing::solidFrame(64, 48));
    const TimePoint encodedAt = capture->lastEncodeAt;

    clock.advance(1ms);
    Watcher late;
    capture->addStreamClient(late.client);
    ASSERT_EQ(late.connection->sent.size(), 2u);
    EXPECT_EQ(*late.connection->sent[0], streamHead);
    EXPECT_TRUE(isPart(late.connection->sent[1]));
    EXPECT_EQ(capture->lastEncodeAt, encodedAt);
    EXPECT_EQ(first.connection->sent.size(), 2u) << "the others get nothing from it";

    // Still sending its first part: passed by at the next paced frame.
    clock.advance(40ms);
    first.connection->completeSend();
    first.connection->completeSend();
    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_EQ(late.connection->sent.size(), 2u);
    EXPECT_EQ(first.connection->sent.size(), 3u);
}

TEST_F(CaptureTest, LiveIsReportedOnFirstFrameAndOnEachNewSize) {
    auto capture = open();
    for (auto [w, h] : {std::pair{64, 48}, {64, 48}, {48, 64}, {48, 64}, {100, 50}}) {
        capture->captureOutput(testing::solidFrame(w, h));
        clock.advance(10ms);
    }
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "live 64x48", "live 48x64", "live 100x50"}));
}

TEST_F(CaptureTest, DeliveryWithoutAPictureChangesNothing) {
    auto capture = open();
    capture->captureOutput(nullptr);
    EXPECT_FALSE(capture->latest);
    EXPECT_EQ(capture->lastFrameAt, distantPast);
    EXPECT_FALSE(capture->live);
}

TEST_F(CaptureTest, WithoutWatchersFramesAreNotEncoded) {
    auto capture = open();
    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_EQ(capture->lastEncodeAt, distantPast);

    Watcher w;
    capture->addStreamClient(w.client);
    w.client->close();
    clock.advance(40ms);
    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_TRUE(capture->clients.empty()) << "closed watchers pruned by the frame";
    EXPECT_EQ(capture->lastEncodeAt, distantPast);
}

TEST_F(CaptureTest, SnapshotOfAFreshOrStillLiveFrameIsAnsweredAtOnce) {
    auto capture = open();
    capture->captureOutput(testing::solidFrame(64, 48));
    for (auto age : {0ms, 2499ms, 10000ms}) {  // the last: old, but no tick has yet said "waiting"
        clock.advance(age);
        Watcher w;
        capture->snapshot(w.client);
        ASSERT_EQ(w.connection->sent.size(), 1u) << age.count();
        EXPECT_EQ(statusOf(w), "200 OK");
        EXPECT_NE(w.connection->sentText(0).find("Content-Type: image/png\r\n"), std::string::npos);
        EXPECT_TRUE(bodyOf(w).starts_with("\x89PNG"));
        EXPECT_TRUE(capture->snapshotWaiters.empty());
    }
}

TEST_F(CaptureTest, SnapshotWithoutAFrameParksUntilTheNextFrame) {
    auto capture = open();
    Watcher a, b;
    capture->snapshot(a.client);
    clock.advance(5s);  // past the deadline, but no tick has expired them
    capture->snapshot(b.client);
    EXPECT_TRUE(a.connection->sent.empty());
    ASSERT_EQ(capture->snapshotWaiters.size(), 2u);

    capture->captureOutput(testing::solidFrame(64, 48));
    EXPECT_TRUE(capture->snapshotWaiters.empty());
    for (auto* w : {&a, &b}) {
        ASSERT_EQ(w->connection->sent.size(), 1u);
        EXPECT_EQ(statusOf(*w), "200 OK");
    }
}

TEST_F(CaptureTest, ParkedSnapshotsExpireAtTheFirstTickAtOrAfterTheirDeadline) {
    auto capture = open();
    Watcher first, second, third;
    capture->snapshot(first.client);
    clock.advance(1s);
    capture->snapshot(second.client);
    clock.advance(1s);
    capture->snapshot(third.client);

    EXPECT_TRUE(capture->tick(clock.now() + 1999ms));  // before every deadline
    EXPECT_TRUE(first.connection->sent.empty());
    EXPECT_TRUE(capture->tick(clock.now() + 3s));  // second's deadline exactly, first's passed
    ASSERT_EQ(first.connection->sent.size(), 1u);
    ASSERT_EQ(second.connection->sent.size(), 1u);
    EXPECT_TRUE(third.connection->sent.empty());
    EXPECT_EQ(statusOf(first), "503 Service Unavailable");
    EXPECT_EQ(bodyOf(first), unlockedBody);
    EXPECT_NE(first.connection->sentText(0).find("Content-Length: 36\r\n"), std::string::npos);
    ASSERT_EQ(capture->snapshotWaiters.size(), 1u);
    EXPECT_EQ(capture->snapshotWaiters[0].client, third.client);
}

TEST_F(CaptureTest, WaitingIsReportedOnceForACaptureThatNeverHadAFrame) {
    auto capture = open();
    const TimePoint start = clock.now();
    EXPECT_TRUE(capture->tick(start + 2500ms));
    EXPECT_EQ(states(), std::vector<std::string>{"starting 0x0"});
    capture->tick(start + 2501ms);
    capture->tick(start + 3500ms);
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "waiting 0x0"}));
}

TEST_F(CaptureTest, FramesThatStopTurnLiveIntoWaitingAndResumeTurnsItBack) {
    auto capture = open();
    Watcher w;
    capture->addStreamClient(w.client);
    capture->captureOutput(testing::solidFrame(64, 48));
    const TimePoint last = clock.now();

    EXPECT_TRUE(capture->tick(last + 2500ms));  // exactly 2.5 s does not count
    EXPECT_TRUE(capture->live);
    capture->tick(last + 2501ms);
    EXPECT_FALSE(capture->live);
    EXPECT_FALSE(capture->latest) << "the held frame is dropped";
    EXPECT_EQ(capture->clients.size(), 1u) << "watchers stay through waiting";

    Watcher snap;
    capture->snapshot(snap.client);
    EXPECT_TRUE(snap.connection->sent.empty()) << "parks instead of getting the old frame";

    clock.advance(3s);
    capture->captureOutput(testing::solidFrame(64, 48));
    capture->tick(clock.now() + 2501ms);
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "live 64x48", "waiting 64x48", "live 64x48",
                                                  "waiting 64x48"}));
}

TEST_F(CaptureTest, IdleForExactlyThreeSecondsKeepsMoreCloses) {
    auto capture = open();
    Watcher w;
    capture->addStreamClient(w.client);
    const TimePoint t = clock.now();
    EXPECT_TRUE(capture->tick(t));
    EXPECT_FALSE(capture->idleSince);

    w.client->close();
    EXPECT_TRUE(capture->tick(t + 1s));  // pruned, marked idle
    EXPECT_TRUE(capture->clients.empty());
    EXPECT_EQ(capture->idleSince, t + 1s);
    EXPECT_TRUE(capture->tick(t + 4s));
    EXPECT_FALSE(capture->tick(t + 4s + 1ns));

    // A new request clears the mark; the countdown restarts from the next tick that finds no one.
    Watcher snap;
    capture->snapshot(snap.client);
    EXPECT_FALSE(capture->idleSince);
}

TEST_F(CaptureTest, ExpiringTheLastWaiterMarksIdleInTheSameTick) {
    auto capture = open();
    Watcher snap;
    capture->snapshot(snap.client);
    const TimePoint deadline = capture->snapshotWaiters.at(0).deadline;
    EXPECT_TRUE(capture->tick(deadline));
    EXPECT_EQ(statusOf(snap), "503 Service Unavailable");
    EXPECT_EQ(capture->idleSince, deadline);
}

TEST_F(CaptureTest, DropStopsClosesEveryoneSilentlyAndReportsStoppedOnce) {
    auto capture = open();
    Watcher viewer, gone, parked;
    capture->addStreamClient(viewer.client);
    capture->addStreamClient(gone.client);
    gone.client->close();
    capture->snapshot(parked.client);

    dropCapture(process, "dev-a");
    dropCapture(process, "dev-a");
    EXPECT_TRUE(process.captures.empty());
    EXPECT_EQ(platform.sessionsStopped, 1);
    EXPECT_TRUE(viewer.client->closed);
    EXPECT_TRUE(parked.client->closed);
    EXPECT_EQ(viewer.connection->cancels, 1);
    EXPECT_EQ(gone.connection->cancels, 1) << "not closed twice";
    EXPECT_EQ(parked.connection->sent.size(), 0u) << "no answer";
    EXPECT_TRUE(capture->clients.empty());
    EXPECT_TRUE(capture->snapshotWaiters.empty());
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "stopped 0x0"}));

    EXPECT_NE(open(), capture) << "a later request opens the device afresh";
}

}  // namespace
}  // namespace pavisto
