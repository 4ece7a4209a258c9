#pragma once
// One captured picture, as every backend hands it to the program: in the device's own format, so
// that nothing is converted until something needs its pixels.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pavisto::platform {

enum class PixelFormat : std::uint8_t {
    bgra,   // B, G, R, A bytes, opaque
    bgrx,   // B, G, R and a byte that means nothing
    rgb24,  // R, G, B bytes
    bgr24,  // B, G, R bytes
    // Y'CbCr, in the frame's matrix and range.
    yuyv,  // packed 4:2:2: Y0 U Y1 V
    uyvy,  // packed 4:2:2: U Y0 V Y1
    nv12,  // a Y plane, then one plane of U, V pairs at half width and half height
    i420,  // Y, U and V planes; U and V at half width and half height
    // One whole JPEG file (start and end markers, Huffman tables, a header that decodes).
    jpeg,
};

// How a frame's Y'CbCr samples encode R'G'B': the coefficients of the standard that made them
// (SMPTE 240M counts as BT.709, whose it nearly are), and whether they span the video range (Y'
// 16-235, Cb and Cr 16-240) or all of 0-255.
enum class ColourMatrix : std::uint8_t { bt601, bt709, bt2020 };
enum class ColourRange : std::uint8_t { video, full };

// Immutable once delivered: the producer never writes bytes that a Frame still shares, so
// `latest` and every encoder may read them from any thread without copying.
struct Frame {
    PixelFormat format = PixelFormat::bgra;
    int width = 0;
    int height = 0;
    // The first plane (the packed pixels, the Y plane, or the JPEG file) and its row stride.
    // Its owner keeps every plane of the frame alive.
    std::size_t stride = 0;
    std::shared_ptr<const std::uint8_t> data;
    // nv12: chroma[0] holds the U, V pairs; i420: chroma[0] is U and chroma[1] is V. Rows are
    // chromaStride bytes apart.
    std::array<const std::uint8_t*, 2> chroma{};
    std::size_t chromaStride = 0;
    // jpeg: the file's length.
    std::size_t size = 0;
    // Y'CbCr formats: how the samples mean their colours (a JPEG says so itself).
    ColourMatrix matrix = ColourMatrix::bt601;
    ColourRange range = ColourRange::video;
    // When the device made it: what a stream's pacing measures, so that the time a frame takes
    // to reach the work queue does not count.
    std::chrono::steady_clock::time_point capturedAt{};
};

using FramePtr = std::shared_ptr<const Frame>;

// Whether the frame's size, strides and planes are consistent with its format: what an encoder
// checks before it reads a byte.
bool wellFormed(const Frame& frame);

}  // namespace pavisto::platform
