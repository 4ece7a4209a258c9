#pragma once
// Turns one filled capture buffer into a Frame, in the device's own format.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/camera_jpeg.h"
#include "platform/frame.h"
#include "platform/picture_buffers.h"

namespace pavisto::platform::v4l2 {

// The negotiated picture as the driver describes it.
struct PictureFormat {
    PixelFormat format = PixelFormat::yuyv;
    int width = 0;
    int height = 0;
    std::uint32_t bytesPerLine = 0;  // of the first plane; 0 when the driver leaves it to us
    ColourMatrix matrix = ColourMatrix::bt601;
    ColourRange range = ColourRange::video;
};

// Owned by one capture thread. Nothing is converted: a raw picture's frame points into the
// driver's buffer and holds it for as long as the frame lives, where the driver lets frames hold
// its buffers; otherwise, and for a JPEG (with Huffman tables put in where the camera left them
// out), the picture is copied into one of a few buffers of the reader's own, written again only
// once no Frame shares it any more. Delivered Frames never change.
class FrameReader {
public:
    // `holdBuffers`: a frame may hold the driver's buffer; else raw pictures are copied too.
    FrameReader(PictureFormat format, bool holdBuffers);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The picture in the `size` bytes at `buffer`, made at `capturedAt`; null when the buffer is
    // short, or holds no whole JPEG of the negotiated size. A raw frame shares `buffer` where
    // buffers may be held.
    FramePtr read(std::shared_ptr<const std::uint8_t> buffer, std::size_t size,
                  std::chrono::steady_clock::time_point capturedAt);

private:

    PictureFormat format_;
    bool holdBuffers_;
    CameraJpegReader jpeg_;
    PictureBuffers buffers_;
};

}  // namespace pavisto::platform::v4l2
