// Frames: a running session delivers the device's frames through its VideoOutput on work;
// pause, resize, unplug and stop act on the frames that follow.

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/pattern.h"
#include "platform/sim/sim_platform.h"
#include "support/work_thread.h"

namespace pavisto::platform::sim {
namespace {

using namespace std::chrono_literals;
using pavisto::testing::waitUntil;
using pavisto::testing::WorkThread;

// Everything here runs on work.
class RecordingDelegate : public FrameDelegate {
public:
    explicit RecordingDelegate(WorkThread& work) : work_(work) {}

    // Counts violations instead of failing on the spot; the tests check offWork and afterStop
    // later, from a job on work. The plain fields need no lock because the tests touch them from
    // such jobs too.
    void captureOutput(FramePtr frame) override {
        if (!work_.isWorkThread()) ++offWork;
        if (stopped) ++afterStop;
        sizes.emplace_back(frame->width, frame->height);
        last = std::move(frame);
    }

    std::vector<std::pair<int, int>> sizes;
    // Keeps the newest frame alive until the next one arrives, so its buffer cannot be repainted
    // while a test looks at it.
    FramePtr last;
    bool stopped = false;
    int afterStop = 0;
    int offWork = 0;

private:
    WorkThread& work_;
};

// Pixels are stored blue, green, red, alpha, hence the reversed indexes. Rows are stride bytes
// apart: in a 64 pixel wide frame, x=2, y=1 lies at 256 + 8 = 264.
Colour colourAt(const Frame& frame, int x, int y) {
    const std::uint8_t* p = frame.data.get() + y * frame.stride + x * 4;
    return {p[2], p[1], p[0]};
}

class Frames : public ::testing::Test {
protected:
    // The session is destroyed on work, like its other uses, and before the delegate it delivers
    // to, whose address it was given through the output.
    ~Frames() override {
        work.run([&] { session.reset(); });
    }

    // Opens the device the way the program does, on work; frames flow when it returns.
    void start(const std::string& id) {
        work.run([&] {
            auto input = platform.makeInput(DeviceInfo{id, "", ""});
            // An ASSERT inside this lambda leaves just the lambda, so start() returns normally and
            // the calling test goes on with a failure recorded.
            ASSERT_TRUE(input.input) << input.errorDescription;
            session = platform.makeSession();
            output = std::make_shared<VideoOutput>();
            output->setVideoSettings(VideoOutput::pixelFormatBGRA);
            output->setAlwaysDiscardsLateVideoFrames(true);
            output->setSampleBufferDelegate(&delegate, work.io.get_executor());
            ASSERT_TRUE(session->canAddInput(*input.input));
            session->addInput(std::move(input.input));
            ASSERT_TRUE(session->canAddOutput(*output));
            session->addOutput(output);
            session->startRunning();
        });
    }

    std::size_t delivered() {
        return work.run([&] { return delegate.sizes.size(); });
    }
    bool waitForMore(std::size_t frames) {
        // The target is relative to the count at the time of the call: with 5 delivered, asking
        // for 3 more waits for 8.
        const std::size_t target = delivered() + frames;
        return waitUntil([&] { return delivered() >= target; });
    }
    // Lets frames already on their way land, then counts the ones that arrive after.
    std::size_t deliveredWhileQuiet() {
        work.run([] {});
        std::this_thread::sleep_for(300ms);
        // The baseline is taken after the settling time, so late frames do not count. A device
        // still running at 120 fps would add about 48 in the 400 ms that follow, which makes a
        // result of 0 meaningful.
        const std::size_t before = delivered();
        std::this_thread::sleep_for(400ms);
        return delivered() - before;
    }

    WorkThread work;
    SimPlatform platform{work.io.get_executor(), [] {
        Scenario s;
        s.devices = {DeviceSpec{.id = "fast", .width = 64, .height = 48, .fps = 120},
                     DeviceSpec{.id = "screen", .width = 1179, .height = 2556, .fps = 30}};
        return s;
    }()};
    RecordingDelegate delegate{work};
    std::unique_ptr<CaptureSession> session;
    std::shared_ptr<VideoOutput> output;
};

TEST_F(Frames, RunningSessionDeliversFramesOfTheDeviceOnWork) {
    start("screen");
    ASSERT_TRUE(waitForMore(3));
    work.run([&] {
        EXPECT_EQ(delegate.offWork, 0);
        for (auto size : delegate.sizes) EXPECT_EQ(size, std::make_pair(1179, 2556));
        const Frame& frame = *delegate.last;
        EXPECT_EQ(frame.stride, 1179u * 4);
        // For 1179x2556 this samples x=294, y=639, well inside the upper left area; the next check
        // samples x=884, y=2236 in the lower right.
        EXPECT_EQ(colourAt(frame, 1179 / 4, 2556 / 4), upperLeftColour);
        EXPECT_EQ(colourAt(frame, 1179 * 3 / 4, 2556 * 7 / 8), lowerRightColour);
    });
}

TEST_F(Frames, FrameHeldDownstreamIsNeverRepainted) {
    start("fast");
    ASSERT_TRUE(waitForMore(1));
    // The pointer is copied on work, where the delegate replaces it. From here the test is a
    // second holder, just as a slow consumer would be.
    FramePtr held = work.run([&] { return delegate.last; });
    const std::vector<std::uint8_t> original(held->data.get(), held->data.get() + held->stride * held->height);
    ASSERT_TRUE(waitForMore(20));
    EXPECT_TRUE(std::equal(original.begin(), original.end(), held->data.get()));
    // Shows that the delegate has moved on to another frame, so the unchanged pixels are not
    // simply those of a stalled stream.
    EXPECT_NE(work.run([&] { return delegate.last; }), held);
}

TEST_F(Frames, PauseStopsFramesAndResumeBringsThemBack) {
    start("fast");
    ASSERT_TRUE(waitForMore(2));
    platform.setPaused("fast", true);
    EXPECT_EQ(deliveredWhileQuiet(), 0u);
    platform.control(R"({"cmd":"resume","id":"fast"})");
    EXPECT_TRUE(waitForMore(2));
}

TEST_F(Frames, DevicePausedBeforeOpeningStartsWithoutFrames) {
    // The pause is set before any session exists, so it has to be remembered by the platform and
    // applied when the device is opened.
    platform.setPaused("fast", true);
    start("fast");
    EXPECT_EQ(deliveredWhileQuiet(), 0u);
    platform.setPaused("fast", false);
    EXPECT_TRUE(waitForMore(1));
}

TEST_F(Frames, ResizeChangesTheSizeOfTheFramesThatFollow) {
    start("fast");
    ASSERT_TRUE(waitForMore(1));
    platform.control(R"({"cmd":"resize","id":"fast","width":100,"height":30})");
    // Frames of the old size may still arrive after the command, so the test waits for the first
    // new size instead of expecting it at once.
    ASSERT_TRUE(waitUntil([&] { return work.run([&] { return delegate.sizes.back() == std::make_pair(100, 30); }); }));
    ASSERT_TRUE(waitForMore(3));
    work.run([&] {
        // Splits the record at the first 100x30 frame. Everything before it must be 64x48 and
        // everything after it 100x30, so the sizes may change once but not alternate.
        auto firstNew = std::find(delegate.sizes.begin(), delegate.sizes.end(), std::make_pair(100, 30));
        for (auto it = delegate.sizes.begin(); it != firstNew; ++it) EXPECT_EQ(*it, std::make_pair(64, 48));
        for (auto it = firstNew; it != delegate.sizes.end(); ++it) EXPECT_EQ(*it, std::make_pair(100, 30));
        EXPECT_EQ(delegate.last->stride, 100u * 4);
    });
}

TEST_F(Frames, UnpluggedDeviceStopsProducing) {
    start("fast");
    ASSERT_TRUE(waitForMore(2));
    platform.control(R"({"cmd":"unplug","id":"fast"})");
    EXPECT_EQ(deliveredWhileQuiet(), 0u);
}

TEST_F(Frames, NoDeliveryReachesTheDelegateAfterStopRunning) {
    start("fast");
    ASSERT_TRUE(waitForMore(5));
    // Stopping and setting the flag share one job on work. Deliveries run there too, so none can
    // slip in between, and any that was already queued will be counted in afterStop.
    work.run([&] {
        session->stopRunning();
        delegate.stopped = true;
    });
    // Called for its waiting time of about 700 ms; the count it returns is not needed.
    deliveredWhileQuiet();
    EXPECT_EQ(work.run([&] { return delegate.afterStop; }), 0);

    // The same session can run again.
    work.run([&] {
        // The flag is cleared before restarting, or the new frames would be counted as late ones.
        delegate.stopped = false;
        session->startRunning();
    });
    EXPECT_TRUE(waitForMore(2));
}

TEST_F(Frames, DestroyingARunningSessionStopsItsFrames) {
    start("fast");
    ASSERT_TRUE(waitForMore(5));
    work.run([&] {
        // Same single-job order as for stopRunning. The fixture's destructor resets the session
        // again, which does nothing on an empty pointer.
        session.reset();
        delegate.stopped = true;
    });
    deliveredWhileQuiet();
    EXPECT_EQ(work.run([&] { return delegate.afterStop; }), 0);
}

}  // namespace
}  // namespace pavisto::platform::sim
