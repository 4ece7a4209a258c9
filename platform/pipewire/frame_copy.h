#pragma once
// A PipeWire buffer into a Frame. The buffer goes back to the stream at once, so its bytes are
// copied: a frame the program holds must never be written again.

#include <chrono>

#include "platform/camera_jpeg.h"
#include "platform/frame.h"
#include "platform/pipewire/stream_formats.h"

struct spa_buffer;

namespace pavisto::platform::pipewire {

// Null when the buffer does not hold a whole picture of the negotiated format. A JPEG is read by
// the stream's `jpegs`, as every camera JPEG is: a cut-off or wrong-sized one is dropped, one
// without Huffman tables gets the standard ones.
FramePtr copyFrame(const Negotiated& format, const spa_buffer& buffer, std::chrono::steady_clock::time_point capturedAt,
                   CameraJpegReader& jpegs);

}  // namespace pavisto::platform::pipewire
