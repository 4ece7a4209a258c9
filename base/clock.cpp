#include "base/clock.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace pavisto {

namespace {

class SteadyAlarm final : public Alarm {
public:
    explicit SteadyAlarm(boost::asio::any_io_executor work) : timer_(std::move(work)) {}

    void set(TimePoint at, std::function<void()> ring) override {
        timer_.expires_at(at);
        // Destroying the timer completes a wait not yet due with an error.
        timer_.async_wait([ring = std::move(ring)](const boost::system::error_code& error) {
            if (!error) ring();
        });
    }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<Alarm> SteadyClock::alarm(boost::asio::any_io_executor work) const {
    return std::make_unique<SteadyAlarm>(std::move(work));
}

}  // namespace pavisto
