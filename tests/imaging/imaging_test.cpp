#include "capture/imaging.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

namespace pavisto {
namespace {

using platform::Frame;

struct Bgra {
    std::uint8_t b, g, r, a;
};

struct Rgb {
    int r, g, b;
};

// A frame whose pixels live in one owned buffer; padding bytes past each row hold a loud colour so
// that a reader that ignores the stride picks it up.
Frame makeFrame(int width, int height, std::size_t padding, const std::function<Bgra(int, int)>& pixel) {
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
    return Frame{width, height, stride, std::shared_ptr<const std::uint8_t>(bytes, bytes->data())};
}

std::vector<std::uint8_t> frameBytes(const Frame& frame) {
    return {frame.pixels.get(), frame.pixels.get() + frame.stride * frame.height};
}

// ---- stream size ----

struct SizeCase {
    PixelSize frame;
    PixelSize stream;
};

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
    int columns, rows;

    Rgb at(int x, int y, int width, int height) const {
        const int column = x * columns / width;
        const int row = y * rows / height;
        return blockColours[(row * columns + column) % blockColours.size()];
    }
};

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
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[at]) == 0xFF) {
        const int marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return marker;
        }
        const std::size_t length = static_cast<std::uint8_t>(jpeg[at + 2]) * 256 +
                                   static_cast<std::uint8_t>(jpeg[at + 3]);
        at += 2 + length;
    }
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
    constexpr int tolerance = 10;
    Imaging imaging;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Frame frame = makeFrame(c.width, c.height, c.padding, [&](int x, int y) {
            const Rgb colour = c.pattern.at(x, y, c.width, c.height);
            return Bgra{std::uint8_t(colour.b), std::uint8_t(colour.g), std::uint8_t(colour.r), 0};
        });
        const auto before = frameBytes(frame);

        const auto jpeg = imaging.streamJpeg(frame);
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(frameBytes(frame), before);
        EXPECT_EQ(frameMarker(*jpeg), 0xC0);  // baseline

        const Decoded decoded = decodeJpeg(*jpeg);
        const PixelSize expected = streamSize(c.width, c.height);
        ASSERT_EQ(decoded.width, expected.width);
        ASSERT_EQ(decoded.height, expected.height);
        for (int row = 0; row < c.pattern.rows; ++row) {
            for (int column = 0; column < c.pattern.columns; ++column) {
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
    spng_ihdr ihdr{};
    bool srgb = false;
    std::vector<std::uint8_t> rgba;
};

std::optional<PngImage> decodePng(const std::string& png) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    PngImage image;
    std::size_t size = 0;
    std::uint8_t intent = 0;
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &image.ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
        return std::nullopt;
    }
    image.rgba.resize(size);
    if (spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return std::nullopt;
    image.srgb = spng_get_srgb(ctx.get(), &intent) == 0;
    return image;
}

// The chunk types in file order, with runs of IDAT folded into one.
std::vector<std::string> chunkTypes(const std::string& png) {
    std::vector<std::string> types;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(png[at + i])); };
        const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        std::string type = png.substr(at + 4, 4);
        if (types.empty() || type != "IDAT" || types.back() != "IDAT") types.push_back(type);
        at += 12 + std::size_t(length);
    }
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
    std::mt19937 random(7);
    Imaging imaging;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Noise in every channel, alpha included, so any swap or lossy step shows.
        const Frame frame = makeFrame(c.width, c.height, c.padding, [&](int, int) {
            const std::uint32_t v = random();
            return Bgra{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        });
        const auto before = frameBytes(frame);

        const auto png = imaging.snapshotPng(frame);
        ASSERT_TRUE(png);
        EXPECT_EQ(frameBytes(frame), before);
        EXPECT_EQ(chunkTypes(*png), (std::vector<std::string>{"IHDR", "sRGB", "IDAT", "IEND"}));

        const auto image = decodePng(*png);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->ihdr.width, std::uint32_t(c.width));
        EXPECT_EQ(image->ihdr.height, std::uint32_t(c.height));
        EXPECT_EQ(image->ihdr.bit_depth, 8);
        EXPECT_EQ(image->ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        EXPECT_EQ(image->ihdr.interlace_method, 0);
        EXPECT_TRUE(image->srgb);

        std::vector<std::uint8_t> expected;
        expected.reserve(std::size_t(c.width) * c.height * 4);
        for (int y = 0; y < c.height; ++y) {
            const std::uint8_t* row = frame.pixels.get() + y * frame.stride;
            for (int x = 0; x < c.width; ++x) {
                expected.insert(expected.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
            }
        }
        EXPECT_TRUE(image->rgba == expected);
    }
}

// ---- frames that cannot be encoded ----

TEST(Imaging, GivesNothingForUnusableFrames) {
    const Frame good = makeFrame(8, 4, 0, [](int, int) { return Bgra{1, 2, 3, 255}; });
    struct Case {
        const char* what;
        Frame frame;
    };
    const Case cases[] = {
        {"empty", Frame{}},
        {"zero width", Frame{0, 4, 32, good.pixels}},
        {"zero height", Frame{8, 0, 32, good.pixels}},
        {"negative width", Frame{-8, 4, 32, good.pixels}},
        {"negative height", Frame{8, -4, 32, good.pixels}},
        {"no pixels", Frame{8, 4, 32, nullptr}},
        {"stride shorter than a row", Frame{8, 4, 31, good.pixels}},
        {"zero stride", Frame{8, 4, 0, good.pixels}},
    };
    Imaging imaging;
    for (const auto& c : cases) {
        EXPECT_FALSE(imaging.streamJpeg(c.frame)) << c.what;
        EXPECT_FALSE(imaging.snapshotPng(c.frame)) << c.what;
    }
    // The same encoder still serves a good frame afterwards.
    EXPECT_TRUE(imaging.streamJpeg(good));
    EXPECT_TRUE(imaging.snapshotPng(good));
}

}  // namespace
}  // namespace pavisto
