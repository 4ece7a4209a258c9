#include "platform/sim/frame_source.h"

#include <chrono>
#include <exception>

#include "platform/sim/frame_maker.h"
#include "platform/sim/sim_log.h"

namespace pavisto::platform::sim {

FrameSource::FrameSource(std::shared_ptr<SimDevice> device, std::shared_ptr<VideoOutput> output)
    : device_(std::move(device)), output_(std::move(output)), thread_([this] { run(); }) {}

FrameSource::~FrameSource() {
    stop_.raise();
    thread_.join();
}

void FrameSource::run() {
    using namespace std::chrono;
    // Tick n falls at start + n/fps, computed afresh each time, so the rate never drifts.
    const auto start = steady_clock::now();
    const auto fps = static_cast<std::uint64_t>(device_->fps);
    auto tickTime = [&](std::uint64_t n) { return start + nanoseconds(n * 1'000'000'000 / fps); };
    try {
        FrameMaker maker;
        std::uint64_t tick = 0;
        while (!stop_.waitUntil(tickTime(tick))) {
            if (device_->attached.load(std::memory_order_acquire) && !device_->paused.load(std::memory_order_acquire)) {
                auto [width, height] = device_->frameSize();
                // Made at its tick: the device's own clock, as a camera stamps its frames.
                if (auto frame = maker.next(width, height, tickTime(tick))) output_->offer(std::move(frame));
            }
            ++tick;
            // After a stall, carry on at the next tick still ahead instead of catching up in a burst.
            const auto now = steady_clock::now();
            if (tickTime(tick) < now) {
                tick = static_cast<std::uint64_t>(duration_cast<nanoseconds>(now - start).count()) * fps / 1'000'000'000 + 1;
            }
        }
    } catch (const std::exception& e) {
        simLog("frames of " + jsonQuoted(device_->info.id) + " stopped: " + e.what());
    }
}

}  // namespace pavisto::platform::sim
