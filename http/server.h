#pragma once
// The loopback HTTP server: the listener, each connection's intake up to its request line, and the
// line's parser. It answers alone what needs no one else (not a GET with a target, a wrong token,
// an unknown resource) and hands every other request, parsed, to the application with its client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "http/client.h"
#include "http/connection.h"
#include "http/intake.h"
#include "http/request_target.h"

namespace pavisto {

class Server {
public:
    // Called on work, once per accepted request.
    using RequestHandler = std::function<void(Request request, std::shared_ptr<Client> client)>;

    // `clock` times the wait for each request line (http/intake.h).
    Server(boost::asio::io_context& work, const Clock& clock, std::string token, RequestHandler onRequest,
           TimePoint::duration lineTimeout = requestLineTimeout,
           std::size_t waitingLimit = waitingForLineLimit());

    // Opens the listener on 127.0.0.1 (see http/listener.h); false when none could be opened.
    // `ready` and `failed` are called on work.
    bool listen(std::function<void(std::uint16_t port)> ready, std::function<void(std::string_view reason)> failed);
    // One accepted connection: its request line parsed and answered or handed on, the rest of
    // what the peer sends drained.
    void serve(std::shared_ptr<Connection> connection);
    // Connections whose request line has not come yet.
    std::size_t waiting() const { return intake_.waiting(); }

private:
    boost::asio::io_context& work_;
    const std::string token_;
    const RequestHandler onRequest_;
    RequestIntake intake_;
};

}  // namespace pavisto
