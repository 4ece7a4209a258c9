#pragma once
// The formats a camera stream offers PipeWire, and what a negotiated format means for frames.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/frame.h"
#include "platform/modes.h"

struct spa_pod;
struct spa_pod_builder;

namespace pavisto::platform::pipewire {

// A negotiated format, with what the node says of its Y'CbCr samples; where it names no matrix
// or range, BT.601 in video range, as USB cameras make them.
struct Negotiated {
    PixelFormat format = PixelFormat::yuyv;
    int width = 0;
    int height = 0;
    ColourRange range = ColourRange::video;
    ColourMatrix matrix = ColourMatrix::bt601;
};

// One EnumFormat parameter per format a frame can hold, raw before Motion-JPEG as the V4L2
// backend prefers them, any size and rate (a camera's own are all it can give): the offer when a
// node's own formats are not known.
std::vector<const spa_pod*> enumFormats(spa_pod_builder& builder);

// The modes one of a node's EnumFormat parameters offers, in formats a frame can hold: fixed
// values as they are, enumerations by each value, ranges and steps as the seam asks such a camera
// (platform/modes.h: common sizes up to 1920x1080, 30 frames a second where it can); each mode once.
std::vector<CameraMode> offeredModes(const spa_pod* enumFormat);

// What a stream asks for, first choice first: each distinct mode once, best first by the seam's
// rule, at most `most` of them.
std::vector<CameraMode> offerOrder(const std::vector<CameraMode>& offered, std::size_t most);

// EnumFormat parameters for the modes, each fixed to its format, size and rate, in the given
// order: negotiation takes the first the node can give. A Y'CbCr mode comes twice, first in video
// range, then in whatever range the node gives. Nothing for no modes.
std::vector<const spa_pod*> modeFormats(spa_pod_builder& builder, const std::vector<CameraMode>& modes);

// The Buffers parameter for a negotiated format: buffers in memory we can map, large enough for
// a picture.
const spa_pod* bufferParam(spa_pod_builder& builder, const Negotiated& format);
// A header meta on every buffer: where the node writes when it made the picture.
const spa_pod* headerParam(spa_pod_builder& builder);

// A negotiated Format parameter, or nothing when it is one we do not read.
std::optional<Negotiated> parseFormat(const spa_pod* format);

}  // namespace pavisto::platform::pipewire
