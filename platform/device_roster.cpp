/*
 * Keeps what a backend has listed and decides which hot-plug notices reach the handlers. list
 * gives each device its id and rebuilds listed_, and add goes through it too; arrived, removed,
 * opened and lost work on the presence counts behind those ids. known_ forgets a key on its
 * removal, but states_ keeps each id's count as long as the roster lives, so a device that returns
 * under its old id goes on counting and an older session's number cannot match again.
 */
#include "platform/device_roster.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace pavisto::platform {

void DeviceRoster::setHandlers(Connected connected, Disconnected disconnected) {
    connected_ = std::move(connected);
    disconnected_ = std::move(disconnected);
    // The flag is cleared before the call, so however many changes came early they make one call,
    // and a handler that calls back in finds nothing pending.
    if (std::exchange(unreported_, false) && connected_) connected_();
}

void DeviceRoster::connected() {
    if (connected_)
        connected_();
    else
        unreported_ = true;
}

std::vector<DeviceInfo> DeviceRoster::list(const std::vector<Listing>& listable, const std::set<std::string>& present) {
    std::vector<IdClaim> claims;
    for (const Listing& listing : listable) claims.push_back(listing.claim);
    const std::vector<std::string> ids = ids_.assign(claims, present);
    listed_.clear();
    std::vector<DeviceInfo> found;
    for (std::size_t i = 0; i < listable.size(); ++i) {
        // Names come from hardware: repaired here, so one odd device cannot silence a list.
        DeviceInfo info{ids[i], validUtf8(listable[i].name), validUtf8(listable[i].model)};
        known_[listable[i].claim.key] = info.id;
        listed_.push_back({listable[i], info});
        found.push_back(std::move(info));
    }
    return found;
}

void DeviceRoster::add(const std::vector<Listing>& came, bool news) {
    std::set<std::string> present;
    std::vector<Listing> now;
    for (const Listed& listed : listed_) {
        present.insert(listed.listing.claim.key);
        now.push_back(listed.listing);
    }
    // A key already listed is no new device; those listed keep their ids, the newcomers take
    // theirs beside them.
    std::vector<std::string> fresh;
    for (const Listing& listing : came) {
        // Filters out both the devices already listed and repeats within `came`.
        if (!present.insert(listing.claim.key).second) continue;
        now.push_back(listing);
        fresh.push_back(listing.claim.key);
    }
    if (fresh.empty()) return;
    list(now, present);
    // This must follow list, which puts the new keys into known_; at() would throw otherwise.
    for (const std::string& key : fresh) ++states_[known_.at(key)].presence;
    if (news) connected();
}

void DeviceRoster::arrived(const std::string& key) {
    const auto known = known_.find(key);
    if (known == known_.end()) return;
    ++states_[known->second].presence;
    connected();
}

void DeviceRoster::removed(const std::string& key) {
    ids_.detach(key);
    std::erase_if(listed_, [&](const Listed& listed) { return listed.listing.claim.key == key; });
    const auto known = known_.find(key);
    if (known == known_.end()) return;
    const std::string id = known->second;
    known_.erase(known);
    const State& state = states_[id];
    // An empty `reported` differs from every number, so a device never reported gone is reported
    // with its id. If its session has already reported presence 1 and the count is still 1, only
    // the call without an id is left.
    if (state.reported != state.presence)
        report(id, state.presence);
    else if (disconnected_)
        disconnected_(std::nullopt);
    else
        unreported_ = true;
}

void DeviceRoster::removeAll() {
    while (!listed_.empty()) {
        const std::string key = listed_.front().listing.claim.key;  // removed() erases what it names
        removed(key);
    }
}

bool DeviceRoster::present(const std::string& key) const {
    const auto known = known_.find(key);
    if (known == known_.end()) return false;
    const auto state = states_.find(known->second);
    return state == states_.end() || state->second.reported != state->second.presence;
}

std::uint64_t DeviceRoster::opened(const std::string& id) {
    State& state = states_[id];
    // With presence 1 already reported, the new session gets 2, and a late lost(id, 1) is dropped.
    if (state.reported == state.presence) ++state.presence;
    return state.presence;
}

void DeviceRoster::lost(const std::string& id, std::uint64_t presence) {
    if (states_[id].presence != presence) return;
    report(id, presence);
}

void DeviceRoster::report(const std::string& id, std::uint64_t presence) {
    if (!disconnected_) {
        // `reported` stays as it was; setHandlers tells of the change later, as a connection.
        unreported_ = true;
        return;
    }
    State& state = states_[id];
    if (state.reported == presence) return;
    // Set before the call, so a second notice raised from within the handler finds this presence
    // already reported.
    state.reported = presence;
    disconnected_(id);
}

std::vector<DeviceInfo> DeviceRoster::devices() const {
    std::vector<DeviceInfo> found;
    for (const Listed& listed : listed_) found.push_back(listed.info);
    return found;
}

std::optional<std::string> DeviceRoster::keyOf(const std::string& id) const {
    for (const Listed& listed : listed_)
        if (listed.info.id == id) return listed.listing.claim.key;
    return std::nullopt;
}

}  // namespace pavisto::platform
