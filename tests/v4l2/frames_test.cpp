// Frames reach the output in the device's own format, exactly as the driver wrote them; what is
// not a whole picture never does.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/v4l2/frame_reader.h"
#include "support/camera_patterns.h"
#include "rig.h"

namespace pavisto::platform::v4l2::testing {
namespace {

using namespace std::chrono_literals;

// Every test here shares this size. Both sides are even, so the sizes are exact: YUYV takes 2 *
// 128 * 16 = 4096 bytes, NV12 and YUV420 take 2048 of luma plus 1024 of chroma.
constexpr std::uint32_t width = 128, height = 16;

// `fourcc` and `caps` set up the fake driver; `format` is what the delivered frame must then call
// itself.
struct FormatCase {
    const char* name;
    std::uint32_t fourcc;
    std::uint32_t caps;
    PixelFormat format;
};

// V4L2 names XBGR32 against its byte order in memory, which is blue, green, red, filler, hence
// `bgrx`. NV12 stands here twice because the single-planar and multi-planar interfaces must both
// yield the same bytes.
const FormatCase formatCases[] = {
    {"XBGR32", V4L2_PIX_FMT_XBGR32, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::bgrx},
    {"RGB24", V4L2_PIX_FMT_RGB24, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::rgb24},
    {"BGR24", V4L2_PIX_FMT_BGR24, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::bgr24},
    {"YUYV", V4L2_PIX_FMT_YUYV, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::yuyv},
    {"UYVY", V4L2_PIX_FMT_UYVY, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::uyvy},
    {"NV12", V4L2_PIX_FMT_NV12, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::nv12},
    {"NV12 multi-planar", V4L2_PIX_FMT_NV12, V4L2_CAP_VIDEO_CAPTURE_MPLANE, PixelFormat::nv12},
    {"YUV420", V4L2_PIX_FMT_YUV420, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::i420},
    {"MJPEG", V4L2_PIX_FMT_MJPEG, V4L2_CAP_VIDEO_CAPTURE, PixelFormat::jpeg},
};

// Copies, so the result stays valid after the frame or buffer is gone. The braces pick the
// vector's iterator-range constructor, since pointers cannot become byte elements.
std::vector<std::uint8_t> bytesOf(const std::uint8_t* data, std::size_t size) { return {data, data + size}; }

// The frame's planes, one after another, as a driver lays them out without padding.
std::vector<std::uint8_t> planesOf(const Frame& frame) {
    // A JPEG has no rows to count, so its length comes from `size` and not from a stride.
    if (frame.format == PixelFormat::jpeg) return bytesOf(frame.data.get(), frame.size);
    // Chroma has half the rows, rounded up so that an odd last row keeps its chroma: 16 rows give
    // 8, 17 would give 9.
    const std::size_t rows = static_cast<std::size_t>(frame.height), chromaRows = (rows + 1) / 2;
    // Whole strides are copied, so a frame with padded rows would not compare equal to an unpadded
    // picture.
    std::vector<std::uint8_t> out = bytesOf(frame.data.get(), frame.stride * rows);
    for (const std::uint8_t* plane : frame.chroma) {
        // A null entry is a plane the format does not have; packed formats such as YUYV end with
        // the first plane.
        if (!plane) continue;
        const auto chroma = bytesOf(plane, frame.chromaStride * chromaRows);
        out.insert(out.end(), chroma.begin(), chroma.end());
    }
    return out;
}

TEST(DeviceFrames, EveryFormatArrivesAsTheDriverWroteIt) {
    for (const auto& row : formatCases) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row, so the device count and the recorded frames below belong to
        // this format alone.
        Rig rig;
        FakeNode node;
        node.deviceCaps = row.caps | V4L2_CAP_STREAMING;
        node.modes = {{row.fourcc, width, height, {{1, 30}}}};
        node.picture = barsIn;
        rig.plug(usbNode("video0", "0", "SN1"), node);
        ASSERT_EQ(rig.platform->devices().size(), 1u);

        auto opened = rig.start(rig.idOf("/dev/video0"));
        // `start` returns null when a step refuses, and `opened` is dereferenced below, so this
        // must end the test and not merely record a failure.
        ASSERT_TRUE(opened);
        rig.io.pushFrames("/dev/video0", 1);
        // The recorder is called through the rig's work queue, which runs only while the test runs
        // it; pushing a frame is not enough to see it.
        ASSERT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); }));
        const Frame& frame = *opened->recorder.frames.front();
        EXPECT_EQ(frame.format, row.format);
        EXPECT_EQ(frame.width, static_cast<int>(width));
        EXPECT_EQ(frame.height, static_cast<int>(height));
        EXPECT_TRUE(wellFormed(frame));
        // The expected bytes are drawn anew by the function the fake driver used, so both sides
        // agree only if nothing was converted or reordered on the way.
        EXPECT_EQ(planesOf(frame), barsIn(row.fourcc, width, height));
        // The output holds a plain pointer to the recorder, which is the last member of `opened`
        // and so the first destroyed. Stopping comes before that.
        opened->session->stopRunning();
    }
}

// What the driver says of its samples reaches every frame, each "default" as the kernel derives
// it: from the colorspace, the encoding; from both, the range.
TEST(DeviceFrames, FramesCarryTheMatrixAndRangeTheDriverNames) {
    using enum ColourMatrix;
    using enum ColourRange;
    // The first six rows name at most a colorspace, so matrix and range must be derived from it.
    // The last two name all three, and there the encoding outranks the colorspace: Rec. 709 with
    // XV601 must come out as `bt601`.
    const struct {
        const char* name;
        std::uint32_t colorspace, encoding, quantization;
        ColourMatrix matrix;
        ColourRange range;
    } rows[] = {
        {"nothing named", V4L2_COLORSPACE_DEFAULT, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, bt601, video},
        {"sRGB, as uvcvideo says", V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, bt601, video},
        {"HD: Rec. 709", V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, bt709, video},
        {"JPEG's: full range", V4L2_COLORSPACE_JPEG, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, bt601, full},
        {"BT.2020", V4L2_COLORSPACE_BT2020, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, bt2020, video},
        {"SMPTE 240M counts as 709", V4L2_COLORSPACE_SMPTE240M, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, bt709,
         video},
        {"named outright", V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_709, V4L2_QUANTIZATION_FULL_RANGE, bt709, full},
        {"xvYCC's 601", V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_XV601, V4L2_QUANTIZATION_LIM_RANGE, bt601, video},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        FakeNode node;
        // YUYV because it holds luma and chroma, for which a matrix and a range have a meaning.
        node.modes = {{V4L2_PIX_FMT_YUYV, width, height, {{1, 30}}}};
        node.picture = barsIn;
        node.colorspace = row.colorspace;
        node.ycbcrEncoding = row.encoding;
        node.quantization = row.quantization;
        rig.plug(usbNode("video0", "0", "SN1"), node);
        rig.platform->devices();
        auto opened = rig.start(rig.idOf("/dev/video0"));
        ASSERT_TRUE(opened);
        rig.io.pushFrames("/dev/video0", 1);
        ASSERT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); }));
        EXPECT_EQ(opened->recorder.frames.front()->matrix, row.matrix);
        EXPECT_EQ(opened->recorder.frames.front()->range, row.range);
        opened->session->stopRunning();
    }
}

TEST(DeviceFrames, AFrameHoldsItsBufferUnchangedAndTheDriverGetsItBackWhenItLetsGo) {
    Rig rig;
    FakeNode node;
    node.modes = {{V4L2_PIX_FMT_YUYV, width, height, {{1, 30}}}};
    // `plug` takes its own copy of the node, but the lambda captures this by reference, so the
    // copy still counts here. The variable has to outlive the streaming.
    int frameNumber = 0;
    // Each frame is a different solid grey, so a buffer written again under a frame would show.
    node.picture = [&](std::uint32_t, std::uint32_t w, std::uint32_t h) {
        // Gives 40, 60 and so on up to 180, then 40 again at the ninth frame; neighbouring frames
        // always differ.
        const std::uint8_t luma = static_cast<std::uint8_t>(40 + 20 * (frameNumber++ % 8));
        std::vector<std::uint8_t> yuyv(2u * w * h);
        for (std::size_t i = 0; i < yuyv.size(); i += 2) {
            yuyv[i] = luma;
            // 128 is neutral chroma, which makes the picture grey. Luma sits in the even bytes, so
            // byte 0 of a frame tells its shade.
            yuyv[i + 1] = 128;
        }
        return yuyv;
    };
    rig.plug(usbNode("video0", "0", "SN1"), node);
    rig.platform->devices();
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);
    auto& frames = opened->recorder.frames;
    // Pushes one frame and tells whether the count grew within `patience`. It compares counts
    // because held frames stay in the list.
    auto deliversOne = [&](std::chrono::milliseconds patience) {
        const std::size_t before = frames.size();
        rig.io.pushFrames("/dev/video0", 1);
        return rig.runUntil([&] { return frames.size() > before; }, patience);
    };

    // Held frames keep their buffers from the driver, which fills the others, until none is left.
    std::vector<std::uint8_t> firstBytes;
    while (deliversOne(std::chrono::milliseconds(300))) firstBytes.push_back(frames.back()->data.get()[0]);
    // The loop ended on a push that brought nothing within 300 ms, so this is the number of
    // buffers that could be held at once, and one pushed frame is still waiting.
    ASSERT_GE(firstBytes.size(), 4u) << "too few buffers to stream while a few frames are held";
    // Must come before the erase below, which shifts the frames against `firstBytes`.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->data.get()[0], firstBytes[i]) << i;

    // One let go of: the driver has a buffer again, and the frame it could not fill comes.
    frames.erase(frames.begin());
    // Nothing new is pushed. With four buffers, say, the erase leaves three frames and the waiting
    // fifth makes four again.
    ASSERT_TRUE(rig.runUntil([&] { return frames.size() == firstBytes.size(); }));
    // Frames that are let go of as they come keep the driver going for ever.
    for (int i = 0; i < 12; ++i) {
        frames.clear();
        // A long patience, unlike the 300 ms above: there running out of time was the expected
        // end, here it is a failure.
        ASSERT_TRUE(deliversOne(std::chrono::seconds(10))) << i;
    }
    opened->session->stopRunning();
}

TEST(DeviceFrames, WhereTheDriverRefillsBuffersUnaskedFramesAreCopies) {
    Rig rig;
    FakeNode node;
    node.modes = {{V4L2_PIX_FMT_YUYV, width, height, {{1, 30}}}};
    node.handsBuffersBackUnasked = true;
    int frameNumber = 0;
    node.picture = [&](std::uint32_t, std::uint32_t w, std::uint32_t h) {
        // Parentheses matter: this is 4096 bytes of one value, where braces would make a list of
        // two bytes.
        return std::vector<std::uint8_t>(2u * w * h, static_cast<std::uint8_t>(40 + 20 * (frameNumber++ % 8)));
    };
    rig.plug(usbNode("video0", "0", "SN1"), node);
    rig.platform->devices();
    auto opened = rig.start(rig.idOf("/dev/video0"));
    ASSERT_TRUE(opened);
    // More frames held than the driver has buffers: each one its own copy, unchanged.
    auto& frames = opened->recorder.frames;
    std::vector<std::uint8_t> firstBytes;
    // No frame is let go of in this loop, so a reader that kept the driver's buffers would run dry
    // or see them overwritten.
    for (int i = 0; i < 12; ++i) {
        const std::size_t before = frames.size();
        rig.io.pushFrames("/dev/video0", 1);
        ASSERT_TRUE(rig.runUntil([&] { return frames.size() > before; })) << i;
        firstBytes.push_back(frames.back()->data.get()[0]);
    }
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->data.get()[0], firstBytes[i]) << i;
    opened->session->stopRunning();
}

TEST(DeviceFrames, AFrameIsTimedByTheDriversStampWhereThatIsPlausible) {
    // A stamp 200 ms old is the device's; one 5 s old cannot be, and the frame counts from when it
    // was taken.
    for (const auto& [age, driversOwn] : {std::pair{200ms, true}, {5000ms, false}}) {
        Rig rig;
        FakeNode node;
        node.modes = {{V4L2_PIX_FMT_YUYV, width, height, {{1, 30}}}};
        node.stampAge = age;
        rig.plug(usbNode("video0", "0", "SN1"), node);
        rig.platform->devices();
        auto opened = rig.start(rig.idOf("/dev/video0"));
        ASSERT_TRUE(opened);
        // `before` and `after` enclose the push and the delivery, so the moment the frame was
        // taken lies between them.
        const auto before = std::chrono::steady_clock::now();
        rig.io.pushFrames("/dev/video0", 1);
        ASSERT_TRUE(rig.runUntil([&] { return !opened->recorder.frames.empty(); }));
        const auto after = std::chrono::steady_clock::now();
        const auto capturedAt = opened->recorder.frames.front()->capturedAt;
        if (driversOwn) {
            // Drivers stamp in whole microseconds.
            EXPECT_GE(capturedAt, before - age - 1us);
            // No microsecond of slack here, since cutting a stamp to whole microseconds only makes
            // it earlier.
            EXPECT_LE(capturedAt, after - age);
        } else {
            // Had the 5 s old stamp been believed, `capturedAt` would lie about 5 s before this
            // bound.
            EXPECT_GE(capturedAt, before);
            EXPECT_LE(capturedAt, after);
        }
        opened->session->stopRunning();
    }
}

// ---- what is not a whole picture ----

// A driver's buffer the test keeps alive itself.
std::shared_ptr<const std::uint8_t> borrowed(const std::vector<std::uint8_t>& bytes) {
    // An empty owner with a pointer beside it: the result points at the bytes but frees nothing
    // and keeps nothing alive. The vector must outlive every frame read from it.
    return {std::shared_ptr<void>(), bytes.data()};
}

std::vector<std::uint8_t> jpegOfSize(int w, int h) {
    return jpegOf(colourBars(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)), w, h);
}

struct BufferCase {
    const char* name;
    PixelFormat format;
    std::vector<std::uint8_t> bytes;
    std::size_t delivered;  // bytes of the frame; 0: dropped
};

TEST(DeviceFrames, OnlyWholePicturesOfTheNegotiatedSizeAreDelivered) {
    // Which JPEGs are whole is the seam's to say (tests/platform); here, that the reader asks it.
    const std::vector<std::uint8_t> jpeg = barsIn(V4L2_PIX_FMT_MJPEG, width, height);
    auto cut = jpeg;
    // Keeps the first half, so the data still starts like a JPEG but lacks its end.
    cut.resize(cut.size() / 2);
    const auto yuyv = barsIn(V4L2_PIX_FMT_YUYV, width, height);
    const auto nv12 = barsIn(V4L2_PIX_FMT_NV12, width, height);
    const auto i420 = barsIn(V4L2_PIX_FMT_YUV420, width, height);

    // The NV12 row without chroma keeps 128 * 16 = 2048 of 3072 bytes, a complete luma plane that
    // must still be refused. The JPEG of another size is whole in itself, 24 rows high instead of
    // 16.
    const BufferCase cases[] = {
        {"whole JPEG", PixelFormat::jpeg, jpeg, jpeg.size()},
        {"JPEG cut in half", PixelFormat::jpeg, cut, 0},
        {"JPEG of another size than negotiated", PixelFormat::jpeg, jpegOfSize(width, height + 8), 0},
        {"whole YUYV", PixelFormat::yuyv, yuyv, yuyv.size()},
        {"YUYV one byte short", PixelFormat::yuyv, {yuyv.begin(), yuyv.end() - 1}, 0},
        {"whole NV12", PixelFormat::nv12, nv12, nv12.size()},
        {"NV12 without its chroma plane", PixelFormat::nv12, {nv12.begin(), nv12.begin() + width * height}, 0},
        {"whole YUV420", PixelFormat::i420, i420, i420.size()},
        {"YUV420 one byte short", PixelFormat::i420, {i420.begin(), i420.end() - 1}, 0},
    };
    // Whether a picture is whole must not depend on who owns the memory, so each case runs in both
    // modes.
    for (const bool holdBuffers : {true, false}) {
        for (const auto& row : cases) {
            SCOPED_TRACE(holdBuffers ? "frames hold the driver's buffers" : "frames are copies");
            FrameReader reader({row.format, static_cast<int>(width), static_cast<int>(height), 0}, holdBuffers);
            FramePtr frame = reader.read(borrowed(row.bytes), row.bytes.size(), std::chrono::steady_clock::now());
            EXPECT_EQ(frame != nullptr, row.delivered != 0) << row.name;
            // A wrongly dropped frame has already been recorded as a failure; this only keeps null
            // from being dereferenced.
            if (!frame) continue;
            EXPECT_EQ(planesOf(*frame), std::vector<std::uint8_t>(row.bytes.begin(), row.bytes.begin() + row.delivered))
                << row.name;
            EXPECT_TRUE(wellFormed(*frame)) << row.name;
            // The same address means the frame lies in the driver's buffer. That is expected only
            // when buffers are held and the format is not JPEG, which gets memory of its own in
            // both modes.
            EXPECT_EQ(frame->data.get() == row.bytes.data(), holdBuffers && row.format != PixelFormat::jpeg) << row.name;
        }
    }
}

// ---- Motion-JPEG without its Huffman tables ----

TEST(DeviceFrames, AJpegWithoutHuffmanTablesIsMendedInTheReadersOwnBuffer) {
    // What is put in is the seam's to say (tests/platform); here, that the reader's copy has it.
    const auto original = jpegOfSize(width, height);
    const auto bare = withoutHuffmanTables(original);
    for (const bool holdBuffers : {true, false}) {
        FrameReader reader({PixelFormat::jpeg, static_cast<int>(width), static_cast<int>(height), 0}, holdBuffers);
        FramePtr frame = reader.read(borrowed(bare), bare.size(), std::chrono::steady_clock::now());
        ASSERT_TRUE(frame);
        // Compares with the picture from before its tables were taken out, so they must be back
        // byte for byte and in the same place.
        EXPECT_EQ(planesOf(*frame), original);
    }
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
