#pragma once
// An HTTP client as the capture it watches sees it: what the capture says, put as HTTP answers.

#include <memory>

#include "capture/viewer.h"
#include "http/client.h"

namespace pavisto {

// A stream viewer or a snapshot request, whichever the client asked for.
class ClientViewer final : public StreamViewer, public SnapshotRequest {
public:
    explicit ClientViewer(std::shared_ptr<Client> client) : client(std::move(client)) {}

    bool closed() const override { return client->closed(); }
    void close() override { client->close(); }
    void startStream() override { client->startStream(); }
    void sendFrame(const SharedBytes& jpeg) override { client->sendPart(jpeg); }
    void sendSnapshot(const SharedBytes& png) override { client->sendPng(png); }
    void unavailable(Unavailable why) override { client->reply(replyFor(why)); }

    static Reply replyFor(Unavailable why) {
        switch (why) {
        case Unavailable::notConnected: return Reply::deviceNotConnected;
        case Unavailable::noFrameYet: return Reply::noFrameYet;
        case Unavailable::noFrameInTime: return Reply::noFrameInTime;
        case Unavailable::couldNotEncode: return Reply::couldNotEncode;
        }
        return Reply::couldNotEncode;
    }

    const std::shared_ptr<Client> client;
};

}  // namespace pavisto
