#pragma once
// The program's handle on one accepted HTTP connection.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "http/connection.h"

namespace pavisto {

// Bytes of a stream viewer's output the kernel may hold unsent, beyond what the viewer's own
// receive buffer takes: less than a part, so a slow viewer is at most about two parts behind.
inline constexpr std::size_t streamUnsentLimit = 16 * 1024;

class Client : public std::enable_shared_from_this<Client> {
public:
    explicit Client(std::shared_ptr<Connection> connection) : connection(std::move(connection)) {}

    // Closed by close(), or because the connection failed; the connection keeps the record.
    bool closed() const { return connection->closed(); }
    // A stream part is on its way.
    bool sending() const { return sending_; }

    // Hands `data` to the connection; on an error closes the client, then runs `then` either way.
    // Completions hold the client only weakly.
    void send(SharedBytes data, std::function<void()> then = {});
    // Cancels the connection, unless it has already ended.
    void close();
    // The head of a Motion-JPEG stream; parts follow.
    void startStream();
    // One stream part (http/wire.h), shared by every watcher of a frame; dropped when closed or
    // while the previous part is still in flight.
    void sendPart(const SharedBytes& part);
    // One plain response, then close once it has been sent.
    void respond(std::string_view status, std::string_view type, std::string_view body);
    // The same around a body shared with other responses: only the head is made for this client.
    void respondShared(std::string_view status, std::string_view type, SharedBytes body);

    const std::shared_ptr<Connection> connection;

private:
    bool sending_ = false;
};

}  // namespace pavisto
