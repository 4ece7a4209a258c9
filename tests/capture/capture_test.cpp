// Capture logic on a scripted platform, fake viewers and a manual clock: nothing here waits.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "capture/tunables.h"
#include "capture/capture.h"
#include "capture/registry.h"
#include "fake_viewer.h"
#include "support/frames.h"
#include "support/manual_clock.h"
#include "support/memfd_channel.h"
#include "support/scripted_platform.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using testing::FakeViewer;



class CaptureTest : public ::testing::Test {
protected:
    static std::shared_ptr<FakeViewer> viewer() { return std::make_shared<FakeViewer>(); }
    std::shared_ptr<Capture> open(const std::string& id = "dev-a") { return captures.findOrOpen(id); }

    // The "state" events written so far, as "state WxH".
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& event : channel.events())
            if (event["event"] == "state")
                out.push_back(event["state"].get<std::string>() + " " + std::to_string(event["width"].get<int>()) + "x" +
                              std::to_string(event["height"].get<int>()));
        return out;
    }

    static bool isPart(const SharedBytes& bytes) { return bytes->starts_with("\xff\xd8"); }

    // A frame the device made now, by the manual clock.
    platform::FramePtr frame(int width, int height) { return testing::solidFrame(width, height, 0xff336699, clock.now()); }

    // Runs the stream encodings handed over so far, then their parts' fan-out on work; the number
    // of encodings that ran.
    std::size_t finishParts() {
        streaming.restart();
        const std::size_t encoded = streaming.poll();
        work.restart();
        work.poll();
        return encoded;
    }

    // Runs the snapshot encodings handed over so far, then their answers on work; the number of
    // encodings that ran.
    std::size_t finishSnapshots() {
        encoding.restart();
        const std::size_t encoded = encoding.poll();
        work.restart();
        work.poll();
        return encoded;
    }

    boost::asio::io_context work;
    boost::asio::io_context streaming;  // stands in for the encoding pool: runs when the test says
    boost::asio::io_context encoding;   // stands in for the snapshot thread: runs when the test says
    testing::CapturedChannel channel;
    testing::ScriptedPlatform platform;
    testing::ManualClock clock;
    CaptureRegistry captures{
        {work.get_executor(), streaming.get_executor(), encoding.get_executor(), channel.channel, clock},
        platform};
};

// The width a part's JPEG gives in its start-of-frame segment.
int jpegWidth(const std::string& part) {
    const std::size_t sof = part.find("\xff\xc0");
    if (sof == std::string::npos || sof + 9 > part.size()) return 0;
    return static_cast<unsigned char>(part[sof + 7]) << 8 | static_cast<unsigned char>(part[sof + 8]);
}

// The width a PNG's header gives.
std::uint32_t pngWidth(const std::string& png) {
    if (png.size() < 24) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
    return byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
}

TEST_F(CaptureTest, OpeningRegistersOnceAndReportsStarting) {
    auto capture = open();
    ASSERT_TRUE(capture);
    EXPECT_EQ(open(), capture);
    EXPECT_EQ(captures.all().size(), 1u);
    EXPECT_EQ(platform.sessionsStarted, 1);
    EXPECT_EQ(states(), std::vector<std::string>{"starting 0x0"});
    EXPECT_EQ(capture->idleSince, clock.now());
    EXPECT_EQ(capture->lastFrameAt, distantPast);
    EXPECT_EQ(capture->lastEncodeAt, distantPast);

    auto other = open("dev-b");
    ASSERT_TRUE(other);
    EXPECT_NE(other, capture);
    EXPECT_EQ(captures.all().size(), 2u);
}

TEST_F(CaptureTest, UnknownIdOpensNothingAndSaysNothing) {
    for (const std::string id : {"nope", "", "DEV-A"}) EXPECT_FALSE(open(id)) << id;
    EXPECT_TRUE(captures.all().empty());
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
        CaptureRegistry attempt(
            {work.get_executor(), streaming.get_executor(), encoding.get_executor(), out.channel, clock},
            platform);
        EXPECT_FALSE(attempt.findOrOpen("dev-a"));
        EXPECT_FALSE(attempt.findOrOpen("dev-a"));
        EXPECT_TRUE(attempt.all().empty());
        EXPECT_EQ(out.diagnosticText(), diagnostic + diagnostic);
        EXPECT_EQ(out.eventText(), "");
    }
    EXPECT_EQ(platform.sessionsStarted, 0);
}

TEST_F(CaptureTest, FirstFrameIsEncodedAtOnceAndPacingIsExactlyOneThirtyFirst) {
    auto capture = open();
    auto w = viewer();
    capture->addStreamClient(w);
    EXPECT_EQ(w->streamStarts, 1);
    EXPECT_TRUE(w->parts.empty());

    // Just under 1/31 s in whole nanoseconds is too early; the first nanosecond at or past it is not.
    const auto justUnder = std::chrono::nanoseconds(32'258'064);
    const std::pair<std::chrono::nanoseconds, bool> frames[] = {
        {0ns, true}, {10ms, false}, {justUnder - 10ms, false}, {1ns, true}, {justUnder, false}, {1ns, true},
    };
    std::size_t parts = 0;
    for (const auto& [after, encoded] : frames) {
        clock.advance(after);
        capture->captureOutput(frame(64, 48));
        EXPECT_EQ(finishParts(), encoded ? 1u : 0u) << "at +" << after.count() << "ns";
        if (encoded) ++parts;
        ASSERT_EQ(w->parts.size(), parts) << "at +" << after.count() << "ns";
        if (encoded) {
            EXPECT_TRUE(isPart(w->parts.back()));
            EXPECT_EQ(capture->lastEncodeAt, clock.now());
            w->completePart();
        }
    }
}

TEST_F(CaptureTest, PacingMeasuresWhenTheDeviceMadeTheFramesNotWhenTheyArrive) {
    auto capture = open();
    auto w = viewer();
    capture->addStreamClient(w);
    // Made 1/30 s apart, but some reach work late, so that two arrive 5 ms apart: all are streamed.
    const TimePoint made = clock.now();
    const auto period = std::chrono::nanoseconds(33'333'333);
    const std::chrono::milliseconds lateBy[] = {0ms, 28ms, 0ms, 0ms, 30ms, 2ms};
    for (std::size_t i = 0; i < std::size(lateBy); ++i) {
        const TimePoint capturedAt = made + period * static_cast<int>(i);
        clock.current = capturedAt + lateBy[i];
        capture->captureOutput(testing::solidFrame(64, 48, 0xff336699, capturedAt));
        EXPECT_EQ(finishParts(), 1u) << "frame " << i;
        EXPECT_EQ(capture->lastEncodeAt, capturedAt);
        w->completePart();
    }
    EXPECT_EQ(w->parts.size(), std::size(lateBy));
}

TEST_F(CaptureTest, FramesThatComeWhileAPartIsMadeWaitAndOnlyTheNewestIsMadeNext) {
    auto capture = open();
    auto w = viewer();
    capture->addStreamClient(w);
    capture->captureOutput(frame(64, 48));  // being made
    clock.advance(40ms);
    capture->captureOutput(frame(32, 24));  // waits
    clock.advance(40ms);
    capture->captureOutput(frame(16, 12));  // takes its place
    EXPECT_EQ(capture->lastEncodeAt, clock.now()) << "paced as it came";

    streaming.poll();  // one encoding at a time: the first only
    EXPECT_TRUE(w->parts.empty());
    work.poll();  // its part goes out, and the newest frame's starts
    ASSERT_EQ(w->parts.size(), 1u);
    w->completePart();
    EXPECT_EQ(finishParts(), 1u);
    ASSERT_EQ(w->parts.size(), 2u);
    EXPECT_EQ(jpegWidth(*w->parts[1]), 16) << "the newest, not the one it replaced";
    EXPECT_EQ(finishParts(), 0u);
}

TEST_F(CaptureTest, BusyWatcherIsSkippedWhileTheOthersShareOnePart) {
    auto capture = open();
    auto busy = viewer(), idle1 = viewer(), idle2 = viewer();
    for (const auto& w : {busy, idle1, idle2}) capture->addStreamClient(w);
    capture->captureOutput(frame(64, 48));
    finishParts();
    for (const auto& w : {idle1, idle2}) w->completePart();
    ASSERT_EQ(busy->parts.size(), 1u);
    EXPECT_EQ(busy->parts[0], idle1->parts[0]) << "one encoding, shared";
    EXPECT_EQ(busy->parts[0], idle2->parts[0]);

    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    finishParts();
    EXPECT_EQ(busy->parts.size(), 1u) << "busy: skipped";
    EXPECT_EQ(idle1->parts.size(), 2u);
    EXPECT_EQ(idle2->parts.size(), 2u);
    EXPECT_EQ(capture->lastEncodeAt, clock.now());

    // Everyone busy: still encoded and paced, nothing sent.
    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishParts(), 1u);
    EXPECT_EQ(capture->lastEncodeAt, clock.now());
    EXPECT_EQ(idle1->parts.size(), 2u);

    // After its completion the busy watcher gets the next paced frame.
    busy->completePart();
    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    finishParts();
    EXPECT_EQ(busy->parts.size(), 2u);
}

TEST_F(CaptureTest, WatcherAttachedWhileAFrameIsHeldGetsItAtOnceUnpaced) {
    auto capture = open();
    auto first = viewer();
    capture->addStreamClient(first);
    capture->captureOutput(frame(64, 48));
    finishParts();
    const TimePoint encodedAt = capture->lastEncodeAt;

    // The held frame's part is made already: it goes out again, not encoded again.
    clock.advance(1ms);
    auto late = viewer();
    capture->addStreamClient(late);
    EXPECT_EQ(late->streamStarts, 1);
    ASSERT_EQ(late->parts.size(), 1u);
    EXPECT_EQ(late->parts[0], first->parts[0]);
    EXPECT_EQ(finishParts(), 0u);

    // A held frame that pacing passed by is encoded for the newcomer alone.
    clock.advance(10ms);
    capture->captureOutput(frame(32, 24));
    EXPECT_EQ(finishParts(), 0u) << "paced out";
    auto later = viewer();
    capture->addStreamClient(later);
    EXPECT_EQ(finishParts(), 1u);
    ASSERT_EQ(later->parts.size(), 1u);
    EXPECT_TRUE(isPart(later->parts[0]));
    EXPECT_NE(later->parts[0], first->parts[0]);
    EXPECT_EQ(capture->lastEncodeAt, encodedAt);
    EXPECT_EQ(first->parts.size(), 1u) << "the others get nothing from it";
    EXPECT_EQ(late->parts.size(), 1u);

    // Still sending its first part: passed by at the next paced frame.
    clock.advance(40ms);
    first->completePart();
    capture->captureOutput(frame(64, 48));
    // And one attached while that part is being made gets it with everyone.
    auto meanwhile = viewer();
    capture->addStreamClient(meanwhile);
    EXPECT_EQ(finishParts(), 1u);
    EXPECT_EQ(late->parts.size(), 1u);
    EXPECT_EQ(first->parts.size(), 2u);
    ASSERT_EQ(meanwhile->parts.size(), 1u);
    EXPECT_EQ(meanwhile->parts[0], first->parts[1]);
}

TEST_F(CaptureTest, ACameraJpegThatFitsIsPassedOnAsItCameWithoutAnEncoding) {
    auto capture = open();
    auto w = viewer();
    capture->addStreamClient(w);
    // Only its markers are looked at: a fitting camera JPEG is never decoded.
    auto bytes = std::make_shared<const std::string>("\xff\xd8 the camera's own bytes \xff\xd9");
    platform::Frame jpeg{.format = platform::PixelFormat::jpeg, .width = 1440, .height = 1080,
                         .data = std::shared_ptr<const std::uint8_t>(
                             bytes, reinterpret_cast<const std::uint8_t*>(bytes->data())),
                         .size = bytes->size(), .capturedAt = clock.now()};
    capture->captureOutput(std::make_shared<platform::Frame>(jpeg));
    ASSERT_EQ(w->parts.size(), 1u) << "at once, on work";
    EXPECT_EQ(*w->parts[0], *bytes);
    EXPECT_EQ(finishParts(), 0u);

    // A newcomer gets the same part.
    auto late = viewer();
    capture->addStreamClient(late);
    ASSERT_EQ(late->parts.size(), 1u);
    EXPECT_EQ(late->parts[0], w->parts[0]);
}

TEST_F(CaptureTest, APartMadeAfterTheCaptureStoppedGoesNowhere) {
    auto capture = open();
    auto w = viewer();
    capture->addStreamClient(w);
    capture->captureOutput(frame(64, 48));
    captures.drop("dev-a");
    capture.reset();
    EXPECT_EQ(finishParts(), 1u);
    EXPECT_TRUE(w->parts.empty());
    EXPECT_TRUE(w->closed());
}

TEST_F(CaptureTest, LiveIsReportedOnFirstFrameAndOnEachNewSize) {
    auto capture = open();
    for (auto [w, h] : {std::pair{64, 48}, {64, 48}, {48, 64}, {48, 64}, {100, 50}}) {
        capture->captureOutput(frame(w, h));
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
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(capture->lastEncodeAt, distantPast);

    auto w = viewer();
    capture->addStreamClient(w);
    w->close();
    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    EXPECT_TRUE(capture->clients.empty()) << "closed watchers pruned by the frame";
    EXPECT_EQ(capture->lastEncodeAt, distantPast);
}

TEST_F(CaptureTest, SnapshotOfAFreshOrStillLiveFrameIsAnsweredWithoutWaiting) {
    auto capture = open();
    for (auto age : {0ms, 2499ms, 10000ms}) {  // the last: old, but no tick has yet said "waiting"
        capture->captureOutput(frame(64, 48));
        clock.advance(age);
        auto w = viewer();
        capture->snapshot(w);
        EXPECT_TRUE(capture->snapshotWaiters.empty()) << age.count();
        EXPECT_TRUE(w->answers.empty()) << "encoded away from work";
        EXPECT_EQ(finishSnapshots(), 1u);
        ASSERT_EQ(w->answers.size(), 1u) << age.count();
        EXPECT_TRUE(w->answers[0].png);
        EXPECT_TRUE(w->answers[0].body.starts_with("\x89PNG"));
        EXPECT_EQ(pngWidth(w->answers[0].body), 64u);
    }
}

TEST_F(CaptureTest, AFrameIsEncodedOnceHoweverManyRequestsItAnswers) {
    auto capture = open();
    std::vector<std::shared_ptr<testing::FakeViewer>> parked = {viewer(), viewer(), viewer()};
    for (const auto& w : parked) capture->snapshot(w);
    capture->captureOutput(frame(64, 48));
    auto joining = viewer();
    capture->snapshot(joining);  // while the encoding runs
    EXPECT_EQ(finishSnapshots(), 1u);
    parked.push_back(joining);
    auto later = viewer();
    capture->snapshot(later);  // the same frame, encoded already
    EXPECT_EQ(finishSnapshots(), 0u);
    parked.push_back(later);
    for (const auto& w : parked) {
        ASSERT_EQ(w->answers.size(), 1u);
        EXPECT_TRUE(w->answers[0].png);
        EXPECT_EQ(w->answers[0].png, parked[0]->answers[0].png) << "one PNG, shared";
    }

    // A new frame is a new picture.
    capture->captureOutput(frame(32, 24));
    auto fresh = viewer();
    capture->snapshot(fresh);
    EXPECT_EQ(finishSnapshots(), 1u);
    ASSERT_EQ(fresh->answers.size(), 1u);
    EXPECT_EQ(pngWidth(fresh->answers[0].body), 32u);
}

TEST_F(CaptureTest, RequestsForNewerFramesWaitTogetherForTheNewest) {
    auto capture = open();
    struct Request {
        std::shared_ptr<testing::FakeViewer> viewer;
        int width;  // of the frame that was newest when it came
    };
    std::vector<Request> requests;
    for (int width : {64, 48, 32, 16}) {
        capture->captureOutput(frame(width, 8));
        requests.push_back({viewer(), width});
        capture->snapshot(requests.back().viewer);
    }
    requests[2].viewer->close();  // gone before its answer: costs nothing

    EXPECT_EQ(finishSnapshots(), 1u);  // the 64-wide frame, then the newest waiting one starts
    ASSERT_EQ(requests[0].viewer->answers.size(), 1u);
    EXPECT_EQ(pngWidth(requests[0].viewer->answers[0].body), 64u);
    EXPECT_TRUE(requests[1].viewer->answers.empty());

    EXPECT_EQ(finishSnapshots(), 1u);
    EXPECT_EQ(finishSnapshots(), 0u);
    for (std::size_t i : {1u, 3u}) {
        ASSERT_EQ(requests[i].viewer->answers.size(), 1u) << i;
        EXPECT_EQ(pngWidth(requests[i].viewer->answers[0].body), 16u) << "never older than its request";
    }
}

TEST_F(CaptureTest, WaitingEncodingsWhoseRequestsAllLeftAreSkipped) {
    auto capture = open();
    capture->captureOutput(frame(64, 48));
    auto first = viewer();
    capture->snapshot(first);
    capture->captureOutput(frame(32, 24));
    auto gone = viewer();
    capture->snapshot(gone);
    gone->close();
    EXPECT_EQ(finishSnapshots(), 1u);
    EXPECT_EQ(first->answers.size(), 1u);
    EXPECT_EQ(finishSnapshots(), 0u) << "nobody left to answer";
    EXPECT_TRUE(gone->answers.empty());
}

TEST_F(CaptureTest, AnEncodingUnderWayIsAnsweredEvenIfTheCaptureStops) {
    auto capture = open();
    capture->captureOutput(frame(64, 48));
    auto w = viewer();
    capture->snapshot(w);
    captures.drop("dev-a");
    capture.reset();
    EXPECT_EQ(finishSnapshots(), 1u);
    ASSERT_EQ(w->answers.size(), 1u);
    EXPECT_TRUE(w->answers[0].png);
}

TEST_F(CaptureTest, SnapshotWithoutAFrameParksUntilTheNextFrame) {
    auto capture = open();
    auto a = viewer(), b = viewer();
    capture->snapshot(a);
    clock.advance(5s);  // past the deadline, but no tick has expired them
    capture->snapshot(b);
    EXPECT_TRUE(a->answers.empty());
    ASSERT_EQ(capture->snapshotWaiters.size(), 2u);

    capture->captureOutput(frame(64, 48));
    EXPECT_TRUE(capture->snapshotWaiters.empty());
    finishSnapshots();
    for (const auto& w : {a, b}) {
        ASSERT_EQ(w->answers.size(), 1u);
        EXPECT_TRUE(w->answers[0].png);
    }
}

TEST_F(CaptureTest, ParkedSnapshotsExpireAtTheFirstTickAtOrAfterTheirDeadline) {
    auto capture = open();
    auto first = viewer(), second = viewer(), third = viewer();
    capture->snapshot(first);
    clock.advance(1s);
    capture->snapshot(second);
    clock.advance(1s);
    capture->snapshot(third);

    EXPECT_TRUE(capture->tick(clock.now() + 1999ms));  // before every deadline
    EXPECT_TRUE(first->answers.empty());
    EXPECT_TRUE(capture->tick(clock.now() + 3s));  // second's deadline exactly, first's passed
    ASSERT_EQ(first->answers.size(), 1u);
    ASSERT_EQ(second->answers.size(), 1u);
    EXPECT_TRUE(third->answers.empty());
    EXPECT_EQ(first->answers[0].why, Unavailable::noFrameInTime);
    ASSERT_EQ(capture->snapshotWaiters.size(), 1u);
    EXPECT_EQ(capture->snapshotWaiters[0].client, third);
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
    auto w = viewer();
    capture->addStreamClient(w);
    capture->captureOutput(frame(64, 48));
    const TimePoint last = clock.now();

    EXPECT_TRUE(capture->tick(last + 2500ms));  // exactly 2.5 s does not count
    EXPECT_TRUE(capture->live);
    capture->tick(last + 2501ms);
    EXPECT_FALSE(capture->live);
    EXPECT_FALSE(capture->latest) << "the held frame is dropped";
    EXPECT_EQ(capture->clients.size(), 1u) << "watchers stay through waiting";

    auto snap = viewer();
    capture->snapshot(snap);
    EXPECT_TRUE(snap->answers.empty()) << "parks instead of getting the old frame";

    clock.advance(3s);
    capture->captureOutput(frame(64, 48));
    capture->tick(clock.now() + 2501ms);
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "live 64x48", "waiting 64x48", "live 64x48",
                                                  "waiting 64x48"}));
}

TEST_F(CaptureTest, IdleForExactlyThreeSecondsKeepsMoreCloses) {
    auto capture = open();
    auto w = viewer();
    capture->addStreamClient(w);
    const TimePoint t = clock.now();
    EXPECT_TRUE(capture->tick(t));
    EXPECT_FALSE(capture->idleSince);

    w->close();
    EXPECT_TRUE(capture->tick(t + 1s));  // pruned, marked idle
    EXPECT_TRUE(capture->clients.empty());
    EXPECT_EQ(capture->idleSince, t + 1s);
    EXPECT_TRUE(capture->tick(t + 4s));
    EXPECT_FALSE(capture->tick(t + 4s + 1ns));

    // A new request clears the mark; the countdown restarts from the next tick that finds no one.
    capture->snapshot(viewer());
    EXPECT_FALSE(capture->idleSince);
}

TEST_F(CaptureTest, ASnapshotWhosePngIsBeingMadeKeepsTheCaptureWatched) {
    auto capture = open();
    capture->captureOutput(frame(64, 48));
    auto snap = viewer();
    capture->snapshot(snap);  // answered by an encoding, not parked
    const TimePoint t = clock.now();
    EXPECT_TRUE(capture->tick(t + 1s));
    EXPECT_FALSE(capture->idleSince) << "its answer has not left yet";
    EXPECT_TRUE(capture->tick(t + 10s));
    EXPECT_EQ(finishSnapshots(), 1u);
    ASSERT_EQ(snap->answers.size(), 1u);
    EXPECT_TRUE(snap->answers[0].png);
    EXPECT_TRUE(capture->tick(t + 11s));
    EXPECT_EQ(capture->idleSince, t + 11s);
}

TEST_F(CaptureTest, ExpiringTheLastWaiterMarksIdleInTheSameTick) {
    auto capture = open();
    auto snap = viewer();
    capture->snapshot(snap);
    const TimePoint deadline = capture->snapshotWaiters.at(0).deadline;
    EXPECT_TRUE(capture->tick(deadline));
    ASSERT_EQ(snap->answers.size(), 1u);
    EXPECT_EQ(snap->answers[0].why, Unavailable::noFrameInTime);
    EXPECT_EQ(capture->idleSince, deadline);
}

TEST_F(CaptureTest, DropStopsClosesEveryoneSilentlyAndReportsStoppedOnce) {
    auto capture = open();
    auto watching = viewer(), gone = viewer(), parked = viewer();
    capture->addStreamClient(watching);
    capture->addStreamClient(gone);
    gone->close();
    capture->snapshot(parked);

    captures.drop("dev-a");
    captures.drop("dev-a");
    EXPECT_TRUE(captures.all().empty());
    EXPECT_EQ(platform.sessionsStopped, 1);
    EXPECT_TRUE(watching->closed());
    EXPECT_TRUE(gone->closed());
    EXPECT_TRUE(parked->closed());
    EXPECT_TRUE(parked->answers.empty()) << "no answer";
    EXPECT_TRUE(capture->clients.empty());
    EXPECT_TRUE(capture->snapshotWaiters.empty());
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "stopped 0x0"}));

    EXPECT_NE(open(), capture) << "a later request opens the device afresh";
}

}  // namespace
}  // namespace pavisto
