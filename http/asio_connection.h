#pragma once
// The Connection of one accepted TCP socket, on Boost.Asio. It owns its socket and keeps itself
// alive through its own completions, which all run on the socket's executor (the work queue).

#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/connection.h"

namespace pavisto {

class AsioConnection final : public Connection, public std::enable_shared_from_this<AsioConnection> {
public:
    explicit AsioConnection(boost::asio::ip::tcp::socket socket);

    void start() override;
    // One receive at a time. The end of input arrives as isComplete without an error.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override;
    // Asio allows one write in flight per socket, so later sends wait here, in order.
    void send(std::vector<SharedBytes> pieces, SendCompletion completion) override;
    // TCP_NOTSENT_LOWAT: the socket counts as writable only below the mark, so the write in flight
    // waits for the peer instead of completing into the send buffer.
    void limitUnsent(std::size_t bytes) override;
    // Once: a connection that has already ended stays as it is.
    void cancel() override;
    bool closed() const override { return static_cast<bool>(broken_); }

private:
    struct PendingSend {
        std::vector<SharedBytes> pieces;
        SendCompletion completion;
    };
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    void writeFront();
    void abandonSends(std::error_code error);
    // A transport error or a cancel ends the connection. The socket is closed at once, so that its
    // descriptor is released even if nobody ever cancels.
    void end(std::error_code error);

    boost::asio::ip::tcp::socket socket_;
    std::deque<PendingSend> sends_;  // the front one is in flight
    // A receive handler may issue the next receive while it still reads its bytes, so two buffers
    // take turns.
    Buffer spare_;
    std::error_code broken_;  // why the connection ended; none while it is open
};

}  // namespace pavisto
