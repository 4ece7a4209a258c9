#pragma once
// The pixel formats the backend can turn into BGRA, and the choice among the modes a device offers.

#include <cstdint>
#include <optional>
#include <vector>

namespace pavisto::platform::v4l2 {

// How a format's bytes lie in a buffer, which decides its conversion.
enum class Layout {
    bgrx,   // B,G,R,X bytes (V4L2 BGR32, XBGR32, ABGR32)
    rgb24,  // R,G,B bytes
    bgr24,  // B,G,R bytes
    yuyv,
    uyvy,
    nv12,   // Y plane, then interleaved U,V at half resolution
    i420,   // Y plane, then U and V planes at half resolution
    mjpeg,  // one JPEG picture per buffer
};

std::optional<Layout> layoutOf(std::uint32_t fourcc);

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

// Best first: the largest frame at the highest rate among modes of at least 30 frames a second
// (NTSC's 29.97 counts); when none reaches that, the fastest, then the largest. Equal modes keep
// the cheaper conversion first. Modes in formats the backend cannot convert are left out.
std::vector<Mode> rankModes(std::vector<Mode> modes);

}  // namespace pavisto::platform::v4l2
