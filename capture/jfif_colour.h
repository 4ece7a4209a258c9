#pragma once
// A camera's Y'CbCr planes into the colours a JFIF file holds (BT.601's coefficients, all of
// 0-255), whatever matrix and range the camera made them in, without a round trip through RGB:
// video range (Y' 16-235, Cb and Cr 16-240) is stretched, another matrix's samples are mixed into
// BT.601's. Values outside the video range are clamped to it first.

#include <cstdint>

#include "platform/frame.h"

namespace pavisto {

// 4:2:0 planes: chroma at half the width and height, rounded up.
struct Ycbcr420 {
    const std::uint8_t* y;
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    int yStride;
    int chromaStride;
};
struct Ycbcr420Out {
    std::uint8_t* y;
    std::uint8_t* cb;
    std::uint8_t* cr;
    int yStride;
    int chromaStride;
};

// Whether samples of `matrix` and `range` are JFIF's already.
bool isJfif(platform::ColourMatrix matrix, platform::ColourRange range);

// `out` may be `in`, plane for plane. Nothing to do for JFIF's own colours.
void toJfif(const Ycbcr420& in, const Ycbcr420Out& out, int width, int height, platform::ColourMatrix matrix,
            platform::ColourRange range);

}  // namespace pavisto
