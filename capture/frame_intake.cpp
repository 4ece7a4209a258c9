#include "base/tunables.h"
#include "capture/capture.h"
#include "capture/imaging.h"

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
    if (now - lastEncodeAt < streamMinFrameInterval) return;
    lastEncodeAt = now;

    const auto jpeg = streamJpeg(*frame);
    if (!jpeg) return;
    // One part for every watcher: the same bytes are shared by all their sends.
    const SharedBytes part = context.streamPart(*jpeg);
    const auto watchers = clients;
    for (const auto& client : watchers) client->sendPart(part);
}

std::optional<std::string> Capture::streamJpeg(const platform::Frame& frame) {
    return context.imaging.streamJpeg(frame);
}

void Capture::addStreamClient(std::shared_ptr<Viewer> client) {
    idleSince.reset();
    client->startStream();
    clients.push_back(client);
    if (!latest) return;
    if (const auto jpeg = streamJpeg(*latest)) client->sendPart(context.streamPart(*jpeg));
}

}  // namespace pavisto
