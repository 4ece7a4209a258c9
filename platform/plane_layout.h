#pragma once
// How a picture of each pixel format lies in memory: its planes, the bytes a row of each must
// hold, its rows, and how the planes follow each other when a driver or a daemon lays them out in
// one block. Every backend reads buffers by this, and every encoder checks frames by it.

#include <cstddef>

#include "platform/frame.h"

namespace pavisto::platform {

// 1 for packed pixels and JPEG, 2 for NV12 (Y, then U and V pairs), 3 for I420 (Y, U, V).
int planeCount(PixelFormat format);

// The bytes the pixels of one row of `plane` take, without padding: a YUYV or UYVY row and a row
// of U, V pairs cover an odd last pixel with a whole pair. 0 for a JPEG, which has no rows.
std::size_t rowBytes(PixelFormat format, int width, int plane = 0);

// The rows of `plane`: chroma planes have half the rows, rounded up.
std::size_t planeRows(PixelFormat format, int height, int plane = 0);

// Planes laid out one after the other in one block, the first plane's rows `stride` bytes
// apart, as V4L2 drivers and PipeWire nodes do: the chroma rows' stride (NV12's pairs take a
// luma row's bytes, I420's U and V half), the offset of each plane, and the block's size.
std::size_t chromaStrideIn(PixelFormat format, std::size_t stride);
std::size_t planeOffsetIn(PixelFormat format, std::size_t stride, int height, int plane);
std::size_t blockBytes(PixelFormat format, std::size_t stride, int height);

// The least first-plane stride such a block can have: enough for the first plane's pixels, and
// for the chroma rows that stride makes, which for an odd width is one byte more than the luma.
std::size_t leastBlockStride(PixelFormat format, int width);

}  // namespace pavisto::platform
