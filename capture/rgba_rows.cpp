#include "capture/rgba_rows.h"

#include <algorithm>
#include <memory>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

namespace pavisto {

namespace {

using platform::Frame;
using platform::PixelFormat;

struct TjFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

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
        row_ = [=](int y) {
            return made(libyuv::YUY2ToARGB(in(y), s, out, bytes, width, 1) |
                        libyuv::ARGBToABGR(out, bytes, out, bytes, width, 1));
        };
        break;
    case PixelFormat::uyvy:
        row_ = [=](int y) {
            return made(libyuv::UYVYToARGB(in(y), s, out, bytes, width, 1) |
                        libyuv::ARGBToABGR(out, bytes, out, bytes, width, 1));
        };
        break;
    case PixelFormat::nv12:
        row_ = [=](int y) { return made(libyuv::NV12ToABGR(in(y), s, chroma(0, y), cs, out, bytes, width, 1)); };
        break;
    case PixelFormat::i420:
        row_ = [=](int y) {
            return made(libyuv::I420ToABGR(in(y), s, chroma(0, y), cs, chroma(1, y), cs, out, bytes, width, 1));
        };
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
