/*
 * Carries byte traffic of one TCP socket through Boost.Asio: reads go to a handler, sends wait in
 * a queue written one at a time. Each pending operation holds a shared_ptr to the connection, so
 * it outlives its last outside owner until they finish. The first error or a cancel is kept in
 * broken_, closes the socket and is what later calls report. Nothing here locks, so calls and
 * completions must not run concurrently.
 */
#include "http/asio_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace pavisto {

namespace asio = boost::asio;

AsioConnection::AsioConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

void AsioConnection::start() {}

void AsioConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
    if (broken_) {
        // Posted rather than called, so the handler never runs inside receive itself.
        asio::post(socket_.get_executor(), [handler = std::move(handler), error = broken_] { handler({}, false, error); });
        return;
    }
    // The maximum is raised first because clamp needs its lower bound no greater than its upper:
    // receive(0, 0) reads exactly one byte.
    maximum = std::max<std::size_t>(maximum, 1);
    minimum = std::clamp<std::size_t>(minimum, 1, maximum);
    Buffer buffer = std::move(spare_);
    if (buffer.size < maximum) buffer = {std::make_unique_for_overwrite<char[]>(maximum), maximum};
    // Taken before the lambda moves buffer away; the heap block keeps its address.
    char* const data = buffer.data.get();
    asio::async_read(socket_, asio::buffer(data, maximum), asio::transfer_at_least(minimum),
                     [self = shared_from_this(), buffer = std::move(buffer), handler = std::move(handler)](
                         const boost::system::error_code& error, std::size_t size) mutable {
                         const std::string_view bytes(buffer.data.get(), size);
                         // End of input leaves broken_ unset, so sends still go out.
                         if (error == asio::error::eof) {
                             handler(bytes, true, {});
                         } else if (error) {
                             self->end(error);
                             handler(bytes, false, self->broken_);
                         } else {
                             handler(bytes, false, {});
                         }
                         // Only now, since bytes points into this buffer while the handler runs.
                         if (!self->spare_.data) self->spare_ = std::move(buffer);
                     });
}

void AsioConnection::send(std::vector<SharedBytes> pieces, SendCompletion completion) {
    if (broken_) {
        asio::post(socket_.get_executor(), [completion = std::move(completion), error = broken_] { completion(error); });
        return;
    }
    // The send being written stays at the front until it completes, so a non-empty queue means a
    // write is running.
    const bool writing = !sends_.empty();
    sends_.push_back({std::move(pieces), std::move(completion)});
    if (!writing) writeFront();
}

void AsioConnection::limitUnsent(std::size_t bytes) {
    if (broken_) return;
    const int mark = static_cast<int>(std::clamp<std::size_t>(bytes, 1, INT_MAX));
    // A refusal costs only the bound: the connection works as before, so it is not an error.
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
}

void AsioConnection::writeFront() {
    std::vector<asio::const_buffer> buffers;
    for (const SharedBytes& piece : sends_.front().pieces)
        if (piece) buffers.push_back(asio::buffer(*piece));
    asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        PendingSend done = std::move(self->sends_.front());
        self->sends_.pop_front();
        if (error) {
            self->end(error);
            // broken_ rather than error: after a cancel this reports operation_canceled, not the
            // failure that closing caused.
            if (done.completion) done.completion(self->broken_);
            self->abandonSends(self->broken_);
            return;
        }
        // The next write starts before this completion runs, so a send made from inside it
        // simply queues behind.
        if (!self->sends_.empty()) self->writeFront();
        if (done.completion) done.completion({});
    });
}

void AsioConnection::abandonSends(std::error_code error) {
    // Ends even if a completion sends again, because broken_ is already set and send no longer
    // queues.
    while (!sends_.empty()) {
        PendingSend done = std::move(sends_.front());
        sends_.pop_front();
        if (done.completion) done.completion(error);
    }
}

// Pending handlers are not called from here; they run later from the executor.
void AsioConnection::cancel() {
    end(std::make_error_code(std::errc::operation_canceled));
}

void AsioConnection::end(std::error_code error) {
    if (broken_) return;  // a later error is only the consequence of the first
    broken_ = error;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace pavisto
