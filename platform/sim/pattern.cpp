/*
 * Draws a test picture into caller-owned BGRA memory. patternLayout() derives the areas from the
 * frame size, and the PatternPainter constructor uses them to draw a background once. paint() then
 * copies that background, whole or just where the last overlay lay, and draws the counter and the
 * box from movingBox() on top. Drawing goes through Canvas, which clips to the image, so tiny
 * frames with empty or cut areas write nothing outside it. The result depends on the size and
 * frame number alone.
 */
#include "platform/sim/pattern.h"

#include <algorithm>
#include <cstring>

namespace pavisto::platform::sim {

namespace {

// Built from bytes in memory order, so a 32-bit store writes blue, green, red, alpha whatever the
// machine's byte order. Alpha is fully opaque.
std::uint32_t packed(Colour colour) {
    const std::uint8_t bgra[4] = {colour.blue, colour.green, colour.red, 255};
    std::uint32_t value;
    std::memcpy(&value, bgra, sizeof value);
    return value;
}

Rect intersect(Rect a, Rect b) {
    int left = std::max(a.x, b.x);
    int top = std::max(a.y, b.y);
    int right = std::min(a.x + a.width, b.x + b.width);
    int bottom = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that merely touch count as disjoint. The zero Rect makes the loops in fill() and
    // copyFrom() do nothing.
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

// Pixel writers for a tightly packed BGRA image; every rectangle is clipped to `clip` first.
struct Canvas {
    // Borrowed memory, which must hold height * stride() bytes.
    std::uint8_t* pixels;
    int width;
    int height;

    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
    Rect bounds() const { return {0, 0, width, height}; }

    void fill(Rect area, Colour colour, Rect clip) const {
        area = intersect(intersect(area, clip), bounds());
        const std::uint32_t value = packed(colour);
        for (int y = area.y; y < area.y + area.height; ++y) {
            // The row start is a byte offset; area.x is added after the cast and so counts whole
            // pixels.
            auto* row = reinterpret_cast<std::uint32_t*>(pixels + y * stride()) + area.x;
            std::fill_n(row, area.width, value);
        }
    }
    void fill(Rect area, Colour colour) const { fill(area, colour, bounds()); }

    // `source` must have the same size and stride as this canvas, since one offset serves both.
    void copyFrom(const std::uint8_t* source, Rect area) const {
        area = intersect(area, bounds());
        for (int y = area.y; y < area.y + area.height; ++y) {
            std::size_t offset = y * stride() + static_cast<std::size_t>(area.x) * 4;
            std::memcpy(pixels + offset, source + offset, static_cast<std::size_t>(area.width) * 4);
        }
    }
};

// Scrambles a number without keeping any state, so the text rows come out the same each time a
// given size is drawn. The products wrap around, as unsigned arithmetic allows.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Rows of 3x5 block glyphs grouped into words, with ragged line ends, like a page of text.
void drawText(const Canvas& canvas, Rect band) {
    // A 1080x1920 frame gets scale 1080/400 = 2: glyphs 6 wide in cells of 8, and 10 high in lines
    // of 14, which leaves one blank unit beside and two below each glyph.
    const int scale = std::max(1, std::min(canvas.width, canvas.height) / 400);
    const int cellWidth = 4 * scale;
    const int lineHeight = 7 * scale;
    const int margin = 2 * scale;
    int line = 0;
    for (int y = band.y + margin; y + 5 * scale <= band.y + band.height - margin; y += lineHeight, ++line) {
        std::uint64_t random = mix(static_cast<std::uint64_t>(line));
        // Cuts up to a quarter of the width off the line. The + 1 also keeps the divisor above
        // zero for widths below 4.
        const int lineEnd = canvas.width - margin - static_cast<int>(random % (canvas.width / 4 + 1));
        int x = margin;
        int column = 0;
        while (x + 3 * scale <= lineEnd) {
            random = mix(random);
            // Words are 2 to 8 glyphs long; the line end may cut the last one short.
            const int wordLength = 2 + static_cast<int>(random % 7);
            for (int i = 0; i < wordLength && x + 3 * scale <= lineEnd; ++i, x += cellWidth, ++column) {
                std::uint64_t bits = mix(random + static_cast<std::uint64_t>(column)) & 0x7FFF;
                // With no bits set the glyph would be an unintended gap within a word.
                if (bits == 0) bits = 0x5A5A;
                for (int cell = 0; cell < 15; ++cell) {
                    if (bits >> cell & 1) {
                        // Bits run row by row, three to a row: cell 7 is column 1 of row 2.
                        Rect block{x + cell % 3 * scale, y + cell / 3 * scale, scale, scale};
                        canvas.fill(block, inkColour, band);
                    }
                }
            }
            // One more blank cell separates the words.
            x += cellWidth;
        }
    }
}

// Seven-segment masks, bit 0 = top, then clockwise, bit 6 = middle.
constexpr std::uint8_t segmentsOf[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace

// Neighbouring areas share their computed edges, so rounding leaves no gaps, and an odd width
// gives its spare column to the right half. For 1080x1920 the bar is 120 high and 1800 remain, so
// the text band runs from 120+720 = 840 to 120+1080 = 1200.
PatternLayout patternLayout(int width, int height) {
    PatternLayout layout;
    layout.width = width;
    layout.height = height;
    const int barHeight = std::max(1, height / 16);
    const int rest = height - barHeight;
    const int textTop = barHeight + rest * 2 / 5;
    const int textBottom = barHeight + rest * 3 / 5;
    const int middle = width / 2;
    layout.topBar = {0, 0, width, std::min(barHeight, height)};
    layout.upperLeft = {0, barHeight, middle, textTop - barHeight};
    layout.upperRight = {middle, barHeight, width - middle, textTop - barHeight};
    layout.text = {0, textTop, width, textBottom - textTop};
    layout.lowerLeft = {0, textBottom, middle, height - textBottom};
    layout.lowerRight = {middle, textBottom, width - middle, height - textBottom};

    layout.digitHeight = std::max(1, barHeight * 5 / 8);
    layout.digitWidth = std::max(1, layout.digitHeight / 2);
    layout.digitGap = std::max(1, layout.digitWidth / 3);
    Rect digits{barHeight / 4, (barHeight - layout.digitHeight) / 2,
                counterDigits * layout.digitWidth + (counterDigits - 1) * layout.digitGap, layout.digitHeight};
    // At 1080x1920 the digits need 8*37 + 7*12 = 380 pixels from x = 30, well inside the limit of
    // 810. In a narrow frame the area is cut, and drawCounter() clips to it.
    layout.counter = intersect(digits, {0, 0, width * 3 / 4, layout.topBar.height});

    // Limited by the width too, so the span in movingBox() cannot go below zero.
    layout.boxSize = std::min(width, layout.text.height * 3 / 5);
    layout.boxStep = std::max(1, width / 90);
    return layout;
}

Rect movingBox(const PatternLayout& layout, std::uint64_t number) {
    if (layout.boxSize <= 0) return {};
    const std::uint64_t span = static_cast<std::uint64_t>(layout.width - layout.boxSize);
    std::uint64_t x = 0;
    if (span > 0) {
        // Position along a round trip of 2 * span pixels; the second half is mirrored into the way
        // back. With width 1080, box 216 and step 12 the span is 864: frame 72 is at the right
        // edge, and frame 73 gives 876 and so x = 1728-876 = 852. Reducing `number` first keeps
        // the product small without changing the result, and a span of zero is skipped because it
        // would be the divisor.
        const std::uint64_t travel = number % (2 * span) * static_cast<std::uint64_t>(layout.boxStep) % (2 * span);
        x = travel <= span ? travel : 2 * span - travel;
    }
    return {static_cast<int>(x), layout.text.y + (layout.text.height - layout.boxSize) / 2, layout.boxSize,
            layout.boxSize};
}

PatternPainter::PatternPainter(int width, int height)
    : layout_(patternLayout(width, height)),
      background_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    const Canvas canvas{background_.data(), width, height};
    canvas.fill(layout_.topBar, topBarColour);
    canvas.fill(layout_.upperLeft, upperLeftColour);
    canvas.fill(layout_.upperRight, upperRightColour);
    canvas.fill(layout_.text, paperColour);
    canvas.fill(layout_.lowerLeft, lowerLeftColour);
    canvas.fill(layout_.lowerRight, lowerRightColour);
    // Comes after the paper fill, which would otherwise cover the glyphs.
    drawText(canvas, layout_.text);
}

// `overlay` must belong to this very buffer and to a frame of this size. A reused buffer may be
// several frames old, so the box to erase is the one recorded there, not that of the previous
// frame number.
void PatternPainter::paint(std::uint8_t* pixels, std::uint64_t number, Overlay& overlay) const {
    const Canvas canvas{pixels, layout_.width, layout_.height};
    if (overlay.valid) {
        canvas.copyFrom(background_.data(), overlay.box);
        // The counter is restored as well, because drawCounter() fills lit segments only and old
        // digits would show through.
        canvas.copyFrom(background_.data(), layout_.counter);
    } else {
        std::memcpy(pixels, background_.data(), background_.size());
    }
    drawCounter(pixels, number);
    overlay.box = movingBox(layout_, number);
    canvas.fill(overlay.box, boxColour);
    overlay.valid = true;
}

void PatternPainter::drawCounter(std::uint8_t* pixels, std::uint64_t number) const {
    const Canvas canvas{pixels, layout_.width, layout_.height};
    const int w = layout_.digitWidth;
    const int h = layout_.digitHeight;
    const int t = std::max(1, h / 8);
    const int x0 = layout_.topBar.height / 4;
    const int y = (layout_.topBar.height - h) / 2;
    // Goes from the last digit to the first, taking number % 10 each time. Short numbers get
    // leading zeros, and 100000000 shows as 00000000 because only the lowest eight digits fit.
    for (int position = counterDigits - 1; position >= 0; --position, number /= 10) {
        const int x = x0 + position * (w + layout_.digitGap);
        // The order must match the bit order of segmentsOf. Upper and lower strokes meet even for
        // odd heights: with h = 75 the upper one covers rows 0 to 37 and the lower one starts at
        // row 37.
        const Rect segments[7] = {
            {x, y, w, t},                          // top
            {x + w - t, y, t, (h + 1) / 2},        // upper right
            {x + w - t, y + h / 2, t, h - h / 2},  // lower right
            {x, y + h - t, w, t},                  // bottom
            {x, y + h / 2, t, h - h / 2},          // lower left
            {x, y, t, (h + 1) / 2},                // upper left
            {x, y + h / 2 - t / 2, w, t},          // middle
        };
        const std::uint8_t mask = segmentsOf[number % 10];
        for (int s = 0; s < 7; ++s) {
            if (mask >> s & 1) canvas.fill(segments[s], counterColour, layout_.counter);
        }
    }
}

}  // namespace pavisto::platform::sim
