/*
 * Finds a capture by device id, opens one when none is registered, and takes it out again when
 * opening fails, a tick finds it idle, or it is dropped. The map holds one entry per id, which
 * later calls look up afresh.
 */
#include "capture/registry.h"

namespace pavisto {

std::shared_ptr<Capture> CaptureRegistry::findOrOpen(const std::string& id) {
    if (auto registered = captures_.find(id); registered != captures_.end()) return registered->second;
    for (auto& device : platform_.devices()) {
        if (device.id != id) continue;
        // A device that cannot be opened leaves its place free for the next request.
        auto capture = Capture::open(context_, platform_, std::move(device),
                                     [this, id, alive = std::weak_ptr<bool>(alive_)](bool opened) {
                                         if (!opened && alive.lock()) forgetFailed(id);
                                     });
        if (capture) captures_.emplace(id, capture);
        return capture;
    }
    return nullptr;
}

void CaptureRegistry::forgetFailed(const std::string& id) {
    // The id may have been dropped and requested again before the failure arrives; an entry still
    // opening can be that newer attempt, so it stays.
    if (auto entry = captures_.find(id); entry != captures_.end() && !entry->second->opening()) captures_.erase(entry);
}

void CaptureRegistry::drop(const std::string& id) {
    auto entry = captures_.find(id);
    if (entry == captures_.end()) return;
    std::shared_ptr<Capture> capture = std::move(entry->second);
    // `id` is read again below, so callers must not pass a reference to this entry's own key.
    captures_.erase(entry);
    // A device that never finished opening was never reported started.
    const bool started = !capture->opening();
    capture->stop();
    if (started)
        context_.events.emit({{"event", "state"}, {"id", id}, {"state", "stopped"}, {"width", 0}, {"height", 0}});
}

void CaptureRegistry::tick(TimePoint now) {
    tickEach(captures_, now, [this](const std::string& id) { drop(id); });
}

}  // namespace pavisto
