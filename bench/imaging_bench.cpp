// NodeStream JPEG and snapshot PNG encoding on screen-like pictures, against the same library calls
// alone, plus the variants that the encoder settings were chosen from.
//
//   stream/imaging/<size>                  StreamEncoder::streamJpeg
//   stream/floor/<size>                    ARGBScale + tjCompress2 with the chosen settings
//   stream/variant/<filter>/<sub>/<size>   the same for each scale filter and chroma subsampling;
//                                          counters: bytes, psnr_scale (scaled picture against an
//                                          exact area average), psnr (decoded JPEG against it)
//   png/imaging/<size>                     snapshotPng
//   png/floor/<size>                       spng_encode_image on prepared RGBA, chosen setting
//   png/variant/<level>/<filter>/<strategy>/<size>
//                                          the same for zlib levels, PNG filters and zlib
//                                          strategies ("spng" is the library's own choice)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "capture/snapshot_encoder.h"
#include "capture/stream_encoder.h"

namespace {

using pavisto::PixelSize;
using pavisto::platform::Frame;

// The settings capture/stream_encoder.cpp and capture/snapshot_encoder.cpp use; the floors measure
// exactly these.
constexpr auto chosenFilter = libyuv::kFilterBilinear;
// The floors register with this value and chosenFilter; the variants try the other values next to
// it.
constexpr int chosenSubsampling = TJSAMP_420;
// One row of the PNG comparison: pngLibrary hands these values to spng unchanged, and
// pngSettingName turns them into part of the benchmark's name.
struct PngSetting {
    int level;
    int filters;
    int strategy;  // -1: left to spng
};
constexpr PngSetting chosenPng{1, SPNG_FILTER_CHOICE_UP, Z_RLE};
constexpr int jpegQuality = 72;

// A picture size to draw and measure. The name is both the tail of the benchmark names and the key
// of the cache in frameFor, so two entries with different sizes must not share a name.
struct Screen {
    const char* name;
    int width, height;
    int scale;  // device pixels per point, for the size of text and controls
};

// Registered for all benchmark families, whereas uhd below joins only the stream variants.
constexpr Screen screens[] = {
    {"1179x2556", 1179, 2556, 3},  // phone
    {"2048x2732", 2048, 2732, 2},  // large tablet
    {"2880x1800", 2880, 1800, 2},  // laptop
    {"1920x1080", 1920, 1080, 1},  // desktop monitor
};
// Below a factor of one half the scale filters part ways; a 4K monitor shows how.
constexpr Screen uhd{"3840x2160", 3840, 2160, 2};

// ---- screen-like content: flat panels, list rows, icons, anti-aliased text, one photo ----

struct Colour {
    // Red first, unlike the BGRA bytes in Canvas; put and blend do the reordering.
    std::uint8_t r, g, b;
};

// A tightly packed BGRA picture. Shapes may reach past the edges: fill and photo clip their
// rectangle first, and text relies on blend to drop outside pixels. Blending leaves alpha alone,
// so an opaque fill has to come before any text.
class Canvas {
public:
    // The vector starts zeroed, which means transparent black until something is filled in.
    Canvas(int width, int height) : width_(width), height_(height), bgra_(std::size_t(width) * height * 4) {}

    // The right and bottom edges are exclusive, so neighbouring rectangles can share a coordinate
    // without overlapping. A rectangle wholly outside, or with swapped corners, draws nothing.
    void fill(int x0, int y0, int x1, int y1, Colour c) {
        clip(x0, y0, x1, y1);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) put(x, y, c, 255);
    }

    // Text as rows of glyphs from a fixed random 5x7 alphabet, drawn at `size` pixels high and
    // softened by a box blur so that the edges carry the in-between shades of real font rendering.
    void text(int x0, int y0, int size, int glyphs, Colour ink, std::mt19937& random) {
        // The advance of one glyph, about 60% of its height. The last sixth of it, at least one
        // pixel, stays empty as the gap between letters: size 12 gives a cell of 7 with 6 pixels
        // of glyph. screenLike repeats this formula to work out how many glyphs fill a line.
        const int cell = std::max(3, size * 6 / 10);
        const int w = glyphs * cell, h = size;
        // One spare pixel on every side lets the 3x3 blur below read its neighbours without bounds
        // checks.
        std::vector<int> mask(std::size_t(w + 2) * (h + 2));
        for (int g = 0; g < glyphs; ++g) {
            // A space takes one draw from the generator and a glyph takes two, so changing this
            // shifts everything drawn afterwards.
            if (random() % 7 == 0) continue;  // a space
            const std::uint64_t bits = alphabet()[random() % alphabet().size()];
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < cell - std::max(1, cell / 6); ++x) {
                    // Nearest-neighbour enlargement of the 5x7 pattern. With 6 pixels of glyph
                    // width, x = 0 to 5 picks columns 0, 0, 1, 2, 3, 4.
                    const int bx = x * 5 / (cell - std::max(1, cell / 6)), by = y * 7 / h;
                    // Row by, column bx sits at bit by * 5 + bx, the same layout that alphabet()
                    // builds. The + 1 offsets skip the mask's border.
                    if (bits >> (by * 5 + bx) & 1) mask[std::size_t(y + 1) * (w + 2) + g * cell + x + 1] = 255;
                }
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Because the mask is shifted by one pixel each way, the window that starts at (x,
                // y) is centred on the glyph pixel (x, y).
                int sum = 0;
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx) sum += mask[std::size_t(y + dy) * (w + 2) + x + dx];
                // The mean of nine values of 0 or 255 becomes the coverage: three set pixels give
                // 765 / 9 = 85, nine give 255. Pixels with no ink nearby keep their background.
                if (sum) blend(x0 + x, y0 + y, ink, sum / 9);
            }
    }

    // A photograph: smooth shapes with sensor noise.
    void photo(int x0, int y0, int x1, int y1, std::mt19937& random) {
        // Clipping comes first, so the shapes below stretch over the visible part instead of being
        // cropped. An empty rectangle never reaches the divisions, as the loops do not run.
        clip(x0, y0, x1, y1);
        std::uniform_int_distribution<int> noise(-6, 6);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const double u = double(x - x0) / (x1 - x0), v = double(y - y0) / (y1 - y0);
                // The sine is moved from -1..1 to 0..1, so the factors below give the reach of
                // each channel: green, for one, runs from 90 to 210 before noise.
                const double hill = std::sin(u * 7 + std::cos(v * 5)) * 0.5 + 0.5;
                const auto channel = [&](double base) {
                    return std::uint8_t(std::clamp(int(base) + noise(random), 0, 255));
                };
                // Braced initialisers are evaluated left to right, so the noise is drawn for red,
                // then green, then blue, and the picture stays repeatable.
                put(x, y, {channel(60 + 150 * v * hill), channel(90 + 120 * hill), channel(180 - 100 * v)}, 255);
            }
    }

    // Moves the pixels out, so this must be the last call: the size members stay as they were, but
    // drawing afterwards would index an empty vector.
    std::vector<std::uint8_t> take() { return std::move(bgra_); }

private:
    // Built on first use and kept. The generator here has its own seed, so the glyph shapes do not
    // depend on what the caller has drawn and are the same for every screen.
    static const std::vector<std::uint64_t>& alphabet() {
        static const std::vector<std::uint64_t> glyphs = [] {
            std::mt19937_64 random(42);
            std::vector<std::uint64_t> out;
            // Letter-like: two to four strokes from the segments of a 5x7 cell.
            std::vector<std::uint64_t> strokes;
            // Three full-width bars: top, middle and bottom.
            for (int row : {0, 3, 6}) {
                std::uint64_t bits = 0;
                for (int x = 0; x < 5; ++x) bits |= 1ull << (row * 5 + x);
                strokes.push_back(bits);
            }
            // Six half-height stems. The upper ones cover rows 0 to 3 and the lower ones rows 3 to
            // 6, so two in one column join at the middle bar.
            for (int column : {0, 2, 4})
                for (int from : {0, 3}) {
                    std::uint64_t bits = 0;
                    for (int y = from; y < from + 4; ++y) bits |= 1ull << (y * 5 + column);
                    strokes.push_back(bits);
                }
            // Two diagonals. y * 4 / 6 steps through columns 0, 0, 1, 2, 2, 3, 4, and the other
            // one mirrors it.
            for (int lean : {0, 1}) {
                std::uint64_t bits = 0;
                for (int y = 0; y < 7; ++y) bits |= 1ull << (y * 5 + (lean ? y * 4 / 6 : 4 - y * 4 / 6));
                strokes.push_back(bits);
            }
            for (int i = 0; i < 48; ++i) {
                std::uint64_t bits = 0;
                // The same stroke can be drawn twice, in which case the OR leaves the glyph with
                // fewer distinct strokes than n.
                for (int n = 2 + int(random() % 3); n > 0; --n) bits |= strokes[random() % strokes.size()];
                out.push_back(bits);
            }
            return out;
        }();
        return glyphs;
    }

    // The upper limit is the width or height itself, not the last index, because the end
    // coordinates are exclusive.
    void clip(int& x0, int& y0, int& x1, int& y1) const {
        x0 = std::clamp(x0, 0, width_), x1 = std::clamp(x1, 0, width_);
        y0 = std::clamp(y0, 0, height_), y1 = std::clamp(y1, 0, height_);
    }

    // Does no bounds check; callers must have clipped their coordinates.
    void put(int x, int y, Colour c, std::uint8_t a) {
        std::uint8_t* p = &bgra_[(std::size_t(y) * width_ + x) * 4];
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = a;
    }

    // Checks each pixel, since text is not clipped beforehand and may run off any edge. Coverage
    // must lie in 0 to 255.
    void blend(int x, int y, Colour c, int coverage) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        std::uint8_t* p = &bgra_[(std::size_t(y) * width_ + x) * 4];
        const auto mix = [&](std::uint8_t under, std::uint8_t over) {
            // Adding 127 rounds to nearest. Ink 20 over 255 at coverage 85 gives (43350 + 1700 +
            // 127) / 255 = 177, where plain truncation would give 176.
            return std::uint8_t((under * (255 - coverage) + over * coverage + 127) / 255);
        };
        p[0] = mix(p[0], c.b), p[1] = mix(p[1], c.g), p[2] = mix(p[2], c.r);
    }

    int width_, height_;
    std::vector<std::uint8_t> bgra_;
};

// Draws one screen from top to bottom, with lengths in points multiplied by the scale. The fixed
// seed gives the same picture on each run, so byte counts and PSNR can be compared between runs;
// the order of the drawing calls is part of that, as they share one generator.
std::vector<std::uint8_t> screenLike(const Screen& screen) {
    std::mt19937 random(1234);
    const int s = screen.scale, w = screen.width, h = screen.height;
    const Colour background{242, 242, 247}, panel{255, 255, 255}, separator{198, 198, 200};
    const Colour ink{20, 20, 22}, secondary{120, 120, 128}, link{0, 110, 240};
    const Colour tints[] = {{255, 59, 48}, {52, 199, 89}, {0, 122, 255}, {255, 149, 0}, {175, 82, 222}, {90, 200, 250}};
    Canvas canvas(w, h);
    canvas.fill(0, 0, w, h, background);

    // Status bar and title.
    canvas.text(16 * s, 14 * s, 12 * s, 5, ink, random);
    canvas.text(w - 80 * s, 14 * s, 12 * s, 6, ink, random);
    canvas.text(16 * s, 60 * s, 28 * s, 9, ink, random);
    int y = 104 * s;

    // A photo across the width, as in a feed or a wallpaper tile.
    const int photoHeight = std::min(h / 5, w * 9 / 32);
    canvas.photo(16 * s, y, w - 16 * s, y + photoHeight, random);
    y += photoHeight + 16 * s;

    // Grouped list rows with icons, labels, values and separators, then paragraphs, until full.
    const int rowHeight = 44 * s;
    int row = 0;
    // Leaves the bottom 40 points for the tab bar. The test asks for a whole list row even when a
    // shorter text line comes next, so nothing runs into the bar.
    while (y + rowHeight < h - 40 * s) {
        // Cycles of 14: eight list rows of 44 points, then six text lines of 18 points.
        if (row % 14 < 8) {
            canvas.fill(16 * s, y, w - 16 * s, y + rowHeight, panel);
            canvas.fill(28 * s, y + 7 * s, 58 * s, y + 37 * s, tints[row % 6]);
            canvas.text(70 * s, y + 13 * s, 17 * s, 8 + int(random() % 14), ink, random);
            canvas.text(w - 120 * s, y + 14 * s, 15 * s, 5, row % 3 ? secondary : link, random);
            // Painted after the panel, over its last pixel row. For scales 1 to 3 the thickness
            // works out at one device pixel.
            canvas.fill(70 * s, y + rowHeight - std::max(1, s / 2), w - 16 * s, y + rowHeight, separator);
            y += rowHeight;
        } else {
            const int lineHeight = 18 * s;
            // The divisor equals the cell width that text() derives for this size, so the line
            // fills the space between the margins: at 1920 wide and scale 1, 1880 / 7 = 268
            // glyphs, or 1876 pixels.
            canvas.text(20 * s, y + 4 * s, 13 * s, (w - 40 * s) / (13 * s * 6 / 10), secondary, random);
            y += lineHeight;
        }
        ++row;
    }
    // Tab bar.
    canvas.fill(0, h - 40 * s, w, h, {249, 249, 249});
    // Each icon is centred in its fifth of the width; the first has the link colour, as the
    // selected tab.
    for (int i = 0; i < 5; ++i) canvas.fill(i * w / 5 + w / 10 - 12 * s, h - 34 * s, i * w / 5 + w / 10 + 12 * s, h - 12 * s, i ? secondary : link);
    return canvas.take();
}

Frame frameFor(const Screen& screen) {
    // Each screen is drawn once and then shared by all benchmarks of that name. The frame's
    // pointer shares ownership of the vector, so the pixels are not copied and outlive the call.
    static std::map<std::string, std::shared_ptr<std::vector<std::uint8_t>>> made;
    auto& bytes = made[screen.name];
    if (!bytes) bytes = std::make_shared<std::vector<std::uint8_t>>(screenLike(screen));
    return Frame{.width = screen.width,
                 .height = screen.height,
                 .stride = std::size_t(screen.width) * 4,
                 .data = std::shared_ptr<const std::uint8_t>(bytes, bytes->data())};
}

// ---- picture quality ----

// Exact area average of a BGRA picture: the ideal down-scaler to measure the real ones against.
std::vector<double> areaAverage(const Frame& frame, PixelSize to) {
    // The average is separable, so weights are worked out per axis and applied in two passes,
    // across and then down.
    const auto axis = [](int from, int to) {
        // For each output index: source index and weight pairs.
        std::vector<std::vector<std::pair<int, double>>> taps(to);
        const double step = double(from) / to;
        for (int i = 0; i < to; ++i) {
            // The output pixel covers begin to end in source coordinates. From 3 to 2 the step is
            // 1.5: output 0 takes source 0 with weight 0.667 and source 1 with 0.333, and output 1
            // takes source 1 with 0.333 and source 2 with 0.667.
            const double begin = i * step, end = begin + step;
            // The j < from test keeps a rounding error in end from reaching one past the last
            // source pixel.
            for (int j = int(begin); j < int(std::ceil(end)) && j < from; ++j) {
                const double cover = std::min(end, j + 1.0) - std::max(begin, double(j));
                if (cover > 0) taps[i].push_back({j, cover / step});
            }
        }
        return taps;
    };
    const auto across = axis(frame.width, to.width), down = axis(frame.height, to.height);
    // Holds the result of the first pass: target width, still the source height.
    std::vector<double> rows(std::size_t(to.width) * frame.height * 3);
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* src = frame.data.get() + y * frame.stride;
        for (int x = 0; x < to.width; ++x)
            for (auto [j, weight] : across[x])
                for (int c = 0; c < 3; ++c) rows[(std::size_t(y) * to.width + x) * 3 + c] += weight * src[j * 4 + 2 - c];
    }
    std::vector<double> out(std::size_t(to.width) * to.height * 3);
    for (int y = 0; y < to.height; ++y)
        for (auto [j, weight] : down[y])
            for (std::size_t i = 0; i < std::size_t(to.width) * 3; ++i)
                out[std::size_t(y) * to.width * 3 + i] += weight * rows[std::size_t(j) * to.width * 3 + i];
    // Kept as unrounded doubles, so the reference adds no rounding error of its own.
    return out;
}

// PSNR in dB of an RGB picture (interleaved, 3 bytes a pixel) against a reference.
template <typename Pixels>
double psnr(const Pixels& picture, const std::vector<double>& reference) {
    // The picture must hold at least as many values as the reference, in the same order and size.
    // An exact match makes the mean error zero and the result infinite; being off by one
    // everywhere gives about 48.1 dB.
    double sum = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double d = double(picture[i]) - reference[i];
        sum += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / (sum / reference.size()));
}

std::vector<std::uint8_t> bgraToRgb(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> rgb(bgra.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < bgra.size(); i += 4, j += 3) {
        rgb[j] = bgra[i + 2], rgb[j + 1] = bgra[i + 1], rgb[j + 2] = bgra[i];
    }
    return rgb;
}

std::vector<std::uint8_t> decodeRgb(tjhandle decoder, const unsigned char* jpeg, unsigned long size, PixelSize to) {
    std::vector<std::uint8_t> rgb(std::size_t(to.width) * to.height * 3);
    // The zero pitch tells TurboJPEG that rows are packed without padding, which matches the
    // buffer above.
    if (tjDecompress2(decoder, jpeg, size, rgb.data(), to.width, 0, to.height, TJPF_RGB, 0) != 0) std::abort();
    return rgb;
}

// ---- stream ----

void streamImaging(benchmark::State& state, Screen screen) {
    const Frame frame = frameFor(screen);
    // Made once outside the loop, so its construction is not timed and whatever it keeps is reused
    // from frame to frame.
    pavisto::StreamEncoder encoder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The result is created and destroyed within the iteration, so handling its memory counts
        // towards the time, unlike in streamLibraries, which writes to one buffer throughout.
        auto jpeg = encoder.streamJpeg(frame);
        if (!jpeg) std::abort();
        bytes = jpeg->size();
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["bytes"] = double(bytes);
}

// ARGBScale into a buffer made once, then tjCompress2 from it with a handle made once.
void streamLibraries(benchmark::State& state, Screen screen, libyuv::FilterMode filter, int subsampling, bool quality) {
    const Frame frame = frameFor(screen);
    const PixelSize to = pavisto::streamSize(screen.width, screen.height);
    std::vector<std::uint8_t> scaled(std::size_t(to.width) * to.height * 4);
    // tjBufSize gives the worst case for this size and subsampling, which is what allows
    // TJFLAG_NOREALLOC below.
    std::vector<unsigned char> out(tjBufSize(to.width, to.height, subsampling));
    tjhandle encoder = tjInitCompress();
    unsigned long size = 0;
    for (auto _ : state) {
        if (libyuv::ARGBScale(frame.data.get(), int(frame.stride), frame.width, frame.height, scaled.data(),
                              to.width * 4, to.width, to.height, filter) != 0) {
            std::abort();
        }
        // tjCompress2 replaces size with the length of the JPEG, so both arguments are set afresh
        // for each pass.
        unsigned char* buffer = out.data();
        size = out.size();
        if (tjCompress2(encoder, scaled.data(), to.width, to.width * 4, to.height, TJPF_BGRX, &buffer, &size,
                        subsampling, jpegQuality, TJFLAG_NOREALLOC) != 0) {
            std::abort();
        }
        benchmark::DoNotOptimize(size);
    }
    state.counters["bytes"] = double(size);
    // Runs after the timed loop, on what the last iteration left in scaled and out. psnr_scale
    // shows the loss from scaling alone; psnr adds that of the JPEG step.
    if (quality) {
        const auto reference = areaAverage(frame, to);
        tjhandle decoder = tjInitDecompress();
        state.counters["psnr_scale"] = psnr(bgraToRgb(scaled), reference);
        state.counters["psnr"] = psnr(decodeRgb(decoder, out.data(), size, to), reference);
        tjDestroy(decoder);
    }
    tjDestroy(encoder);
}

// ---- snapshot ----

void pngImaging(benchmark::State& state, Screen screen) {
    const Frame frame = frameFor(screen);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = pavisto::snapshotPng(frame);
        if (!png) std::abort();
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["bytes"] = double(bytes);
}

// spng alone on a picture already in RGBA, into its own buffer, one context per picture as it must be.
void pngLibrary(benchmark::State& state, Screen screen, PngSetting setting) {
    const Frame frame = frameFor(screen);
    std::vector<std::uint8_t> rgba(std::size_t(screen.width) * screen.height * 4);
    // libyuv names formats by little-endian word, so its ARGB is B, G, R, A in memory and its ABGR
    // is R, G, B, A. Converting here keeps the swizzle out of the floor.
    libyuv::ARGBToABGR(frame.data.get(), int(frame.stride), rgba.data(), screen.width * 4, screen.width, screen.height);
    std::size_t bytes = 0;
    for (auto _ : state) {
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        spng_ihdr ihdr{std::uint32_t(screen.width), std::uint32_t(screen.height), 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
        // Output mode, header and compression options all have to be set before spng_encode_image
        // starts encoding.
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        spng_set_ihdr(ctx, &ihdr);
        spng_set_srgb(ctx, 0);
        spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, setting.level);
        spng_set_option(ctx, SPNG_FILTER_CHOICE, setting.filters);
        // Left unset for -1, so that spng makes its own choice.
        if (setting.strategy >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, setting.strategy);
        if (spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) std::abort();
        int error = 0;
        // spng hands the finished buffer over to the caller, so it is freed separately from the
        // context. Both are released inside the loop and count towards the time.
        void* png = spng_get_png_buffer(ctx, &bytes, &error);
        if (!png) std::abort();
        benchmark::DoNotOptimize(png);
        std::free(png);
        spng_ctx_free(ctx);
    }
    state.counters["bytes"] = double(bytes);
}

const char* filterName(libyuv::FilterMode filter) {
    return filter == libyuv::kFilterBox ? "box" : "bilinear";
}

// Anything other than 4:4:4 and 4:2:2 is reported as 420, which suffices for the three values that
// main registers.
const char* subsamplingName(int subsampling) {
    return subsampling == TJSAMP_444 ? "444" : subsampling == TJSAMP_422 ? "422" : "420";
}

std::string pngFilterName(int filters) {
    switch (filters) {
        case SPNG_FILTER_CHOICE_NONE: return "none";
        case SPNG_FILTER_CHOICE_SUB: return "sub";
        case SPNG_FILTER_CHOICE_UP: return "up";
        case SPNG_FILTER_CHOICE_PAETH: return "paeth";
        case SPNG_FILTER_CHOICE_ALL: return "all";
        default: return std::to_string(filters);
    }
}

// Builds the middle of a variant's name: chosenPng becomes 1/up/rle, and the same with strategy -1
// becomes 1/up/spng.
std::string pngSettingName(PngSetting setting) {
    return std::to_string(setting.level) + "/" + pngFilterName(setting.filters) + "/" +
           (setting.strategy == Z_RLE ? "rle" : setting.strategy < 0 ? "spng" : std::to_string(setting.strategy));
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags, such as the name filter, out of argv before anything is
    // registered.
    benchmark::Initialize(&argc, argv);
    const auto add = [](const std::string& name, auto&&... args) {
        benchmark::RegisterBenchmark(name.c_str(), args...)->Unit(benchmark::kMillisecond);
    };
    for (const Screen& screen : screens) {
        const std::string size = screen.name;
        add("stream/imaging/" + size, streamImaging, screen);
        // With quality off, the floors report only bytes; PSNR comes from the variants.
        add("stream/floor/" + size, streamLibraries, screen, chosenFilter, chosenSubsampling, false);
        add("png/imaging/" + size, pngImaging, screen);
        add("png/floor/" + size, pngLibrary, screen, chosenPng);
    }
    std::vector<Screen> streamScreens(std::begin(screens), std::end(screens));
    // Only the stream variants get the 4K screen, as the scale filters are what it is there to
    // compare.
    streamScreens.push_back(uhd);
    for (const Screen& screen : streamScreens) {
        for (auto filter : {libyuv::kFilterBilinear, libyuv::kFilterBox})
            for (int subsampling : {TJSAMP_420, TJSAMP_422, TJSAMP_444})
                add(std::string("stream/variant/") + filterName(filter) + "/" + subsamplingName(subsampling) + "/" +
                        screen.name,
                    streamLibraries, screen, filter, subsampling, true);
    }
    // Level 1 is tried with both strategies and all five filter choices, higher levels only with
    // spng's strategy and two filters: 10 + 6 = 16 settings for each screen. chosenPng is among
    // them, so its floor also appears as a variant.
    std::vector<PngSetting> pngSettings;
    for (int strategy : {-1, Z_RLE})
        for (int filters : {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB, SPNG_FILTER_CHOICE_UP,
                            SPNG_FILTER_CHOICE_PAETH, SPNG_FILTER_CHOICE_ALL})
            pngSettings.push_back({1, filters, strategy});
    for (int level : {2, 3, 6})
        for (int filters : {SPNG_FILTER_CHOICE_UP, SPNG_FILTER_CHOICE_ALL}) pngSettings.push_back({level, filters, -1});
    for (const Screen& screen : screens)
        for (const PngSetting& setting : pngSettings)
            add("png/variant/" + pngSettingName(setting) + "/" + screen.name, pngLibrary, screen, setting);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
