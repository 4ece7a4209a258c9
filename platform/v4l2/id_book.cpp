/*
 * Gives each listed node an id that no other attached node holds. Nodes that are still attached
 * settle first and keep theirs; newcomers then choose among their remembered id, the id they would
 * get in a fresh listing, and numbered variants. Two maps carry state between calls: the entries
 * of attached nodes by sysfs path, and the last id given at each place, which outlives a detach.
 */
#include "platform/v4l2/id_book.h"

#include <algorithm>

#include "platform/v4l2/identity.h"

namespace pavisto::platform::v4l2 {
namespace {

// Suffixes the ids that several claims share: the bus location first, then the node's name.
std::vector<std::string> distinguished(const std::vector<IdClaim>& claims) {
    std::vector<std::string> ids;
    for (const IdClaim& claim : claims) ids.push_back(claim.id);
    // Ids are counted afresh on each pass, so a later suffix goes only to those still shared. Two
    // claims of "cam" at "usb-1" and "usb-2" become "cam-usb-1" and "cam-usb-2" and get no node
    // name; were both at "usb-1", they would end as "cam-usb-1-video0" and "cam-usb-1-video2".
    auto suffixShared = [&](std::string IdClaim::*by) {
        std::map<std::string, int> counts;
        for (const std::string& id : ids) ++counts[id];
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string suffix = trimmed(claims[i].*by);
            if (counts[ids[i]] > 1 && !suffix.empty()) ids[i] += "-" + suffix;
        }
    };
    suffixShared(&IdClaim::busInfo);
    suffixShared(&IdClaim::sysname);
    return ids;
}

std::string placeOf(const IdClaim& claim) { return claim.id + '\n' + claim.busInfo; }

}  // namespace

std::vector<std::string> IdBook::assign(const std::vector<IdClaim>& claims, const std::set<std::string>& present) {
    for (auto& [syspath, entry] : bySyspath_)
        if (!present.contains(syspath)) entry.attached = false;

    // What the ids would be if every claim were new: the same for the same set of nodes.
    const std::vector<std::string> fresh = distinguished(claims);
    std::vector<std::string> ids(claims.size());
    std::set<std::string> taken;
    // Attached nodes not listed this time (one we may not open now, say) keep theirs too.
    std::set<std::string> claimed;
    for (const IdClaim& claim : claims) claimed.insert(claim.syspath);
    for (const auto& [syspath, entry] : bySyspath_)
        if (entry.attached && !claimed.contains(syspath)) taken.insert(entry.id);
    // Newcomers wait until every attached node has its id, so the order of the claims cannot let
    // one take an id already in use.
    std::vector<std::size_t> newcomers;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        const auto known = bySyspath_.find(claims[i].syspath);
        // The same node still attached, unless its place now holds other hardware.
        if (known != bySyspath_.end() && known->second.attached && known->second.base == claims[i].id &&
            known->second.busInfo == claims[i].busInfo && !taken.contains(known->second.id)) {
            ids[i] = known->second.id;
            taken.insert(ids[i]);
        } else {
            newcomers.push_back(i);
        }
    }
    for (const std::size_t i : newcomers) {
        // In order of preference. If "cam" is taken and nothing is remembered, video2 tries "cam",
        // then "cam-video2", then "cam-video2-2" and upwards.
        std::vector<std::string> candidates;
        if (const auto last = remembered_.find(placeOf(claims[i])); last != remembered_.end())
            candidates.push_back(last->second);
        candidates.push_back(fresh[i]);
        candidates.push_back(fresh[i] + "-" + claims[i].sysname);
        for (const std::string& candidate : candidates) {
            if (!taken.contains(candidate)) {
                ids[i] = candidate;
                break;
            }
        }
        // Ends because taken is finite, so some number is free.
        for (int n = 2; ids[i].empty(); ++n)
            if (const std::string numbered = candidates.back() + "-" + std::to_string(n); !taken.contains(numbered))
                ids[i] = numbered;
        taken.insert(ids[i]);
    }

    for (std::size_t i = 0; i < claims.size(); ++i) {
        bySyspath_[claims[i].syspath] = {claims[i].id, claims[i].busInfo, ids[i], true};
        // At the limit the place whose key sorts first makes room, not the oldest; a place already
        // in the map is just overwritten.
        if (remembered_.size() >= rememberedMost && !remembered_.contains(placeOf(claims[i])))
            remembered_.erase(remembered_.begin());
        remembered_[placeOf(claims[i])] = ids[i];
    }
    // Nodes that are present but not listed stay, so their ids remain reserved for the next call.
    std::erase_if(bySyspath_, [](const auto& item) { return !item.second.attached; });
    return ids;
}

void IdBook::detach(const std::string& syspath) {
    // The entry is only marked: its id becomes free, and a node found at this path by the next
    // assign counts as a newcomer, which may get the id back through remembered_.
    if (const auto known = bySyspath_.find(syspath); known != bySyspath_.end()) known->second.attached = false;
}

}  // namespace pavisto::platform::v4l2
