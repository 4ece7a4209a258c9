/*
 * Works out plane sizes and offsets by arithmetic on format, dimensions and stride alone. rowBytes
 * and planeRows measure one plane, planeOffsetIn adds up stride times rows for the planes before
 * the one asked for, and blockBytes is that same sum over all planes.
 */
#include "platform/plane_layout.h"

#include <algorithm>

namespace pavisto::platform {
namespace {

// Rounds up so that an odd last pixel still gets a pair: width 5 gives 3.
std::size_t pairs(int width) { return static_cast<std::size_t>(width + 1) / 2; }

}  // namespace

int planeCount(PixelFormat format) {
    switch (format) {
    case PixelFormat::nv12: return 2;
    case PixelFormat::i420: return 3;
    default: return 1;
    }
}

std::size_t rowBytes(PixelFormat format, int width, int plane) {
    const auto w = static_cast<std::size_t>(width);
    switch (format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx: return 4 * w;
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return 3 * w;
    case PixelFormat::yuyv:
    case PixelFormat::uyvy: return 4 * pairs(width);
    case PixelFormat::nv12: return plane == 0 ? w : 2 * pairs(width);
    case PixelFormat::i420: return plane == 0 ? w : pairs(width);
    case PixelFormat::jpeg: return 0;
    }
    return 0;
}

std::size_t planeRows(PixelFormat format, int height, int plane) {
    if (format == PixelFormat::jpeg) return 0;
    return plane == 0 ? static_cast<std::size_t>(height) : static_cast<std::size_t>(height + 1) / 2;
}

std::size_t chromaStrideIn(PixelFormat format, std::size_t stride) {
    switch (format) {
    case PixelFormat::nv12: return stride;
    case PixelFormat::i420: return stride / 2;
    default: return 0;
    }
}

std::size_t planeOffsetIn(PixelFormat format, std::size_t stride, int height, int plane) {
    std::size_t offset = 0;
    // NV12 at stride 640 and height 480: plane 1 starts at 640 * 480 = 307200, and plane 2, one
    // past the last, gives the block's 460800.
    for (int i = 0; i < plane && i < planeCount(format); ++i)
        offset += (i == 0 ? stride : chromaStrideIn(format, stride)) * planeRows(format, height, i);
    return offset;
}

std::size_t blockBytes(PixelFormat format, std::size_t stride, int height) {
    return planeOffsetIn(format, stride, height, planeCount(format));
}

std::size_t leastBlockStride(PixelFormat format, int width) {
    switch (format) {
    // At width 5 luma needs 5 bytes but chroma 2 * 3 = 6, so 6 wins.
    case PixelFormat::nv12:
    case PixelFormat::i420: return std::max(rowBytes(format, width), 2 * pairs(width));
    default: return rowBytes(format, width);
    }
}

}  // namespace pavisto::platform
