#pragma once
// Turns the test pattern into Frames, reusing pixel buffers that nobody holds any more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/frame.h"
#include "platform/sim/pattern.h"

namespace pavisto::platform::sim {

// A pixel buffer that the maker lends to Frames. `lent` is cleared (release) when the last Frame
// sharing the buffer lets go, so the maker may paint it again once it reads false (acquire).
struct PixelBuffer {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[]> bytes;
    Overlay overlay;
    std::atomic<bool> lent{false};
};

// Used by one thread at a time (a device's frame thread, or a benchmark).
class FrameMaker {
public:
    // Buffers held downstream at once: the output's waiting frame, the frame being delivered,
    // the capture's latest and the ones being encoded. Beyond that the consumer is stuck.
    static constexpr std::size_t maxBuffers = 8;

    // The next frame at this size, numbered from 0, made at `capturedAt`; null when every buffer
    // is still lent.
    FramePtr next(int width, int height,
                  std::chrono::steady_clock::time_point capturedAt = std::chrono::steady_clock::now());

    std::uint64_t framesMade() const { return number_; }
    std::size_t buffersAllocated() const { return pool_.size(); }

private:
    std::shared_ptr<PixelBuffer> freeBuffer(int width, int height);

    std::unique_ptr<PatternPainter> painter_;
    std::vector<std::shared_ptr<PixelBuffer>> pool_;
    std::uint64_t number_ = 0;
};

}  // namespace pavisto::platform::sim
