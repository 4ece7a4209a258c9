// A camera's Motion-JPEG buffer becomes a frame only as one whole JPEG file of the negotiated size,
// with Huffman tables: what every backend's camera JPEGs go through.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/camera_jpeg.h"
#include "support/camera_patterns.h"

namespace pavisto::platform {
namespace {

using v4l2::testing::colourBars;
using v4l2::testing::jpegOf;
using v4l2::testing::withoutHuffmanTables;

// Checks the path from a camera's raw buffer to a JPEG frame in two layers. Short hand-written
// byte strings go to the marker functions, which find where the file ends and where its scan
// begins. Then encoded colour bars, whole or spoilt in one way at a time, go through
// CameraJpegReader, and the frame's bytes are compared with the exact file expected. The last test
// looks at the buffer the frame lives in, which a caller may supply.
constexpr int width = 128, height = 16;

// The pixel format only says how the encoder reads the source bytes. The CMYK case can therefore
// reuse the same bars, since BGRA and CMYK both take four bytes a pixel.
std::vector<std::uint8_t> barsJpeg(int w, int h, int subsampling = TJSAMP_420, int pixelFormat = TJPF_BGRA) {
    return jpegOf(colourBars(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)), w, h, subsampling,
                  pixelFormat);
}

// Takes frame.size bytes and no more, because the buffer behind a frame may be larger than the
// file in it.
std::vector<std::uint8_t> fileOf(const Frame& frame) { return {frame.data.get(), frame.data.get() + frame.size}; }

TEST(CameraJpeg, WholeFileMarkers) {
    // The length runs from the start marker through the end marker, and 0 means there is no whole
    // file. In the second row seven bytes come in, the two zeros after FF D9 are not counted, and
    // the answer is 5.
    const std::pair<std::vector<std::uint8_t>, std::size_t> cases[] = {
        {{0xFF, 0xD8, 0x00, 0xFF, 0xD9}, 5},
        {{0xFF, 0xD8, 0x00, 0xFF, 0xD9, 0x00, 0x00}, 5},
        {{0xFF, 0xD8, 0xFF, 0xD9}, 4},
        {{0xFF, 0xD8, 0x00, 0xFF}, 0},
        {{0xFF, 0xD9, 0x00, 0xFF, 0xD9}, 0},
        {{0xFF, 0xD8}, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const auto& [bytes, length] : cases) EXPECT_EQ(wholeJpegLength(bytes.data(), bytes.size()), length);
}

TEST(CameraJpeg, SegmentsBeforeTheScan) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Offset of the FF DA marker itself. In the first case the start marker takes 2 bytes, the
        // E0 marker 2 more, and its length of 4 counts its own two bytes, so the scan is at 2 + 2
        // + 4 = 8. After fill bytes it is the last FF, the one right before DA, that counts.
        std::optional<std::size_t> scanStart;
        // Set when an FF C4 segment was passed on the way to the scan.
        bool huffmanTables = false;
    };
    const Case cases[] = {
        {"a segment, then the scan", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 1, 2, 0xFF, 0xDA, 0x00, 0x02}, 8},
        {"tables", {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x03, 9, 0xFF, 0xDA}, 7, true},
        {"fill bytes before a marker", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xDA}, 4},
        {"a restart marker stands alone", {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xDA}, 4},
        {"a length past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x00, 0xFF, 0xDA}, std::nullopt},
        {"a length below two", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xDA}, std::nullopt},
        {"the end before any scan", {0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt},
        {"no marker where one must be", {0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xDA}, std::nullopt},
        {"no scan at all", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02}, std::nullopt},
        {"cut inside a length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = jpegSegments(c.bytes.data(), c.bytes.size());
        // Fatal, so that past the next line both optionals are known to hold a value.
        ASSERT_EQ(found.has_value(), c.scanStart.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->scanStart, *c.scanStart) << c.name;
        EXPECT_EQ(found->huffmanTables, c.huffmanTables) << c.name;
    }
}

TEST(CameraJpegReader, OnlyWholeJpegsOfTheNegotiatedSizeBecomeFrames) {
    const auto jpeg = barsJpeg(width, height);
    auto padded = jpeg;
    padded.insert(padded.end(), 64, 0);
    auto cut = jpeg;
    // Loses the end marker, which is what gives a truncated transfer away.
    cut.resize(cut.size() / 2);
    auto noStart = jpeg;
    noStart[1] = 0;
    // Markers intact, but what lies between them is not a JPEG.
    std::vector<std::uint8_t> noise(400, 0x5A);
    // With both markers in place the buffer passes as whole, so the refusal has to come from
    // reading what is inside.
    noise[0] = 0xFF, noise[1] = 0xD8, noise[398] = 0xFF, noise[399] = 0xD9;
    const auto grey = barsJpeg(width, height, TJSAMP_GRAY);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::vector<std::uint8_t>> file;  // the frame's; nothing: dropped
    };
    const Case cases[] = {
        {"whole JPEG", jpeg, jpeg},
        {"JPEG with zero padding after its end", padded, jpeg},
        // TurboJPEG writes the standard tables, one segment each, just before the scan: putting
        // them back gives the very same file.
        {"JPEG without its Huffman tables", withoutHuffmanTables(jpeg), jpeg},
        {"grey JPEG", grey, grey},
        {"JPEG cut in half", cut, std::nullopt},
        {"JPEG without start marker", noStart, std::nullopt},
        {"empty", {}, std::nullopt},
        {"JPEG of another size than negotiated", barsJpeg(width, height + 8), std::nullopt},
        {"JPEG markers around noise", noise, std::nullopt},
        {"CMYK JPEG", barsJpeg(width, height, TJSAMP_444, TJPF_CMYK), std::nullopt},
    };
    // One reader serves all the rows, so anything it wrongly kept from an earlier JPEG would show
    // up in a later one.
    CameraJpegReader reader;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto capturedAt = std::chrono::steady_clock::now();
        const FramePtr frame = reader.read(row.bytes.data(), row.bytes.size(), width, height, capturedAt);
        ASSERT_EQ(frame != nullptr, row.file.has_value());
        if (!frame) continue;
        EXPECT_EQ(fileOf(*frame), *row.file);
        EXPECT_EQ(frame->format, PixelFormat::jpeg);
        EXPECT_EQ(frame->width, width);
        EXPECT_EQ(frame->height, height);
        EXPECT_EQ(frame->capturedAt, capturedAt);
        EXPECT_TRUE(wellFormed(*frame));
    }
}

TEST(CameraJpegReader, TheFileGoesIntoTheCallersBufferOnlyForAFrame) {
    const auto original = barsJpeg(64, 48);
    const auto bare = withoutHuffmanTables(original);
    CameraJpegReader reader;
    std::vector<std::size_t> asked;
    std::shared_ptr<std::uint8_t[]> given;
    // Returning a copy of the pointer leaves the test its own hold on the buffer, so its address
    // can be compared with the frame's below.
    auto allocate = [&](std::size_t bytes) {
        asked.push_back(bytes);
        // Larger than asked, as a pool's buffers are.
        given = std::make_shared<std::uint8_t[]>(bytes + 100);
        return given;
    };
    const FramePtr frame = reader.read(bare.data(), bare.size(), 64, 48, {}, allocate);
    ASSERT_TRUE(frame);
    // One request, for the size with the Huffman tables put back: larger than the bare input, and
    // without the 100 spare bytes.
    EXPECT_EQ(asked, std::vector<std::size_t>{original.size()});
    EXPECT_EQ(frame->data.get(), given.get());
    EXPECT_EQ(fileOf(*frame), original);

    // Nothing is asked for a JPEG that is dropped.
    EXPECT_FALSE(reader.read(bare.data(), bare.size() / 2, 64, 48, {}, allocate));
    // Still the single request made for the first JPEG.
    EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace pavisto::platform
