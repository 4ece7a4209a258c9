// Opening, starting and stopping a capture session on a node, and where opening fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/camera_patterns.h"
#include "rig.h"

namespace pavisto::platform::v4l2::testing {
namespace {

// Tests drive the platform through a Rig whose io stands in for the kernel, so a test can plug,
// fault or remove a node and then count what the backend holds. A typical path is plug, list with
// devices(), start by id, push frames and wait in runUntil until the recorder has one. Open
// descriptors and mapped buffers are the measure of ownership: both must return to zero once the
// session and its delivered frames are gone.
FakeNode yuyvCamera() {
    FakeNode node;
    node.modes = {{V4L2_PIX_FMT_YUYV, 64, 16, {{1, 30}}}};
    node.picture = barsIn;
    return node;
}

TEST(Session, OpeningFailsWhereTheDeviceDoes) {
    struct Row {
        const char* what;
        // Changes a working camera before it is plugged in, so a row differs from the good case by
        // its one fault.
        std::function<void(FakeNode&)> fault;
        // Separate from the fault because the node must still exist while devices() lists it.
        bool unplugAfterListing;
        std::string failure;
    };
    // The first two rows expect the errno's own text after "could not open: "; the other three
    // expect the bare "cannot add", whatever the cause.
    const Row rows[] = {
        {"not ours to open", [](FakeNode& node) { node.openError = EACCES; }, false,
         std::string("could not open: ") + std::strerror(EACCES)},
        {"unplugged since it was listed", [](FakeNode&) {}, true,
         std::string("could not open: ") + std::strerror(ENOENT)},
        {"another program streams from it", [](FakeNode& node) { node.busy = true; }, false, "cannot add"},
        {"it refuses every format we convert", [](FakeNode& node) { node.refuseFormats = true; }, false, "cannot add"},
        {"it offers only formats we cannot convert",
         [](FakeNode& node) { node.modes = {{V4L2_PIX_FMT_H264, 1920, 1080, {{1, 30}}}}; }, false, "cannot add"},
    };
    for (const auto& row : rows) {
        Rig rig;
        FakeNode node = yuyvCamera();
        row.fault(node);
        rig.plug(usbNode("video0", "0", "SN1"), node);
        // A faulty node must still be listed, even one that refuses to open or offers only H.264.
        // A failure here ends the whole test, leaving the later rows unrun.
        ASSERT_EQ(rig.platform->devices().size(), 1u) << row.what;
        if (row.unplugAfterListing) rig.io.removeNode("/dev/video0");
        std::string failure;
        EXPECT_FALSE(rig.start(rig.idOf("/dev/video0"), &failure)) << row.what;
        EXPECT_EQ(failure, row.failure) << row.what;
        EXPECT_EQ(rig.io.openDescriptors(), 0) << row.what << ": a failed opening must let go of the node";
        EXPECT_EQ(rig.io.mappedBuffers(), 0) << row.what;
    }
}

// The work queue makes the input; only its open, off the work queue, reaches the node.
TEST(Session, MakingAnInputLeavesTheNodeAlone) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), yuyvCamera());
    const auto devices = rig.platform->devices();
    ASSERT_EQ(devices.size(), 1u);
    InputResult input = rig.platform->makeInput(devices[0]);
    ASSERT_TRUE(input.input);
    // Zero here also shows that listing closed whatever it opened.
    EXPECT_EQ(rig.io.openDescriptors(), 0);
    // An empty string means success; otherwise it would hold the reason.
    EXPECT_EQ(input.input->open(), "");
    EXPECT_EQ(rig.io.openDescriptors(), 1);
    // No session is involved, so destroying the input alone must close the descriptor.
    input.input.reset();
    EXPECT_EQ(rig.io.openDescriptors(), 0);
}

TEST(Session, AnIdNoDeviceHasCannotBeOpened) {
    Rig rig;
    // An unknown id fails already in makeInput, with a null input and ENODEV's text, before there
    // is anything to open.
    const InputResult input = rig.platform->makeInput({"usb-nothing-video-index0", "n", "m"});
    EXPECT_FALSE(input.input);
    EXPECT_EQ(input.errorDescription, std::strerror(ENODEV));
}

TEST(Session, InterruptedCallsAreRetried) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), yuyvCamera());
    rig.platform->devices();
    // Armed after the listing, so that the interruptions fall on the calls that start the stream.
    rig.io.interruptNextIoctls(5);
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);
    rig.io.interruptNextIoctls(3);
    rig.io.pushFrames("/dev/video0", 1);
    EXPECT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); }));
}

TEST(Session, StopWakesTheThreadAndLetsGoOfTheDevice) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), yuyvCamera());
    rig.platform->devices();
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);
    rig.io.pushFrames("/dev/video0", 1);
    // Waiting for a frame proves the stream is running and leaves one buffer in the recorder's
    // hands for the checks after the stop.
    ASSERT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); }));
    EXPECT_EQ(rig.io.openDescriptors(), 1);
    EXPECT_GT(rig.io.mappedBuffers(), 0);

    // The thread sleeps in poll with nothing to deliver; stop must not wait for its idle timeout.
    const auto before = std::chrono::steady_clock::now();
    opened->session->stopRunning();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    EXPECT_EQ(rig.io.openDescriptors(), 0);
    EXPECT_FALSE(rig.io.streaming("/dev/video0"));
    // The delivered frame is still whole: its buffer stays mapped until it lets go.
    EXPECT_EQ(rig.io.mappedBuffers(), 1);
    const std::vector<std::uint8_t> sent = barsIn(V4L2_PIX_FMT_YUYV, 64, 16);
    // A bare pointer that owns nothing: it may be read only until the recorder's frames are
    // cleared, which unmaps the buffer.
    const std::uint8_t* held = opened->recorder.frames[0]->data.get();
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), held));
    opened->recorder.frames.clear();
    EXPECT_EQ(rig.io.mappedBuffers(), 0);

    // Frames converted before the stop but not yet delivered never reach the delegate.
    const std::size_t delivered = opened->recorder.frames.size();
    rig.io.pushFrames("/dev/video0", 3);
    rig.settle();
    EXPECT_EQ(opened->recorder.frames.size(), delivered);
    opened->session->stopRunning();  // a second stop is harmless
}

TEST(Session, AStreamFaultOfAPresentDeviceRestartsTheStream) {
    Rig rig;
    // Watching starts before the fault; otherwise the empty list of disconnections at the end
    // would prove nothing.
    rig.observe();
    rig.plug(usbNode("video0", "0", "SN1"), yuyvCamera());
    rig.platform->devices();
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(rig.io.streamOnCount("/dev/video0"), 1);
    // The dequeue fails with EIO while the node stays plugged in, so the backend must not take the
    // error for an unplugging.
    rig.io.failNextDequeue("/dev/video0", EIO);
    // The count goes from 1 to 2 when streaming is switched on again. The frame is pushed after
    // that, so its arrival shows that the restarted stream delivers.
    ASSERT_TRUE(rig.runUntil([&] { return rig.io.streamOnCount("/dev/video0") == 2; }));
    rig.io.pushFrames("/dev/video0", 1);
    EXPECT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); }));
    EXPECT_TRUE(rig.disconnections.empty());
    opened->session->stopRunning();
}

TEST(Session, TheSessionTakesOnlyItsOwnKindOfInputAndAnOutputInTheDevicesFormat) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), yuyvCamera());
    rig.platform->devices();
    // Shares just the base class with the backend's inputs, so the session has to check the actual
    // type before using it.
    struct Foreign final : DeviceInput {};
    auto session = rig.platform->makeSession();
    EXPECT_FALSE(session->canAddInput(Foreign{}));
    VideoOutput output;
    output.setVideoSettings(0x34325659);  // 'YV24': not what the program asks for
    EXPECT_FALSE(session->canAddOutput(output));
    output.setVideoSettings(VideoOutput::pixelFormatDevice);
    EXPECT_TRUE(session->canAddOutput(output));
    // There is no expectation to check: the pair passes if both calls return normally without an
    // input or output.
    session->startRunning();  // nothing added: nothing starts
    session->stopRunning();
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
