#include "capture/stream_encoder.h"

#include <algorithm>
#include <cmath>

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include "capture/tunables.h"
#include "capture/scratch.h"
#include "capture/jfif_colour.h"

namespace pavisto {

namespace {

using platform::Frame;
using platform::PixelFormat;

constexpr int jpegQuality = static_cast<int>(streamJpegQuality * 100 + 0.5);
static_assert(jpegQuality == 72);
// 4:2:0 halves the chroma work and the bytes; at quality 72 the eye does not see the softer colour
// edges in a moving stream (measured in bench/imaging_bench.cpp, README "Performance").
constexpr int jpegSubsampling = TJSAMP_420;

// libyuv has no true box filter for 4-byte pixels: below a factor of 2 it turns a box request into
// bilinear, and an exact halving averages 2x2 either way, so both give the same bytes at the same
// speed for every frame we stream. Ask for what runs.
constexpr auto pixelFilter = libyuv::kFilterBilinear;
// For planes, libyuv's box filter is bilinear down to half size and a true area average below it,
// where bilinear would skip source rows.
constexpr auto planeFilter = libyuv::kFilterBox;

// A JPEG decodes faster at a reduced DCT scale than whole and then scaled only where the scaled
// inverse DCT is cheap enough: at half size and below (bench/camera_bench.cpp).
constexpr double largestDecodeScale = 0.5;

int half(int edge) { return (edge + 1) / 2; }

// Planes of a picture, read-only or ours to write.
template <class Byte>
struct PlanesOf {
    Byte* plane[3] = {};
    int stride[3] = {};
};
using PlaneView = PlanesOf<const std::uint8_t>;
using PlaneBuffer = PlanesOf<std::uint8_t>;

PlaneView view(const PlaneBuffer& buffer) {
    return {{buffer.plane[0], buffer.plane[1], buffer.plane[2]}, {buffer.stride[0], buffer.stride[1], buffer.stride[2]}};
}

// Three tightly packed planes in `scratch`, each component's size given; nothing when memory runs
// out.
std::optional<PlaneBuffer> layPlanes(Scratch& scratch, const PixelSize (&sizes)[3]) {
    std::size_t total = 0;
    for (const PixelSize& size : sizes) total += static_cast<std::size_t>(size.width) * size.height;
    std::uint8_t* base = scratch.get(total);
    if (!base) return std::nullopt;
    PlaneBuffer planes;
    for (int i = 0; i < 3; ++i) {
        planes.plane[i] = base;
        planes.stride[i] = sizes[i].width;
        base += static_cast<std::size_t>(sizes[i].width) * sizes[i].height;
    }
    return planes;
}

std::optional<PlaneBuffer> layI420(Scratch& scratch, PixelSize size) {
    const PixelSize chroma{half(size.width), half(size.height)};
    return layPlanes(scratch, {size, chroma, chroma});
}

// The smallest DCT scaling factor that still decodes `width` x `height` at least as large as
// `target`, where that is cheaper than decoding whole; 1/1 otherwise.
tjscalingfactor decodeScale(int width, int height, PixelSize target) {
    tjscalingfactor best{1, 1};
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom * largestDecodeScale) continue;
        if (TJSCALED(width, f) < target.width || TJSCALED(height, f) < target.height) continue;
        if (f.num * best.denom < best.num * f.denom) best = f;
    }
    return best;
}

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

std::optional<std::string_view> jpegAsItCame(const Frame& frame) {
    if (frame.format != PixelFormat::jpeg || !platform::wellFormed(frame) ||
        streamSize(frame.width, frame.height) != PixelSize{frame.width, frame.height})
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(frame.data.get()), frame.size);
}

struct StreamEncoder::State {
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    Scratch whole;   // a frame's planes at its own size: converted, or decoded from its JPEG
    Scratch scaled;  // planes or pixels at the stream size
    Scratch jpeg;    // the worst-case JPEG size, so TurboJPEG never reallocates

    ~State() {
        if (compressor) tjDestroy(compressor);
        if (decompressor) tjDestroy(decompressor);
    }

    bool ready() {
        if (!compressor) compressor = tjInitCompress();
        if (!decompressor) decompressor = tjInitDecompress();
        return compressor && decompressor;
    }

    std::optional<std::string_view> compressPlanes(const PlaneView& planes, PixelSize size, int subsampling) {
        const unsigned long capacity = tjBufSize(size.width, size.height, subsampling);
        if (capacity == static_cast<unsigned long>(-1)) return std::nullopt;
        unsigned char* out = jpeg.get(capacity);
        unsigned long length = capacity;
        const unsigned char* sources[3] = {planes.plane[0], planes.plane[1], planes.plane[2]};
        if (!out || tjCompressFromYUVPlanes(compressor, sources, size.width, planes.stride, size.height, subsampling,
                                            &out, &length, jpegQuality, TJFLAG_NOREALLOC) != 0)
            return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(out), length);
    }

    std::optional<std::string_view> compressPixels(const std::uint8_t* pixels, int pitch, PixelSize size,
                                                   int pixelFormat) {
        const unsigned long capacity = tjBufSize(size.width, size.height, jpegSubsampling);
        if (capacity == static_cast<unsigned long>(-1)) return std::nullopt;
        unsigned char* out = jpeg.get(capacity);
        unsigned long length = capacity;
        if (!out || tjCompress2(compressor, pixels, size.width, pitch, size.height, pixelFormat, &out, &length,
                                jpegSubsampling, jpegQuality, TJFLAG_NOREALLOC) != 0)
            return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(out), length);
    }

    // 4:2:0 planes at `size` scaled into the stream-size planes.
    std::optional<PlaneBuffer> scaleI420(const PlaneView& from, PixelSize size, PixelSize target) {
        const auto out = layI420(scaled, target);
        if (!out || libyuv::I420Scale(from.plane[0], from.stride[0], from.plane[1], from.stride[1], from.plane[2],
                                      from.stride[2], size.width, size.height, out->plane[0], out->stride[0],
                                      out->plane[1], out->stride[1], out->plane[2], out->stride[2], target.width,
                                      target.height, planeFilter) != 0)
            return std::nullopt;
        return out;
    }

    std::optional<std::string_view> fromPixels(const Frame& frame, PixelSize target);
    std::optional<std::string_view> fromRgb(const Frame& frame, PixelSize target);
    std::optional<std::string_view> fromVideoYuv(const Frame& frame, PixelSize target);
    std::optional<std::string_view> fromJpeg(const Frame& frame, PixelSize target);
};

std::optional<std::string_view> StreamEncoder::State::fromPixels(const Frame& frame, PixelSize target) {
    const std::uint8_t* pixels = frame.data.get();
    int pitch = static_cast<int>(frame.stride);
    if (target != PixelSize{frame.width, frame.height}) {
        const int scaledPitch = target.width * 4;
        std::uint8_t* out = scaled.get(static_cast<std::size_t>(scaledPitch) * target.height);
        if (!out || libyuv::ARGBScale(pixels, pitch, frame.width, frame.height, out, scaledPitch, target.width,
                                      target.height, pixelFilter) != 0)
            return std::nullopt;
        pixels = out;
        pitch = scaledPitch;
    }
    return compressPixels(pixels, pitch, target, TJPF_BGRX);
}

std::optional<std::string_view> StreamEncoder::State::fromRgb(const Frame& frame, PixelSize target) {
    const bool rgb = frame.format == PixelFormat::rgb24;
    const PixelSize size{frame.width, frame.height};
    const int pitch = static_cast<int>(frame.stride);
    if (target == size) return compressPixels(frame.data.get(), pitch, size, rgb ? TJPF_RGB : TJPF_BGR);
    // To full-range ("J") planes first, so that only a third of the bytes go through the scaler.
    const auto planes = layI420(whole, size);
    if (!planes) return std::nullopt;
    const auto toPlanes = rgb ? libyuv::RAWToJ420 : libyuv::RGB24ToJ420;
    if (toPlanes(frame.data.get(), pitch, planes->plane[0], planes->stride[0], planes->plane[1], planes->stride[1],
                 planes->plane[2], planes->stride[2], frame.width, frame.height) != 0)
        return std::nullopt;
    const auto out = scaleI420(view(*planes), size, target);
    if (!out) return std::nullopt;
    return compressPlanes(view(*out), target, jpegSubsampling);
}

std::optional<std::string_view> StreamEncoder::State::fromVideoYuv(const Frame& frame, PixelSize target) {
    const PixelSize size{frame.width, frame.height};
    const std::uint8_t* data = frame.data.get();
    const int stride = static_cast<int>(frame.stride);
    const int chromaStride = static_cast<int>(frame.chromaStride);

    PlaneView source;
    std::optional<PlaneBuffer> converted;  // the frame's planes in our own memory
    if (frame.format == PixelFormat::i420) {
        source = {{data, frame.chroma[0], frame.chroma[1]}, {stride, chromaStride, chromaStride}};
    } else {
        converted = layI420(whole, size);
        if (!converted) return std::nullopt;
        auto& p = *converted;
        int result = -1;
        switch (frame.format) {
        case PixelFormat::yuyv:
            result = libyuv::YUY2ToI420(data, stride, p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2],
                                        p.stride[2], size.width, size.height);
            break;
        case PixelFormat::uyvy:
            result = libyuv::UYVYToI420(data, stride, p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2],
                                        p.stride[2], size.width, size.height);
            break;
        case PixelFormat::nv12:
            result = libyuv::NV12ToI420(data, stride, frame.chroma[0], chromaStride, p.plane[0], p.stride[0],
                                        p.plane[1], p.stride[1], p.plane[2], p.stride[2], size.width, size.height);
            break;
        default: break;
        }
        if (result != 0) return std::nullopt;
        source = view(p);
    }

    // The colours are made JFIF's on the planes that are encoded: in place where they are ours
    // already (converted or scaled), into a copy of the frame's own planes otherwise, which are
    // never written; a frame in JFIF's colours is encoded where it lies.
    std::optional<PlaneBuffer> out;
    if (target != size) {
        if (!(out = scaleI420(source, size, target))) return std::nullopt;
        source = view(*out);
    } else if (converted) {
        out = converted;
    } else if (isJfif(frame.matrix, frame.range)) {
        return compressPlanes(source, target, jpegSubsampling);
    } else if (!(out = layI420(scaled, target))) {
        return std::nullopt;
    }
    toJfif({source.plane[0], source.plane[1], source.plane[2], source.stride[0], source.stride[1]},
           {out->plane[0], out->plane[1], out->plane[2], out->stride[0], out->stride[1]}, target.width, target.height,
           frame.matrix, frame.range);
    return compressPlanes(view(*out), target, jpegSubsampling);
}

std::optional<std::string_view> StreamEncoder::State::fromJpeg(const Frame& frame, PixelSize target) {
    if (const auto asItCame = jpegAsItCame(frame)) return asItCame;
    auto* source = const_cast<unsigned char*>(frame.data.get());  // TurboJPEG 2.1 takes no const, reads only
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decompressor, source, frame.size, &width, &height, &subsampling, &colourspace) != 0 ||
        width != frame.width || height != frame.height)
        return std::nullopt;
    const tjscalingfactor factor = decodeScale(width, height, target);
    const PixelSize decoded{TJSCALED(width, factor), TJSCALED(height, factor)};
    const bool gray = subsampling == TJSAMP_GRAY;
    PixelSize sizes[3] = {decoded, {}, {}};
    for (int i = 1; i < 3 && !gray; ++i)
        sizes[i] = {tjPlaneWidth(i, decoded.width, subsampling), tjPlaneHeight(i, decoded.height, subsampling)};
    const auto planes = layPlanes(whole, sizes);
    if (!planes) return std::nullopt;
    PlaneBuffer into = *planes;
    // A warning (stray bytes, say) still leaves a whole picture; only errors lose the frame. The
    // scan limit keeps a hostile progressive JPEG from costing unbounded time.
    if (tjDecompressToYUVPlanes(decompressor, source, frame.size, into.plane, decoded.width, into.stride,
                                decoded.height, TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(decompressor) != TJERR_WARNING)
        return std::nullopt;

    // Each plane to its 4:2:0 size at the stream size, whatever the camera's subsampling was; a
    // plane that has that size already is encoded where it lies.
    const PixelSize chroma{half(target.width), half(target.height)};
    const PixelSize wanted[3] = {target, chroma, chroma};
    const auto out = layPlanes(scaled, wanted);
    if (!out) return std::nullopt;
    PlaneView encode = view(into);
    for (int i = 0; i < (gray ? 1 : 3); ++i) {
        if (sizes[i] == wanted[i]) continue;
        libyuv::ScalePlane(into.plane[i], into.stride[i], sizes[i].width, sizes[i].height, out->plane[i],
                           out->stride[i], wanted[i].width, wanted[i].height, planeFilter);
        encode.plane[i] = out->plane[i];
        encode.stride[i] = out->stride[i];
    }
    return compressPlanes(encode, target, gray ? TJSAMP_GRAY : jpegSubsampling);
}

StreamEncoder::StreamEncoder() : state_(std::make_unique<State>()) {}

StreamEncoder::~StreamEncoder() = default;

std::optional<std::string_view> StreamEncoder::streamJpeg(const Frame& frame) {
    State& s = *state_;
    if (!platform::wellFormed(frame) || !s.ready()) return std::nullopt;
    const PixelSize target = streamSize(frame.width, frame.height);
    switch (frame.format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx: return s.fromPixels(frame, target);
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return s.fromRgb(frame, target);
    case PixelFormat::yuyv:
    case PixelFormat::uyvy:
    case PixelFormat::nv12:
    case PixelFormat::i420: return s.fromVideoYuv(frame, target);
    case PixelFormat::jpeg: return s.fromJpeg(frame, target);
    }
    return std::nullopt;
}

StreamEncoder& threadStreamEncoder() {
    thread_local StreamEncoder encoder;
    return encoder;
}

}  // namespace pavisto
