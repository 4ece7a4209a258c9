#include "base/tunables.h"
#include "capture/capture.h"
#include "capture/imaging.h"

namespace pavisto {

void Capture::snapshot(std::shared_ptr<Viewer> client) {
    idleSince.reset();
    const TimePoint now = context.clock.now();
    if (latest && (now - lastFrameAt < waitingAfter || live)) {
        respondSnapshot(client);
        return;
    }
    snapshotWaiters.push_back({now + snapshotWaitLimit, std::move(client)});
}

void Capture::respondSnapshot(const std::shared_ptr<Viewer>& client) {
    if (!latest) {
        client->respond("503 Service Unavailable", "text/plain", "no frame yet");
        return;
    }
    const auto png = context.imaging.snapshotPng(*latest);
    if (!png) {
        client->respond("500 Internal Server Error", "text/plain", "could not encode");
        return;
    }
    client->respond("200 OK", "image/png", *png);
}

}  // namespace pavisto
