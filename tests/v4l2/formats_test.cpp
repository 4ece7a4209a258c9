// Which of the offered modes a capture asks for.

#include <gtest/gtest.h>

#include "platform/v4l2/formats.h"
#include "support/camera_patterns.h"
#include "rig.h"

namespace pavisto::platform::v4l2::testing {
namespace {

// Checks which capture mode is picked from those a driver offers, first on plain lists and then on
// a fake device. The list test hands modes to `rankModes` and looks at the front of the result.
// The device tests plug in a node, start a session and read back the format, size and frame
// interval that were set on it, so they also cover the way from the driver's answers to the
// ranking.
constexpr std::uint32_t YUYV = V4L2_PIX_FMT_YUYV, MJPG = V4L2_PIX_FMT_MJPEG, XB24 = V4L2_PIX_FMT_XBGR32,
                        BGR4 = V4L2_PIX_FMT_BGR32, H264 = V4L2_PIX_FMT_H264;

Mode mode(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
    // The rate in frames a second becomes an interval: 30 gives 1/30. A rate of 0 gives 0/0, which
    // stands for a driver that names no interval.
    return {fourcc, width, height, rate ? 1u : 0u, rate};
}

struct ChoiceCase {
    const char* name;
    std::vector<Mode> offered;
    std::optional<Mode> chosen;
};

// The rule itself is the seam's (tests/platform); here, how V4L2's modes come to it.
TEST(FormatChoice, DriverModesRankedByTheSeamsRule) {
    // Reaching thirty frames a second comes before size, and size before any speed beyond thirty:
    // 640x480 at 30 beats 3840x2160 at an unknown rate, but 1920x1080 at 30000/1001 = 29.97 beats
    // 640x480 at 60.
    const ChoiceCase cases[] = {
        {"a webcam: YUYV is slow at full size, MJPEG is not",
         {mode(YUYV, 640, 480, 30), mode(YUYV, 1920, 1080, 5), mode(MJPG, 640, 480, 30), mode(MJPG, 1920, 1080, 30)},
         mode(MJPG, 1920, 1080, 30)},
        {"Y'CbCr before 32-bit RGB: half the bytes, streamed from its planes",
         {mode(XB24, 1280, 720, 30), mode(YUYV, 1280, 720, 30)},
         mode(YUYV, 1280, 720, 30)},
        {"fourccs of one layout: the preferred one", {mode(BGR4, 1280, 720, 30), mode(XB24, 1280, 720, 30)},
         mode(XB24, 1280, 720, 30)},
        {"a frame interval of 1001/30000 is NTSC's 29.97, which counts as thirty",
         {mode(YUYV, 640, 480, 60), Mode{YUYV, 1920, 1080, 1001, 30000}},
         (Mode{YUYV, 1920, 1080, 1001, 30000})},
        {"an interval the driver does not name counts below thirty",
         {mode(YUYV, 3840, 2160, 0), mode(YUYV, 640, 480, 30)},
         mode(YUYV, 640, 480, 30)},
        {"formats we cannot read are never chosen", {mode(H264, 3840, 2160, 60), mode(YUYV, 640, 480, 30)},
         mode(YUYV, 640, 480, 30)},
        {"only unreadable formats: nothing", {mode(H264, 1920, 1080, 30)}, std::nullopt},
        {"nothing offered: nothing", {}, std::nullopt},
    };
    for (const auto& row : cases) {
        const std::vector<Mode> ranked = rankModes(row.offered);
        // Leaves the row here, because an empty ranking has no front and an empty optional has no
        // mode to compare.
        if (!row.chosen) {
            EXPECT_TRUE(ranked.empty()) << row.name;
            continue;
        }
        ASSERT_FALSE(ranked.empty()) << row.name;
        EXPECT_EQ(ranked.front(), *row.chosen) << row.name << ": got " << ranked.front().width << "x"
                                               << ranked.front().height << " at " << ranked.front().rate();
    }
}

TEST(FormatChoice, TheDeviceIsSetToTheChosenModeAndRate) {
    Rig rig;
    FakeNode node;
    // The mode expected to win lists 1/15 before 1/30, so taking the first interval would fail.
    // The largest size is H264, which must be passed over.
    node.modes = {
        {YUYV, 640, 480, {{1, 30}, {1, 15}}},
        {YUYV, 1920, 1080, {{1, 5}}},
        {MJPG, 1280, 720, {{1, 30}, {1, 60}}},
        {MJPG, 1920, 1080, {{1, 15}, {1, 30}}},
        {H264, 3840, 2160, {{1, 30}}},
    };
    rig.plug(usbNode("video0", "0", "SN1"), node);
    rig.platform->devices();
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(rig.io.chosenFourcc("/dev/video0"), MJPG);
    EXPECT_EQ(rig.io.chosenSize("/dev/video0"), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    const v4l2_fract interval = rig.io.chosenInterval("/dev/video0");
    EXPECT_EQ(interval.numerator, 1u);
    EXPECT_EQ(interval.denominator, 30u);
    EXPECT_TRUE(rig.io.streaming("/dev/video0"));
}

// A capture card offers any size and rate between two: it is set as every backend asks such a
// camera, at a common size up to 1920x1080 and 30 frames a second, never at its largest.
TEST(FormatChoice, ACameraOfferingRangesIsSetToACommonSizeAtThirty) {
    const struct {
        const char* name;
        // Both ranges run from minimum to maximum, but the smallest interval is the fastest rate:
        // {1, 15} to {1, 1} means fifteen frames a second down to one. Thirty is out of reach
        // there, so the second row expects 1/15.
        v4l2_frmsize_stepwise sizes;
        v4l2_frmival_stepwise intervals;
        std::pair<std::uint32_t, std::uint32_t> size;
        v4l2_fract interval;
    } rows[] = {
        {"continuous", {16, 8192, 1, 16, 4320, 1}, {{1, 1000}, {1, 1}, {1, 1}}, {1920, 1080}, {1, 30}},
        {"stepwise, slower than thirty", {16, 1280, 16, 16, 720, 16}, {{1, 15}, {1, 1}, {1, 1}}, {1280, 720}, {1, 15}},
    };
    for (const auto& row : rows) {
        // Adds the row's name to every failure below, as the checks themselves do not print it.
        SCOPED_TRACE(row.name);
        Rig rig;
        FakeNode node;
        // Width, height and the list of intervals stay empty, because the two ranges describe what
        // is offered. In the stepped row 1280 and 720 are both multiples of 16, so they lie on the
        // grid.
        node.modes = {{YUYV, 0, 0, {}, row.sizes, row.intervals}};
        node.picture = barsIn;
        rig.plug(usbNode("video0", "0", "SN1"), node);
        rig.platform->devices();
        auto opened = rig.start(rig.idOf("/dev/video0"));
        ASSERT_TRUE(opened);
        EXPECT_EQ(rig.io.chosenSize("/dev/video0"), row.size);
        const v4l2_fract interval = rig.io.chosenInterval("/dev/video0");
        EXPECT_EQ(interval.numerator, row.interval.numerator);
        EXPECT_EQ(interval.denominator, row.interval.denominator);
    }
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
