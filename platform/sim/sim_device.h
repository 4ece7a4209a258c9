#pragma once
// One simulated device: fixed identity and rate; pause flag and frame size changeable from any
// thread and read by the device's frame thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/device.h"
#include "platform/sim/scenario.h"

namespace pavisto::platform::sim {

class SimDevice {
public:
    explicit SimDevice(const DeviceSpec& wanted)
        : info{wanted.id, wanted.name, wanted.model}, fps(std::clamp(wanted.fps, 1, maxFramesPerSecond)) {
        resize(wanted.width, wanted.height);
    }

    const DeviceInfo info;
    const int fps;
    // Cleared on work when the device is unplugged; a device plugged in again is a new SimDevice.
    std::atomic<bool> attached{true};
    std::atomic<bool> paused{false};

    // Width and height travel in one atomic so a frame never mixes an old width with a new height.
    void resize(int width, int height) {
        auto w = static_cast<std::uint64_t>(std::clamp(width, 1, maxFrameEdge));
        auto h = static_cast<std::uint64_t>(std::clamp(height, 1, maxFrameEdge));
        size_.store(w << 32 | h, std::memory_order_relaxed);
    }
    std::pair<int, int> frameSize() const {
        std::uint64_t size = size_.load(std::memory_order_relaxed);
        return {static_cast<int>(size >> 32), static_cast<int>(size & 0xFFFFFFFF)};
    }

private:
    std::atomic<std::uint64_t> size_{0};
};

}  // namespace pavisto::platform::sim
