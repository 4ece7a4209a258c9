#include "platform/v4l2/frame_reader.h"

#include <cstring>

namespace pavisto::platform::v4l2 {
namespace {


std::uint32_t minimumBytesPerLine(PixelFormat format, int width) {
    switch (format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx: return 4u * width;
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return 3u * width;
    case PixelFormat::yuyv:
    case PixelFormat::uyvy: return 2u * ((width + 1) / 2 * 2);
    // A row of U, V pairs (or of U and of V at half the stride) covers an odd last pixel too.
    case PixelFormat::nv12:
    case PixelFormat::i420: return 2u * ((width + 1) / 2);
    case PixelFormat::jpeg: return 0;
    }
    return 0;
}

}  // namespace

FrameReader::FrameReader(PictureFormat format, bool holdBuffers) : format_(format), holdBuffers_(holdBuffers) {
    const std::uint32_t minimum = minimumBytesPerLine(format_.format, format_.width);
    if (format_.bytesPerLine < minimum) format_.bytesPerLine = minimum;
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
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t chromaRows = (rows + 1) / 2;
    const std::size_t chromaStride = format_.format == PixelFormat::i420 ? stride / 2 : stride;
    std::size_t needed = stride * rows;
    if (format_.format == PixelFormat::nv12) needed += chromaStride * chromaRows;
    if (format_.format == PixelFormat::i420) needed += 2 * chromaStride * chromaRows;
    // A short buffer is a frame the device did not finish; showing it would show garbage.
    if (size < needed) return nullptr;
    if (!holdBuffers_) {
        auto copy = buffers_.take(needed);
        std::memcpy(copy.get(), buffer.get(), needed);
        buffer = std::shared_ptr<const std::uint8_t>(copy, copy.get());
    }

    Frame frame;
    frame.format = format_.format;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    if (format_.format == PixelFormat::nv12 || format_.format == PixelFormat::i420) {
        frame.chromaStride = chromaStride;
        frame.chroma[0] = buffer.get() + stride * rows;
        if (format_.format == PixelFormat::i420) frame.chroma[1] = frame.chroma[0] + chromaStride * chromaRows;
    }
    frame.data = std::move(buffer);
    frame.capturedAt = capturedAt;
    frame.matrix = format_.matrix;
    frame.range = format_.range;
    return std::make_shared<const Frame>(std::move(frame));
}

}  // namespace pavisto::platform::v4l2
