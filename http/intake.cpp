// Each connection's life up to routing: wrap it, read its request line, then drain it.
#include <memory>
#include <string>

#include "http/client.h"
#include "http/listener.h"
#include "http/request_head.h"
#include "http/route.h"
#include "shell/utf8.h"

namespace pavisto {

namespace {

// Reads and throws away whatever else the peer sends, until it stops or the connection fails.
void drain(const std::shared_ptr<Client>& client) {
    client->connection->receive(1, receiveMaximum, [client](std::string_view, bool isComplete, std::error_code error) {
        if (!isComplete && !error)
            drain(client);
        else
            client->close();
    });
}

void read(Process& process, const std::shared_ptr<Client>& client, const std::shared_ptr<RequestHead>& head) {
    client->connection->receive(
        1, receiveMaximum, [&process, client, head](std::string_view bytes, bool isComplete, std::error_code error) {
            switch (head->take(bytes, isComplete, static_cast<bool>(error))) {
            case RequestHead::Next::route:
                route(process, validUtf8(head->line()), client);
                drain(client);
                break;
            case RequestHead::Next::giveUp:
                client->close();
                break;
            case RequestHead::Next::readMore:
                read(process, client, head);
                break;
            }
        });
}

}  // namespace

void accept(Process& process, std::shared_ptr<Connection> connection) {
    auto client = std::make_shared<Client>(connection);
    // Only marks the client: the capture side reads the flag; releasing is the connection's job.
    connection->setStateHandler([client](Connection::State, std::error_code) { client->closed = true; });
    connection->start();
    read(process, client, std::make_shared<RequestHead>());
}

}  // namespace pavisto
