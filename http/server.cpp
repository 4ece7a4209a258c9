/*
 * Joins the listener, the intake and the request parser: an accepted connection goes to the
 * intake, its first line comes back to be parsed, and the result is either a stock reply or a call
 * of the application's handler.
 */
#include "http/server.h"

#include <utility>

#include "http/listener.h"

namespace pavisto {

Server::Server(boost::asio::io_context& work, const Clock& clock, std::string token, RequestHandler onRequest,
               TimePoint::duration lineTimeout, std::size_t waitingLimit)
    : work_(work),
      token_(std::move(token)),
      onRequest_(std::move(onRequest)),
      intake_(work.get_executor(), clock, lineTimeout, waitingLimit) {}

bool Server::listen(std::function<void(std::uint16_t port)> ready, std::function<void(std::string_view reason)> failed) {
    // The callbacks hold a plain `this`, and the listener is never stopped, so the Server must
    // outlive the running of `work_`.
    return openListener(work_, {.ready = std::move(ready),
                                .accepted = [this](std::shared_ptr<Connection> connection) { serve(std::move(connection)); },
                                .failed = std::move(failed)});
}

void Server::serve(std::shared_ptr<Connection> connection) {
    intake_.serve(std::move(connection), [this](std::string line, std::shared_ptr<Client> client) {
        RequestTarget target = parseRequestLine(line, token_);
        if (target.refusal) {
            client->reply(*target.refusal);
            return;
        }
        onRequest_({target.resource, std::move(target.device)}, std::move(client));
    });
}

}  // namespace pavisto
