// Plugging and unplugging: one disconnection report per disappearance, whoever notices first.

#include <gtest/gtest.h>

#include <sstream>

#include "capture/platform/v4l2/presence.h"
#include "patterns.h"
#include "rig.h"

namespace pavisto::platform::v4l2::testing {
namespace {

struct PresenceCase {
    const char* name;
    const char* steps;     // add, remove, open (a new session), lostN (session N saw ENODEV)
    const char* reported;  // per step: R when the disconnected handler ran, . when not
};

TEST(Presence, EachDisappearanceIsReportedOnce) {
    const PresenceCase cases[] = {
        {"unplugged while idle", "remove", "R"},
        {"plugged in", "add", "."},
        {"the capture thread notices first", "open lost0 remove", ".R."},
        {"udev notices first", "open remove lost0", ".R."},
        {"replugged with udev, thread first each time", "open lost0 remove add open lost1 remove", ".R...R."},
        {"replugged with udev, udev first each time", "open remove lost0 add open remove lost1", ".R...R."},
        {"no udev events: a reopened device is a new presence", "open lost0 open lost1", ".R.R"},
        {"a late notice from before a replug stops nothing", "open remove add open lost0 lost1", ".R...R"},
        {"udev late: its remove trails the thread's notice", "open lost0 remove add open remove", ".R...R"},
        {"an add without a remove (a re-trigger) outdates older sessions", "open add lost0 remove", "...R"},
    };
    UdevDevice device = usbNode("video0", "0", "SN1");
    for (const auto& row : cases) {
        Presence presence;
        std::string reported;
        presence.setHandlers([] {}, [&](std::optional<std::string> id) {
            EXPECT_EQ(id, deviceId(device)) << row.name;
            reported.back() = 'R';
        });
        presence.remember(device.syspath, deviceId(device));
        std::vector<std::uint64_t> sessions;
        std::istringstream steps(row.steps);
        for (std::string step; steps >> step;) {
            reported += '.';
            if (step == "add" || step == "remove") presence.udevEvent(step, device);
            else if (step == "open") sessions.push_back(presence.opened(deviceId(device)));
            else presence.lost(deviceId(device), sessions.at(std::stoul(step.substr(4))));
        }
        EXPECT_EQ(reported, row.reported) << row.name;
    }
}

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
        } else {
            unplugUnderTheStream();
            ASSERT_TRUE(rig.runUntil([&] { return reportsFor(id) == 1; }));
            // The capture thread let go of the device by itself: nothing mapped, nothing open.
            EXPECT_EQ(rig.io.openDescriptors(), 0);
            EXPECT_EQ(rig.io.mappedBuffers(), 0);
            rig.udev->send("remove", camera);
        }
        rig.settle();
        rig.settle();
        EXPECT_EQ(rig.disconnections.size(), 1u);
        opened->session->stopRunning();
        EXPECT_EQ(rig.io.openDescriptors(), 0);
        EXPECT_EQ(rig.io.mappedBuffers(), 0);

        // Plugged back in: listed again under the same id, and a new session streams from it.
        rig.udev->send("add", camera);
        rig.settle();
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

TEST_F(Hotplug, EveryAddedNodeAnnouncesItself) {
    UdevDevice metadata = usbNode("video1", "1", "SN1");
    rig.udev->send("add", camera);
    rig.udev->send("add", metadata);
    rig.udev->send("change", camera);
    rig.settle();
    EXPECT_EQ(rig.connections, 2);
    EXPECT_TRUE(rig.disconnections.empty());
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
