// The loopback listener: opened once at start-up, never stopped.
#include "http/listener.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/asio_connection.h"
#include "http/intake.h"
#include "shell/route.h"
#include "shell/devices.h"

namespace pavisto {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How long accepting rests when the process is out of descriptors or buffers.
constexpr std::chrono::milliseconds resourcePause{100};

enum class AcceptError { connection, resources, listener };

// Errors of one incoming connection, or of a passing shortage, are not the listener's: the
// process keeps serving once the shortage is over.
AcceptError classify(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return AcceptError::listener;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptError::resources;
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return AcceptError::connection;
    default:
        return AcceptError::listener;
    }
}

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Process& process, tcp::acceptor acceptor)
        : process_(process), acceptor_(std::move(acceptor)), pause_(process.work) {}

    void ready() {
        boost::system::error_code error;
        const auto endpoint = acceptor_.local_endpoint(error);
        process_.events.emit(Event{{"event", "ready"}, {"port", error ? 0 : endpoint.port()}, {"token", process_.token}});
        emitDevices(process_);
    }

    void acceptNext() {
        acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            self->accepted(error, std::move(socket));
        });
    }

private:
    void accepted(const boost::system::error_code& error, tcp::socket socket) {
        if (!error) {
            accept(process_, std::make_shared<AsioConnection>(std::move(socket)));
            acceptNext();
            return;
        }
        switch (classify(error)) {
        case AcceptError::connection:
            acceptNext();
            return;
        case AcceptError::resources:
            pause_.expires_after(resourcePause);
            pause_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->acceptNext(); });
            return;
        case AcceptError::listener:
            process_.events.logError("listener failed: " + error.message());
            ::_exit(1);
        }
    }

    Process& process_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
};

[[noreturn]] void cannotOpen(Process& process) {
    process.events.logError("could not open a local listener");
    ::_exit(1);
}

}  // namespace

void accept(Process& process, std::shared_ptr<Connection> connection) {
    serveConnection(std::move(connection), [&process](std::string line, std::shared_ptr<Client> client) {
        route(process, std::move(line), std::move(client));
    });
}

void openListener(Process& process) {
    tcp::acceptor acceptor(process.work);
    boost::system::error_code error;
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) cannotOpen(process);

    // The pending accept and the pause hold the listener for the life of the process.
    auto listener = std::make_shared<Listener>(process, std::move(acceptor));
    asio::post(process.work, [listener] {
        listener->ready();
        listener->acceptNext();
    });
}

}  // namespace pavisto
