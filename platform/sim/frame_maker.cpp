#include "platform/sim/frame_maker.h"

#include <algorithm>

namespace pavisto::platform::sim {

std::shared_ptr<PixelBuffer> FrameMaker::freeBuffer(int width, int height) {
    auto isFree = [](const std::shared_ptr<PixelBuffer>& buffer) {
        return !buffer->lent.load(std::memory_order_acquire);
    };
    // Buffers of an old size are of no more use once they come back.
    std::erase_if(pool_, [&](const auto& buffer) {
        return (buffer->width != width || buffer->height != height) && isFree(buffer);
    });
    auto found = std::find_if(pool_.begin(), pool_.end(), isFree);
    if (found != pool_.end()) return *found;
    if (pool_.size() >= maxBuffers) return nullptr;
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(painter_->byteCount());
    pool_.push_back(buffer);
    return buffer;
}

FramePtr FrameMaker::next(int width, int height, std::chrono::steady_clock::time_point capturedAt) {
    if (!painter_ || painter_->layout().width != width || painter_->layout().height != height) {
        painter_ = std::make_unique<PatternPainter>(width, height);
    }
    auto buffer = freeBuffer(width, height);
    if (!buffer) return nullptr;
    painter_->paint(buffer->bytes.get(), number_++, buffer->overlay);
    buffer->lent.store(true, std::memory_order_relaxed);
    // The deleter keeps the buffer alive for as long as any Frame shares it, even after the
    // maker has gone, and hands it back when the last one lets go.
    Frame frame;
    frame.format = PixelFormat::bgra;
    frame.width = width;
    frame.height = height;
    frame.stride = painter_->stride();
    frame.data = std::shared_ptr<const std::uint8_t>(
        buffer->bytes.get(), [buffer](const std::uint8_t*) { buffer->lent.store(false, std::memory_order_release); });
    frame.capturedAt = capturedAt;
    return std::make_shared<const Frame>(std::move(frame));
}

}  // namespace pavisto::platform::sim
