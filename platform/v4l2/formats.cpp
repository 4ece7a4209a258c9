#include "platform/v4l2/formats.h"

#include <algorithm>
#include <tuple>

#include <linux/videodev2.h>

namespace pavisto::platform::v4l2 {
namespace {

struct KnownFormat {
    std::uint32_t fourcc;
    PixelFormat format;
};

// In order of preference when two formats offer the same size and rate: the ones a stream encodes
// from planes first, where the fewest bytes cross the bus; compressed last.
constexpr KnownFormat knownFormats[] = {
    {V4L2_PIX_FMT_YUYV, PixelFormat::yuyv},     {V4L2_PIX_FMT_UYVY, PixelFormat::uyvy},
    {V4L2_PIX_FMT_NV12, PixelFormat::nv12},     {V4L2_PIX_FMT_YUV420, PixelFormat::i420},
    {V4L2_PIX_FMT_XBGR32, PixelFormat::bgrx},   {V4L2_PIX_FMT_ABGR32, PixelFormat::bgrx},
    {V4L2_PIX_FMT_BGR32, PixelFormat::bgrx},    {V4L2_PIX_FMT_RGB24, PixelFormat::rgb24},
    {V4L2_PIX_FMT_BGR24, PixelFormat::bgr24},   {V4L2_PIX_FMT_MJPEG, PixelFormat::jpeg},
    {V4L2_PIX_FMT_JPEG, PixelFormat::jpeg},
};

constexpr double smoothRate = 29.9;

int preferenceOf(std::uint32_t fourcc) {
    for (std::size_t i = 0; i < std::size(knownFormats); ++i)
        if (knownFormats[i].fourcc == fourcc) return static_cast<int>(i);
    return static_cast<int>(std::size(knownFormats));
}

}  // namespace

std::optional<PixelFormat> pixelFormatOf(std::uint32_t fourcc) {
    for (const auto& known : knownFormats)
        if (known.fourcc == fourcc) return known.format;
    return std::nullopt;
}

double Mode::rate() const {
    if (intervalNumerator == 0 || intervalDenominator == 0) return 0;
    return static_cast<double>(intervalDenominator) / intervalNumerator;
}

std::vector<Mode> rankModes(std::vector<Mode> modes) {
    std::erase_if(modes, [](const Mode& mode) { return !pixelFormatOf(mode.fourcc) || mode.width == 0 || mode.height == 0; });
    auto key = [](const Mode& mode) {
        const bool smooth = mode.rate() >= smoothRate;
        const auto area = static_cast<std::uint64_t>(mode.width) * mode.height;
        // Smaller keys first; the two groups order size and rate the other way round.
        return smooth ? std::make_tuple(0, -static_cast<double>(area), -mode.rate(), preferenceOf(mode.fourcc))
                      : std::make_tuple(1, -mode.rate(), -static_cast<double>(area), preferenceOf(mode.fourcc));
    };
    std::stable_sort(modes.begin(), modes.end(), [&](const Mode& a, const Mode& b) { return key(a) < key(b); });
    return modes;
}

}  // namespace pavisto::platform::v4l2
