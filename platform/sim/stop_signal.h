#pragma once
// Lets one thread sleep until an absolute deadline and another wake it at once to stop it.

#include <atomic>
#include <chrono>

namespace pavisto::platform::sim {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    // True once raised; false when the deadline has come first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::atomic<bool> raised_{false};
    int fd_ = -1;  // eventfd; without one, waits are cut into short slices that poll `raised_`
};

}  // namespace pavisto::platform::sim
