#pragma once
// Turns one of a node's buffers into a Frame, in the node's own format: its bytes copied, so that
// the buffer can go back to the stream at once, or the buffer lent, held by the frame until it
// lets go. A frame the program holds must never be written again.

#include <chrono>
#include <memory>

#include "platform/camera_jpeg.h"
#include "platform/frame.h"
#include "platform/picture_buffers.h"
#include "platform/pipewire/stream_formats.h"

struct spa_buffer;

namespace pavisto::platform::pipewire {

// When the picture in `buffer` was made: the node's own time stamp where the stream asked for one
// and it reads as the monotonic clock's, at most half a second before `now` (V4L2 and libcamera
// nodes stamp so); else `now`, its arrival. Arrivals jitter with the machine's load, and pacing
// by them would skip pictures that came on time.
std::chrono::steady_clock::time_point madeAt(const spa_buffer& buffer, std::chrono::steady_clock::time_point now);

// Owned by a stream's loop thread.
class FrameReader {
public:
    // The picture in `buffer` copied into one of the reader's own buffers, written again only once
    // no Frame shares it; null when the buffer does not hold a whole picture of the negotiated
    // format. A JPEG is read as every camera JPEG is: a cut-off or wrong-sized one is dropped, one
    // without Huffman tables gets the standard ones.
    FramePtr read(const Negotiated& format, const spa_buffer& buffer, std::chrono::steady_clock::time_point capturedAt);

    // A raw picture over the buffer's own bytes, which `holder` keeps (and the buffer with them)
    // until the frame and every copy of its pointer let go. Null for a JPEG, or when the buffer
    // does not hold a whole picture of the negotiated format.
    static FramePtr lend(const Negotiated& format, const spa_buffer& buffer,
                         std::chrono::steady_clock::time_point capturedAt, std::shared_ptr<const void> holder);

private:
    CameraJpegReader jpegs_;
    PictureBuffers copies_;
};

}  // namespace pavisto::platform::pipewire
