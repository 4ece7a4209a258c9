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
    // Opens the device as a request does, and lets the opening settle.
    std::shared_ptr<Capture> open(const std::string& id = "dev-a") {
        auto capture = captures.findOrOpen(id);
        settleOpenings();
        return capture;
    }
    // Runs the openings handed over so far, then their outcomes on work.
    void settleOpenings() {
        opening.restart();
        opening.poll();
        work.restart();
        work.poll();
        work.restart();  // ready for the test's own polls
    }

    // Which of the frames made at `made` (as offsets from the first, by the device's clock) a
    // viewer that takes every part is sent, the first made now.
    std::vector<TimePoint> streamedOf(const std::vector<TimePoint>& made) {
        captures.drop("dev-a");
        auto capture = open();
        auto w = viewer();
        capture->stream(w);
        std::vector<TimePoint> sent;
        const auto offset = clock.now() - made.front();
        for (const TimePoint when : made) {
            clock.current = when + offset;
            capture->captureOutput(testing::solidFrame(16, 12, 0xff336699, when + offset));
            if (finishJpegs() == 1) sent.push_back(when);
            w->completeFrame();
        }
        return sent;
    }

    // The "state" events written so far, as "state WxH".
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& event : channel.events())
            if (event["event"] == "state")
                out.push_back(event["state"].get<std::string>() + " " + std::to_string(event["width"].get<int>()) + "x" +
                              std::to_string(event["height"].get<int>()));
        return out;
    }

    static bool isJpeg(const SharedBytes& bytes) { return bytes->starts_with("\xff\xd8"); }

    // A frame the device made now, by the manual clock.
    platform::FramePtr frame(int width, int height) { return testing::solidFrame(width, height, 0xff336699, clock.now()); }

    // Runs the stream encodings handed over so far, then their fan-out on work; the number
    // of encodings that ran.
    std::size_t finishJpegs() {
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
    boost::asio::io_context opening;    // stands in for the opening threads: runs when the test says
    testing::CapturedChannel channel;
    testing::ScriptedPlatform platform;
    testing::ManualClock clock;
    CaptureRegistry captures{{work.get_executor(), streaming.get_executor(), encoding.get_executor(),
                              opening.get_executor(), channel.channel, clock},
                             platform};
};

// The width a JPEG gives in its start-of-frame segment.
int jpegWidth(const std::string& jpeg) {
    const std::size_t sof = jpeg.find("\xff\xc0");
    if (sof == std::string::npos || sof + 9 > jpeg.size()) return 0;
    return static_cast<unsigned char>(jpeg[sof + 7]) << 8 | static_cast<unsigned char>(jpeg[sof + 8]);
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
    // Unwatched from the moment it opened.
    EXPECT_TRUE(capture->tick(clock.now() + captureIdleLimit));
    EXPECT_FALSE(capture->tick(clock.now() + captureIdleLimit + 1ns));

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

// Each failure is diagnosed once per attempt, registers nothing once settled, and tells the
// requests that waited for it that the device is not there; the next request tries again.
TEST_F(CaptureTest, ConstructionFailuresRegisterNothingAndRepeatTheirDiagnostic) {
    using Failure = testing::ScriptedPlatform::Failure;
    const struct {
        Failure failure;
        std::string diagnostic;
        bool atOnce;  // known before anything reaches the device
    } cases[] = {
        {Failure::input, "[pavisto] could not open Camera A: The device is in use\n", true},
        {Failure::open, "[pavisto] could not open Camera A: Device or resource busy\n", false},
        {Failure::addInput, "[pavisto] cannot add Camera A to a capture session\n", false},
        {Failure::addOutput, "", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.diagnostic);
        testing::CapturedChannel out;
        platform.failure = row.failure;
        CaptureRegistry attempt({work.get_executor(), streaming.get_executor(), encoding.get_executor(),
                                 opening.get_executor(), out.channel, clock},
                                platform);
        for (int i = 0; i < 2; ++i) {
            auto capture = attempt.findOrOpen("dev-a");
            EXPECT_EQ(capture == nullptr, row.atOnce);
            auto streamer = viewer(), snapper = viewer();
            if (capture) {
                capture->stream(streamer);
                capture->snapshot(snapper);
            }
            settleOpenings();
            EXPECT_TRUE(attempt.all().empty());
            if (capture) {
                EXPECT_EQ(streamer->answers.size(), 1u);
                EXPECT_EQ(snapper->answers.size(), 1u);
                for (const auto* waited : {&streamer, &snapper}) {
                    if (!(*waited)->answers.empty()) {
                        EXPECT_EQ((*waited)->answers[0].why, Unavailable::notConnected);
                    }
                }
                EXPECT_EQ(streamer->streamStarts, 0);
            }
        }
        EXPECT_EQ(out.diagnosticText(), row.diagnostic + row.diagnostic);
        EXPECT_EQ(out.eventText(), "");
    }
    EXPECT_EQ(platform.sessionsStarted, 0);
}

// Nothing that reaches the device runs on work: requests made meanwhile wait for the outcome,
// then are served in their order as if they had come after it.
TEST_F(CaptureTest, RequestsMadeWhileTheDeviceOpensAreServedOnceItRuns) {
    auto capture = captures.findOrOpen("dev-a");
    ASSERT_TRUE(capture);
    EXPECT_EQ(platform.sessionsSetUp, 0) << "the session is set up on the opening threads";
    EXPECT_EQ(captures.findOrOpen("dev-a"), capture) << "one opening per device";
    auto streamer = viewer(), snapper = viewer();
    capture->stream(streamer);
    capture->snapshot(snapper);
    EXPECT_TRUE(capture->tick(clock.now() + 1h)) << "an opening capture is not idle";
    EXPECT_EQ(states(), std::vector<std::string>{});

    opening.poll();
    EXPECT_EQ(platform.sessionsSetUp, 1);
    EXPECT_EQ(platform.sessionsStarted, 0) << "started on work, with the outcome";
    work.poll();
    EXPECT_EQ(platform.sessionsStarted, 1);
    EXPECT_EQ(states(), std::vector<std::string>{"starting 0x0"});
    EXPECT_EQ(streamer->streamStarts, 1);
    EXPECT_TRUE(snapper->answers.empty()) << "parked until a frame comes";
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishSnapshots(), 1u);
    ASSERT_EQ(snapper->answers.size(), 1u);
    EXPECT_TRUE(snapper->answers[0].png);
}

// A viewer or a request that left while the device opened is not served, nor told anything, nor
// kept; those that stayed are served as ever, or told of a failed open. With nobody left, the
// capture is idle from its start.
TEST_F(CaptureTest, RequestsThatLeftWhileTheDeviceOpenedAreForgotten) {
    using Failure = testing::ScriptedPlatform::Failure;
    for (const Failure failure : {Failure::none, Failure::open}) {
        SCOPED_TRACE(failure == Failure::none ? "the device opens" : "the device fails to open");
        platform.failure = failure;
        auto capture = captures.findOrOpen("dev-a");
        ASSERT_TRUE(capture);
        auto leftStream = viewer(), leftSnapshot = viewer(), stayedStream = viewer(), stayedSnapshot = viewer();
        capture->stream(leftStream);
        capture->snapshot(leftSnapshot);
        capture->stream(stayedStream);
        capture->snapshot(stayedSnapshot);
        leftStream->close();
        leftSnapshot->close();
        settleOpenings();

        EXPECT_EQ(leftStream->streamStarts, 0);
        EXPECT_TRUE(leftStream->answers.empty());
        EXPECT_TRUE(leftSnapshot->answers.empty());
        EXPECT_EQ(leftStream.use_count(), 1) << "let go of by the capture";
        EXPECT_EQ(leftSnapshot.use_count(), 1) << "let go of by the capture";
        if (failure == Failure::none) {
            EXPECT_EQ(stayedStream->streamStarts, 1);
            capture->captureOutput(frame(64, 48));
            EXPECT_EQ(finishSnapshots(), 1u);
            ASSERT_EQ(stayedSnapshot->answers.size(), 1u);
            EXPECT_TRUE(stayedSnapshot->answers[0].png);
            captures.drop("dev-a");
        } else {
            EXPECT_EQ(stayedStream->streamStarts, 0);
            for (const auto& stayed : {stayedStream, stayedSnapshot}) {
                ASSERT_EQ(stayed->answers.size(), 1u);
                EXPECT_EQ(stayed->answers[0].why, Unavailable::notConnected);
            }
        }
        work.poll();
    }

    platform.failure = Failure::none;
    auto capture = captures.findOrOpen("dev-a");
    auto left = viewer();
    capture->stream(left);
    left->close();
    settleOpenings();
    EXPECT_FALSE(capture->tick(clock.now() + 4s)) << "with nobody left, idle since it started";
}

// Unplugged while it opens: its waiting requests hear it is not there, and as it was never
// reported starting, it is not reported stopped; its session, once set up, is let go unstarted.
TEST_F(CaptureTest, ADeviceDroppedWhileItOpensIsNeverStarted) {
    auto capture = captures.findOrOpen("dev-a");
    auto waiting = viewer();
    capture->snapshot(waiting);
    captures.drop("dev-a");
    EXPECT_TRUE(captures.all().empty());
    ASSERT_EQ(waiting->answers.size(), 1u);
    EXPECT_EQ(waiting->answers[0].why, Unavailable::notConnected);
    EXPECT_EQ(waiting.use_count(), 1) << "let go of by the capture";

    settleOpenings();
    EXPECT_EQ(platform.sessionsSetUp, 1);
    EXPECT_EQ(platform.sessionsStarted, 0);
    EXPECT_TRUE(captures.all().empty());
    EXPECT_EQ(channel.eventText(), "");
    EXPECT_NE(open(), capture) << "a later request opens the device afresh";
}

TEST_F(CaptureTest, FirstFrameIsEncodedAtOnceAndTheNextIsDueOneThirtyFirstLater) {
    auto capture = open();
    auto w = viewer();
    capture->stream(w);
    EXPECT_EQ(w->streamStarts, 1);
    EXPECT_TRUE(w->frames.empty());

    // Each part makes the next due exactly 1/31 s later; a frame passes from its due time less the
    // tolerance on, and one that passed early leaves the schedule where it was.
    const auto interval = std::chrono::nanoseconds(32'258'065);  // 1/31 s, rounded up
    const auto earliest = interval - streamPacingTolerance;
    const std::pair<std::chrono::nanoseconds, bool> frames[] = {
        {0ns, true}, {earliest - 1ns, false}, {1ns, true}, {interval, true}, {earliest - 1ns, false},
    };
    std::size_t sent = 0;
    for (const auto& [after, encoded] : frames) {
        clock.advance(after);
        capture->captureOutput(frame(64, 48));
        EXPECT_EQ(finishJpegs(), encoded ? 1u : 0u) << "at +" << after.count() << "ns";
        if (encoded) ++sent;
        ASSERT_EQ(w->frames.size(), sent) << "at +" << after.count() << "ns";
        if (encoded) {
            EXPECT_TRUE(isJpeg(w->frames.back()));
            w->completeFrame();
        }
    }
}

// The schedule over whole runs of frames: every frame of a jittery 30 frames/s camera, every
// second frame of a 60 frames/s one, never more than 31 parts and one in any second, and no burst
// after a pause.
TEST_F(CaptureTest, PacingKeepsEveryFrameOfAJitteryCameraAndTheCapForFasterOnes) {
    const auto start = clock.now();
    auto at = [&](double ms) { return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)); };
    struct Run {
        const char* name;
        std::vector<TimePoint> made;
    };
    std::vector<Run> runs;
    {
        // uvcvideo's stamps: the first packet's arrival, here 5 ms early and late in turn, the
        // worst neighbours there are.
        std::vector<TimePoint> jittery;
        for (int i = 0; i < 90; ++i) jittery.push_back(at(1000.0 * i / 30 + (i % 2 ? -5 : 5)));
        runs.push_back({"30 frames/s, 5 ms either way", jittery});
        std::vector<TimePoint> sixty, fast, paused;
        for (int i = 0; i < 180; ++i) sixty.push_back(at(1000.0 * i / 60));
        for (int i = 0; i < 480; ++i) fast.push_back(at(1000.0 * i / 240));
        for (int i = 0; i < 30; ++i) paused.push_back(at(1000.0 * i / 30));
        for (int i = 0; i < 120; ++i) paused.push_back(at(3000 + 1000.0 * i / 60));
        runs.push_back({"60 frames/s", sixty});
        runs.push_back({"240 frames/s", fast});
        runs.push_back({"30 frames/s, a pause, then 60", paused});
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        const auto sent = streamedOf(run.made);
        if (run.made.size() == 90) {
            EXPECT_EQ(sent.size(), run.made.size()) << "every frame";
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            std::size_t inSecond = 0;
            for (std::size_t j = i; j < sent.size() && sent[j] - sent[i] < 1s; ++j) ++inSecond;
            EXPECT_LE(inSecond, 32u) << "in the second from part " << i;
        }
        if (run.made.size() == 180) {
            EXPECT_GE(sent.size(), 89u);
            EXPECT_LE(sent.size(), 91u);
            using Milliseconds = std::chrono::duration<double, std::milli>;
            for (std::size_t i = 1; i < sent.size(); ++i) {
                const double gap = Milliseconds(sent[i] - sent[i - 1]).count();
                EXPECT_NEAR(gap, 33.3, 0.1) << "evenly, every second frame";
            }
        }
    }
}

TEST_F(CaptureTest, PacingMeasuresWhenTheDeviceMadeTheFramesNotWhenTheyArrive) {
    auto capture = open();
    auto w = viewer();
    capture->stream(w);
    // Made 1/30 s apart, but some reach work late, so that two arrive 5 ms apart: all are streamed.
    const TimePoint made = clock.now();
    const auto period = std::chrono::nanoseconds(33'333'333);
    const std::chrono::milliseconds lateBy[] = {0ms, 28ms, 0ms, 0ms, 30ms, 2ms};
    for (std::size_t i = 0; i < std::size(lateBy); ++i) {
        const TimePoint capturedAt = made + period * static_cast<int>(i);
        clock.current = capturedAt + lateBy[i];
        capture->captureOutput(testing::solidFrame(64, 48, 0xff336699, capturedAt));
        EXPECT_EQ(finishJpegs(), 1u) << "frame " << i;
        w->completeFrame();
    }
    EXPECT_EQ(w->frames.size(), std::size(lateBy));
}

TEST_F(CaptureTest, FramesThatComeWhileAJpegIsMadeWaitAndOnlyTheNewestIsMadeNext) {
    auto capture = open();
    auto w = viewer();
    capture->stream(w);
    capture->captureOutput(frame(64, 48));  // being made
    clock.advance(40ms);
    capture->captureOutput(frame(32, 24));  // waits
    clock.advance(40ms);
    capture->captureOutput(frame(16, 12));  // takes its place
    clock.advance(1ms);
    capture->captureOutput(frame(8, 6));  // paced out: pacing counts the frame that waits from when it came

    streaming.poll();  // one encoding at a time: the first only
    EXPECT_TRUE(w->frames.empty());
    work.poll();  // its JPEG goes out, and the newest frame's starts
    ASSERT_EQ(w->frames.size(), 1u);
    w->completeFrame();
    EXPECT_EQ(finishJpegs(), 1u);
    ASSERT_EQ(w->frames.size(), 2u);
    EXPECT_EQ(jpegWidth(*w->frames[1]), 16) << "the newest, not the one it replaced";
    EXPECT_EQ(finishJpegs(), 0u);
}

TEST_F(CaptureTest, BusyWatcherIsSkippedWhileTheOthersShareOneJpeg) {
    auto capture = open();
    auto busy = viewer(), idle1 = viewer(), idle2 = viewer();
    for (const auto& w : {busy, idle1, idle2}) capture->stream(w);
    capture->captureOutput(frame(64, 48));
    finishJpegs();
    for (const auto& w : {idle1, idle2}) w->completeFrame();
    ASSERT_EQ(busy->frames.size(), 1u);
    EXPECT_EQ(busy->frames[0], idle1->frames[0]) << "one encoding, shared";
    EXPECT_EQ(busy->frames[0], idle2->frames[0]);

    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    finishJpegs();
    EXPECT_EQ(busy->frames.size(), 1u) << "busy: skipped";
    EXPECT_EQ(idle1->frames.size(), 2u);
    EXPECT_EQ(idle2->frames.size(), 2u);

    // Everyone busy: still encoded and paced, nothing sent.
    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishJpegs(), 1u);
    EXPECT_EQ(idle1->frames.size(), 2u);

    // After its completion the busy watcher gets the next paced frame.
    busy->completeFrame();
    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    finishJpegs();
    EXPECT_EQ(busy->frames.size(), 2u);
}

TEST_F(CaptureTest, WatcherAttachedWhileAFrameIsHeldGetsItAtOnceUnpaced) {
    auto capture = open();
    auto first = viewer();
    capture->stream(first);
    capture->captureOutput(frame(64, 48));
    finishJpegs();
    const TimePoint encodedAt = clock.now();

    // The held frame's JPEG is made already: it goes out again, not encoded again.
    clock.advance(1ms);
    auto late = viewer();
    capture->stream(late);
    EXPECT_EQ(late->streamStarts, 1);
    ASSERT_EQ(late->frames.size(), 1u);
    EXPECT_EQ(late->frames[0], first->frames[0]);
    EXPECT_EQ(finishJpegs(), 0u);

    // A held frame that pacing passed by is encoded for the newcomer alone.
    clock.advance(10ms);
    capture->captureOutput(frame(32, 24));
    EXPECT_EQ(finishJpegs(), 0u) << "paced out";
    auto later = viewer();
    capture->stream(later);
    EXPECT_EQ(finishJpegs(), 1u);
    ASSERT_EQ(later->frames.size(), 1u);
    EXPECT_TRUE(isJpeg(later->frames[0]));
    EXPECT_NE(later->frames[0], first->frames[0]);
    EXPECT_EQ(first->frames.size(), 1u) << "the others get nothing from it";
    EXPECT_EQ(late->frames.size(), 1u);

    // Still sending its first frame: passed by at the next paced one. That encoding for the
    // newcomer did not count for pacing: a frame one interval after the last paced one goes out.
    clock.current = encodedAt + 33ms;
    first->completeFrame();
    capture->captureOutput(frame(64, 48));
    // And one attached while that JPEG is being made gets it with everyone.
    auto meanwhile = viewer();
    capture->stream(meanwhile);
    EXPECT_EQ(finishJpegs(), 1u);
    EXPECT_EQ(late->frames.size(), 1u);
    EXPECT_EQ(first->frames.size(), 2u);
    ASSERT_EQ(meanwhile->frames.size(), 1u);
    EXPECT_EQ(meanwhile->frames[0], first->frames[1]);
}

TEST_F(CaptureTest, ACameraJpegThatFitsIsPassedOnAsItCameWithoutAnEncoding) {
    auto capture = open();
    auto w = viewer();
    capture->stream(w);
    // Only its markers are looked at: a fitting camera JPEG is never decoded.
    auto bytes = std::make_shared<const std::string>("\xff\xd8 the camera's own bytes \xff\xd9");
    platform::Frame jpeg{.format = platform::PixelFormat::jpeg, .width = 1440, .height = 1080,
                         .data = std::shared_ptr<const std::uint8_t>(
                             bytes, reinterpret_cast<const std::uint8_t*>(bytes->data())),
                         .size = bytes->size(), .capturedAt = clock.now()};
    capture->captureOutput(std::make_shared<platform::Frame>(jpeg));
    ASSERT_EQ(w->frames.size(), 1u) << "at once, on work";
    EXPECT_EQ(*w->frames[0], *bytes);
    EXPECT_EQ(finishJpegs(), 0u);

    // A newcomer gets the same JPEG.
    auto late = viewer();
    capture->stream(late);
    ASSERT_EQ(late->frames.size(), 1u);
    EXPECT_EQ(late->frames[0], w->frames[0]);
}

TEST_F(CaptureTest, AJpegMadeAfterTheCaptureStoppedGoesNowhere) {
    auto capture = open();
    auto w = viewer();
    capture->stream(w);
    capture->captureOutput(frame(64, 48));
    captures.drop("dev-a");
    capture.reset();
    EXPECT_EQ(finishJpegs(), 1u);
    EXPECT_TRUE(w->frames.empty());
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
    EXPECT_EQ(states(), std::vector<std::string>{"starting 0x0"}) << "not live";
    auto w = viewer();
    capture->snapshot(w);
    EXPECT_EQ(finishSnapshots(), 0u);
    EXPECT_TRUE(w->answers.empty()) << "no frame held: waits for one";
}

TEST_F(CaptureTest, WithoutWatchersFramesAreNotEncoded) {
    auto capture = open();
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishJpegs(), 0u);

    auto gone = viewer();
    capture->stream(gone);
    EXPECT_EQ(finishJpegs(), 1u) << "the held frame, for the newcomer";
    gone->close();
    clock.advance(40ms);
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishJpegs(), 0u) << "nobody left to watch";

    // Neither frame counted for pacing: a viewer's first paced frame comes 1 ms later.
    auto w = viewer();
    capture->stream(w);
    EXPECT_EQ(finishJpegs(), 1u);
    w->completeFrame();
    clock.advance(1ms);
    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishJpegs(), 1u);
    EXPECT_EQ(w->frames.size(), 2u);
}

TEST_F(CaptureTest, SnapshotOfAFreshOrStillLiveFrameIsAnsweredWithoutWaiting) {
    auto capture = open();
    for (auto age : {0ms, 2499ms, 10000ms}) {  // the last: old, but no tick has yet said "waiting"
        capture->captureOutput(frame(64, 48));
        clock.advance(age);
        auto w = viewer();
        capture->snapshot(w);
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
    EXPECT_EQ(finishSnapshots(), 0u);
    EXPECT_TRUE(a->answers.empty());
    EXPECT_TRUE(b->answers.empty());

    capture->captureOutput(frame(64, 48));
    EXPECT_EQ(finishSnapshots(), 1u) << "both answered by one encoding";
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
    EXPECT_EQ(second->answers[0].why, Unavailable::noFrameInTime);
    EXPECT_TRUE(capture->tick(clock.now() + snapshotWaitLimit - 1ns));
    EXPECT_TRUE(third->answers.empty());
    EXPECT_TRUE(capture->tick(clock.now() + snapshotWaitLimit));
    ASSERT_EQ(third->answers.size(), 1u);
    EXPECT_EQ(third->answers[0].why, Unavailable::noFrameInTime);
    EXPECT_EQ(first->answers.size(), 1u) << "told once";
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
    capture->stream(w);
    capture->captureOutput(frame(64, 48));
    finishJpegs();
    const TimePoint last = clock.now();

    EXPECT_TRUE(capture->tick(last + 2500ms));  // exactly 2.5 s does not count
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "live 64x48"}));
    capture->tick(last + 2501ms);
    EXPECT_EQ(states().back(), "waiting 64x48");

    // The held frame is dropped: neither a snapshot nor a new viewer gets it.
    auto snap = viewer();
    capture->snapshot(snap);
    auto newcomer = viewer();
    capture->stream(newcomer);
    EXPECT_EQ(finishSnapshots() + finishJpegs(), 0u);
    EXPECT_TRUE(snap->answers.empty()) << "parks instead of getting the old frame";
    EXPECT_TRUE(newcomer->frames.empty());

    clock.advance(3s);
    w->completeFrame();
    capture->captureOutput(frame(64, 48));
    finishJpegs();
    EXPECT_EQ(w->frames.size(), 2u) << "watchers stay through waiting";
    EXPECT_EQ(newcomer->frames.size(), 1u);
    capture->tick(clock.now() + 2501ms);
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "live 64x48", "waiting 64x48", "live 64x48",
                                                  "waiting 64x48"}));
}

TEST_F(CaptureTest, IdleForExactlyThreeSecondsKeepsMoreCloses) {
    auto capture = open();
    auto w = viewer();
    capture->stream(w);
    const TimePoint t = clock.now();
    EXPECT_TRUE(capture->tick(t));  // watched: the mark made at opening is gone

    w->close();
    EXPECT_TRUE(capture->tick(t + 1s));  // let go, marked idle
    EXPECT_TRUE(capture->tick(t + 4s));
    EXPECT_FALSE(capture->tick(t + 4s + 1ns));

    // A new request clears the mark, even one that leaves at once; the countdown restarts from the
    // next tick that finds no one.
    auto brief = viewer();
    capture->stream(brief);
    brief->close();
    EXPECT_TRUE(capture->tick(t + 5s));
    EXPECT_TRUE(capture->tick(t + 8s));
    EXPECT_FALSE(capture->tick(t + 8s + 1ns));
}

TEST_F(CaptureTest, ASnapshotWhosePngIsBeingMadeKeepsTheCaptureWatched) {
    auto capture = open();
    capture->captureOutput(frame(64, 48));
    auto snap = viewer();
    capture->snapshot(snap);  // answered by an encoding, not parked
    const TimePoint t = clock.now();
    EXPECT_TRUE(capture->tick(t + 1s));
    EXPECT_TRUE(capture->tick(t + 10s)) << "its answer has not left yet";
    EXPECT_EQ(finishSnapshots(), 1u);
    ASSERT_EQ(snap->answers.size(), 1u);
    EXPECT_TRUE(snap->answers[0].png);
    EXPECT_TRUE(capture->tick(t + 11s));  // marked idle from here
    EXPECT_TRUE(capture->tick(t + 14s));
    EXPECT_FALSE(capture->tick(t + 14s + 1ns));
}

TEST_F(CaptureTest, ExpiringTheLastWaiterMarksIdleInTheSameTick) {
    auto capture = open();
    auto snap = viewer();
    capture->snapshot(snap);
    const TimePoint deadline = clock.now() + snapshotWaitLimit;
    EXPECT_TRUE(capture->tick(deadline));
    ASSERT_EQ(snap->answers.size(), 1u);
    EXPECT_EQ(snap->answers[0].why, Unavailable::noFrameInTime);
    EXPECT_TRUE(capture->tick(deadline + captureIdleLimit));
    EXPECT_FALSE(capture->tick(deadline + captureIdleLimit + 1ns));
}

TEST_F(CaptureTest, DropStopsClosesEveryoneSilentlyAndReportsStoppedOnce) {
    auto capture = open();
    auto watching = viewer(), gone = viewer(), parked = viewer();
    capture->stream(watching);
    capture->stream(gone);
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
    for (const auto* w : {&watching, &gone, &parked}) EXPECT_EQ(w->use_count(), 1) << "let go of by the capture";
    EXPECT_EQ(states(), (std::vector<std::string>{"starting 0x0", "stopped 0x0"}));

    EXPECT_NE(open(), capture) << "a later request opens the device afresh";
}

}  // namespace
}  // namespace pavisto
