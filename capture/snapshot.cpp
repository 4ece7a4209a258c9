/*
 * Answers a snapshot request from the newest frame if that is recent or the capture is live, and
 * otherwise queues it with a deadline.
 */
#include "capture/tunables.h"
#include "capture/capture.h"

namespace pavisto {

void Capture::snapshot(std::shared_ptr<Viewer> client) {
    // A snapshot request restarts the idle count.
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
        client->unavailable(Unavailable::noFrameYet);
        return;
    }
    snapshotEncoder_->answer(latest, client);
}

}  // namespace pavisto
