#include "capture/rgba_rows.h"

#include <algorithm>
#include <memory>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

#include "capture/jfif_colour.h"

namespace pavisto {

namespace {

using platform::Frame;
using platform::PixelFormat;

struct TjFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// U Y0 V Y1 as Y0 U Y1 V: each 4-byte group's bytes swapped in pairs.
constexpr std::uint8_t uyvyAsYuy2[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};

}  // namespace

// libyuv names pixels by their order in a 32-bit word: its "ABGR" is R, G, B, A in memory, and its
// "RGB24" reader takes B, G, R bytes. Reading R, G, B bytes with it (or B, G, R bytes with "RAW")
// therefore writes R, G, B, A.
RgbaRows::RgbaRows(const Frame& frame) {
    if (!platform::wellFormed(frame)) return;
    width_ = frame.width;
    height_ = frame.height;
    const int width = frame.width;
    const int height = frame.height;
    const int bytes = width * 4;
    std::uint8_t* const out = rowBuffer_.get(static_cast<std::size_t>(bytes));
    std::uint8_t* const opaque = opaque_.get(static_cast<std::size_t>(width));
    if (!out || !opaque) return;
    std::fill_n(opaque, width, 0xFF);

    const std::uint8_t* data = frame.data.get();
    const std::size_t stride = frame.stride;
    const int s = static_cast<int>(stride);
    const int cs = static_cast<int>(frame.chromaStride);
    const auto in = [data, stride](int y) { return data + static_cast<std::size_t>(y) * stride; };
    const auto chroma = [planes = frame.chroma, cs](int i, int y) {
        return planes[i] + static_cast<std::size_t>(y / 2) * cs;
    };
    const auto made = [out](int result) -> const std::uint8_t* { return result == 0 ? out : nullptr; };
    // Y'CbCr rows become planes (chroma at half width), then JFIF's colours whatever the camera's
    // matrix and range, then pixels: libyuv's own constants for BT.709 and BT.2020 in video
    // range lose blue (a coefficient too large for its 8-bit arithmetic), JFIF's do not.
    const int pairs = (width + 1) / 2;
    std::uint8_t* const planes = planeRows_.get(static_cast<std::size_t>(12 * pairs));
    if (!planes) return;
    std::uint8_t* const rowY = planes;
    std::uint8_t* const rowU = rowY + 2 * pairs;
    std::uint8_t* const rowV = rowU + pairs;
    std::uint8_t* const jfifY = rowV + pairs;
    std::uint8_t* const jfifU = jfifY + 2 * pairs;
    std::uint8_t* const jfifV = jfifU + pairs;
    std::uint8_t* const swapped = jfifV + pairs;
    const auto pixels = [=, matrix = frame.matrix, range = frame.range](const std::uint8_t* y, const std::uint8_t* u,
                                                                       const std::uint8_t* v) {
        toJfif({y, u, v, 0, 0}, {jfifY, jfifU, jfifV, 0, 0}, width, 1, matrix, range);
        return made(libyuv::I422ToARGBMatrix(jfifY, 2 * pairs, jfifV, pairs, jfifU, pairs, out, bytes,
                                             &libyuv::kYvuJPEGConstants, width, 1));
    };
    const auto packed = [=](const std::uint8_t* yuy2) {
        if (libyuv::YUY2ToI422(yuy2, 4 * pairs, rowY, 2 * pairs, rowU, pairs, rowV, pairs, width, 1) != 0)
            return made(-1);
        return pixels(rowY, rowU, rowV);
    };
    switch (frame.format) {
    case PixelFormat::bgra:
        row_ = [=](int y) { return made(libyuv::ARGBToABGR(in(y), s, out, bytes, width, 1)); };
        break;
    case PixelFormat::bgrx:
        // The fourth byte is padding: every pixel is opaque.
        row_ = [=](int y) {
            return made(libyuv::ARGBToABGR(in(y), s, out, bytes, width, 1) |
                        libyuv::ARGBCopyYToAlpha(opaque, width, out, bytes, width, 1));
        };
        break;
    case PixelFormat::rgb24:
        row_ = [=](int y) { return made(libyuv::RGB24ToARGB(in(y), s, out, bytes, width, 1)); };
        break;
    case PixelFormat::bgr24:
        row_ = [=](int y) { return made(libyuv::RAWToARGB(in(y), s, out, bytes, width, 1)); };
        break;
    case PixelFormat::yuyv:
        row_ = [=](int y) { return packed(in(y)); };
        break;
    case PixelFormat::uyvy:
        row_ = [=](int y) {
            if (libyuv::ARGBShuffle(in(y), s, swapped, 4 * pairs, uyvyAsYuy2, pairs, 1) != 0) return made(-1);
            return packed(swapped);
        };
        break;
    case PixelFormat::nv12:
        row_ = [=](int y) {
            libyuv::SplitUVPlane(chroma(0, y), cs, rowU, pairs, rowV, pairs, pairs, 1);
            return pixels(in(y), rowU, rowV);
        };
        break;
    case PixelFormat::i420:
        row_ = [=](int y) { return pixels(in(y), chroma(0, y), chroma(1, y)); };
        break;
    case PixelFormat::jpeg: {
        std::unique_ptr<void, TjFree> decoder(tjInitDecompress());
        if (!decoder) return;
        auto* source = const_cast<unsigned char*>(data);  // TurboJPEG 2.1 takes no const, reads only
        int jpegWidth = 0, jpegHeight = 0, subsampling = 0, colourspace = 0;
        if (tjDecompressHeader3(decoder.get(), source, frame.size, &jpegWidth, &jpegHeight, &subsampling,
                                &colourspace) != 0 ||
            jpegWidth != width || jpegHeight != height)
            return;
        std::uint8_t* decoded = decoded_.get(static_cast<std::size_t>(bytes) * height);
        // A warning (stray bytes, say) still leaves a whole picture; only errors lose it.
        if (!decoded || (tjDecompress2(decoder.get(), source, frame.size, decoded, width, bytes, height, TJPF_RGBA,
                                       TJFLAG_LIMITSCANS) != 0 &&
                         tjGetErrorCode(decoder.get()) != TJERR_WARNING))
            return;
        row_ = [decoded, bytes](int y) -> const std::uint8_t* { return decoded + static_cast<std::size_t>(y) * bytes; };
        break;
    }
    }
}

}  // namespace pavisto
