#include "capture/imaging.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <spng.h>
#include <turbojpeg.h>

#include "base/tunables.h"

namespace pavisto {

namespace {

constexpr int jpegQuality = static_cast<int>(streamJpegQuality * 100 + 0.5);
static_assert(jpegQuality == 72);

// libyuv has no true box filter for 4-byte pixels: below a factor of 2 it turns a box request into
// bilinear, and an exact halving averages 2x2 either way, so both give the same bytes at the same
// speed for every frame we stream. Ask for what runs.
constexpr auto scaleFilter = libyuv::kFilterBilinear;
// 4:2:0 halves the chroma work and the bytes; at quality 72 the eye does not see the softer colour
// edges in a moving stream (measured in bench/imaging_bench.cpp, README "Performance").
constexpr int jpegSubsampling = TJSAMP_420;

// zlib level 1 with the Up filter: screen pictures are mostly flat runs and repeated rows, which
// level 1 already finds; higher levels and adaptive filters cost several times the time for a few
// per cent of size on a loopback link.
constexpr int pngLevel = 1;
constexpr int pngFilters = SPNG_FILTER_CHOICE_UP;
constexpr std::uint8_t srgbPerceptual = 0;

bool usable(const platform::Frame& frame) {
    return frame.width > 0 && frame.height > 0 && frame.pixels &&
           frame.stride >= static_cast<std::size_t>(frame.width) * 4 && frame.stride <= INT_MAX;
}

// A buffer that only grows, so that once frames keep their size nothing is allocated per frame.
// Left uninitialised: most of the worst-case JPEG buffer is never touched and so never resident.
class Scratch {
public:
    std::uint8_t* get(std::size_t bytes) {
        if (bytes > size_) {
            data_.reset(new (std::nothrow) std::uint8_t[bytes]);
            size_ = data_ ? bytes : 0;
        }
        return data_.get();
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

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

PixelSize streamSize(int width, int height) {
    const int longest = width <= height ? height : width;
    if (longest <= streamMaxEdge) return {width, height};
    // Round to the nearest pixel (halves up), at least one; the longest edge lands on
    // streamMaxEdge exactly because edge * streamMaxEdge / longest is exact for it.
    auto scaled = [&](int edge) {
        return std::max(1, static_cast<int>(std::lround(edge * streamMaxEdge / longest)));
    };
    return {scaled(width), scaled(height)};
}

struct Imaging::State {
    tjhandle jpeg = tjInitCompress();
    Scratch scaled;  // BGRA at the stream size
    Scratch jpegOut;  // worst-case JPEG size, so TurboJPEG never reallocates

    ~State() {
        if (jpeg) tjDestroy(jpeg);
    }
};

Imaging::Imaging() : state_(std::make_unique<State>()) {}

Imaging::~Imaging() = default;

std::optional<std::string> Imaging::streamJpeg(const platform::Frame& frame) {
    if (!usable(frame)) return std::nullopt;
    State& s = *state_;
    if (!s.jpeg && !(s.jpeg = tjInitCompress())) return std::nullopt;

    const PixelSize size = streamSize(frame.width, frame.height);
    const std::uint8_t* pixels = frame.pixels.get();
    int pitch = static_cast<int>(frame.stride);
    if (size.width != frame.width || size.height != frame.height) {
        const int scaledPitch = size.width * 4;
        std::uint8_t* scaled = s.scaled.get(static_cast<std::size_t>(scaledPitch) * size.height);
        if (!scaled || libyuv::ARGBScale(pixels, pitch, frame.width, frame.height, scaled, scaledPitch,
                                         size.width, size.height, scaleFilter) != 0) {
            return std::nullopt;
        }
        pixels = scaled;
        pitch = scaledPitch;
    }

    const unsigned long capacity = tjBufSize(size.width, size.height, jpegSubsampling);
    if (capacity == static_cast<unsigned long>(-1)) return std::nullopt;
    unsigned char* out = s.jpegOut.get(capacity);
    unsigned long length = capacity;
    if (!out || tjCompress2(s.jpeg, pixels, size.width, pitch, size.height, TJPF_BGRX, &out, &length,
                            jpegSubsampling, jpegQuality, TJFLAG_NOREALLOC) != 0) {
        return std::nullopt;
    }
    try {
        return std::string(reinterpret_cast<const char*>(out), length);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> Imaging::snapshotPng(const platform::Frame& frame) {
    if (!usable(frame)) return std::nullopt;
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::nullopt;

    std::string png;
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(frame.width);
    ihdr.height = static_cast<std::uint32_t>(frame.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_png_stream(ctx.get(), appendPng, &png) != 0 ||
        spng_set_ihdr(ctx.get(), &ihdr) != 0 || spng_set_srgb(ctx.get(), srgbPerceptual) != 0 ||
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, pngLevel) != 0 ||
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, pngFilters) != 0 ||
        spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
        return std::nullopt;
    }

    // Row by row: the RGBA copy of a row is still in cache when the encoder filters it, and the
    // frame is never copied whole.
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4;
    Scratch rowScratch;
    std::uint8_t* rgba = rowScratch.get(rowBytes);
    if (!rgba) return std::nullopt;
    const std::uint8_t* row = frame.pixels.get();
    int result = 0;
    for (int y = 0; y < frame.height && result == 0; ++y, row += frame.stride) {
        libyuv::ARGBToABGR(row, static_cast<int>(frame.stride), rgba, static_cast<int>(rowBytes),
                           frame.width, 1);
        result = spng_encode_row(ctx.get(), rgba, rowBytes);
    }
    if (result != SPNG_EOI) return std::nullopt;
    return png;
}

}  // namespace pavisto
