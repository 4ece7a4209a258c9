#pragma once
// The simulated screen: a BGRA test pattern that looks like a phone screen and is cheap to
// produce. The background (flat areas and text-like rows) is drawn once per frame size; each
// frame then only repaints the frame counter and the moving box.
//
//   top 1/16 of the height   top bar, dark grey, frame counter (white digits) in its left 3/4
//   next 2/5 of the rest     left half red,  right half green
//   next 1/5 of the rest     text band: black glyph rows on white; a magenta box crosses it
//   last 2/5 of the rest     left half blue, right half yellow

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pavisto::platform::sim {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const Rect&) const = default;
};

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Colour&) const = default;
};

inline constexpr Colour topBarColour{48, 48, 48};
inline constexpr Colour counterColour{255, 255, 255};
inline constexpr Colour upperLeftColour{255, 0, 0};
inline constexpr Colour upperRightColour{0, 255, 0};
inline constexpr Colour lowerLeftColour{0, 0, 255};
inline constexpr Colour lowerRightColour{255, 255, 0};
inline constexpr Colour paperColour{255, 255, 255};
inline constexpr Colour inkColour{0, 0, 0};
inline constexpr Colour boxColour{255, 0, 255};

inline constexpr int counterDigits = 8;

// Where each part of the pattern lies in a frame of a given size. Areas may be empty in tiny frames.
struct PatternLayout {
    int width = 0;
    int height = 0;
    Rect topBar;
    Rect counter;  // the digits' area, inside the left three quarters of the top bar
    Rect upperLeft;
    Rect upperRight;
    Rect text;
    Rect lowerLeft;
    Rect lowerRight;
    int digitWidth = 0;
    int digitHeight = 0;
    int digitGap = 0;
    int boxSize = 0;
    int boxStep = 0;  // pixels the box moves per frame
};

PatternLayout patternLayout(int width, int height);

// The box of frame `number`: it crosses the text band from side to side and back.
Rect movingBox(const PatternLayout& layout, std::uint64_t number);

// What a buffer shows besides the background, so that reusing it means repairing only that.
struct Overlay {
    bool valid = false;  // false: the buffer holds anything at all
    Rect box;
};

class PatternPainter {
public:
    PatternPainter(int width, int height);

    const PatternLayout& layout() const { return layout_; }
    std::size_t stride() const { return static_cast<std::size_t>(layout_.width) * 4; }
    std::size_t byteCount() const { return background_.size(); }

    // Paints frame `number` into `pixels` (byteCount() bytes, rows stride() apart). `overlay`
    // says what `pixels` holds now and is updated to what it holds afterwards.
    void paint(std::uint8_t* pixels, std::uint64_t number, Overlay& overlay) const;

private:
    void drawCounter(std::uint8_t* pixels, std::uint64_t number) const;

    PatternLayout layout_;
    std::vector<std::uint8_t> background_;
};

}  // namespace pavisto::platform::sim
