/*
 * Translates V4L2's fourcc and colour numbers into the program's own types, and puts a device's
 * modes in order of preference. One table serves both the lookup from fourcc to pixel format and
 * the tie-break between fourccs that share a format. Ranking drops unreadable modes, sorts the
 * rest by table position, hands converted copies to the platform's ranking and maps the indices it
 * returns back to V4L2 modes.
 */
#include "platform/v4l2/formats.h"

#include <algorithm>

#include <linux/videodev2.h>

namespace pavisto::platform::v4l2 {
namespace {

struct KnownFormat {
    std::uint32_t fourcc;
    PixelFormat format;
};

// In the seam's order of cost; fourccs of one pixel format in order of preference among them.
constexpr KnownFormat knownFormats[] = {
    {V4L2_PIX_FMT_YUYV, PixelFormat::yuyv},     {V4L2_PIX_FMT_UYVY, PixelFormat::uyvy},
    {V4L2_PIX_FMT_NV12, PixelFormat::nv12},     {V4L2_PIX_FMT_YUV420, PixelFormat::i420},
    {V4L2_PIX_FMT_XBGR32, PixelFormat::bgrx},   {V4L2_PIX_FMT_ABGR32, PixelFormat::bgrx},
    {V4L2_PIX_FMT_BGR32, PixelFormat::bgrx},    {V4L2_PIX_FMT_RGB24, PixelFormat::rgb24},
    {V4L2_PIX_FMT_BGR24, PixelFormat::bgr24},   {V4L2_PIX_FMT_MJPEG, PixelFormat::jpeg},
    {V4L2_PIX_FMT_JPEG, PixelFormat::jpeg},
};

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

Colour colourOf(std::uint32_t colorspace, std::uint32_t ycbcrEncoding, std::uint32_t quantization) {
    Colour colour;
    // Settled before the quantization, whose default is derived from the encoding as well. A
    // default encoding with V4L2_COLORSPACE_REC709, for example, becomes V4L2_YCBCR_ENC_709 and so
    // bt709.
    if (ycbcrEncoding == V4L2_YCBCR_ENC_DEFAULT) ycbcrEncoding = V4L2_MAP_YCBCR_ENC_DEFAULT(colorspace);
    switch (ycbcrEncoding) {
    case V4L2_YCBCR_ENC_709:
    case V4L2_YCBCR_ENC_XV709:
    case V4L2_YCBCR_ENC_SMPTE240M: colour.matrix = ColourMatrix::bt709; break;
    case V4L2_YCBCR_ENC_BT2020:
    case V4L2_YCBCR_ENC_BT2020_CONST_LUM: colour.matrix = ColourMatrix::bt2020; break;
    default: colour.matrix = ColourMatrix::bt601; break;
    }
    // The false says the samples are not RGB; the default is then full range for the JPEG
    // colorspace and video range for the others.
    if (quantization == V4L2_QUANTIZATION_DEFAULT)
        quantization = V4L2_MAP_QUANTIZATION_DEFAULT(false, colorspace, ycbcrEncoding);
    colour.range = quantization == V4L2_QUANTIZATION_FULL_RANGE ? ColourRange::full : ColourRange::video;
    return colour;
}

double Mode::rate() const {
    // An interval of 1/30 gives 30.0; a zero in either part counts as no rate and also avoids
    // dividing by zero.
    if (intervalNumerator == 0 || intervalDenominator == 0) return 0;
    return static_cast<double>(intervalDenominator) / intervalNumerator;
}

std::vector<Mode> rankModes(std::vector<Mode> modes) {
    // Has to come first: the loop below dereferences pixelFormatOf for every mode left.
    std::erase_if(modes, [](const Mode& mode) { return !pixelFormatOf(mode.fourcc); });
    // The seam keeps equal modes in the order given: fourccs of one pixel format in ours.
    std::stable_sort(modes.begin(), modes.end(),
                     [](const Mode& a, const Mode& b) { return preferenceOf(a.fourcc) < preferenceOf(b.fourcc); });
    // Entry i describes modes[i], so modes must keep its order until the indices have been used.
    // The interval is turned over into a rate: 1/30 goes in as 30, 1.
    std::vector<CameraMode> seen;
    seen.reserve(modes.size());
    for (const Mode& mode : modes)
        seen.push_back({*pixelFormatOf(mode.fourcc), mode.width, mode.height, mode.intervalDenominator,
                        mode.intervalNumerator});
    std::vector<Mode> ranked;
    for (std::size_t index : platform::rankModes(seen)) ranked.push_back(modes[index]);
    return ranked;
}

}  // namespace pavisto::platform::v4l2
