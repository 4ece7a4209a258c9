// Plugging and unplugging: one disconnection report per disappearance, whoever notices first.

#include <gtest/gtest.h>

#include <sstream>

#include "support/camera_patterns.h"
#include "rig.h"

namespace pavisto::platform::v4l2::testing {
namespace {

FakeNode streamingCamera() {
    FakeNode node;
    node.modes = {{V4L2_PIX_FMT_YUYV, 64, 16, {{1, 30}}}};
    node.picture = barsIn;
    return node;
}

class Hotplug : public ::testing::Test {
protected:
    void SetUp() override { rig.observe(); }

    // Plugs the camera in (again), lists it and starts streaming from it.
    std::unique_ptr<OpenedSession> plugAndStream() {
        rig.io.addNode(camera.devnode, streamingCamera());
        if (rig.udev->devices.empty()) rig.udev->devices.push_back(camera);
        const auto devices = rig.platform->devices();
        EXPECT_EQ(devices.size(), 1u);
        if (devices.empty() || devices[0].id != id) return nullptr;
        auto opened = rig.start(id);
        if (!opened) return nullptr;
        rig.io.pushFrames(camera.devnode, 1);
        if (!rig.runUntil([&] { return !opened->recorder.frames.empty(); })) return nullptr;
        return opened;
    }

    // The node is back, and udev says so.
    void replug() {
        rig.io.addNode(camera.devnode, streamingCamera());
        rig.udev->devices = {camera};
        rig.udev->send("add", camera);
        rig.settle();
    }

    // The kernel unregisters the device under the running stream.
    void unplugUnderTheStream(bool pollersNotice = true) {
        rig.io.vanish(camera.devnode, pollersNotice);
        rig.udev->devices.clear();
    }

    std::size_t reportsFor(const std::string& which) const {
        return std::count(rig.disconnections.begin(), rig.disconnections.end(), std::optional<std::string>(which));
    }

    Rig rig;
    UdevDevice camera = usbNode("video0", "0", "SN1");
    std::string id = deviceId(camera);
};

TEST_F(Hotplug, AVanishedDeviceIsLetGoAndReportedOnceWhoeverNoticesFirst) {
    for (bool udevFirst : {false, true}) {
        SCOPED_TRACE(udevFirst ? "udev first" : "capture thread first");
        rig.disconnections.clear();
        auto opened = plugAndStream();
        ASSERT_TRUE(opened);
        if (udevFirst) {
            rig.udev->send("remove", camera);
            ASSERT_TRUE(rig.runUntil([&] { return reportsFor(id) == 1; }));
            unplugUnderTheStream();
            rig.settle();
            EXPECT_EQ(rig.disconnections.size(), 1u);
        } else {
            unplugUnderTheStream();
            ASSERT_TRUE(rig.runUntil([&] { return reportsFor(id) == 1; }));
            // The capture thread let go of the device by itself: nothing open, and nothing mapped
            // but the buffer the delivered frame still holds, until it lets go.
            EXPECT_EQ(rig.io.openDescriptors(), 0);
            EXPECT_EQ(rig.io.mappedBuffers(), 1);
            opened->recorder.frames.clear();
            EXPECT_EQ(rig.io.mappedBuffers(), 0);
            // The list built then may still have seen the node; its removal asks for another.
            rig.udev->send("remove", camera);
            rig.settle();
            EXPECT_EQ(rig.disconnections, (std::vector<std::optional<std::string>>{id, std::nullopt}));
        }
        EXPECT_TRUE(rig.platform->devices().empty());
        opened->session->stopRunning();
        opened->recorder.frames.clear();
        EXPECT_EQ(rig.io.openDescriptors(), 0);
        EXPECT_EQ(rig.io.mappedBuffers(), 0);

        // Plugged back in: listed again under the same id, and a new session streams from it.
        replug();
    }
    EXPECT_EQ(rig.connections, 2);
    auto again = plugAndStream();
    ASSERT_TRUE(again);
    again->session->stopRunning();
}

TEST_F(Hotplug, WithoutUdevTheCaptureThreadReportsEveryDisappearance) {
    rig.udev->daemon = false;
    for (int round = 1; round <= 2; ++round) {
        auto opened = plugAndStream();
        ASSERT_TRUE(opened) << round;
        unplugUnderTheStream();
        ASSERT_TRUE(rig.runUntil([&] { return reportsFor(id) == static_cast<std::size_t>(round); })) << round;
        rig.settle();
        EXPECT_EQ(rig.disconnections.size(), static_cast<std::size_t>(round));
        opened->session->stopRunning();
    }
}

TEST_F(Hotplug, ADriverThatVanishesSilentlyIsFoundOutWhenFramesStop) {
    rig.udev->daemon = false;
    auto opened = plugAndStream();
    ASSERT_TRUE(opened);
    unplugUnderTheStream(false);
    ASSERT_TRUE(rig.runUntil([&] { return reportsFor(id) == 1; }));
    EXPECT_EQ(rig.io.openDescriptors(), 0);
    opened->recorder.frames.clear();
    EXPECT_EQ(rig.io.mappedBuffers(), 0);
    opened->session->stopRunning();
}

TEST_F(Hotplug, RemoveEventsNameTheIdDiscoveryGave) {
    // The second capture node of a device: its index is only in sysfs, which a remove event lacks.
    UdevDevice second = usbNode("video2", "2", "SN1");
    UdevDevice metadata = usbNode("video1", "1", "SN1");
    metadata.properties["ID_V4L_CAPABILITIES"] = ":";
    FakeNode meta = streamingCamera();
    meta.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    rig.plug(second, streamingCamera());
    rig.plug(metadata, meta);
    const auto devices = rig.platform->devices();
    ASSERT_EQ(devices.size(), 1u);

    rig.udev->send("remove", metadata);
    rig.settle();
    EXPECT_TRUE(rig.disconnections.empty()) << "a node that was never listed went away";
    rig.udev->send("remove", second);
    rig.settle();
    ASSERT_EQ(rig.disconnections.size(), 1u);
    EXPECT_EQ(rig.disconnections[0], devices[0].id);
}

TEST_F(Hotplug, OnlyNodesThatWouldBeListedAnnounceThemselves) {
    // A driver registers many nodes beside its camera; only the camera is news.
    UdevDevice metadata = usbNode("video1", "1", "SN1");
    FakeNode meta = streamingCamera();
    meta.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    UdevDevice touch = usbNode("v4l-touch0", "9", "SN1");
    FakeNode sensor = streamingCamera();
    sensor.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_TOUCH;
    UdevDevice vanished = usbNode("video4", "2", "SN1");  // gone again before its event is handled
    rig.plug(camera, streamingCamera());
    rig.plug(metadata, meta);
    rig.plug(touch, sensor);
    for (const UdevDevice& device : {camera, metadata, touch, vanished}) rig.udev->send("add", device);
    rig.udev->send("change", camera);
    rig.settle();
    EXPECT_EQ(rig.connections, 1);
    EXPECT_TRUE(rig.disconnections.empty());

    // Their going changes no list either.
    for (const UdevDevice& device : {metadata, touch, vanished}) rig.udev->send("remove", device);
    rig.settle();
    EXPECT_TRUE(rig.disconnections.empty());
}

TEST_F(Hotplug, KernelEventsWaitForUdevsCopyWhileItsDaemonRuns) {
    rig.plug(camera, streamingCamera());
    const std::uint64_t added = rig.udev->sendFromKernel("add", camera);
    rig.settle();
    EXPECT_EQ(rig.connections, 0) << "udev's rules (the node's access rights) come with its copy";
    rig.udev->send("add", camera, added);
    ASSERT_TRUE(rig.runUntil([&] { return rig.connections == 1; }));
    rig.work.run_for(std::chrono::milliseconds(300));  // past the wait: the kernel's copy is spent
    EXPECT_EQ(rig.connections, 1);

    const std::uint64_t removed = rig.udev->sendFromKernel("remove", camera);
    rig.udev->send("remove", camera, removed);
    rig.work.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.disconnections, (std::vector<std::optional<std::string>>{id}));
}

TEST_F(Hotplug, EachAddAndRemoveTakesEffectOnceWhicheverCopyComesFirst) {
    enum class Order { udevFirst, kernelFirst, udevLate };
    for (const Order order : {Order::udevFirst, Order::kernelFirst, Order::udevLate}) {
        SCOPED_TRACE(order == Order::udevFirst ? "udev's copy first" : order == Order::kernelFirst ? "the kernel's first"
                                                                                                  : "udev's copy late");
        Rig rig;
        rig.observe();
        // Both copies of one event, in the order under test.
        auto deliver = [&](const std::string& action, std::uint64_t seqnum, const UdevDevice& device) {
            rig.udev->lastSeqnum = seqnum - 1;
            if (order == Order::udevFirst) {
                rig.udev->send(action, device, seqnum);
                rig.settle();
                rig.udev->sendFromKernel(action, device);
            } else {
                rig.udev->sendFromKernel(action, device);
                if (order == Order::udevLate) rig.work.run_for(std::chrono::milliseconds(300));
                rig.udev->send(action, device, seqnum);
            }
            rig.work.run_for(std::chrono::milliseconds(300));  // past the wait for a missing copy
        };
        rig.plug(camera, streamingCamera());
        deliver("add", 7, camera);
        EXPECT_EQ(rig.connections, 1);
        // A node that is never listed (a camera's metadata node) changes nothing either way.
        UdevDevice metadata = usbNode("video1", "1", "SN1");
        FakeNode meta = streamingCamera();
        meta.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        rig.plug(metadata, meta);
        deliver("add", 8, metadata);
        EXPECT_EQ(rig.connections, 1);
        // udev answered, so a node it has not finished yet is still not listed.
        UdevDevice unfinished = usbNode("video2", "0", "SN2", "1-3");
        unfinished.initialized = false;
        rig.plug(unfinished, streamingCamera());
        EXPECT_EQ(rig.platform->devices().size(), 1u);

        rig.io.removeNode(unfinished.devnode);
        rig.io.removeNode(metadata.devnode);
        rig.io.removeNode(camera.devnode);
        rig.udev->devices.clear();
        deliver("remove", 9, camera);
        EXPECT_EQ(rig.disconnections, (std::vector<std::optional<std::string>>{id}));
    }
}

TEST_F(Hotplug, AReplayedAddForANodeStillPresentChangesNothing) {
    // `udevadm trigger` sends adds anew, with new numbers, for every node there is.
    auto opened = plugAndStream();
    ASSERT_TRUE(opened);
    rig.udev->send("add", camera);
    rig.udev->sendFromKernel("add", camera);
    rig.work.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.connections, 0);
    // The stream's session still belongs to the node's presence: its loss is reported.
    unplugUnderTheStream();
    ASSERT_TRUE(rig.runUntil([&] { return reportsFor(id) == 1; }));
    opened->session->stopRunning();
}

TEST_F(Hotplug, WithoutUdevsDaemonTheKernelsEventsAnnounceArrivalsAndRemovals) {
    for (bool leftItsSocket : {false, true}) {
        SCOPED_TRACE(leftItsSocket ? "the daemon seems to run but never answers" : "no daemon");
        Rig rig;
        rig.observe();
        rig.udev->daemon = leftItsSocket;
        UdevDevice bare = camera;  // nothing but what sysfs and the kernel say
        bare.properties.clear();
        bare.initialized = false;
        rig.plug(bare, streamingCamera());
        rig.udev->sendFromKernel("add", bare);
        ASSERT_TRUE(rig.runUntil([&] { return rig.connections == 1; }));
        const auto devices = rig.platform->devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].id, deviceId(bare));

        rig.udev->devices.clear();
        rig.io.removeNode(bare.devnode);
        rig.udev->sendFromKernel("remove", bare);
        ASSERT_TRUE(rig.runUntil([&] { return rig.disconnections.size() == 1; }));
        EXPECT_EQ(rig.disconnections[0], devices[0].id);
    }
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
