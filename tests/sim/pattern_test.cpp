// The test pattern: the documented colours at the documented places, a moving box and a
// counting counter, and a reused buffer painted exactly like a fresh one.

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/sim/pattern.h"
#include "support/sim_counter.h"

namespace pavisto::platform::sim {

// Declared outside the unnamed namespace so that argument-dependent lookup finds it when
// GoogleTest prints a Colour. The casts to int make the channels print as numbers instead of
// characters.
std::ostream& operator<<(std::ostream& out, Colour c) {
    return out << "rgb(" << int(c.red) << "," << int(c.green) << "," << int(c.blue) << ")";
}

namespace {

struct Image {
    int width;
    int height;
    std::vector<std::uint8_t> pixels;

    // Filled with 0x77, so a pixel the painter misses keeps alpha 119 and fails the check for 255
    // in at().
    explicit Image(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0x77) {}

    Colour at(int x, int y) const {
        // Rows are packed without padding, so the offset is (y * width + x) * 4, with the bytes in
        // the order blue, green, red, alpha.
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        EXPECT_EQ(p[3], 255) << "alpha at " << x << "," << y;
        return {p[2], p[1], p[0]};
    }
};

// Uses a new painter, buffer and overlay on each call, so the result depends on size and number
// alone. That makes it the reference for the reuse test.
Image painted(int width, int height, std::uint64_t number) {
    PatternPainter painter(width, height);
    Image image(width, height);
    Overlay overlay;
    painter.paint(image.pixels.data(), number, overlay);
    return image;
}

struct Size {
    int width;
    int height;
};

class PatternAtSize : public ::testing::TestWithParam<Size> {};

// The check points are the ones documented for screenshots: fractions of the frame size.
TEST_P(PatternAtSize, ShowsTheKnownColoursAtTheKnownPlaces) {
    const auto [w, h] = GetParam();
    for (std::uint64_t number : {0u, 1u, 77u, 12345678u}) {
        Image image = painted(w, h, number);
        // At 16x16 this samples x=14, y=0: even the smallest size in the list must keep a row for
        // the top bar.
        EXPECT_EQ(image.at(w * 7 / 8, h / 32), topBarColour) << "frame " << number;
        EXPECT_EQ(image.at(w / 4, h / 4), upperLeftColour);
        EXPECT_EQ(image.at(w * 3 / 4, h / 4), upperRightColour);
        EXPECT_EQ(image.at(w / 4, h * 7 / 8), lowerLeftColour);
        EXPECT_EQ(image.at(w * 3 / 4, h * 7 / 8), lowerRightColour);
    }
}

// Glyphs and digits need room; these hold for screen-sized frames.
class PatternDetail : public ::testing::TestWithParam<Size> {};

TEST_P(PatternDetail, TextBandHoldsInkPaperAndTheBoxOnly) {
    const auto [w, h] = GetParam();
    Image image = painted(w, h, 5);
    const PatternLayout layout = patternLayout(w, h);
    // The band runs from about 7/16 to 10/16 of the height, with one pixel of tolerance for
    // rounding. At height 2556 it starts at 1117, within the limit of 1119, and ends at 1597,
    // above the limit of 1596.
    EXPECT_LE(layout.text.y, h * 7 / 16 + 1);
    EXPECT_GE(layout.text.y + layout.text.height, h * 10 / 16 - 1);
    std::set<std::uint32_t> seen;
    for (int y = layout.text.y; y < layout.text.y + layout.text.height; ++y) {
        for (int x = 0; x < w; ++x) {
            Colour c = image.at(x, y);
            ASSERT_TRUE(c == paperColour || c == inkColour || c == boxColour) << x << "," << y << " " << c;
            // Packs the three channels into one integer, since the set needs a value it can order.
            seen.insert(c.red << 16 | c.green << 8 | c.blue);
        }
    }
    EXPECT_EQ(seen.size(), 3u) << "paper, glyphs and the box all show";
    const Rect box = movingBox(layout, 5);
    EXPECT_EQ(image.at(box.x + box.width / 2, box.y + box.height / 2), boxColour);
}

TEST_P(PatternAtSize, ReusedBufferEqualsAFreshPaint) {
    const auto [w, h] = GetParam();
    PatternPainter painter(w, h);
    Image reused(w, h);
    Overlay overlay;
    // Steps of 3 make each repaint start from a picture that is not the previous frame's, and
    // carry the counter past changes of the tens digit, such as 9 to 12. The overlay is kept
    // together with its buffer throughout.
    for (std::uint64_t number = 0; number < 40; number += 3) {
        painter.paint(reused.pixels.data(), number, overlay);
        Image fresh = painted(w, h, number);
        ASSERT_EQ(reused.pixels, fresh.pixels) << "frame " << number;
    }
}

TEST_P(PatternDetail, BoxMovesAndCounterCounts) {
    const auto [w, h] = GetParam();
    const PatternLayout layout = patternLayout(w, h);
    EXPECT_NE(movingBox(layout, 10), movingBox(layout, 11));
    Image before = painted(w, h, 10);
    Image after = painted(w, h, 11);
    auto differsIn = [&](Rect area) {
        for (int y = area.y; y < area.y + area.height; ++y) {
            // Compares one row of the area at a time, since the rows of a narrower area are not
            // contiguous in the image.
            const std::size_t offset = (static_cast<std::size_t>(y) * w + area.x) * 4;
            if (std::memcmp(&before.pixels[offset], &after.pixels[offset], area.width * 4) != 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(differsIn(layout.counter));
    EXPECT_TRUE(differsIn(layout.text));
    EXPECT_EQ(painted(w, h, 11).pixels, after.pixels) << "same number, same picture";
}

// What the stream tests rely on to tell which frame a part shows: the counter reads back from a
// JPEG as the stream encodes them (quality 72, 4:2:0).
TEST_P(PatternDetail, CounterReadsBackFromAJpeg) {
    const auto [w, h] = GetParam();
    // The deleter destroys the encoder even when an ASSERT returns early.
    const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
    for (std::uint64_t number : {0u, 7u, 10203u, 12345678u, 98765432u}) {
        Image image = painted(w, h, number);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // With jpeg null and size 0 the library allocates the output itself, which is why tjFree
        // releases it. The pitch of 0 means rows of w * 4 bytes, matching Image.
        ASSERT_EQ(tjCompress2(encoder.get(), image.pixels.data(), w, 0, h, TJPF_BGRA, &jpeg, &size, TJSAMP_420, 72, 0), 0);
        const std::string bytes(reinterpret_cast<const char*>(jpeg), size);
        tjFree(jpeg);
        EXPECT_EQ(testing::simFrameCounter(bytes, w, h), number);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so sizes read like
// "1179x2556".
std::string sizeName(const ::testing::TestParamInfo<Size>& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

const auto screenSizes = ::testing::Values(Size{1179, 2556}, Size{2048, 2732}, Size{2556, 1179}, Size{640, 480});
INSTANTIATE_TEST_SUITE_P(Screens, PatternAtSize, screenSizes, sizeName);
// Small and odd sizes get just the colour and reuse checks. At 101x37 neither side divides evenly,
// so the sample points depend on rounding.
INSTANTIATE_TEST_SUITE_P(Small, PatternAtSize, ::testing::Values(Size{101, 37}, Size{64, 48}, Size{16, 16}), sizeName);
INSTANTIATE_TEST_SUITE_P(Screens, PatternDetail, screenSizes, sizeName);

TEST(Pattern, TinyFramesArePaintedWithoutStrayWrites) {
    // Sides of 1 or 2 pixels leave some areas of the layout with no room at all, and painting must
    // still stay within the buffer.
    for (Size size : {Size{1, 1}, Size{2, 1}, Size{1, 300}, Size{300, 1}, Size{3, 5}, Size{8192, 2}}) {
        PatternPainter painter(size.width, size.height);
        // A guard zone after the frame catches writes past its end.
        std::vector<std::uint8_t> pixels(painter.byteCount() + 64, 0xAB);
        Overlay overlay;
        for (std::uint64_t number = 0; number < 5; ++number) painter.paint(pixels.data(), number, overlay);
        // Checks the 64 guard bytes after five frames, so a stray write by any of them shows up.
        for (std::size_t i = painter.byteCount(); i < pixels.size(); ++i) ASSERT_EQ(pixels[i], 0xAB);
    }
}

TEST(Pattern, DefaultScreenLayoutIsWhereTheReadmeSaysItIs) {
    const PatternLayout layout = patternLayout(1179, 2556);
    EXPECT_EQ(layout.topBar, (Rect{0, 0, 1179, 159}));
    // The areas tile the frame without gaps: 159 + 958 = 1117, 1117 + 480 = 1597 and 1597 + 959 =
    // 2556. The odd width splits into 589 + 590, with the spare pixel on the right.
    EXPECT_EQ(layout.upperLeft, (Rect{0, 159, 589, 958}));
    EXPECT_EQ(layout.upperRight, (Rect{589, 159, 590, 958}));
    EXPECT_EQ(layout.text, (Rect{0, 1117, 1179, 480}));
    EXPECT_EQ(layout.lowerLeft, (Rect{0, 1597, 589, 959}));
    EXPECT_EQ(layout.lowerRight, (Rect{589, 1597, 590, 959}));
    // The counter must end by x=884, which keeps it clear of the top bar's colour check at 7/8 of
    // the width, x=1031.
    EXPECT_LE(layout.counter.x + layout.counter.width, 1179 * 3 / 4);
}

}  // namespace
}  // namespace pavisto::platform::sim
