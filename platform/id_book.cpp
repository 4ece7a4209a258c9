#include "platform/id_book.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/udev_names.h"

namespace pavisto::platform {
namespace {

// Suffixes the ids that several claims share: the bus location first, then the node's name.
std::vector<std::string> distinguished(const std::vector<IdClaim>& claims) {
    std::vector<std::string> ids;
    for (const IdClaim& claim : claims) ids.push_back(claim.id);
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

std::vector<std::string> IdBook::assign(const std::vector<IdClaim>& given, const std::set<std::string>& present) {
    // Ids go into every event the parent reads: whatever a device calls itself, they are text.
    std::vector<IdClaim> claims = given;
    for (IdClaim& claim : claims) {
        claim.id = validUtf8(claim.id);
        claim.sysname = trimmed(claim.sysname);
    }
    for (auto& [key, entry] : byKey_)
        if (!present.contains(key)) entry.attached = false;

    // What the ids would be if every claim were new: the same for the same set of nodes.
    const std::vector<std::string> fresh = distinguished(claims);
    std::vector<std::string> ids(claims.size());
    std::set<std::string> taken;
    // Attached nodes not listed this time (one we may not open now, say) keep theirs too.
    std::set<std::string> claimed;
    for (const IdClaim& claim : claims) claimed.insert(claim.key);
    for (const auto& [key, entry] : byKey_)
        if (entry.attached && !claimed.contains(key)) taken.insert(entry.id);
    std::vector<std::size_t> newcomers;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        const auto known = byKey_.find(claims[i].key);
        // The same node still attached, unless its place now holds other hardware.
        if (known != byKey_.end() && known->second.attached && known->second.base == claims[i].id &&
            known->second.busInfo == claims[i].busInfo && !taken.contains(known->second.id)) {
            ids[i] = known->second.id;
            taken.insert(ids[i]);
        } else {
            newcomers.push_back(i);
        }
    }
    for (const std::size_t i : newcomers) {
        std::vector<std::string> candidates;
        if (const auto last = remembered_.find(placeOf(claims[i])); last != remembered_.end())
            candidates.push_back(last->second);
        candidates.push_back(fresh[i]);
        if (!claims[i].sysname.empty()) candidates.push_back(fresh[i] + "-" + claims[i].sysname);
        for (const std::string& candidate : candidates) {
            if (!taken.contains(candidate)) {
                ids[i] = candidate;
                break;
            }
        }
        for (int n = 2; ids[i].empty(); ++n)
            if (const std::string numbered = candidates.back() + "-" + std::to_string(n); !taken.contains(numbered))
                ids[i] = numbered;
        taken.insert(ids[i]);
    }

    for (std::size_t i = 0; i < claims.size(); ++i) {
        byKey_[claims[i].key] = {claims[i].id, claims[i].busInfo, ids[i], true};
        if (remembered_.size() >= rememberedMost && !remembered_.contains(placeOf(claims[i])))
            remembered_.erase(remembered_.begin());
        remembered_[placeOf(claims[i])] = ids[i];
    }
    std::erase_if(byKey_, [](const auto& item) { return !item.second.attached; });
    return ids;
}

void IdBook::detach(const std::string& key) {
    if (const auto known = byKey_.find(key); known != byKey_.end()) known->second.attached = false;
}

}  // namespace pavisto::platform
