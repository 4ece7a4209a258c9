#pragma once
// Each connection's life up to its request line: wrap it in a Client, read up to the first CR LF,
// hand that line on, then read and throw away whatever else the peer sends.
//
// Any local process may connect without knowing the token, so a connection that says nothing
// must not keep its descriptor: one whose request line has not come within requestLineTimeout is
// closed, and past a limit of connections still waiting for their line the oldest of them is closed
// to make room. A parent writes its request line as soon as it connects, so neither touches it;
// once the line is routed neither applies any more (streams and parked snapshots run as long as
// they need).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "http/client.h"
#include "http/connection.h"

namespace pavisto {

// Loopback delivers a parent's request line within microseconds; five seconds leave room for a
// parent that is descheduled or swapping on a loaded machine, and bound what a silent stranger
// holds.
inline constexpr std::chrono::milliseconds requestLineTimeout{5000};
// How many connections may wait for their request line: a quarter of the descriptors the process
// may hold now, so strangers can never take the rest, and at most 256, far above what a parent
// has in flight at once.
std::size_t waitingForLineLimit();

// Called once per connection, with the first line decoded as UTF-8 (invalid bytes as U+FFFD).
using RequestLineHandler = std::function<void(std::string line, std::shared_ptr<Client> client)>;

class RequestIntake {
public:
    // Deadlines are read on `clock` and struck on `work`, where every connection's callbacks run
    // too. The clock outlives the intake.
    RequestIntake(boost::asio::any_io_executor work, const Clock& clock,
                  TimePoint::duration lineTimeout = requestLineTimeout,
                  std::size_t waitingLimit = waitingForLineLimit());
    ~RequestIntake();
    RequestIntake(const RequestIntake&) = delete;
    RequestIntake& operator=(const RequestIntake&) = delete;

    void serve(std::shared_ptr<Connection> connection, RequestLineHandler onLine);
    // Connections whose request line has not come yet.
    std::size_t waiting() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pavisto
