#pragma once
// A frame's pixels as R, G, B, A rows (8 bits each, opaque), made from whatever the frame holds:
// a raw frame one row at a time as they are asked for, a JPEG decoded whole first.

#include <cstdint>
#include <functional>

#include "platform/frame.h"
#include "capture/scratch.h"

namespace pavisto {

class RgbaRows {
public:
    // Reads the frame, which must outlive this; a JPEG is decoded here.
    explicit RgbaRows(const platform::Frame& frame);
    RgbaRows(const RgbaRows&) = delete;
    RgbaRows& operator=(const RgbaRows&) = delete;

    // False when the frame cannot be read.
    explicit operator bool() const { return static_cast<bool>(row_); }
    int width() const { return width_; }
    int height() const { return height_; }
    // Row `y` (0 <= y < height()), valid until the next call; null when it cannot be made.
    const std::uint8_t* row(int y) { return row_(y); }

private:
    int width_ = 0;
    int height_ = 0;
    Scratch rowBuffer_;
    Scratch opaque_;
    Scratch decoded_;
    Scratch planeRows_;  // a packed row as planes
    std::function<const std::uint8_t*(int y)> row_;
};

}  // namespace pavisto
