#pragma once
// The formats a camera stream offers PipeWire, and what a negotiated format means for frames.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/frame.h"

struct spa_pod;
struct spa_pod_builder;

namespace pavisto::platform::pipewire {

struct Negotiated {
    PixelFormat format = PixelFormat::yuyv;
    int width = 0;
    int height = 0;
};

// One EnumFormat parameter per format a frame can hold, raw before Motion-JPEG as the V4L2
// backend prefers them, any size and rate (a camera's own are all it can give).
std::vector<const spa_pod*> enumFormats(spa_pod_builder& builder);

// The Buffers parameter for a negotiated format: buffers in memory we can map, large enough for
// a picture.
const spa_pod* bufferParam(spa_pod_builder& builder, const Negotiated& format);

// A negotiated Format parameter, or nothing when it is one we do not read.
std::optional<Negotiated> parseFormat(const spa_pod* format);

}  // namespace pavisto::platform::pipewire
