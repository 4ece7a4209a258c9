#pragma once
// The loopback listener: opened once, never stopped. What it meets it reports through handlers,
// all called on `work`; what they lead to (events, routing, ending the process) is not its business.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/connection.h"

namespace pavisto {

struct ListenerHandlers {
    // Listening at `port` (0 when the system will not say which).
    std::function<void(std::uint16_t port)> ready;
    // Each accepted connection, before the next accept.
    std::function<void(std::shared_ptr<Connection> connection)> accepted;
    // The listener cannot go on; `reason` is the system's message.
    std::function<void(std::string_view reason)> failed;
};

// On 127.0.0.1, at a port the system picks; false when no listener could be opened. Accepting
// rests for a moment while the process is out of descriptors or buffers, and carries on past the
// errors of single connections.
bool openListener(boost::asio::io_context& work, ListenerHandlers handlers);

}  // namespace pavisto
