/*
 * Opens a loopback TCP acceptor and keeps at most one accept outstanding on the io_context. Each
 * result leads one of three ways: a new AsioConnection goes to the handler and the next accept
 * starts, a failed accept is retried at once or after a pause, or a lasting error is reported and
 * the loop ends. The pending operation owns the Listener between callbacks.
 */
#include "http/listener.h"

#include <cerrno>
#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/asio_connection.h"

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
    // The cases below are errno values, which the code holds only in the system category; the same
    // number in another category means something else.
    if (error.category() != boost::system::system_category()) return AcceptError::listener;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptError::resources;
    // Linux accept() passes on network errors already pending on the new socket, so EHOSTUNREACH,
    // say, concerns that one connection.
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
    Listener(asio::io_context& work, tcp::acceptor acceptor, ListenerHandlers handlers)
        : acceptor_(std::move(acceptor)), pause_(work), handlers_(std::move(handlers)) {}

    void ready() {
        boost::system::error_code error;
        const auto endpoint = acceptor_.local_endpoint(error);
        handlers_.ready(error ? 0 : endpoint.port());
    }

    void acceptNext() {
        acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            self->accepted(error, std::move(socket));
        });
    }

private:
    void accepted(const boost::system::error_code& error, tcp::socket socket) {
        if (!error) {
            handlers_.accepted(std::make_shared<AsioConnection>(std::move(socket)));
            acceptNext();
            return;
        }
        switch (classify(error)) {
        case AcceptError::connection:
            acceptNext();
            return;
        case AcceptError::resources:
            // A connection that could not be accepted stays queued and keeps the acceptor
            // readable, so accepting again at once would fail in a tight loop.
            pause_.expires_after(resourcePause);
            pause_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->acceptNext(); });
            return;
        case AcceptError::listener:
            // No accept follows, so the Listener goes once this callback is done. The reason
            // points into a temporary string, valid only during the call.
            handlers_.failed(error.message());
            return;
        }
    }

    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    ListenerHandlers handlers_;
};

}  // namespace

bool openListener(asio::io_context& work, ListenerHandlers handlers) {
    tcp::acceptor acceptor(work);
    boost::system::error_code error;
    // Each step runs only if the ones before it succeeded, so `error` keeps the first failure.
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return false;

    // The pending accept and the pause hold the listener for the life of the process.
    auto listener = std::make_shared<Listener>(work, std::move(acceptor), std::move(handlers));
    // Posted, so that no handler runs inside openListener; the port is announced before the first
    // accept starts.
    asio::post(work, [listener] {
        listener->ready();
        listener->acceptNext();
    });
    return true;
}

}  // namespace pavisto
