#pragma once
// One captured picture, as every backend hands it to the program.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pavisto::platform {

// 32-bit BGRA pixels (byte order B, G, R, A), rows `stride` bytes apart.
// Immutable once delivered: the producer never writes a buffer that a Frame still shares,
// so `latest` and every encoder may read it from any thread without copying.
struct Frame {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::shared_ptr<const std::uint8_t> pixels;
};

using FramePtr = std::shared_ptr<const Frame>;

}  // namespace pavisto::platform
