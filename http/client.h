#pragma once
// The program's handle on one accepted HTTP connection.

#include <functional>
#include <memory>
#include <string_view>

#include "http/connection.h"

namespace pavisto {

class Client : public std::enable_shared_from_this<Client> {
public:
    explicit Client(std::shared_ptr<Connection> connection) : connection(std::move(connection)) {}

    // Hands `data` to the connection; on an error closes the client, then runs `then` either way.
    // Completions hold the client only weakly.
    void send(SharedBytes data, std::function<void()> then = {});
    // At most once: stops state reports, then cancels the connection.
    void close();
    // One stream part around `jpeg`, unless closed or a part is still in flight.
    void sendFrame(std::string_view jpeg);
    // The same rules for a part already built (http/wire.h), shared by every watcher of a frame.
    void sendPart(const SharedBytes& part);
    // One plain response, then close once it has been sent.
    void respond(std::string_view status, std::string_view type, std::string_view body);

    const std::shared_ptr<Connection> connection;
    bool sending = false;
    bool closed = false;
};

}  // namespace pavisto
