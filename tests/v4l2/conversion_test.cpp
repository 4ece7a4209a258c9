// Frames from each device format reach the output as the right BGRA picture.

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/platform/v4l2/frame_converter.h"
#include "patterns.h"
#include "rig.h"

namespace pavisto::platform::v4l2::testing {
namespace {

// Plays test pictures through a fake device and checks the BGRA frames that come out, then feeds
// buffers straight to the converter and to the JPEG check. The device tests share one path: fill a
// FakeNode, plug it into a Rig, list the devices, start a session, push a frame and run until the
// recorder holds it. `expectBars` judges the picture on both the device path and the direct one,
// so the two are held to the same bars.
constexpr std::uint32_t width = 128, height = 16;

struct FormatCase {
    const char* name;
    std::uint32_t fourcc;
    std::uint32_t caps;
    int tolerance;  // per channel, at the middle of each bar
};

// The RGB layouts must match exactly, since their bytes only change places. The Y'CbCr ones may be
// off by 4 through rounding, and lossy MJPEG by 8.
const FormatCase formatCases[] = {
    {"XBGR32", V4L2_PIX_FMT_XBGR32, V4L2_CAP_VIDEO_CAPTURE, 0},
    {"RGB24", V4L2_PIX_FMT_RGB24, V4L2_CAP_VIDEO_CAPTURE, 0},
    {"BGR24", V4L2_PIX_FMT_BGR24, V4L2_CAP_VIDEO_CAPTURE, 0},
    {"YUYV", V4L2_PIX_FMT_YUYV, V4L2_CAP_VIDEO_CAPTURE, 4},
    {"UYVY", V4L2_PIX_FMT_UYVY, V4L2_CAP_VIDEO_CAPTURE, 4},
    {"NV12", V4L2_PIX_FMT_NV12, V4L2_CAP_VIDEO_CAPTURE, 4},
    {"NV12 multi-planar", V4L2_PIX_FMT_NV12, V4L2_CAP_VIDEO_CAPTURE_MPLANE, 4},
    {"YUV420", V4L2_PIX_FMT_YUV420, V4L2_CAP_VIDEO_CAPTURE, 4},
    {"MJPEG", V4L2_PIX_FMT_MJPEG, V4L2_CAP_VIDEO_CAPTURE, 8},
};

void expectBars(const Frame& frame, int tolerance, const char* name) {
    // A failed ASSERT leaves only this helper, so the caller carries on with its next row.
    // Checking the size first keeps the pixel reads below inside the picture.
    ASSERT_EQ(frame.width, static_cast<int>(width)) << name;
    ASSERT_EQ(frame.height, static_cast<int>(height)) << name;
    ASSERT_GE(frame.stride, 4u * width) << name;
    for (std::size_t bar = 0; bar < bars.size(); ++bar) {
        // Neighbouring bars bleed into each other at their edges through shared chroma samples and
        // JPEG blocks, so only the middle of a bar is compared, on row 8 of 16.
        const std::size_t x = bar * barWidth + barWidth / 2, y = height / 2;
        const std::uint8_t* pixel = frame.pixels.get() + y * frame.stride + 4 * x;
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_LE(std::abs(pixel[channel] - bars[bar][channel]), tolerance)
                << name << ": bar " << bar << " channel " << channel << " is " << int(pixel[channel]);
        EXPECT_EQ(pixel[3], 255) << name << ": bar " << bar << " is not opaque";
    }
}

TEST(Conversion, EveryFormatArrivesAsTheSameBgraPicture) {
    for (const auto& row : formatCases) {
        // A fresh rig for each row, so that no node or session of the previous format is left.
        Rig rig;
        FakeNode node;
        node.deviceCaps = row.caps | V4L2_CAP_STREAMING;
        node.modes = {{row.fourcc, width, height, {{1, 30}}}};
        node.picture = barsIn;
        rig.plug(usbNode("video0", "0", "SN1"), node);
        ASSERT_EQ(rig.platform->devices().size(), 1u) << row.name;

        auto opened = rig.start(rig.idOf("/dev/video0"));
        ASSERT_TRUE(opened) << row.name;
        rig.io.pushFrames("/dev/video0", 1);
        ASSERT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); })) << row.name;
        expectBars(*opened->recorder.frames.front(), row.tolerance, row.name);
        opened->session->stopRunning();
    }
}

TEST(Conversion, FramesKeepArrivingAndDeliveredOnesNeverChange) {
    Rig rig;
    FakeNode node;
    node.modes = {{V4L2_PIX_FMT_YUYV, width, height, {{1, 30}}}};
    int frameNumber = 0;
    // Each frame is a different solid grey, so a reused buffer would show up as a changed frame.
    node.picture = [&](std::uint32_t, std::uint32_t w, std::uint32_t h) {
        // The first picture has luma 40, the eighth 180, and the ninth starts again at 40, so two
        // consecutive pictures always differ.
        const std::uint8_t luma = static_cast<std::uint8_t>(40 + 20 * (frameNumber++ % 8));
        std::vector<std::uint8_t> yuyv(2u * w * h);
        for (std::size_t i = 0; i < yuyv.size(); i += 2) {
            yuyv[i] = luma;
            // In YUYV every odd byte is chroma, and 128 is its neutral value, which makes the
            // picture grey.
            yuyv[i + 1] = 128;
        }
        return yuyv;
    };
    rig.plug(usbNode("video0", "0", "SN1"), node);
    rig.platform->devices();
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);

    std::vector<std::pair<FramePtr, std::uint8_t>> seen;  // every delivered frame with its first byte then
    for (int i = 0; i < 12; ++i) {
        // Counted before the push, so that the wait ends on a new frame and not on one already
        // recorded.
        const std::size_t before = opened->recorder.frames.size();
        rig.io.pushFrames("/dev/video0", 1);
        ASSERT_TRUE(rig.runUntil([&] { return opened->recorder.frames.size() > before; }));
        const FramePtr& frame = opened->recorder.frames.back();
        // The stored FramePtr keeps the frame held while later ones arrive, which is when a
        // recycled buffer would be overwritten.
        seen.emplace_back(frame, frame->pixels.get()[0]);
    }
    for (const auto& [frame, firstByte] : seen) EXPECT_EQ(frame->pixels.get()[0], firstByte);
    opened->session->stopRunning();
}

struct BufferCase {
    const char* name;
    Layout layout;
    std::vector<std::uint8_t> bytes;
    bool converts;
};

TEST(Conversion, IncompleteBuffersAreDropped) {
    const std::vector<std::uint8_t> jpeg = barsIn(V4L2_PIX_FMT_MJPEG, width, height);
    auto padded = jpeg;
    padded.insert(padded.end(), 64, 0);
    auto cut = jpeg;
    // The start marker survives the cut, but the end marker is lost.
    cut.resize(cut.size() / 2);
    auto noStart = jpeg;
    noStart[1] = 0;
    const auto yuyv = barsIn(V4L2_PIX_FMT_YUYV, width, height);
    const auto nv12 = barsIn(V4L2_PIX_FMT_NV12, width, height);

    // A whole YUYV picture is 2 * 128 * 16 = 4096 bytes, so 4095 must fail. NV12 has 2048 bytes of
    // luma and 1024 of chroma; the last row passes the luma alone.
    const BufferCase cases[] = {
        {"whole JPEG", Layout::mjpeg, jpeg, true},
        {"JPEG with zero padding after its end", Layout::mjpeg, padded, true},
        {"JPEG cut in half", Layout::mjpeg, cut, false},
        {"JPEG without start marker", Layout::mjpeg, noStart, false},
        {"empty JPEG", Layout::mjpeg, {}, false},
        {"whole YUYV", Layout::yuyv, yuyv, true},
        {"YUYV one byte short", Layout::yuyv, {yuyv.begin(), yuyv.end() - 1}, false},
        {"whole NV12", Layout::nv12, nv12, true},
        {"NV12 without its chroma plane", Layout::nv12, {nv12.begin(), nv12.begin() + width * height}, false},
    };
    for (const auto& row : cases) {
        FrameConverter converter({row.layout, static_cast<int>(width), static_cast<int>(height), 0});
        FramePtr frame = converter.convert(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(frame != nullptr, row.converts) << row.name;
        // A frame that should not exist has already failed the check above, so its picture is not
        // judged as well.
        if (frame && row.converts) expectBars(*frame, row.layout == Layout::mjpeg ? 8 : 4, row.name);
    }
}

TEST(Conversion, JpegMarkers) {
    // Start and end marker alone count as whole, and zeros after the end are allowed. A lone 0xFF
    // at the end is only half a marker.
    const std::pair<std::vector<std::uint8_t>, bool> cases[] = {
        {{0xFF, 0xD8, 0x00, 0xFF, 0xD9}, true},
        {{0xFF, 0xD8, 0x00, 0xFF, 0xD9, 0x00, 0x00}, true},
        {{0xFF, 0xD8, 0xFF, 0xD9}, true},
        {{0xFF, 0xD8, 0x00, 0xFF}, false},
        {{0xFF, 0xD9, 0x00, 0xFF, 0xD9}, false},
        {{0xFF, 0xD8}, false},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, false},
    };
    for (const auto& [bytes, whole] : cases) EXPECT_EQ(isWholeJpeg(bytes.data(), bytes.size()), whole) << bytes.size();
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
