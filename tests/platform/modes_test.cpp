// Which of the modes a camera offers comes first, whichever backend offers them.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/modes.h"

namespace pavisto::platform {
namespace {

using enum PixelFormat;

// Checks how camera modes are put in order and how ranges are turned into modes worth asking for.
// rankModes returns positions in the offered list, which the first test turns back into modes and
// the second compares directly. sizesWithin and rateWithin cover cameras that name only bounds,
// picking common sizes and a rate as near thirty as the bounds allow. A rate of 0 given to this
// helper becomes 0/0, which stands for a rate the camera does not name.
CameraMode mode(PixelFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
    return {format, width, height, rate, rate ? 1u : 0u};
}

// Both lists hold modes rather than positions, so a row reads as the order wanted.
struct ChoiceCase {
    const char* name;
    std::vector<CameraMode> offered;
    std::vector<CameraMode> ranked;
};

// Two rules meet at thirty frames a second. Modes that reach it come first, by size, then rate,
// then format; the rest follow by rate, then size. So the webcam's YUYV 1920x1080 at 5 comes last
// despite its size, and among slow modes 640x480 at 15 beats 1280x720 at 10.
TEST(ModeChoice, LargestFrameAtTheHighestRateOfAtLeastThirty) {
    const ChoiceCase cases[] = {
        {"a webcam: YUYV is slow at full size, MJPEG is not",
         {mode(yuyv, 640, 480, 30), mode(yuyv, 1920, 1080, 5), mode(jpeg, 640, 480, 30), mode(jpeg, 1920, 1080, 30)},
         {mode(jpeg, 1920, 1080, 30), mode(yuyv, 640, 480, 30), mode(jpeg, 640, 480, 30), mode(yuyv, 1920, 1080, 5)}},
        {"the largest smooth size wins over a faster smaller one",
         {mode(jpeg, 1280, 720, 60), mode(jpeg, 1920, 1080, 30)},
         {mode(jpeg, 1920, 1080, 30), mode(jpeg, 1280, 720, 60)}},
        {"at one size the higher rate wins",
         {mode(jpeg, 1920, 1080, 30), mode(yuyv, 1920, 1080, 60)},
         {mode(yuyv, 1920, 1080, 60), mode(jpeg, 1920, 1080, 30)}},
        {"at one size and rate the cheaper format wins, compressed last",
         {mode(jpeg, 1920, 1080, 60), mode(bgr24, 1920, 1080, 60), mode(rgb24, 1920, 1080, 60),
          mode(bgrx, 1920, 1080, 60), mode(bgra, 1920, 1080, 60), mode(i420, 1920, 1080, 60),
          mode(nv12, 1920, 1080, 60), mode(uyvy, 1920, 1080, 60), mode(yuyv, 1920, 1080, 60)},
         {mode(yuyv, 1920, 1080, 60), mode(uyvy, 1920, 1080, 60), mode(nv12, 1920, 1080, 60),
          mode(i420, 1920, 1080, 60), mode(bgra, 1920, 1080, 60), mode(bgrx, 1920, 1080, 60),
          mode(rgb24, 1920, 1080, 60), mode(bgr24, 1920, 1080, 60), mode(jpeg, 1920, 1080, 60)}},
        {"NTSC's 29.97 counts as thirty",
         {mode(yuyv, 640, 480, 60), CameraMode{yuyv, 1920, 1080, 30000, 1001}},
         {CameraMode{yuyv, 1920, 1080, 30000, 1001}, mode(yuyv, 640, 480, 60)}},
        {"nothing reaches thirty: the fastest, then the largest",
         {mode(yuyv, 1920, 1080, 5), mode(yuyv, 1280, 720, 10), mode(yuyv, 320, 240, 15), mode(yuyv, 640, 480, 15)},
         {mode(yuyv, 640, 480, 15), mode(yuyv, 320, 240, 15), mode(yuyv, 1280, 720, 10), mode(yuyv, 1920, 1080, 5)}},
        {"a rate the camera does not name counts below thirty",
         {mode(yuyv, 3840, 2160, 0), mode(yuyv, 640, 480, 30)},
         {mode(yuyv, 640, 480, 30), mode(yuyv, 3840, 2160, 0)}},
        {"a mode without a size is left out", {mode(yuyv, 0, 480, 30), mode(yuyv, 640, 0, 30)}, {}},
        {"nothing offered: nothing", {}, {}},
    };
    for (const auto& row : cases) {
        std::vector<CameraMode> ranked;
        // A position outside the offered list makes at() throw, which fails the test instead of
        // reading past the end.
        for (std::size_t index : rankModes(row.offered)) ranked.push_back(row.offered.at(index));
        // Also catches a mode that should have been left out, and keeps the indexing below within
        // both lists.
        ASSERT_EQ(ranked.size(), row.ranked.size()) << row.name;
        for (std::size_t i = 0; i < ranked.size(); ++i)
            EXPECT_EQ(ranked[i], row.ranked[i]) << row.name << ", place " << i << ": got " << ranked[i].width << "x"
                                                << ranked[i].height << " at " << ranked[i].rate();
    }
}

// The modes at 0 and 2 are identical, so only their positions can show that the earlier one stays
// ahead.
TEST(ModeChoice, EqualModesKeepTheirPositions) {
    const std::vector<CameraMode> offered = {mode(bgrx, 640, 480, 30), mode(yuyv, 320, 240, 30), mode(bgrx, 640, 480, 30)};
    EXPECT_EQ(rankModes(offered), (std::vector<std::size_t>{0, 2, 1}));
}

// A camera that offers sizes and rates in ranges is asked at sizes and a rate a stream can use.
TEST(ModeChoice, RangesAreAskedAtCommonSizesAndThirtyFramesASecond) {
    const struct {
        const char* name;
        // Steps count from the least size, and a step of 0 rules nothing out. With least 16x16 and
        // step 16, 640x360 is refused because 360 - 16 = 344 is not a multiple of 16, while
        // 640x480 fits.
        Extent least, most, step;
        std::vector<Extent> sizes;
    } sizeCases[] = {
        {"no real bounds: every common size up to 1920x1080", {1, 1}, {2147483647, 2147483647}, {1, 1},
         {{1920, 1080}, {1600, 1200}, {1280, 960}, {1280, 720}, {1024, 768}, {800, 600}, {640, 480}, {640, 360},
          {320, 240}, {320, 180}, {160, 120}}},
        {"only those within", {640, 360}, {1280, 720}, {0, 0}, {{1280, 720}, {800, 600}, {640, 480}, {640, 360}}},
        {"only those on the steps", {16, 16}, {1280, 720}, {16, 16}, {{1280, 720}, {640, 480}, {320, 240}}},
        {"none within: the size nearest 1920x1080", {2560, 1440}, {4096, 2160}, {1, 1}, {{2560, 1440}}},
        {"none on the steps: the nearest below it on them", {100, 100}, {1999, 1999}, {9, 9}, {{1918, 1072}}},
    };
    // Order matters here too: larger sizes come first. When no common size fits, a single one is
    // made up: from 100 in steps of 9, 100 + 202 * 9 = 1918 and 100 + 108 * 9 = 1072 are the last
    // values not above 1920 and 1080.
    for (const auto& row : sizeCases) EXPECT_EQ(sizesWithin(row.least, row.most, row.step), row.sizes) << row.name;

    const struct {
        const char* name;
        // Thirty is asked for when the range holds it, otherwise the end nearest to it. 30000/1001
        // is just under thirty, so as the fastest rate it is returned as it stands, not rounded to
        // 30/1.
        Rate slowest, fastest, asked;
    } rateCases[] = {
        {"thirty within", {1, 1}, {2147483647, 1}, {30, 1}},
        {"the ends in either order", {120, 1}, {15, 1}, {30, 1}},
        {"all slower: the fastest", {1, 1}, {25, 1}, {25, 1}},
        {"all faster: the slowest", {60, 1}, {240, 1}, {60, 1}},
        {"NTSC's rates", {15000, 1001}, {30000, 1001}, {30000, 1001}},
        {"nothing a second", {0, 1}, {30, 1}, {30, 1}},
    };
    for (const auto& row : rateCases) EXPECT_EQ(rateWithin(row.slowest, row.fastest), row.asked) << row.name;
}

}  // namespace
}  // namespace pavisto::platform
