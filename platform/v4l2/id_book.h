#pragma once
// Which id each attached capture node goes by. A parent holds on to an id (an open stream, a
// remembered choice), so a node keeps its id for as long as it stays attached, whatever arrives
// beside it.
//
// Nodes that share an id from deviceId (instances of one driver under one parent, hardware that
// copies another's serial number) are told apart by the driver's bus location, which stays put when
// /dev/videoN numbers shift, and by the node's name where even that is shared. Nodes found together
// all get the suffix; a newcomer whose id an attached node already uses gets it alone. A node that
// comes back to the same place gets the id it had, where that is free. Work queue only.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pavisto::platform::v4l2 {

struct IdClaim {
    std::string syspath;
    std::string id;       // from deviceId
    std::string busInfo;  // the driver's bus location of the device
    std::string sysname;  // "video0"
};

class IdBook {
public:
    // The ids of the nodes listed now, in the order of `claims`. `present` holds the sysfs paths of
    // every node that exists now; nodes missing from it are detached.
    std::vector<std::string> assign(const std::vector<IdClaim>& claims, const std::set<std::string>& present);
    // The node at `syspath` was removed.
    void detach(const std::string& syspath);

private:
    struct Entry {
        std::string base;  // the claim's id from deviceId
        std::string busInfo;
        std::string id;
        bool attached = true;
    };

    std::map<std::string, Entry> bySyspath_;
    // The last id of each device by its place, for when it comes back; bounded.
    std::map<std::string, std::string> remembered_;
    static constexpr std::size_t rememberedMost = 256;
};

}  // namespace pavisto::platform::v4l2
