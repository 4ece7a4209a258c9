/*
 * Turns udev events and capture threads' notices into connect and disconnect calls. One map leads
 * from a node's syspath to its id, the other from the id to its presence counters, and both
 * notices of a disappearance end in report, which compares those counters. The number from opened
 * must come back unchanged in lost.
 */
#include "capture/platform/v4l2/presence.h"

#include "capture/platform/v4l2/identity.h"

namespace pavisto::platform::v4l2 {

void Presence::setHandlers(Connected connected, Disconnected disconnected) {
    connected_ = std::move(connected);
    disconnected_ = std::move(disconnected);
}

void Presence::remember(const std::string& syspath, const std::string& id) { ids_[syspath] = id; }

void Presence::udevEvent(const std::string& action, const UdevDevice& device) {
    if (action == "add") {
        const std::string id = deviceId(device);
        ids_[device.syspath] = id;
        ++states_[id].presence;
        if (connected_) connected_();
    } else if (action == "remove") {
        std::optional<std::string> id;
        if (auto known = ids_.find(device.syspath); known != ids_.end()) {
            id = known->second;
            ids_.erase(known);
        } else if (device.property("ID_V4L_CAPABILITIES").find(":capture:") != std::string::npos) {
            // Gone before discovery ever listed it; the properties udev kept still name it.
            id = deviceId(device);
        }
        // Metadata and output nodes were never listed: their going away changes no list.
        if (id) report(*id, states_[*id].presence);
    }
}

std::uint64_t Presence::opened(const std::string& id) {
    State& state = states_[id];
    // A new id has nothing reported and keeps presence 0. With presence 2 reported gone, this
    // opening gets 3, and a late lost(id, 2) is dropped.
    if (state.reported == state.presence) ++state.presence;
    return state.presence;
}

void Presence::lost(const std::string& id, std::uint64_t presence) {
    if (states_[id].presence != presence) return;
    report(id, presence);
}

void Presence::report(const std::string& id, std::uint64_t presence) {
    // Without a handler nothing is marked as reported.
    if (!disconnected_) return;
    State& state = states_[id];
    if (state.reported == presence) return;
    state.reported = presence;
    disconnected_(id);
}

}  // namespace pavisto::platform::v4l2
