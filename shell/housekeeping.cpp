/*
 * Ticks the open captures once a second on the work queue. Each wait's handler holds the timer and
 * schedules the next wait, so the chain keeps itself alive until a wait ends in an error.
 */
#include "shell/housekeeping.h"

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace pavisto {

namespace {

void schedule(Process& process, std::shared_ptr<boost::asio::steady_timer> timer) {
    // Counted from the previous deadline, not from now: a deadline of 10.0 s handled at 10.3 s is
    // followed by 11.0 s.
    timer->expires_at(timer->expiry() + std::chrono::seconds(1));
    timer->async_wait([&process, timer](const boost::system::error_code& error) {
        if (error) return;  // the timer is never cancelled; the process is ending
        process.captures.tick(process.clock.now());
        schedule(process, timer);
    });
}

}  // namespace

void startHousekeeping(Process& process) {
    auto timer = std::make_shared<boost::asio::steady_timer>(process.work);
    // Gives schedule() its starting point; a new timer's expiry is the clock's epoch, far in the
    // past.
    timer->expires_at(std::chrono::steady_clock::now());
    schedule(process, std::move(timer));
}

}  // namespace pavisto
