#include "capture/tunables.h"
#include "capture/capture.h"

namespace pavisto {

void Capture::captureOutput(platform::FramePtr frame) {
    if (!frame) return;
    const TimePoint now = context.clock.now();
    latest = frame;
    lastFrameAt = now;

    if (!live || frame->width != width || frame->height != height) {
        live = true;
        width = frame->width;
        height = frame->height;
        emitState();
    }

    if (!snapshotWaiters.empty()) {
        const auto waiters = std::exchange(snapshotWaiters, {});
        for (const auto& waiter : waiters) respondSnapshot(waiter.client);
    }

    pruneClosedClients();
    if (clients.empty()) return;
    // Paced by when the device made the frames: however late one reaches the work queue, a device
    // that delivers 30 frames a second keeps every one.
    if (frame->capturedAt - lastEncodeAt < streamMinFrameInterval) return;
    // While this capture's last part is still being made the frame waits to be made next, unless a
    // newer one comes first: never a queue of old pictures.
    lastEncodeAt = frame->capturedAt;
    streamParts_->make(std::move(frame), [weak = weak_from_this()](const SharedBytes& part) {
        if (auto capture = weak.lock()) capture->fanOut(part, true);
    });
}

void Capture::addStreamClient(std::shared_ptr<Viewer> client) {
    idleSince.reset();
    client->startStream();
    clients.push_back(client);
    if (!latest) return;
    if (const SharedBytes part = streamParts_->partOf(latest)) {
        client->sendFrame(part);
        return;
    }
    // The held frame's part is made for the newcomers alone, unpaced; one already on its way
    // reaches them too.
    joining_.push_back(std::move(client));
    if (streamParts_->busy()) return;
    streamParts_->make(latest, [weak = weak_from_this()](const SharedBytes& part) {
        if (auto capture = weak.lock()) capture->fanOut(part, false);
    });
}

void Capture::fanOut(const SharedBytes& part, bool everyone) {
    const auto joining = std::exchange(joining_, {});
    if (!part) return;
    // One part for every watcher: the same bytes are shared by all their sends.
    const auto watchers = everyone ? clients : joining;
    for (const auto& client : watchers) client->sendFrame(part);
}

}  // namespace pavisto
