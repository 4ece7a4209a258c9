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

    void setStateHandler(StateHandler handler) override;
    void start() override;
    // One receive at a time. The end of input arrives as isComplete without an error.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override;
    // Asio allows one write in flight per socket, so later sends wait here, in order.
    void send(SharedBytes bytes, SendCompletion completion) override;
    void cancel() override;

private:
    struct PendingSend {
        SharedBytes bytes;
        SendCompletion completion;
    };
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    // Travels with each receive. Dropped without having run only when the io_context is destroyed
    // with the receive pending: then nothing will ever close the connection, so its state
    // handler's hold on the client (which holds this connection) ends here.
    // The completion takes `connection` out as it runs.
    struct UnrunReceive {
        std::shared_ptr<AsioConnection> connection;
        explicit UnrunReceive(std::shared_ptr<AsioConnection> connection) : connection(std::move(connection)) {}
        UnrunReceive(UnrunReceive&&) = default;
        ~UnrunReceive() {
            if (connection) connection->stateHandler_ = nullptr;
        }
    };

    void writeFront();
    // A transport error: reported once as failed; the socket is closed so that its descriptor is
    // released even if nobody ever cancels.
    void fail(std::error_code error);
    void abandonSends(std::error_code error);

    boost::asio::ip::tcp::socket socket_;
    StateHandler stateHandler_;
    std::deque<PendingSend> sends_;  // the front one is in flight
    // A receive handler may issue the next receive while it still reads its bytes, so two buffers
    // take turns.
    Buffer spare_;
    std::error_code broken_;  // set once failed or cancelled
};

}  // namespace pavisto
