#include "capture/capture.h"
#include "capture/imaging.h"
#include "http/wire.h"
#include "base/tunables.h"

namespace pavisto {

namespace {

const SharedBytes& streamHeadBytes() {
    static const SharedBytes head = std::make_shared<const std::string>(streamHead);
    return head;
}

}  // namespace

void Capture::captureOutput(platform::FramePtr frame) {
    if (!frame) return;
    const TimePoint now = process.clock.now();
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
    const SharedBytes part = streamPart(*jpeg);
    const auto watchers = clients;
    for (const auto& client : watchers) client->sendPart(part);
}

std::optional<std::string> Capture::streamJpeg(const platform::Frame& frame) {
    return process.imaging.streamJpeg(frame);
}

void Capture::addStreamClient(std::shared_ptr<Client> client) {
    idleSince.reset();
    client->send(streamHeadBytes());
    clients.push_back(client);
    if (!latest) return;
    if (const auto jpeg = streamJpeg(*latest)) client->sendFrame(*jpeg);
}

}  // namespace pavisto
