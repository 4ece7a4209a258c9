/*
 * Builds a one-colour BGRA frame in memory for tests, with rows packed at four bytes per pixel and
 * no padding, so a width of 640 gives a stride of 2560.
 */
#pragma once

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/frame.h"

namespace pavisto::testing {

// A frame of one solid BGRA colour, made at `capturedAt`.
inline platform::FramePtr solidFrame(int width, int height, std::uint32_t bgra = 0xff336699,
                                     std::chrono::steady_clock::time_point capturedAt = {}) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[stride * height]);
    for (std::size_t i = 0; i < stride * height; i += 4) std::memcpy(&pixels[i], &bgra, 4);
    platform::Frame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    // Shares ownership with the array, so the pixels live as long as the frame's data pointer and
    // are freed with delete[].
    frame.data = std::shared_ptr<const std::uint8_t>(pixels, pixels.get());
    frame.capturedAt = capturedAt;
    return std::make_shared<platform::Frame>(std::move(frame));
}

}  // namespace pavisto::testing
