/*
 * Asks a capture device which modes it offers, through V4L2's enumeration calls. For each readable
 * format it collects the frame sizes, and for each size it settles on one frame interval, so a
 * mode is a format and size with a single rate. Where the driver lists no sizes or intervals, its
 * current settings stand in. A failing call ends the list it belongs to and is not reported, so a
 * device that stops answering yields fewer modes or none.
 */
#include "platform/v4l2/node_modes.h"

#include <utility>

#include <linux/videodev2.h>

namespace pavisto::platform::v4l2 {
namespace {

// Drivers end their lists with EINVAL; these bounds keep a driver that never does from looping us.
constexpr std::uint32_t maxFormats = 64;
// Applies to the sizes of one format and, separately, to the intervals of one size.
constexpr std::uint32_t maxEntries = 256;

using Size = std::pair<std::uint32_t, std::uint32_t>;
using Interval = std::pair<std::uint32_t, std::uint32_t>;  // numerator, denominator

// Decides which member of v4l2_format's union holds the picture: pix_mp for multi-planar buffers,
// pix otherwise.
bool multiPlanar(std::uint32_t bufferType) { return bufferType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

// The size the driver settles on for `fourcc` when asked for its current one.
std::vector<Size> acceptedSize(DeviceIo& io, int fd, std::uint32_t bufferType, std::uint32_t fourcc) {
    v4l2_format format{};
    format.type = bufferType;
    // Fills in the current size and the other fields, so that only the fourcc differs in what the
    // driver is asked to try. VIDIOC_TRY_FMT leaves the device's settings as they are.
    if (xioctl(io, fd, VIDIOC_G_FMT, &format)) return {};
    if (multiPlanar(bufferType)) format.fmt.pix_mp.pixelformat = fourcc;
    else format.fmt.pix.pixelformat = fourcc;
    if (xioctl(io, fd, VIDIOC_TRY_FMT, &format)) return {};
    // A driver may answer with another fourcc it prefers; the size would then belong to that
    // format, so none is given.
    const std::uint32_t got = multiPlanar(bufferType) ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
    if (got != fourcc) return {};
    // pix_mp is packed: copy the fields out before they become a pair.
    if (multiPlanar(bufferType)) return {Size{std::uint32_t{format.fmt.pix_mp.width}, std::uint32_t{format.fmt.pix_mp.height}}};
    return {Size{format.fmt.pix.width, format.fmt.pix.height}};
}

std::vector<Size> frameSizes(DeviceIo& io, int fd, std::uint32_t bufferType, std::uint32_t fourcc) {
    std::vector<Size> sizes;
    for (std::uint32_t index = 0; index < maxEntries; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = fourcc;
        if (xioctl(io, fd, VIDIOC_ENUM_FRAMESIZES, &size)) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.emplace_back(size.discrete.width, size.discrete.height);
        } else {
            // Any size in a range: asked as the seam asks every backend's ranges.
            const v4l2_frmsize_stepwise& range = size.stepwise;
            for (const Extent& within : sizesWithin({range.min_width, range.min_height}, {range.max_width, range.max_height},
                                                    {range.step_width, range.step_height}))
                sizes.emplace_back(within.width, within.height);
            // A range is the driver's whole answer, given at index 0, so there is no further entry
            // to ask for.
            break;
        }
    }
    return sizes.empty() ? acceptedSize(io, fd, bufferType, fourcc) : sizes;
}

// Whether a is the shorter interval. One with a zero part is unusable: it loses to any usable one
// and never wins. Fractions are compared by cross-multiplying, so 1/30 beats 1/25 because 1 * 25 <
// 1 * 30; 64 bits keep the products from overflowing.
bool faster(Interval a, Interval b) {
    if (b.first == 0 || b.second == 0) return a.first != 0 && a.second != 0;
    if (a.first == 0 || a.second == 0) return false;
    return static_cast<std::uint64_t>(a.first) * b.second < static_cast<std::uint64_t>(b.first) * a.second;
}

// The shortest frame interval at a size; the current one when the driver lists none.
Interval bestInterval(DeviceIo& io, int fd, std::uint32_t bufferType, std::uint32_t fourcc, Size size) {
    Interval best{0, 0};
    for (std::uint32_t index = 0; index < maxEntries; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = fourcc;
        interval.width = size.first;
        interval.height = size.second;
        if (xioctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval)) break;
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
            // Intervals are seconds a frame: the longest is the slowest rate.
            const v4l2_fract& shortest = interval.stepwise.min;
            const v4l2_fract& longest = interval.stepwise.max;
            // Rates are intervals turned over, so the longest interval gives the lower bound: 1/5
            // and 1/30 go in as 5/1 and 30/1. The chosen rate is turned back on return, 30/1
            // becoming 1/30.
            const Rate rate = rateWithin({longest.denominator, longest.numerator}, {shortest.denominator, shortest.numerator});
            return {rate.denominator, rate.numerator};
        }
        const v4l2_fract fraction = interval.discrete;
        // best starts as 0/0, so the first usable interval replaces it; of equal ones the earlier
        // stays.
        if (faster({fraction.numerator, fraction.denominator}, best)) best = {fraction.numerator, fraction.denominator};
    }
    // faster lets in only intervals with both parts non-zero, so checking the numerator is enough.
    if (best.first != 0) return best;
    v4l2_streamparm parameters{};
    parameters.type = bufferType;
    // xioctl returns an error code, so "not" means success. Without V4L2_CAP_TIMEPERFRAME the
    // driver does not support the field, and 0/0 is returned for no known rate.
    if (!xioctl(io, fd, VIDIOC_G_PARM, &parameters) &&
        (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
        return {parameters.parm.capture.timeperframe.numerator, parameters.parm.capture.timeperframe.denominator};
    return best;
}

}  // namespace

std::vector<Mode> offeredModes(DeviceIo& io, int fd, std::uint32_t bufferType) {
    std::vector<Mode> modes;
    for (std::uint32_t index = 0; index < maxFormats; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = bufferType;
        if (xioctl(io, fd, VIDIOC_ENUM_FMT, &description)) break;
        // Skipped before its sizes are asked for, which spares the device a round of calls for
        // modes that could not be used.
        if (!pixelFormatOf(description.pixelformat)) continue;
        for (const Size& size : frameSizes(io, fd, bufferType, description.pixelformat)) {
            const Interval interval = bestInterval(io, fd, bufferType, description.pixelformat, size);
            modes.push_back({description.pixelformat, size.first, size.second, interval.first, interval.second});
        }
    }
    return modes;
}

}  // namespace pavisto::platform::v4l2
