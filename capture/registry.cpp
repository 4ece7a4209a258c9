#include "capture/registry.h"

namespace pavisto {

std::shared_ptr<Capture> CaptureRegistry::findOrOpen(const std::string& id) {
    if (auto registered = captures_.find(id); registered != captures_.end()) return registered->second;
    for (auto& device : platform_.devices()) {
        if (device.id != id) continue;
        auto capture = Capture::open(context_, platform_, std::move(device));
        if (capture) captures_.emplace(id, capture);
        return capture;
    }
    return nullptr;
}

void CaptureRegistry::drop(const std::string& id) {
    auto entry = captures_.find(id);
    if (entry == captures_.end()) return;
    std::shared_ptr<Capture> capture = std::move(entry->second);
    captures_.erase(entry);
    capture->stop();
    context_.events.emit({{"event", "state"}, {"id", id}, {"state", "stopped"}, {"width", 0}, {"height", 0}});
}

void CaptureRegistry::tick(TimePoint now) {
    tickEach(captures_, now, [this](const std::string& id) { drop(id); });
}

}  // namespace pavisto
