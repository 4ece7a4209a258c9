#pragma once
// What a video node says about itself when asked (VIDIOC_QUERYCAP).

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <system_error>

#include "platform/v4l2/device_io.h"

namespace pavisto::platform::v4l2 {

struct NodeDescription {
    std::string card;    // the device's name, as the driver reports it (not yet checked UTF-8)
    std::string driver;
    std::string busInfo;  // where the device sits ("usb-0000:00:14.0-1"), as the driver reports it
    // V4L2_BUF_TYPE_VIDEO_CAPTURE or _MPLANE for a streaming capture node; 0 for anything else
    // (metadata, output, radio, touch nodes, or capture without streaming I/O).
    std::uint32_t captureType = 0;
};

// Flags for every open of a device node: capture never blocks the thread in a dequeue.
inline constexpr int nodeOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

std::error_code describeNode(DeviceIo& io, int fd, NodeDescription& description);

// Opens `devnode`, describes it and closes it again.
std::error_code probeNode(DeviceIo& io, const std::string& devnode, NodeDescription& description);

}  // namespace pavisto::platform::v4l2
