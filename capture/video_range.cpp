#include "capture/video_range.h"

#include <algorithm>

namespace pavisto {

// 16-bit arithmetic throughout, so that the compiler turns each row into vector instructions
// (this file is built with -O3 for that), in an AVX2 version too, chosen when the processor has
// it: a table lookup per byte would cost a third of the encoding it serves.
#define PAVISTO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

PAVISTO_VECTOR_CLONES void expandLumaRange(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height) {
    for (int y = 0; y < height; ++y, src += srcStride, dst += dstStride) {
        for (int x = 0; x < width; ++x) {
            // (Y - 16) * 255/219, rounded: 298/256 is within 0.03 % of 255/219.
            const std::uint16_t v = static_cast<std::uint16_t>(std::clamp<std::uint16_t>(src[x], 16, 235) - 16);
            dst[x] = static_cast<std::uint8_t>((v * 298 + 128) >> 8);
        }
    }
}

PAVISTO_VECTOR_CLONES void expandChromaRange(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                       int height) {
    for (int y = 0; y < height; ++y, src += srcStride, dst += dstStride) {
        for (int x = 0; x < width; ++x) {
            // 128 + (C - 128) * 255/224, rounded, with 291/256 for 255/224: 128 stays 128.
            const std::int16_t c = static_cast<std::int16_t>(std::clamp<std::int16_t>(src[x], 16, 240) - 128);
            const int expanded = 128 + ((c * 291 + 128) >> 8);
            dst[x] = static_cast<std::uint8_t>(std::clamp(expanded, 0, 255));
        }
    }
}

}  // namespace pavisto
