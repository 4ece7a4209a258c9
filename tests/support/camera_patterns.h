#pragma once
// Colour bars as BGRA, and the same picture in each device format, made with the libraries a
// camera's output would be decoded with in reverse.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <libyuv.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

namespace pavisto::platform::v4l2::testing {

constexpr int barWidth = 16;
// B, G, R of white, yellow, cyan, green, magenta, red, blue and black, at 75 % like broadcast bars.
constexpr std::array<std::array<std::uint8_t, 3>, 8> bars = {{
    {191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
    {191, 0, 191}, {0, 0, 191}, {191, 0, 0}, {16, 16, 16},
}};

// Bars side by side, `width` at most 8 bars wide, every row the same; alpha 255.
inline std::vector<std::uint8_t> colourBars(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bgra(4u * width * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto& bar = bars[(x / barWidth) % bars.size()];
            std::uint8_t* pixel = &bgra[4u * (y * width + x)];
            pixel[0] = bar[0];
            pixel[1] = bar[1];
            pixel[2] = bar[2];
            pixel[3] = 255;
        }
    return bgra;
}

// `pixels` 4 bytes each, in `pixelFormat` (CMYK makes a four-component JPEG, which cameras do not
// send); `subsampling` TJSAMP_GRAY makes a grey one.
inline std::vector<std::uint8_t> jpegOf(const std::vector<std::uint8_t>& pixels, int width, int height,
                                        int subsampling = TJSAMP_420, int pixelFormat = TJPF_BGRA) {
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder, pixels.data(), width, 4 * width, height, pixelFormat, &jpeg, &size, subsampling, 95, 0) != 0)
        throw std::runtime_error("jpeg encoding failed");
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return bytes;
}

// The JPEG without its DHT segments, as many USB cameras send their frames.
inline std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
        const std::size_t length = 2 + (std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
        if (jpeg[at + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + length);
        at += length;
    }
    out.insert(out.end(), jpeg.begin() + at, jpeg.end());
    return out;
}

// The bars in `fourcc`, as a driver would fill a buffer.
inline std::vector<std::uint8_t> barsIn(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> bgra = colourBars(width, height);
    const int w = static_cast<int>(width), h = static_cast<int>(height), stride = 4 * w;
    std::vector<std::uint8_t> out;
    switch (fourcc) {
    case V4L2_PIX_FMT_XBGR32:
        out = bgra;
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0;  // padding, not alpha
        break;
    case V4L2_PIX_FMT_RGB24:
        out.resize(3u * w * h);
        libyuv::ARGBToRAW(bgra.data(), stride, out.data(), 3 * w, w, h);
        break;
    case V4L2_PIX_FMT_BGR24:
        out.resize(3u * w * h);
        libyuv::ARGBToRGB24(bgra.data(), stride, out.data(), 3 * w, w, h);
        break;
    case V4L2_PIX_FMT_YUYV:
        out.resize(2u * w * h);
        libyuv::ARGBToYUY2(bgra.data(), stride, out.data(), 2 * w, w, h);
        break;
    case V4L2_PIX_FMT_UYVY:
        out.resize(2u * w * h);
        libyuv::ARGBToUYVY(bgra.data(), stride, out.data(), 2 * w, w, h);
        break;
    case V4L2_PIX_FMT_NV12:
        out.resize(w * h * 3u / 2);
        libyuv::ARGBToNV12(bgra.data(), stride, out.data(), w, out.data() + w * h, w, w, h);
        break;
    case V4L2_PIX_FMT_YUV420:
        out.resize(w * h * 3u / 2);
        libyuv::ARGBToI420(bgra.data(), stride, out.data(), w, out.data() + w * h, w / 2,
                           out.data() + w * h + (w / 2) * (h / 2), w / 2, w, h);
        break;
    case V4L2_PIX_FMT_MJPEG:
        out = jpegOf(bgra, w, h);
        break;
    default: throw std::invalid_argument("no pattern for this format");
    }
    return out;
}

}  // namespace pavisto::platform::v4l2::testing
