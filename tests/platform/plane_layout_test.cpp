// How each format's planes lie, at odd sizes where a half-width plane rounds up.

#include <gtest/gtest.h>

#include <array>

#include "platform/plane_layout.h"

namespace pavisto::platform {
namespace {

using enum PixelFormat;

struct LayoutRow {
    PixelFormat format;
    int width, height;
    int planes;
    std::array<std::size_t, 3> rowBytes, rows;  // each plane's pixels a row, and its rows
    std::size_t leastStride;                    // in one block
    std::size_t chromaStride;                   // in one block, at that stride
    std::size_t blockBytes;                     // in one block, at that stride
};

// The least stride of planar formats in one block covers the chroma rows it makes: an odd width's
// luma takes one byte more there than its pixels, as drivers pad it; a plane of its own needs only
// its pixels.
TEST(PlaneLayout, EveryFormatAtOddSizes) {
    const LayoutRow rows[] = {
        {bgra, 5, 3, 1, {20, 0, 0}, {3, 0, 0}, 20, 0, 60},
        {bgrx, 5, 3, 1, {20, 0, 0}, {3, 0, 0}, 20, 0, 60},
        {rgb24, 5, 3, 1, {15, 0, 0}, {3, 0, 0}, 15, 0, 45},
        {bgr24, 5, 3, 1, {15, 0, 0}, {3, 0, 0}, 15, 0, 45},
        {yuyv, 5, 3, 1, {12, 0, 0}, {3, 0, 0}, 12, 0, 36},
        {uyvy, 5, 3, 1, {12, 0, 0}, {3, 0, 0}, 12, 0, 36},
        {nv12, 5, 3, 2, {5, 6, 0}, {3, 2, 0}, 6, 6, 6 * 3 + 6 * 2},
        {i420, 5, 3, 3, {5, 3, 3}, {3, 2, 2}, 6, 3, 6 * 3 + 2 * 3 * 2},
        {nv12, 4, 4, 2, {4, 4, 0}, {4, 2, 0}, 4, 4, 16 + 8},
        {i420, 4, 4, 3, {4, 2, 2}, {4, 2, 2}, 4, 2, 16 + 2 * 4},
        {i420, 1, 1, 3, {1, 1, 1}, {1, 1, 1}, 2, 1, 2 + 1 + 1},
        {jpeg, 5, 3, 1, {0, 0, 0}, {0, 0, 0}, 0, 0, 0},
    };
    for (const LayoutRow& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.format) << " " << row.width << "x" << row.height);
        EXPECT_EQ(planeCount(row.format), row.planes);
        for (int plane = 0; plane < row.planes; ++plane) {
            EXPECT_EQ(rowBytes(row.format, row.width, plane), row.rowBytes[plane]) << "plane " << plane;
            EXPECT_EQ(planeRows(row.format, row.height, plane), row.rows[plane]) << "plane " << plane;
        }
        EXPECT_EQ(leastBlockStride(row.format, row.width), row.leastStride);
        EXPECT_EQ(chromaStrideIn(row.format, row.leastStride), row.chromaStride);
        EXPECT_EQ(blockBytes(row.format, row.leastStride, row.height), row.blockBytes);
        // Each plane starts where the one before it ends, and every chroma row holds its pixels.
        std::size_t offset = 0;
        for (int plane = 0; plane < row.planes; ++plane) {
            EXPECT_EQ(planeOffsetIn(row.format, row.leastStride, row.height, plane), offset) << "plane " << plane;
            const std::size_t stride = plane == 0 ? row.leastStride : row.chromaStride;
            if (row.format != jpeg) {
                EXPECT_GE(stride, row.rowBytes[plane]) << "plane " << plane;
            }
            offset += stride * row.rows[plane];
        }
    }
}

}  // namespace
}  // namespace pavisto::platform
