/*
 * One supervision step of a capture: it answers overdue snapshot requests, reports a silent device
 * once, then returns whether the capture should go on. Closed clients are pruned first so that
 * they do not count as watching.
 */
#include "capture/tunables.h"
#include "capture/capture.h"

namespace pavisto {

bool Capture::tick(TimePoint now) {
    pruneClosedClients();

    std::vector<SnapshotWaiter> expired;
    std::erase_if(snapshotWaiters, [&](SnapshotWaiter& waiter) {
        if (waiter.deadline > now) return false;
        expired.push_back(std::move(waiter));
        return true;
    });
    // Answered only after erase_if has finished, so no client is called while the list is being
    // rearranged.
    for (const auto& waiter : expired)
        waiter.client->unavailable(Unavailable::noFrameInTime);

    if (live) {
        if (now - lastFrameAt > waitingAfter) {
            live = false;
            reportedWaiting = true;
            latest.reset();
            emitState();
        }
    } else if (!reportedWaiting && now - startedAt > waitingAfter) {
        reportedWaiting = true;
        emitState();
    }

    // A snapshot whose PNG is still being made watches too, or its capture could go first.
    if (!clients.empty() || !snapshotWaiters.empty() || snapshotEncoder_->answering()) {
        idleSince.reset();
        return true;
    }
    if (!idleSince) {
        idleSince = now;
        return true;
    }
    // Unwatched since 10000 ms, it still returns true at 13000 and false from 13001.
    return !(now - *idleSince > captureIdleLimit);
}

}  // namespace pavisto
