#include "http/client.h"

#include <memory>
#include <string>
#include <utility>

#include "http/wire.h"

namespace pavisto {

void Client::send(SharedBytes data, std::function<void()> then) {
    // Weak, so that bytes still on their way never keep a finished client alive.
    connection->send(std::move(data), [weak = weak_from_this(), then = std::move(then)](std::error_code error) {
        if (error) {
            if (auto client = weak.lock()) client->close();
        }
        if (then) then();
    });
}

void Client::close() {
    if (!connection->closed()) connection->cancel();
}

void Client::startStream() {
    static const SharedBytes head = std::make_shared<const std::string>(streamHead);
    // A part then stays in flight until all but a little of it has gone to the viewer, so the
    // rule in sendPart skips frames for a slow reader instead of queueing seconds of them in the
    // kernel.
    connection->limitUnsent(streamUnsentLimit);
    send(head);
}

void Client::sendPart(const SharedBytes& part) {
    if (closed() || sending_) return;
    sending_ = true;
    send(part, [weak = weak_from_this()] {
        if (auto client = weak.lock()) client->sending_ = false;
    });
}

void Client::respond(std::string_view status, std::string_view type, std::string_view body) {
    send(std::make_shared<const std::string>(plainResponse(status, type, body)), [weak = weak_from_this()] {
        if (auto client = weak.lock()) client->close();
    });
}

void Client::respondShared(std::string_view status, std::string_view type, SharedBytes body) {
    // The connection sends in the order handed over: the head leaves first.
    send(std::make_shared<const std::string>(plainResponseHead(status, type, body->size())));
    send(std::move(body), [weak = weak_from_this()] {
        if (auto client = weak.lock()) client->close();
    });
}

}  // namespace pavisto
