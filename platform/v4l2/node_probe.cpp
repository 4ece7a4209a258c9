#include "platform/v4l2/node_probe.h"

#include <cerrno>
#include <cstring>

#include <linux/videodev2.h>

namespace pavisto::platform::v4l2 {
namespace {

// The driver's fixed-size text fields need not end in a NUL.
std::string field(const __u8* text, std::size_t size) {
    const char* start = reinterpret_cast<const char*>(text);
    return std::string(start, strnlen(start, size));
}

}  // namespace

std::error_code describeNode(DeviceIo& io, int fd, NodeDescription& description) {
    v4l2_capability capability{};
    if (auto error = xioctl(io, fd, VIDIOC_QUERYCAP, &capability)) return error;
    // device_caps describes this node; capabilities covers every node of the physical device.
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    description.card = field(capability.card, sizeof capability.card);
    description.driver = field(capability.driver, sizeof capability.driver);
    description.busInfo = field(capability.bus_info, sizeof capability.bus_info);
    description.captureType = 0;
    // Touch sensors deliver their readings as capture frames too; they are not cameras.
    if ((caps & V4L2_CAP_STREAMING) && !(caps & V4L2_CAP_TOUCH)) {
        if (caps & V4L2_CAP_VIDEO_CAPTURE) description.captureType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        else if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) description.captureType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    }
    return {};
}

std::error_code probeNode(DeviceIo& io, const std::string& devnode, NodeDescription& description) {
    const int fd = io.open(devnode, nodeOpenFlags);
    if (fd < 0) return {errno, std::system_category()};
    const std::error_code error = describeNode(io, fd, description);
    io.close(fd);
    return error;
}

}  // namespace pavisto::platform::v4l2
