#pragma once
// One accepted TCP connection, as the client and the request intake see it. Every callback runs on
// the work queue. Implementations: AsioConnection (http/asio_connection.h) and tests' fakes.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace pavisto {

using SharedBytes = std::shared_ptr<const std::string>;

class Connection {
public:
    enum class State { failed, cancelled };
    using StateHandler = std::function<void(State, std::error_code)>;
    // bytes (possibly empty), whether the peer has finished sending, and an error or none.
    using ReceiveHandler = std::function<void(std::string_view bytes, bool isComplete, std::error_code)>;
    using SendCompletion = std::function<void(std::error_code)>;

    virtual ~Connection() = default;

    // An empty handler stops state reports reaching the program.
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    // Delivers between `minimum` and `maximum` bytes, or the end of input, or an error.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
    // Sends leave in the order handed over; each completion runs once its bytes were handed to the
    // system, or with the error that stopped them. The connection stays open for further sends.
    virtual void send(SharedBytes bytes, SendCompletion completion) = 0;
    // Tears the connection down. Outstanding receives and sends complete with an error.
    virtual void cancel() = 0;
};

}  // namespace pavisto
