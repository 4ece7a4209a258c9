#pragma once
// Frames into the PNGs that snapshots answer with, as capture/stream_encoder.h makes stream parts.

#include <optional>
#include <string>

#include "platform/frame.h"

namespace pavisto {

// The whole frame at its own size as an 8-bit RGBA PNG in sRGB, its rows made from whatever the
// frame holds; nothing when the frame cannot be read or encoded. Keeps nothing between calls, so
// any thread may make one.
std::optional<std::string> snapshotPng(const platform::Frame& frame);

}  // namespace pavisto
