#include "capture/video_range.h"

#include <algorithm>

namespace pavisto {

namespace {

// 16-bit arithmetic throughout, so that the compiler turns each row into vector instructions
// (this file is built with -O3 for that): a table lookup per byte would cost a third of the
// encoding it serves. Each loop is built twice, plain and for AVX2, and the processor picks; by a
// flag read at the first call rather than an indirect-function resolver, which runs before the
// sanitizers' runtimes are up.

[[gnu::always_inline]] inline void lumaRows(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride,
                                            int width, int height) {
    for (int y = 0; y < height; ++y, src += srcStride, dst += dstStride) {
        for (int x = 0; x < width; ++x) {
            // (Y - 16) * 255/219, rounded: 298/256 is within 0.03 % of 255/219.
            const std::uint16_t v = static_cast<std::uint16_t>(std::clamp<std::uint16_t>(src[x], 16, 235) - 16);
            dst[x] = static_cast<std::uint8_t>((v * 298 + 128) >> 8);
        }
    }
}

[[gnu::always_inline]] inline void chromaRows(const std::uint8_t* src, int srcStride, std::uint8_t* dst,
                                              int dstStride, int width, int height) {
    for (int y = 0; y < height; ++y, src += srcStride, dst += dstStride) {
        for (int x = 0; x < width; ++x) {
            // 128 + (C - 128) * 255/224, rounded, with 291/256 for 255/224: 128 stays 128.
            const std::int16_t c = static_cast<std::int16_t>(std::clamp<std::int16_t>(src[x], 16, 240) - 128);
            const int expanded = 128 + ((c * 291 + 128) >> 8);
            dst[x] = static_cast<std::uint8_t>(std::clamp(expanded, 0, 255));
        }
    }
}

using Rows = void (*)(const std::uint8_t*, int, std::uint8_t*, int, int, int);

void lumaPlain(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) { lumaRows(s, ss, d, ds, w, h); }
void chromaPlain(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) {
    chromaRows(s, ss, d, ds, w, h);
}
[[gnu::target("avx2")]] void lumaAvx2(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) {
    lumaRows(s, ss, d, ds, w, h);
}
[[gnu::target("avx2")]] void chromaAvx2(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) {
    chromaRows(s, ss, d, ds, w, h);
}

bool hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

}  // namespace

void expandLumaRange(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height) {
    const Rows rows = hasAvx2() ? lumaAvx2 : lumaPlain;
    rows(src, srcStride, dst, dstStride, width, height);
}

void expandChromaRange(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                       int height) {
    const Rows rows = hasAvx2() ? chromaAvx2 : chromaPlain;
    rows(src, srcStride, dst, dstStride, width, height);
}

}  // namespace pavisto
