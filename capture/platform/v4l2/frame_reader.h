#pragma once
// Turns one filled capture buffer into a Frame, in the device's own format.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/platform/frame.h"

namespace pavisto::platform::v4l2 {

// The negotiated picture as the driver describes it.
struct PictureFormat {
    PixelFormat format = PixelFormat::yuyv;
    int width = 0;
    int height = 0;
    std::uint32_t bytesPerLine = 0;  // of the first plane; 0 when the driver leaves it to us
};

// Owned by one capture thread. A frame's bytes are copied out of the driver's buffer, which goes
// straight back to the driver, into one of a few buffers of its own; such a buffer is written again
// only once no Frame shares it any more, so delivered Frames never change. Nothing is converted.
class FrameReader {
public:
    explicit FrameReader(PictureFormat format);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The picture in `data`, made at `capturedAt`; null when the buffer is short, or holds no
    // whole JPEG of the negotiated size.
    FramePtr read(const std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point capturedAt);

private:
    FramePtr readJpeg(const std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point capturedAt);
    std::shared_ptr<std::uint8_t[]> pictureBuffer(std::size_t bytes);

    PictureFormat format_;
    void* decoder_ = nullptr;  // tjhandle, made on first use
    std::vector<std::shared_ptr<std::uint8_t[]>> pool_;
    std::size_t poolBytes_ = 0;
};

}  // namespace pavisto::platform::v4l2
