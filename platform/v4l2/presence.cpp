/*
 * Keeps two maps, from path to id and from id to a presence number beside the last number
 * reported, and calls the handlers from them. The two numbers are equal exactly while the current
 * presence has been reported gone. Nothing here locks, so calls must not overlap.
 */
#include "platform/v4l2/presence.h"

namespace pavisto::platform::v4l2 {

void Presence::setHandlers(Connected connected, Disconnected disconnected) {
    connected_ = std::move(connected);
    disconnected_ = std::move(disconnected);
}

void Presence::remember(const std::string& syspath, const std::string& id) { ids_[syspath] = id; }

bool Presence::present(const std::string& syspath) const {
    const auto known = ids_.find(syspath);
    if (known == ids_.end()) return false;
    const auto state = states_.find(known->second);
    return state == states_.end() || state->second.reported != state->second.presence;
}

void Presence::arrived(const std::string& syspath, const std::string& id) {
    ids_[syspath] = id;
    ++states_[id].presence;
    if (connected_) connected_();
}

void Presence::removed(const std::string& syspath) {
    const auto known = ids_.find(syspath);
    if (known == ids_.end()) return;
    // Copied, because the erase below destroys the string it comes from.
    const std::string id = known->second;
    ids_.erase(known);
    const State& state = states_[id];
    if (state.reported != state.presence) {
        report(id, state.presence);
    } else if (disconnected_) {
        disconnected_(std::nullopt);
    }
}

std::uint64_t Presence::opened(const std::string& id) {
    State& state = states_[id];
    // With presence 1 reported gone this gives 2, so a late lost(id, 1) no longer matches and is
    // dropped.
    if (state.reported == state.presence) ++state.presence;
    return state.presence;
}

void Presence::lost(const std::string& id, std::uint64_t presence) {
    if (states_[id].presence != presence) return;
    report(id, presence);
}

void Presence::report(const std::string& id, std::uint64_t presence) {
    if (!disconnected_) return;
    State& state = states_[id];
    if (state.reported == presence) return;
    // Marked before the call, so a handler that leads back here finds it already reported.
    state.reported = presence;
    disconnected_(id);
}

}  // namespace pavisto::platform::v4l2
