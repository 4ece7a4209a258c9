#include "http/client.h"

#include <memory>
#include <string>
#include <utility>

#include "http/wire.h"

namespace pavisto {

namespace {

SharedBytes shared(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

}  // namespace

void Client::send(std::vector<SharedBytes> pieces, std::function<void()> then) {
    // Weak, so that bytes still on their way never keep a finished client alive.
    connection->send(std::move(pieces), [weak = weak_from_this(), then = std::move(then)](std::error_code error) {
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
    static const SharedBytes head = shared(std::string(streamHead));
    // A part then stays in flight until all but a little of it has gone to the viewer, so the
    // rule in sendPart skips frames for a slow reader instead of queueing seconds of them in the
    // kernel.
    connection->limitUnsent(streamUnsentLimit);
    send({head});
}

void Client::sendPart(const SharedBytes& jpeg) {
    static const SharedBytes tail = shared(std::string(partTail));
    if (closed() || sending_) return;
    sending_ = true;
    send({shared(partHead(jpeg->size())), jpeg, tail}, [weak = weak_from_this()] {
        if (auto client = weak.lock()) client->sending_ = false;
    });
}

void Client::sendPng(const SharedBytes& png) {
    send({shared(plainResponseHead("200 OK", "image/png", png->size())), png}, [weak = weak_from_this()] {
        if (auto client = weak.lock()) client->close();
    });
}

void Client::reply(Reply reply) {
    const StockReply stock = stockReply(reply);
    send({shared(plainResponse(stock.status, "text/plain", stock.body))}, [weak = weak_from_this()] {
        if (auto client = weak.lock()) client->close();
    });
}

}  // namespace pavisto
