#pragma once
// Y'CbCr from the video range devices deliver (Y 16-235, Cb and Cr 16-240) to the full range a
// JPEG file holds, so that a stream encoded straight from a device's planes keeps its blacks and
// whites. Values outside the video range are clamped to it first.

#include <cstdint>

namespace pavisto {

// `dst` may be `src`.
void expandLumaRange(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height);
void expandChromaRange(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                       int height);

}  // namespace pavisto
