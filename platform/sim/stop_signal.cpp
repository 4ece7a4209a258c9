/*
 * Sleeps in ppoll on an eventfd until a deadline or raise. The atomic flag is what decides; the
 * eventfd only ends the sleep early.
 */
#include "platform/sim/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace pavisto::platform::sim {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
    // Set before the write, so a woken waiter finds it. The counter is never read back, so a raise
    // just before ppoll still ends that sleep.
    raised_.store(true, std::memory_order_release);
    if (fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (raised_.load(std::memory_order_acquire)) return true;
        auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return false;
        if (fd_ < 0) left = std::min<steady_clock::duration>(left, milliseconds(20));
        // timespec wants whole seconds and the rest: 1.5 s becomes 1 and 500000000.
        auto secondsLeft = duration_cast<seconds>(left);
        timespec timeout{static_cast<time_t>(secondsLeft.count()),
                         static_cast<long>(duration_cast<nanoseconds>(left - secondsLeft).count())};
        pollfd wake{fd_, POLLIN, 0};
        ::ppoll(fd_ >= 0 ? &wake : nullptr, fd_ >= 0 ? 1 : 0, &timeout, nullptr);
    }
}

}  // namespace pavisto::platform::sim
