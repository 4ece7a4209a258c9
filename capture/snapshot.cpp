#include "capture/capture.h"
#include "capture/imaging.h"
#include "base/tunables.h"

namespace pavisto {

void Capture::snapshot(std::shared_ptr<Client> client) {
    idleSince.reset();
    const TimePoint now = process.clock.now();
    if (latest && (now - lastFrameAt < waitingAfterSeconds || live)) {
        respondSnapshot(client);
        return;
    }
    snapshotWaiters.push_back({now + snapshotWaitSeconds, std::move(client)});
}

void Capture::respondSnapshot(const std::shared_ptr<Client>& client) {
    if (!latest) {
        client->respond("503 Service Unavailable", "text/plain", "no frame yet");
        return;
    }
    const auto png = process.imaging.snapshotPng(*latest);
    if (!png) {
        client->respond("500 Internal Server Error", "text/plain", "could not encode");
        return;
    }
    client->respond("200 OK", "image/png", *png);
}

}  // namespace pavisto
