#include "capture/snapshot_encoder.h"

#include <memory>
#include <new>

#include <spng.h>

#include "capture/rgba_rows.h"

namespace pavisto {

namespace {

using platform::Frame;

// zlib level 1 with the Up filter: screen pictures are mostly flat runs and repeated rows, which
// level 1 already finds; higher levels and adaptive filters cost several times the time for a few
// per cent of size on a loopback link.
constexpr int pngLevel = 1;
constexpr int pngFilters = SPNG_FILTER_CHOICE_UP;
constexpr std::uint8_t srgbPerceptual = 0;

int appendPng(spng_ctx*, void* user, void* data, std::size_t length) {
    try {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
        return 0;
    } catch (const std::bad_alloc&) {
        return SPNG_IO_ERROR;
    }
}

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

}  // namespace

std::optional<std::string> snapshotPng(const Frame& frame) {
    RgbaRows rows(frame);
    if (!rows) return std::nullopt;
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4;

    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::nullopt;
    std::string png;
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(frame.width);
    ihdr.height = static_cast<std::uint32_t>(frame.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_png_stream(ctx.get(), appendPng, &png) != 0 || spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_set_srgb(ctx.get(), srgbPerceptual) != 0 ||
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, pngLevel) != 0 ||
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, pngFilters) != 0 ||
        spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
        return std::nullopt;

    // Row by row: the RGBA copy of a row is still in cache when the encoder filters it, and a raw
    // frame is never copied whole.
    int result = 0;
    for (int y = 0; y < frame.height && result == 0; ++y) {
        const std::uint8_t* rgba = rows.row(y);
        if (!rgba) return std::nullopt;
        result = spng_encode_row(ctx.get(), rgba, rowBytes);
    }
    if (result != SPNG_EOI) return std::nullopt;
    return png;
}

}  // namespace pavisto
