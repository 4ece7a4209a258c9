#pragma once
// The program's handle on one accepted HTTP connection, and every answer it can give.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "http/connection.h"
#include "http/replies.h"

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

    // Hands `pieces` to the connection as one write; on an error closes the client, then runs
    // `then` either way. Completions hold the client only weakly.
    void send(std::vector<SharedBytes> pieces, std::function<void()> then = {});
    // Cancels the connection, unless it has already ended.
    void close();
    // The head of a Motion-JPEG stream; parts follow.
    void startStream();
    // One stream part around `jpeg`, which every watcher of a frame shares: dropped when closed
    // or while the previous part is still in flight.
    void sendPart(const SharedBytes& jpeg);
    // A snapshot's PNG, shared with the other answers for its frame; then close.
    void sendPng(const SharedBytes& png);
    // One of the stock replies; then close.
    void reply(Reply reply);

    const std::shared_ptr<Connection> connection;

private:
    bool sending_ = false;
};

}  // namespace pavisto
