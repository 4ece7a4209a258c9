/*
 * Checks how device frames become stream JPEGs and snapshot PNGs, by building pictures with known
 * colours, encoding them and decoding the result with turbojpeg and spng. Synthetic frames come
 * from makeFrame, inFormat or inColours, all with padded or deliberately marked memory, and the
 * decoded pixels are compared with the pattern that made them. Stream pictures are lossy and may
 * be scaled, so they are sampled at block centres within a tolerance; snapshots keep the full size
 * and are exact where the format allows it. Several tests send unlike frames through one
 * StreamEncoder, because state left by one frame must not show in the next.
 */
#include "capture/rgba_rows.h"
#include "capture/snapshot_encoder.h"
#include "capture/stream_encoder.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv.h>
#include <spng.h>
#include <turbojpeg.h>

namespace pavisto {
namespace {

using platform::Frame;
using platform::PixelFormat;

// Members stand in the order the bytes have in memory, blue first.
struct Bgra {
    std::uint8_t b, g, r, a;
};

// Ints rather than bytes, so comparing with a tolerance cannot wrap around at 0 or 255.
struct Rgb {
    int r, g, b;
};

// A frame whose pixels live in one owned buffer; padding bytes past each row hold a loud colour so
// that a reader that ignores the stride picks it up.
Frame makeFrame(int width, int height, std::size_t padding, const std::function<Bgra(int, int)>& pixel) {
    // Padding need not be a multiple of four: width 7 with 5 spare bytes gives a stride of 33, so
    // later rows start at unaligned addresses.
    const std::size_t stride = static_cast<std::size_t>(width) * 4 + padding;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(stride * height, 0xA5);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Bgra p = pixel(x, y);
            std::uint8_t* at = bytes->data() + y * stride + x * 4;
            at[0] = p.b;
            at[1] = p.g;
            at[2] = p.r;
            at[3] = p.a;
        }
    }
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    // The aliasing constructor points at the pixels but shares ownership of the vector, so the
    // buffer lives as long as any copy of the frame. The format field is left at its default.
    frame.data = std::shared_ptr<const std::uint8_t>(bytes, bytes->data());
    return frame;
}

// Includes the padding, so a stray write past a row shows too. Fits single-plane raw frames only:
// chroma planes lie beyond stride times height, and a JPEG has no rows.
std::vector<std::uint8_t> frameBytes(const Frame& frame) {
    return {frame.data.get(), frame.data.get() + frame.stride * frame.height};
}

// ---- stream size ----

struct SizeCase {
    PixelSize frame;
    PixelSize stream;
};

// One factor, 1440 over the longest edge, applies to both edges; each is rounded to the nearest
// pixel and kept at 1 or more. A frame whose longest edge is 1440 or less keeps its size.
TEST(StreamSize, ScalesTheLongestEdgeToTheLimitAndNeverUp) {
    const SizeCase cases[] = {
        {{2880, 1800}, {1440, 900}},   // exactly half
        {{1179, 2556}, {664, 1440}},   // portrait: factor from the height; 664.2 rounds down
        {{2556, 1179}, {1440, 664}},
        {{2048, 2732}, {1079, 1440}},  // 1079.47
        {{1920, 1080}, {1440, 810}},
        {{2880, 3}, {1440, 2}},        // 1.5 rounds half up
        {{10000, 3}, {1440, 1}},       // 0.43 would vanish: at least one pixel
        {{1441, 1441}, {1440, 1440}},
        {{1440, 900}, {1440, 900}},    // exactly at the limit: untouched
        {{1280, 720}, {1280, 720}},
        {{900, 1440}, {900, 1440}},
        {{1440, 1440}, {1440, 1440}},
        {{1, 1}, {1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streamSize(c.frame.width, c.frame.height), c.stream)
            << c.frame.width << "x" << c.frame.height;
    }
}

// ---- stream JPEG ----

constexpr std::array<Rgb, 12> blockColours{{
    {220, 30, 30}, {30, 200, 40}, {30, 60, 220}, {250, 250, 250},
    {15, 15, 15}, {240, 220, 30}, {30, 210, 220}, {210, 40, 200},
    {128, 128, 128}, {250, 140, 20}, {90, 40, 20}, {160, 200, 250},
}};

// A grid of `columns` x `rows` solid blocks, each its own colour from blockColours.
struct BlockPattern {
    // A 4x3 or 3x4 grid uses each of the twelve colours once, so a swapped, shifted or mirrored
    // block cannot pass for another.
    int columns, rows;

    Rgb at(int x, int y, int width, int height) const {
        // Integer division gives the column: with 4 columns in 1280 pixels, x = 319 gives 0 and x
        // = 320 gives 1. With x below width the result stays below columns.
        const int column = x * columns / width;
        const int row = y * rows / height;
        return blockColours[(row * columns + column) % blockColours.size()];
    }
};

// Rows of three bytes per pixel, without padding. A failed decompression resets it to 0x0, so the
// size checks in the tests catch it before pixels are read.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

Decoded decodeJpeg(const std::string& jpeg) {
    tjhandle handle = tjInitDecompress();
    Decoded out;
    int subsampling = 0, colourspace = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(handle, bytes, jpeg.size(), &out.width, &out.height, &subsampling,
                            &colourspace) == 0) {
        out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
        // The 0 after the width is the pitch and means tightly packed rows, which matches the size
        // reserved above.
        if (tjDecompress2(handle, bytes, jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                          TJPF_RGB, 0) != 0) {
            out = {};
        }
    }
    tjDestroy(handle);
    return out;
}

// The start-of-frame marker (0xC0 baseline, 0xC2 progressive, ...), or 0.
int frameMarker(const std::string& jpeg) {
    // Skips the two-byte start-of-image marker, which has no length field.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[at]) == 0xFF) {
        const int marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        // C4, C8 and CC fall in the same range but do not start a frame: C4 holds Huffman tables,
        // C8 is reserved and CC sets arithmetic coding conditions.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return marker;
        }
        // The length is big-endian and counts its own two bytes but not the marker. A segment at
        // offset 2 with length 16 therefore leads to the next marker at 2 + 2 + 16 = 20.
        const std::size_t length = static_cast<std::uint8_t>(jpeg[at + 2]) * 256 +
                                   static_cast<std::uint8_t>(jpeg[at + 3]);
        at += 2 + length;
    }
    // Reached when the data ends or the bytes at a segment's place do not begin with 0xFF.
    return 0;
}

struct JpegCase {
    int width, height;
    std::size_t padding;
    BlockPattern pattern;
};

TEST(StreamJpeg, KeepsEveryBlockColourAtEveryStreamSize) {
    // One encoder through growing and shrinking sizes, as a capture whose device turns does.
    const JpegCase cases[] = {
        {1280, 720, 0, {4, 3}},
        {2880, 1800, 32, {4, 3}},  // scaled by exactly one half
        {64, 48, 0, {4, 3}},
        {1179, 2556, 4, {3, 4}},   // scaled by a fraction, portrait
        {1440, 900, 12, {4, 3}},   // at the limit: not scaled
        {3000, 10, 0, {4, 1}},     // 1440x5
        {1, 1, 8, {1, 1}},
        {2048, 2732, 0, {3, 4}},
    };
    // Levels per channel, room for what JPEG compression and scaling change in the middle of a
    // solid block.
    constexpr int tolerance = 10;
    StreamEncoder encoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Alpha is 0 throughout: an encoder that multiplied by it, or blended with it, would turn
        // the blocks black or into a background colour.
        const Frame frame = makeFrame(c.width, c.height, c.padding, [&](int x, int y) {
            const Rgb colour = c.pattern.at(x, y, c.width, c.height);
            return Bgra{std::uint8_t(colour.b), std::uint8_t(colour.g), std::uint8_t(colour.r), 0};
        });
        // Taken before encoding, padding included, to show that the encoder leaves the caller's
        // buffer alone.
        const auto before = frameBytes(frame);

        const auto jpeg = encoder.streamJpeg(frame);
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(frameBytes(frame), before);
        EXPECT_EQ(frameMarker(std::string(*jpeg)), 0xC0);  // baseline

        const Decoded decoded = decodeJpeg(std::string(*jpeg));
        const PixelSize expected = streamSize(c.width, c.height);
        // Fatal because the loop below indexes the decoded pixels by these dimensions.
        ASSERT_EQ(decoded.width, expected.width);
        ASSERT_EQ(decoded.height, expected.height);
        for (int row = 0; row < c.pattern.rows; ++row) {
            for (int column = 0; column < c.pattern.columns; ++column) {
                // The middle of the block: column 1 of 4 in a width of 1280 gives 3 * 1280 / 8 =
                // 480, halfway through 320 to 639. Near the edges, scaling and shared chroma mix
                // neighbouring colours, so those pixels are not compared.
                const int x = (2 * column + 1) * decoded.width / (2 * c.pattern.columns);
                const int y = (2 * row + 1) * decoded.height / (2 * c.pattern.rows);
                const std::uint8_t* got = &decoded.rgb[(static_cast<std::size_t>(y) * decoded.width + x) * 3];
                const Rgb want = blockColours[(row * c.pattern.columns + column) % blockColours.size()];
                EXPECT_NEAR(got[0], want.r, tolerance) << "block " << column << "," << row;
                EXPECT_NEAR(got[1], want.g, tolerance) << "block " << column << "," << row;
                EXPECT_NEAR(got[2], want.b, tolerance) << "block " << column << "," << row;
            }
        }
    }
}

// ---- snapshot PNG ----

struct PngImage {
    // Keeps the header as stored in the file, since the pixels are converted to RGBA8 on decoding
    // and would not reveal a different bit depth or colour type.
    spng_ihdr ihdr{};
    bool srgb = false;
    std::vector<std::uint8_t> rgba;
};

std::optional<PngImage> decodePng(const std::string& png) {
    // The custom deleter frees the context on the early returns as well.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    PngImage image;
    std::size_t size = 0;
    std::uint8_t intent = 0;
    // The order matters: the buffer must be attached before the header can be read, and the output
    // size follows from that header.
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &image.ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
        return std::nullopt;
    }
    image.rgba.resize(size);
    if (spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return std::nullopt;
    // spng reports success only if the chunk is present; the rendering intent it returns is not
    // checked.
    image.srgb = spng_get_srgb(ctx.get(), &intent) == 0;
    return image;
}

// The chunk types in file order, with runs of IDAT folded into one.
std::vector<std::string> chunkTypes(const std::string& png) {
    std::vector<std::string> types;
    // The first chunk comes after the eight-byte signature.
    std::size_t at = 8;
    // Twelve bytes is the smallest chunk: four each for length, type and checksum, with no data.
    while (at + 12 <= png.size()) {
        const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(png[at + i])); };
        // Big-endian, and counts the data alone. An IHDR with 13 bytes of data thus moves the
        // position by 12 + 13 = 25, from 8 to 33.
        const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        std::string type = png.substr(at + 4, 4);
        // An encoder may split its pixel data over a varying number of IDAT chunks; folding
        // neighbours makes the list independent of that.
        if (types.empty() || type != "IDAT" || types.back() != "IDAT") types.push_back(type);
        at += 12 + std::size_t(length);
    }
    // The position must land exactly on the end. A chunk that claims more than is there, or a few
    // leftover bytes, adds an entry that no expected list contains.
    if (at != png.size()) types.push_back("<truncated>");
    return types;
}

struct PngCase {
    int width, height;
    std::size_t padding;
};

TEST(SnapshotPng, HoldsTheWholeFrameExactlyAsRgba) {
    const PngCase cases[] = {
        {1, 1, 0},
        {7, 3, 5},  // rows not 4-byte aligned
        {640, 480, 64},
        {1179, 2556, 0},
        {33, 17, 4},
    };
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Noise in every channel, alpha included, so any swap or lossy step shows.
        const Frame frame = makeFrame(c.width, c.height, c.padding, [&](int, int) {
            const std::uint32_t v = random();
            // One 32-bit draw supplies the four channels, eight bits each.
            return Bgra{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        });
        const auto before = frameBytes(frame);

        const auto png = snapshotPng(frame);
        ASSERT_TRUE(png);
        EXPECT_EQ(frameBytes(frame), before);
        // An exact list, so an extra chunk fails as surely as a missing or misplaced one.
        EXPECT_EQ(chunkTypes(*png), (std::vector<std::string>{"IHDR", "sRGB", "IDAT", "IEND"}));

        const auto image = decodePng(*png);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->ihdr.width, std::uint32_t(c.width));
        EXPECT_EQ(image->ihdr.height, std::uint32_t(c.height));
        EXPECT_EQ(image->ihdr.bit_depth, 8);
        EXPECT_EQ(image->ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        EXPECT_EQ(image->ihdr.interlace_method, 0);
        EXPECT_TRUE(image->srgb);

        // Built from the source frame by swapping blue and red and keeping alpha. Rows are found
        // through the stride, so the padding is left out just as the PNG must leave it out.
        std::vector<std::uint8_t> expected;
        expected.reserve(std::size_t(c.width) * c.height * 4);
        for (int y = 0; y < c.height; ++y) {
            const std::uint8_t* row = frame.data.get() + y * frame.stride;
            for (int x = 0; x < c.width; ++x) {
                expected.insert(expected.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
            }
        }
        EXPECT_TRUE(image->rgba == expected);
    }
}

// ---- every format a device delivers ----

// The picture `bgra` (width x height, alpha 255) as a device delivers it in `format`: rows and
// planes padded, Y'CbCr in video range with BT.601 coefficients as libyuv writes it, a JPEG at
// `subsampling` and quality 90 as a camera makes it.
struct DeviceFrame : Frame {
    // Assigning to a plain Frame drops this member, but data shares ownership of the same vector,
    // so the pixels stay alive.
    std::shared_ptr<std::vector<std::uint8_t>> bytes;  // what `data` points into
};

DeviceFrame inFormat(PixelFormat format, const std::vector<std::uint8_t>& bgra, int width, int height,
                     int subsampling = TJSAMP_422) {
    const int from = 4 * width;
    // Rounded up, so an odd last column or row still gets a chroma sample.
    const int halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    DeviceFrame frame;
    frame.format = format;
    frame.width = width;
    frame.height = height;
    auto bytes = frame.bytes = std::make_shared<std::vector<std::uint8_t>>();
    // Allocates the buffer filled with 0xA5 and records the stride. A second call could move the
    // vector's memory and invalidate the pointer, so each raw format calls it once.
    auto own = [&](std::size_t size, std::size_t stride) {
        bytes->assign(size, 0xA5);
        frame.stride = stride;
        return bytes->data();
    };
    switch (format) {
    case PixelFormat::bgra:
    case PixelFormat::bgrx: {
        std::uint8_t* out = own(std::size_t(from + 16) * height, from + 16);
        libyuv::ARGBCopy(bgra.data(), from, out, from + 16, width, height);
        // Replaces the unused fourth byte with values that vary by column. Whoever takes it for
        // alpha produces a snapshot that is not opaque.
        if (format == PixelFormat::bgrx)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) out[y * (from + 16) + 4 * x + 3] = std::uint8_t(x * 7);
        break;
    }
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: {
        const int stride = 3 * width + 5;
        // libyuv names these by a different convention: its RAW is R, G, B in memory and its RGB24
        // is B, G, R, which is why the pairing below looks crossed.
        std::uint8_t* out = own(std::size_t(stride) * height, stride);
        (format == PixelFormat::rgb24 ? libyuv::ARGBToRAW : libyuv::ARGBToRGB24)(bgra.data(), from, out, stride,
                                                                               width, height);
        break;
    }
    case PixelFormat::yuyv:
    case PixelFormat::uyvy: {
        // Two neighbouring pixels share four bytes, and an odd width still needs a whole group at
        // the end of the row.
        const int stride = 4 * halfWidth + 8;
        std::uint8_t* out = own(std::size_t(stride) * height, stride);
        (format == PixelFormat::yuyv ? libyuv::ARGBToYUY2 : libyuv::ARGBToUYVY)(bgra.data(), from, out, stride, width,
                                                                             height);
        break;
    }
    case PixelFormat::nv12:
    case PixelFormat::i420: {
        const int stride = width + 8;
        // NV12 interleaves U and V, so a chroma row is as long as a luma row; I420 stores each in
        // a plane of its own with half that stride. At width 322 that means strides of 330 and
        // 165.
        const int chromaStride = format == PixelFormat::nv12 ? stride : stride / 2;
        const std::size_t luma = std::size_t(stride) * height, chroma = std::size_t(chromaStride) * halfHeight;
        std::uint8_t* out = own(luma + 2 * chroma, stride);
        frame.chromaStride = chromaStride;
        // Plain pointers into the one buffer. They own nothing and rely on data to keep it alive.
        frame.chroma = {out + luma, out + luma + chroma};
        if (format == PixelFormat::nv12) {
            // NV12 has a single chroma plane, so the second pointer must not look usable.
            frame.chroma[1] = nullptr;
            libyuv::ARGBToNV12(bgra.data(), from, out, stride, out + luma, chromaStride, width, height);
        } else {
            libyuv::ARGBToI420(bgra.data(), from, out, stride, out + luma, chromaStride, out + luma + chroma,
                               chromaStride, width, height);
        }
        break;
    }
    case PixelFormat::jpeg: {
        tjhandle encoder = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        const int pixelFormat = subsampling == TJSAMP_GRAY ? TJPF_BGRX : TJPF_BGRA;
        // turbojpeg allocates the output itself; it is copied into the vector and released with
        // tjFree. If compression fails the vector stays empty, and the caller's check of the
        // encoded result reports it.
        if (tjCompress2(encoder, bgra.data(), width, from, height, pixelFormat, &jpeg, &size, subsampling, 90, 0) ==
            0) {
            bytes->assign(jpeg, jpeg + size);
            // A JPEG is bounded by its byte count; no stride is set for it.
            frame.size = size;
        }
        tjFree(jpeg);
        tjDestroy(encoder);
        break;
    }
    }
    // Has to come after the switch: filling the vector may reallocate it, and a pointer taken
    // earlier would be stale.
    frame.data = std::shared_ptr<const std::uint8_t>(bytes, bytes->data());
    return frame;
}

// Tightly packed and opaque, the common source from which the device formats are derived.
std::vector<std::uint8_t> blocks(const BlockPattern& pattern, int width, int height) {
    std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = pattern.at(x, y, width, height);
            std::uint8_t* p = &bgra[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 255;
        }
    return bgra;
}

// Every block's centre in a picture of `channels` bytes per pixel, R, G, B first, is its colour.
void expectBlocks(const BlockPattern& pattern, const std::uint8_t* pixels, int width, int height, int channels,
                  int tolerance) {
    for (int row = 0; row < pattern.rows; ++row)
        for (int column = 0; column < pattern.columns; ++column) {
            // Same centre formula as for the stream test, on integers: column 3 of 4 in a width of
            // 322 gives 7 * 322 / 8 = 281, inside that block's 242 to 321.
            const int x = (2 * column + 1) * width / (2 * pattern.columns);
            const int y = (2 * row + 1) * height / (2 * pattern.rows);
            // Assumes rows without padding and checks no bounds, so the buffer must really hold
            // width times height pixels. With four channels the last one is skipped here.
            const std::uint8_t* got = pixels + (std::size_t(y) * width + x) * channels;
            const Rgb want = blockColours[(row * pattern.columns + column) % blockColours.size()];
            EXPECT_NEAR(got[0], want.r, tolerance) << "block " << column << "," << row;
            EXPECT_NEAR(got[1], want.g, tolerance) << "block " << column << "," << row;
            EXPECT_NEAR(got[2], want.b, tolerance) << "block " << column << "," << row;
        }
}

// The tolerances grow with what a format loses before encoding: none for the RGB kinds, some for
// the shared chroma of Y'CbCr, most for a camera JPEG that may be compressed a second time.
struct FormatCase {
    const char* name;
    PixelFormat format;
    int streamTolerance;    // the stream's own JPEG on top of what the format loses
    int snapshotTolerance;  // 0: exact
};

const FormatCase formatCases[] = {
    {"BGRA", PixelFormat::bgra, 10, 0},   {"BGRX", PixelFormat::bgrx, 10, 0}, {"RGB24", PixelFormat::rgb24, 10, 0},
    {"BGR24", PixelFormat::bgr24, 10, 0}, {"YUYV", PixelFormat::yuyv, 12, 4}, {"UYVY", PixelFormat::uyvy, 12, 4},
    {"NV12", PixelFormat::nv12, 12, 4},   {"I420", PixelFormat::i420, 12, 4}, {"JPEG", PixelFormat::jpeg, 14, 6},
};

TEST(DeviceFormats, EveryFormatStreamsAndSnapshotsTheSamePicture) {
    const BlockPattern pattern{4, 3};
    StreamEncoder encoder;  // one encoder through every format and size, as a pool thread uses it
    // At its own size, scaled (a wide strip keeps it quick), and odd halves.
    for (const auto& [width, height] : {std::pair{640, 480}, {1600, 96}, {322, 242}}) {
        const auto bgra = blocks(pattern, width, height);
        for (const auto& c : formatCases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(width) + "x" + std::to_string(height));
            const Frame frame = inFormat(c.format, bgra, width, height);

            const auto jpeg = encoder.streamJpeg(frame);
            ASSERT_TRUE(jpeg);
            const Decoded decoded = decodeJpeg(std::string(*jpeg));
            const PixelSize expected = streamSize(width, height);
            ASSERT_EQ(decoded.width, expected.width);
            ASSERT_EQ(decoded.height, expected.height);
            expectBlocks(pattern, decoded.rgb.data(), decoded.width, decoded.height, 3, c.streamTolerance);

            const auto png = snapshotPng(frame);
            ASSERT_TRUE(png);
            const auto image = decodePng(*png);
            ASSERT_TRUE(image);
            ASSERT_EQ(image->ihdr.width, std::uint32_t(width));
            ASSERT_EQ(image->ihdr.height, std::uint32_t(height));
            expectBlocks(pattern, image->rgba.data(), width, height, 4, c.snapshotTolerance);
            // Starts at the first alpha byte and steps a pixel at a time. It matters most for
            // BGRX, whose fourth byte holds arbitrary values.
            for (std::size_t i = 3; i < image->rgba.size(); i += 4) ASSERT_EQ(image->rgba[i], 255) << "opaque";
        }
    }
}

// The picture `bgra` as Y'CbCr of `matrix` and `range`, made with each standard's own equations
// (exact, in floating point): 4:2:0 planes from 2x2 averages, then packed or interleaved for the
// formats that are.
DeviceFrame inColours(PixelFormat format, platform::ColourMatrix matrix, platform::ColourRange range,
                      const std::vector<std::uint8_t>& bgra, int width, int height) {
    // The weights of red and, below, blue in luma; green gets the rest, so the three add up to 1
    // and white has luma 1 in each matrix.
    const double kr = matrix == platform::ColourMatrix::bt709    ? 0.2126
                      : matrix == platform::ColourMatrix::bt2020 ? 0.2627
                                                                 : 0.299;
    const double kb = matrix == platform::ColourMatrix::bt709    ? 0.0722
                      : matrix == platform::ColourMatrix::bt2020 ? 0.0593
                                                                 : 0.114;
    const bool video = range == platform::ColourRange::video;
    auto yOf = [&](const std::uint8_t* p) { return (kr * p[2] + (1 - kr - kb) * p[1] + kb * p[0]) / 255; };
    // Rounds, then clamps. The clamp is needed in full range, where the strongest chroma gives 128
    // + 127.5, which rounds to 256.
    auto byte = [](double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    const int halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(width) * height), u(std::size_t(halfWidth) * halfHeight),
        v(std::size_t(halfWidth) * halfHeight);
    // Video range maps black to 16 and white to 16 + 219 = 235; full range uses 0 to 255.
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            y[std::size_t(row) * width + x] = byte(video ? 16 + 219 * yOf(&bgra[(std::size_t(row) * width + x) * 4])
                                                         : 255 * yOf(&bgra[(std::size_t(row) * width + x) * 4]));
    for (int row = 0; row < halfHeight; ++row)
        for (int x = 0; x < halfWidth; ++x) {
            double pb = 0, pr = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    // At an odd right or bottom edge the last pixel is repeated, so the average
                    // still takes four samples.
                    const std::uint8_t* p = &bgra[(std::size_t(std::min(2 * row + dy, height - 1)) * width +
                                                   std::min(2 * x + dx, width - 1)) * 4];
                    const double luma = yOf(p);
                    // The divisor brings the difference to the range -0.5 to 0.5: pure blue has
                    // luma kb, so (1 - kb) / (2 * (1 - kb)) = 0.5. The 4 makes it an average of
                    // the square.
                    pb += (p[0] / 255.0 - luma) / (2 * (1 - kb)) / 4;
                    pr += (p[2] / 255.0 - luma) / (2 * (1 - kr)) / 4;
                }
            // Centred on 128; video range spans 224 steps, so the extremes are 16 and 240.
            u[std::size_t(row) * halfWidth + x] = byte(128 + (video ? 224 : 255) * pb);
            v[std::size_t(row) * halfWidth + x] = byte(128 + (video ? 224 : 255) * pr);
        }
    // Used for its layout, strides and padding; the samples it wrote are overwritten below for the
    // four Y'CbCr formats. Other formats would keep them.
    DeviceFrame frame = inFormat(format, bgra, width, height);
    // The tags must agree with the equations used above, as they are what tells a reader how to
    // interpret the samples.
    frame.matrix = matrix;
    frame.range = range;
    auto* out = const_cast<std::uint8_t*>(frame.data.get());
    const int stride = int(frame.stride), chromaStride = int(frame.chromaStride);
    switch (format) {
    case PixelFormat::yuyv:
        // The 4:2:2 formats have chroma on each row, so each chroma row of the 4:2:0 planes serves
        // two rows here.
        libyuv::I420ToYUY2(y.data(), width, u.data(), halfWidth, v.data(), halfWidth, out, stride, width, height);
        break;
    case PixelFormat::uyvy:
        libyuv::I420ToUYVY(y.data(), width, u.data(), halfWidth, v.data(), halfWidth, out, stride, width, height);
        break;
    case PixelFormat::nv12:
        libyuv::I420ToNV12(y.data(), width, u.data(), halfWidth, v.data(), halfWidth, out, stride,
                           const_cast<std::uint8_t*>(frame.chroma[0]), chromaStride, width, height);
        break;
    case PixelFormat::i420:
        libyuv::I420Copy(y.data(), width, u.data(), halfWidth, v.data(), halfWidth, out, stride,
                         const_cast<std::uint8_t*>(frame.chroma[0]), chromaStride,
                         const_cast<std::uint8_t*>(frame.chroma[1]), chromaStride, width, height);
        break;
    default: break;
    }
    return frame;
}

// A camera's samples mean the colours its standard says: stream parts (JFIF's BT.601 in full
// range) and snapshots show them within 3 levels, whatever matrix and range the camera used, at
// its own size and scaled.
TEST(DeviceFormats, EveryMatrixAndRangeShowsTheCamerasColours) {
    const BlockPattern pattern{4, 2};
    StreamEncoder encoder;
    using platform::ColourMatrix;
    using platform::ColourRange;
    // The first size is streamed as it is, the second scaled to 1440x180, so conversion is checked
    // with and without scaling.
    for (const auto& [width, height] : {std::pair{640, 256}, {2048, 256}}) {
        const auto bgra = blocks(pattern, width, height);
        for (const PixelFormat format : {PixelFormat::yuyv, PixelFormat::uyvy, PixelFormat::nv12, PixelFormat::i420})
            for (const ColourMatrix matrix : {ColourMatrix::bt601, ColourMatrix::bt709, ColourMatrix::bt2020})
                for (const ColourRange range : {ColourRange::video, ColourRange::full}) {
                    SCOPED_TRACE(testing::Message() << "format " << int(format) << ", matrix " << int(matrix)
                                                    << ", range " << int(range) << ", " << width << "x" << height);
                    const Frame frame = inColours(format, matrix, range, bgra, width, height);
                    const auto jpeg = encoder.streamJpeg(frame);
                    ASSERT_TRUE(jpeg);
                    const Decoded decoded = decodeJpeg(std::string(*jpeg));
                    {
                        // The braces end this trace before the snapshot's begins, so a failure
                        // names one output and not both.
                        SCOPED_TRACE("stream part");
                        expectBlocks(pattern, decoded.rgb.data(), decoded.width, decoded.height, 3, 3);
                    }
                    SCOPED_TRACE("snapshot");
                    const auto png = snapshotPng(frame);
                    ASSERT_TRUE(png);
                    const auto image = decodePng(*png);
                    ASSERT_TRUE(image);
                    expectBlocks(pattern, image->rgba.data(), width, height, 4, 3);
                }
    }
}

TEST(DeviceFormats, FramesAreReadNeverWritten) {
    const auto bgra = blocks({4, 3}, 1600, 96);
    StreamEncoder encoder;
    for (const auto& c : formatCases) {
        // Kept as a DeviceFrame to reach the whole vector: frameBytes would miss the chroma
        // planes, and a JPEG has no rows to count.
        const DeviceFrame frame = inFormat(c.format, bgra, 1600, 96);
        // A reference to the live buffer, while the line after it takes a copy to compare with.
        const std::vector<std::uint8_t>& bytes = *frame.bytes;
        const std::vector<std::uint8_t> before = bytes;
        // Fatal, because a frame that was refused outright would also be unchanged and prove
        // nothing.
        ASSERT_TRUE(encoder.streamJpeg(frame)) << c.name;
        ASSERT_TRUE(snapshotPng(frame)) << c.name;
        EXPECT_TRUE(bytes == before) << c.name;
    }
}

TEST(CameraJpeg, OneThatFitsGoesOutAsTheCameraMadeIt) {
    StreamEncoder encoder;
    for (const auto& [width, height] : {std::pair{1280, 720}, {1440, 1080}, {1080, 1440}}) {
        const Frame frame = inFormat(PixelFormat::jpeg, blocks({4, 3}, width, height), width, height);
        const auto jpeg = encoder.streamJpeg(frame);
        ASSERT_TRUE(jpeg);
        // Equal addresses mean the result is a view into the frame's own buffer, so it is usable
        // only while that frame is alive.
        EXPECT_EQ(static_cast<const void*>(jpeg->data()), static_cast<const void*>(frame.data.get()))
            << "not even copied";
        EXPECT_EQ(jpeg->size(), frame.size);
    }
}

TEST(CameraJpeg, LargerOnesAreScaledWhateverTheirSubsampling) {
    struct Case {
        int width, height, subsampling;
    };
    // The DCT scale where it is cheap (3840 at 3/8, 2880 at 1/2, 5760 at 1/4), whole decoding
    // elsewhere; odd sizes leave partial chroma blocks. Wide strips keep it quick.
    const Case cases[] = {
        {1920, 96, TJSAMP_422},   {1920, 96, TJSAMP_420}, {1920, 96, TJSAMP_444}, {1920, 96, TJSAMP_GRAY},
        {3840, 128, TJSAMP_422},  {2880, 96, TJSAMP_420}, {5760, 192, TJSAMP_422}, {1921, 97, TJSAMP_440},
        {97, 1921, TJSAMP_422},
    };
    StreamEncoder encoder;
    for (const auto& c : cases) {
        // Blocks are laid along the long edge, so each stays wide enough to sample after a strip
        // is scaled down to a few dozen pixels across.
        const BlockPattern pattern = c.width > c.height ? BlockPattern{4, 1} : BlockPattern{1, 4};
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " subsampling " +
                     std::to_string(c.subsampling));
        const Frame frame = inFormat(PixelFormat::jpeg, blocks(pattern, c.width, c.height), c.width, c.height,
                                     c.subsampling);
        const auto jpeg = encoder.streamJpeg(frame);
        ASSERT_TRUE(jpeg);
        const Decoded decoded = decodeJpeg(std::string(*jpeg));
        const PixelSize expected = streamSize(c.width, c.height);
        ASSERT_EQ(decoded.width, expected.width);
        ASSERT_EQ(decoded.height, expected.height);
        if (c.subsampling == TJSAMP_GRAY) continue;  // grey blocks only: colours are gone
        expectBlocks(pattern, decoded.rgb.data(), decoded.width, decoded.height, 3, 14);
    }
}

// ---- frames that cannot be read ----

TEST(DeviceFormats, NothingIsMadeOfAFrameThatCannotBeRead) {
    const auto bgra = blocks({4, 3}, 64, 48);
    // Spoils one thing in a frame that is otherwise readable, so that a refusal can only come from
    // that change.
    auto broken = [&](PixelFormat format, const std::function<void(Frame&)>& breakIt) {
        Frame frame = inFormat(format, bgra, 64, 48);
        breakIt(frame);
        return frame;
    };
    // Larger than the stream limit on purpose: a camera JPEG that fits is passed on without
    // decoding, so only one that needs scaling makes the encoder look inside.
    const Frame bigJpeg = inFormat(PixelFormat::jpeg, blocks({4, 3}, 2000, 1000), 2000, 1000);
    struct Case {
        const char* what;
        Frame frame;
    };
    // The short strides sit just below the least a row of 64 pixels needs: 255 of 256 bytes for
    // BGRA, 191 of 192 for RGB24, 126 of 128 for YUYV, 63 of 64 for NV12 chroma and 31 of 32 for
    // I420 chroma.
    const Case cases[] = {
        {"empty", Frame{}},
        {"zero width", broken(PixelFormat::bgra, [](Frame& f) { f.width = 0; })},
        {"zero height", broken(PixelFormat::yuyv, [](Frame& f) { f.height = 0; })},
        {"negative width", broken(PixelFormat::nv12, [](Frame& f) { f.width = -64; })},
        {"no pixels", broken(PixelFormat::bgra, [](Frame& f) { f.data = nullptr; })},
        {"BGRA stride shorter than a row", broken(PixelFormat::bgra, [](Frame& f) { f.stride = 4 * 64 - 1; })},
        {"RGB24 stride shorter than a row", broken(PixelFormat::rgb24, [](Frame& f) { f.stride = 3 * 64 - 1; })},
        {"YUYV stride shorter than a row", broken(PixelFormat::yuyv, [](Frame& f) { f.stride = 2 * 64 - 2; })},
        {"NV12 without its chroma plane", broken(PixelFormat::nv12, [](Frame& f) { f.chroma[0] = nullptr; })},
        {"NV12 chroma rows too short", broken(PixelFormat::nv12, [](Frame& f) { f.chromaStride = 63; })},
        {"I420 without its V plane", broken(PixelFormat::i420, [](Frame& f) { f.chroma[1] = nullptr; })},
        {"I420 chroma rows too short", broken(PixelFormat::i420, [](Frame& f) { f.chromaStride = 31; })},
        {"JPEG without bytes", broken(PixelFormat::jpeg, [](Frame& f) { f.size = 0; })},
        {"JPEG of another size", [&] {
             // The copy shares its bytes with bigJpeg, so only the copy's own fields are changed;
             // the original must stay good for the last check.
             Frame f = bigJpeg;
             // One less than the width the JPEG's own header states, so the two disagree.
             f.width = 1999;
             return f;
         }()},
        {"JPEG that does not decode", [&] {
             Frame f = bigJpeg;
             // As long as the real JPEG, so neither the size nor the pointer gives it away and the
             // decoder has to fail on the content.
             auto garbage = std::make_shared<std::vector<std::uint8_t>>(f.size, 0x5A);
             f.data = std::shared_ptr<const std::uint8_t>(garbage, garbage->data());
             return f;
         }()},
    };
    // One encoder takes the whole run of bad frames, so a failure that left it in a broken state
    // would show in the two checks at the end.
    StreamEncoder encoder;
    for (const auto& c : cases) {
        EXPECT_FALSE(encoder.streamJpeg(c.frame)) << c.what;
        EXPECT_FALSE(snapshotPng(c.frame)) << c.what;
        // The row reader is asked directly too and must turn false for the same frames.
        EXPECT_FALSE(RgbaRows(c.frame)) << c.what;
    }
    // The same encoder still serves a good frame afterwards.
    EXPECT_TRUE(encoder.streamJpeg(inFormat(PixelFormat::yuyv, bgra, 64, 48)));
    // Needs decoding and scaling, the path on which the garbage JPEG has just failed.
    EXPECT_TRUE(encoder.streamJpeg(bigJpeg));
}

}  // namespace
}  // namespace pavisto
