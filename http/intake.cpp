#include "http/intake.h"

#include <utility>

#include "base/utf8.h"
#include "http/request_head.h"

namespace pavisto {

namespace {

void drain(const std::shared_ptr<Client>& client) {
    client->connection->receive(1, receiveMaximum, [client](std::string_view, bool isComplete, std::error_code error) {
        if (!isComplete && !error)
            drain(client);
        else
            client->close();
    });
}

void read(const std::shared_ptr<Client>& client, const std::shared_ptr<RequestHead>& head,
          const std::shared_ptr<RequestLineHandler>& onLine) {
    client->connection->receive(
        1, receiveMaximum, [client, head, onLine](std::string_view bytes, bool isComplete, std::error_code error) {
            switch (head->take(bytes, isComplete, static_cast<bool>(error))) {
            case RequestHead::Next::route:
                (*onLine)(validUtf8(head->line()), client);
                drain(client);
                break;
            case RequestHead::Next::giveUp:
                client->close();
                break;
            case RequestHead::Next::readMore:
                read(client, head, onLine);
                break;
            }
        });
}

}  // namespace

void serveConnection(std::shared_ptr<Connection> connection, RequestLineHandler onLine) {
    auto client = std::make_shared<Client>(connection);
    connection->start();
    read(client, std::make_shared<RequestHead>(), std::make_shared<RequestLineHandler>(std::move(onLine)));
}

}  // namespace pavisto
