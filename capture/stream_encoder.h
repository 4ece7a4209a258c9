#pragma once
// Frames into the JPEGs that stream parts carry. An encoder keeps its TurboJPEG handles and
// scratch planes from frame to frame, so one instance serves one thread at a time.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/frame.h"

namespace pavisto {

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size a frame is streamed at: one uniform factor for both axes so that the longest edge is at
// most streamMaxEdge; never scaled up.
PixelSize streamSize(int width, int height);

// A camera's JPEG that already fits the stream, which goes out as the camera made it: its bytes,
// or nothing for any other frame. Costs nothing, so it needs no encoder.
std::optional<std::string_view> jpegAsItCame(const platform::Frame& frame);

class StreamEncoder {
public:
    StreamEncoder();
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // The frame's JPEG at streamSize: a camera's own JPEG that already fits as it came, anything
    // else encoded as a baseline 4:2:0 JPEG at quality 72, straight from Y'CbCr planes where the
    // frame has them. Nothing when the frame cannot be read or encoded. The bytes stay valid while
    // `frame` lives and until the next call.
    std::optional<std::string_view> streamJpeg(const platform::Frame& frame);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The calling thread's own encoder, for threads that encode streams.
StreamEncoder& threadStreamEncoder();

}  // namespace pavisto
