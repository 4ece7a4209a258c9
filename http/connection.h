#pragma once
// One accepted TCP connection, as the client and the request intake see it. Every callback runs on
// the work queue. Implementations: AsioConnection (http/asio_connection.h) and tests' fakes.

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/shared_bytes.h"

namespace pavisto {

class Connection {
public:
    // bytes (possibly empty), whether the peer has finished sending, and an error or none.
    using ReceiveHandler = std::function<void(std::string_view bytes, bool isComplete, std::error_code)>;
    using SendCompletion = std::function<void(std::error_code)>;

    virtual ~Connection() = default;

    virtual void start() = 0;
    // Delivers between `minimum` and `maximum` bytes, or the end of input, or an error.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
    // Sends leave in the order handed over, each one's pieces one after another as one gathered
    // write (none is copied); each completion runs once its bytes were handed to the system, or
    // with the error that stopped them. The connection stays open for further sends.
    virtual void send(std::vector<SharedBytes> pieces, SendCompletion completion) = 0;
    // From now on the system holds only about `bytes` of this connection's output unsent: a send
    // stays on its way until the rest of it fits under that, however large the system would let
    // its buffers grow for a peer that reads slowly.
    virtual void limitUnsent(std::size_t bytes) = 0;
    // Tears the connection down. Outstanding receives and sends complete with an error.
    virtual void cancel() = 0;
    // Whether the connection has ended: its transport failed or it was cancelled. The one record of
    // that, which the client and the captures read.
    virtual bool closed() const = 0;
};

}  // namespace pavisto
