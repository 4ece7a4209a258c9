#pragma once
// A PipeWire buffer into a Frame. The buffer goes back to the stream at once, so its bytes are
// copied: a frame the program holds must never be written again.

#include <chrono>

#include "platform/frame.h"
#include "platform/pipewire/stream_formats.h"

struct spa_buffer;

namespace pavisto::platform::pipewire {

// Null when the buffer does not hold a whole picture of the negotiated format.
FramePtr copyFrame(const Negotiated& format, const spa_buffer& buffer, std::chrono::steady_clock::time_point capturedAt);

}  // namespace pavisto::platform::pipewire
