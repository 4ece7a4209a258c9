#pragma once
// The pixel formats the backend hands over as they come, and the choice among the modes a device
// offers.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/frame.h"
#include "platform/modes.h"

namespace pavisto::platform::v4l2 {

// How a V4L2 format's bytes lie in a buffer (BGR32, XBGR32 and ABGR32 all as bgrx; YU12 as i420;
// MJPG and JPEG as jpeg); nothing for a format the program cannot read.
std::optional<PixelFormat> pixelFormatOf(std::uint32_t fourcc);

// How a driver's Y'CbCr samples mean their colours: its colorspace, Y'CbCr encoding and
// quantization as the format names them, each "default" read as the kernel derives it.
struct Colour {
    ColourMatrix matrix = ColourMatrix::bt601;
    ColourRange range = ColourRange::video;
};
Colour colourOf(std::uint32_t colorspace, std::uint32_t ycbcrEncoding, std::uint32_t quantization);

// One format, frame size and frame interval a device offers.
struct Mode {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Seconds per frame as a fraction; 0/0 when the driver names no rate.
    std::uint32_t intervalNumerator = 0;
    std::uint32_t intervalDenominator = 0;

    double rate() const;
    bool operator==(const Mode&) const = default;
};

// Best first, by the seam's rule (platform::rankModes). Modes in formats the program cannot read
// are left out.
std::vector<Mode> rankModes(std::vector<Mode> modes);

}  // namespace pavisto::platform::v4l2
