#include "platform/frame.h"

#include <climits>

namespace pavisto::platform {

bool wellFormed(const Frame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || !frame.data || frame.stride > INT_MAX || frame.chromaStride > INT_MAX)
        return false;
    const auto width = static_cast<std::size_t>(frame.width);
    const auto pairs = static_cast<std::size_t>((frame.width + 1) / 2);
    switch (frame.format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx: return frame.stride >= 4 * width;
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return frame.stride >= 3 * width;
    case PixelFormat::yuyv:
    case PixelFormat::uyvy: return frame.stride >= 4 * pairs;
    case PixelFormat::nv12: return frame.stride >= width && frame.chroma[0] && frame.chromaStride >= 2 * pairs;
    case PixelFormat::i420:
        return frame.stride >= width && frame.chroma[0] && frame.chroma[1] && frame.chromaStride >= pairs;
    case PixelFormat::jpeg: return frame.size > 0;
    }
    return false;
}

}  // namespace pavisto::platform
