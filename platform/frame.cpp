/*
 * Checks a frame's size, pointers and strides against its format without reading a pixel.
 */
#include "platform/frame.h"

#include <climits>

#include "platform/plane_layout.h"

namespace pavisto::platform {

bool wellFormed(const Frame& frame) {
    if (frame.width <= 0 || frame.height <= 0 || !frame.data || frame.stride > INT_MAX || frame.chromaStride > INT_MAX)
        return false;
    // A JPEG has no rows, so it needs only a length and is settled before the strides, which may
    // be zero, are compared.
    if (frame.format == PixelFormat::jpeg) return frame.size > 0;
    if (frame.stride < rowBytes(frame.format, frame.width)) return false;
    for (int plane = 1; plane < planeCount(frame.format); ++plane)
        if (!frame.chroma[plane - 1] || frame.chromaStride < rowBytes(frame.format, frame.width, plane)) return false;
    return true;
}

}  // namespace pavisto::platform
