#pragma once
// An HTTP client as the capture it watches sees it.

#include <memory>

#include "capture/viewer.h"
#include "http/client.h"

namespace pavisto {

class ClientViewer final : public Viewer {
public:
    explicit ClientViewer(std::shared_ptr<Client> client) : client(std::move(client)) {}

    bool closed() const override { return client->closed(); }
    void close() override { client->close(); }
    void startStream() override { client->startStream(); }
    void sendPart(const SharedBytes& part) override { client->sendPart(part); }
    void respond(std::string_view status, std::string_view type, std::string_view body) override {
        client->respond(status, type, body);
    }
    void respondShared(std::string_view status, std::string_view type, const SharedBytes& body) override {
        client->respondShared(status, type, body);
    }

    const std::shared_ptr<Client> client;
};

}  // namespace pavisto
