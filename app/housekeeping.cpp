/*
 * Keeps one timer going on `work`: each pass arms the next wait only after its tick has returned.
 */
#include "app/housekeeping.h"

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace pavisto {

namespace {

void schedule(App& app, std::shared_ptr<boost::asio::steady_timer> timer) {
    timer->expires_at(timer->expiry() + std::chrono::seconds(1));
    // The handler's copy of `timer` keeps it alive between passes.
    timer->async_wait([&app, timer](const boost::system::error_code& error) {
        if (error) return;  // the timer is never cancelled; the process is ending
        app.captures.tick(app.clock.now());
        schedule(app, timer);
    });
}

}  // namespace

void startHousekeeping(App& app) {
    auto timer = std::make_shared<boost::asio::steady_timer>(app.work);
    // schedule() adds a second to the expiry already set, so the base must be now.
    timer->expires_at(std::chrono::steady_clock::now());
    schedule(app, std::move(timer));
}

}  // namespace pavisto
