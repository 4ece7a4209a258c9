#pragma once
// The choice among the modes a camera offers, the same for every backend: a camera is opened at
// the same size, rate and format whichever backend reads it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/frame.h"

namespace pavisto::platform {

// One format, frame size and rate a camera offers.
struct CameraMode {
    PixelFormat format = PixelFormat::yuyv;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Frames a second as a fraction; 0/0 when the camera names no rate.
    std::uint32_t rateNumerator = 0;
    std::uint32_t rateDenominator = 0;

    double rate() const;
    bool operator==(const CameraMode&) const = default;
};

struct Extent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Extent&) const = default;
};

// Frames a second as a fraction.
struct Rate {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    bool operator==(const Rate&) const = default;
};

// The sizes a camera that offers a range of them (any size between two, or in steps) is asked
// at: the common ones in it up to 1920x1080, largest first. Its largest would be no picture a
// stream needs, and a source with no real bounds (1x1 to 2147483647x2147483647) cannot give it.
// Where none lies in the range, the one size in it nearest 1920x1080. A step of 0 counts as 1.
std::vector<Extent> sizesWithin(Extent least, Extent most, Extent step = {1, 1});

// The rate a camera that offers a range of them is asked at: 30 frames a second where the range
// holds it, else the end of the range nearest 30.
Rate rateWithin(Rate slowest, Rate fastest);

// The positions of `modes`, best first: the largest frame at the highest rate among modes of at
// least 30 frames a second (NTSC's 29.97 counts); when none reaches that, the fastest, then the
// largest. Equal modes keep the cheaper format first, and equal formats their order in `modes`.
// Modes without a size are left out.
std::vector<std::size_t> rankModes(std::span<const CameraMode> modes);

}  // namespace pavisto::platform
