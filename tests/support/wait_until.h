#pragma once
// A patient wait for what other threads and processes do.

#include <chrono>
#include <functional>
#include <thread>

namespace pavisto::testing {

// Generous: these bound waits on a loaded machine, they never measure speed.
inline constexpr std::chrono::milliseconds patience{20000};

// Polls `condition` until it holds; false when `limit` passes first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace pavisto::testing
