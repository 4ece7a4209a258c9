/*
 * Wraps a filled capture buffer in a Frame. JPEG data goes to the JPEG reader; raw pictures are
 * checked for length, copied if the driver's buffers may not be held, and then described by stride
 * and plane pointers. The Frame shares ownership of the memory it points into.
 */
#include "platform/v4l2/frame_reader.h"

#include <cstring>

#include "platform/plane_layout.h"

namespace pavisto::platform::v4l2 {

FrameReader::FrameReader(PictureFormat format, bool holdBuffers) : format_(format), holdBuffers_(holdBuffers) {
    // A driver that leaves the stride to us lays the planes out tightly.
    const auto least = static_cast<std::uint32_t>(leastBlockStride(format_.format, format_.width));
    // Also raises a stride that is too small, since the length check and the plane offsets in read
    // are both worked out from it.
    if (format_.bytesPerLine < least) format_.bytesPerLine = least;
}

FramePtr FrameReader::read(std::shared_ptr<const std::uint8_t> buffer, std::size_t size,
                           std::chrono::steady_clock::time_point capturedAt) {
    if (!buffer) return nullptr;
    if (format_.format == PixelFormat::jpeg)
        return jpeg_.read(buffer.get(), size, format_.width, format_.height, capturedAt,
                          [this](std::size_t bytes) { return buffers_.take(bytes + jpegSlack); });

    const int width = format_.width;
    const int height = format_.height;
    if (width <= 0 || height <= 0) return nullptr;
    const std::size_t stride = format_.bytesPerLine;
    const std::size_t needed = blockBytes(format_.format, stride, height);
    // A short buffer is a frame the device did not finish; showing it would show garbage.
    if (size < needed) return nullptr;
    if (!holdBuffers_) {
        auto copy = buffers_.take(needed);
        std::memcpy(copy.get(), buffer.get(), needed);
        // From here on the plane pointers refer to the copy, and this call's share of the driver's
        // buffer is let go.
        buffer = std::shared_ptr<const std::uint8_t>(copy, copy.get());
    }

    Frame frame;
    frame.format = format_.format;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    for (int plane = 1; plane < planeCount(format_.format); ++plane) {
        frame.chromaStride = chromaStrideIn(format_.format, stride);
        frame.chroma[plane - 1] = buffer.get() + planeOffsetIn(format_.format, stride, height, plane);
    }
    // Moved only after the chroma pointers are set, because buffer.get() is null afterwards.
    frame.data = std::move(buffer);
    frame.capturedAt = capturedAt;
    frame.matrix = format_.matrix;
    frame.range = format_.range;
    return std::make_shared<const Frame>(std::move(frame));
}

}  // namespace pavisto::platform::v4l2
