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

// The positions of `modes`, best first: the largest frame at the highest rate among modes of at
// least 30 frames a second (NTSC's 29.97 counts); when none reaches that, the fastest, then the
// largest. Equal modes keep the cheaper format first, and equal formats their order in `modes`.
// Modes without a size are left out.
std::vector<std::size_t> rankModes(std::span<const CameraMode> modes);

}  // namespace pavisto::platform
