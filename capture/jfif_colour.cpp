#include "capture/jfif_colour.h"

#include <algorithm>
#include <array>
#include <vector>

namespace pavisto {

using platform::ColourMatrix;
using platform::ColourRange;

namespace {

// 16-bit or 32-bit arithmetic throughout, so that the compiler turns each row into vector
// instructions (this file is built with -O3 for that): a table lookup per byte would cost a third
// of the encoding it serves. Each loop is built twice, plain and for AVX2, and the processor
// picks; by a flag read at the first call rather than an indirect-function resolver, which runs
// before the sanitizers' runtimes are up.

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

// Another matrix's samples, in 1/4096: Y' = y (Y - offset) + cb Cb + cr Cr, Cb' = 128 + bb Cb +
// br Cr, Cr' = 128 + rb Cb + rr Cr, with Cb and Cr centred on 0 and every input clamped to its
// range first.
struct Mix {
    int offset, yMin, yMax, cMin, cMax;
    int y, cb, cr, bb, br, rb, rr;
};

constexpr int one = 4096;

// The coefficients, from each standard's luma weights: R'G'B' from the camera's Y'PbPr, then
// BT.601's Y'PbPr from R'G'B', folded into one linear map.
constexpr Mix mixOf(double kr, double kb, ColourRange range) {
    const bool video = range == ColourRange::video;
    const double ys = video ? 255.0 / 219 : 1.0, cs = video ? 255.0 / 224 : 1.0;
    const double kg = 1 - kr - kb;
    // What a unit of Pb or of Pr adds to R', G', B', and so to BT.601's Y', Pb', Pr'.
    auto toTarget = [&](double pb, double pr) {
        const double r = 2 * (1 - kr) * pr, b = 2 * (1 - kb) * pb, g = -(kr * r + kb * b) / kg;
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        return std::array<double, 3>{y, (b - y) / 1.772, (r - y) / 1.402};
    };
    const auto fromPb = toTarget(1, 0), fromPr = toTarget(0, 1);
    auto fixed = [](double v) { return static_cast<int>(v * one + (v < 0 ? -0.5 : 0.5)); };
    return {video ? 16 : 0,
            video ? 16 : 0,
            video ? 235 : 255,
            video ? 16 : 0,
            video ? 240 : 255,
            fixed(ys),
            fixed(fromPb[0] * cs),
            fixed(fromPr[0] * cs),
            fixed(fromPb[1] * cs),
            fixed(fromPr[1] * cs),
            fixed(fromPb[2] * cs),
            fixed(fromPr[2] * cs)};
}

// One luma row: what each chroma pair adds, spread to the pixels it covers, then each pixel.
[[gnu::always_inline]] inline void mixLumaRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                                              std::uint8_t* dst, int width, const Mix& m, int* added) {
    const int pairs = (width + 1) / 2;
    for (int x = 0; x < pairs; ++x) {
        const int b = std::clamp<int>(cb[x], m.cMin, m.cMax) - 128, r = std::clamp<int>(cr[x], m.cMin, m.cMax) - 128;
        const int add = m.cb * b + m.cr * r;
        added[2 * x] = add;
        added[2 * x + 1] = add;
    }
    for (int x = 0; x < width; ++x) {
        const int luma = std::clamp<int>(y[x], m.yMin, m.yMax) - m.offset;
        // Rounded to nearest, without a division the vectoriser would keep scalar.
        dst[x] = static_cast<std::uint8_t>(std::clamp((m.y * luma + added[x] + one / 2) >> 12, 0, 255));
    }
}

[[gnu::always_inline]] inline void mixChromaRow(const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* dstCb,
                                                std::uint8_t* dstCr, int width, const Mix& m) {
    for (int x = 0; x < width; ++x) {
        const int b = std::clamp<int>(cb[x], m.cMin, m.cMax) - 128, r = std::clamp<int>(cr[x], m.cMin, m.cMax) - 128;
        dstCb[x] = static_cast<std::uint8_t>(std::clamp(128 + ((m.bb * b + m.br * r + one / 2) >> 12), 0, 255));
        dstCr[x] = static_cast<std::uint8_t>(std::clamp(128 + ((m.rb * b + m.rr * r + one / 2) >> 12), 0, 255));
    }
}

[[gnu::always_inline]] inline void mixPlanes(const Ycbcr420& in, const Ycbcr420Out& out, int width, int height,
                                             const Mix& m) {
    // Reused: snapshots convert one row at a time.
    thread_local std::vector<int> added;
    added.resize(static_cast<std::size_t>(width) + 1);
    // Luma first: it reads the chroma as it came, which may be the planes written next.
    for (int row = 0; row < height; ++row) {
        const std::size_t c = static_cast<std::size_t>(row / 2) * in.chromaStride;
        mixLumaRow(in.y + static_cast<std::size_t>(row) * in.yStride, in.cb + c, in.cr + c,
                   out.y + static_cast<std::size_t>(row) * out.yStride, width, m, added.data());
    }
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    for (int row = 0; row < chromaHeight; ++row) {
        const std::size_t c = static_cast<std::size_t>(row) * in.chromaStride;
        const std::size_t d = static_cast<std::size_t>(row) * out.chromaStride;
        mixChromaRow(in.cb + c, in.cr + c, out.cb + d, out.cr + d, chromaWidth, m);
    }
}

void lumaPlain(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) { lumaRows(s, ss, d, ds, w, h); }
void chromaPlain(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) {
    chromaRows(s, ss, d, ds, w, h);
}
void mixPlain(const Ycbcr420& in, const Ycbcr420Out& out, int w, int h, const Mix& m) { mixPlanes(in, out, w, h, m); }
[[gnu::target("avx2")]] void lumaAvx2(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) {
    lumaRows(s, ss, d, ds, w, h);
}
[[gnu::target("avx2")]] void chromaAvx2(const std::uint8_t* s, int ss, std::uint8_t* d, int ds, int w, int h) {
    chromaRows(s, ss, d, ds, w, h);
}
[[gnu::target("avx2")]] void mixAvx2(const Ycbcr420& in, const Ycbcr420Out& out, int w, int h, const Mix& m) {
    mixPlanes(in, out, w, h, m);
}

bool hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

constexpr double luma(ColourMatrix matrix, bool red) {
    switch (matrix) {
    case ColourMatrix::bt601: return red ? 0.299 : 0.114;
    case ColourMatrix::bt709: return red ? 0.2126 : 0.0722;
    case ColourMatrix::bt2020: return red ? 0.2627 : 0.0593;
    }
    return red ? 0.299 : 0.114;
}

}  // namespace

bool isJfif(ColourMatrix matrix, ColourRange range) {
    return matrix == ColourMatrix::bt601 && range == ColourRange::full;
}

void toJfif(const Ycbcr420& in, const Ycbcr420Out& out, int width, int height, ColourMatrix matrix,
            ColourRange range) {
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    if (isJfif(matrix, range)) {
        if (in.y == out.y) return;
        for (int row = 0; row < height; ++row)
            std::copy_n(in.y + static_cast<std::size_t>(row) * in.yStride, width, out.y + static_cast<std::size_t>(row) * out.yStride);
        for (int row = 0; row < chromaHeight; ++row) {
            std::copy_n(in.cb + static_cast<std::size_t>(row) * in.chromaStride, chromaWidth,
                        out.cb + static_cast<std::size_t>(row) * out.chromaStride);
            std::copy_n(in.cr + static_cast<std::size_t>(row) * in.chromaStride, chromaWidth,
                        out.cr + static_cast<std::size_t>(row) * out.chromaStride);
        }
        return;
    }
    if (matrix == ColourMatrix::bt601) {
        // The same matrix: each plane alone, the luma untouched by the chroma.
        const auto luma = hasAvx2() ? lumaAvx2 : lumaPlain;
        const auto chroma = hasAvx2() ? chromaAvx2 : chromaPlain;
        luma(in.y, in.yStride, out.y, out.yStride, width, height);
        chroma(in.cb, in.chromaStride, out.cb, out.chromaStride, chromaWidth, chromaHeight);
        chroma(in.cr, in.chromaStride, out.cr, out.chromaStride, chromaWidth, chromaHeight);
        return;
    }
    const Mix mix = mixOf(luma(matrix, true), luma(matrix, false), range);
    (hasAvx2() ? mixAvx2 : mixPlain)(in, out, width, height, mix);
}

}  // namespace pavisto
