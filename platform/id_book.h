#pragma once
// Which id each attached camera goes by, whichever backend lists it. A parent holds on to an id
// (an open stream, a remembered choice), so a camera keeps its id for as long as it stays
// attached, whatever arrives beside it.
//
// Cameras that claim the same id (instances of one driver under one parent, hardware that copies
// another's serial number, two virtual cameras of one name) are told apart by the driver's bus
// location, which stays put when /dev/videoN numbers shift, then by the node's name, then by a
// number. Cameras found together all get the suffix; a newcomer whose id an attached camera
// already uses gets it alone. A camera that comes back to the same place gets the id it had, where
// that is free. Work queue only.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pavisto::platform {

struct IdClaim {
    std::string key;      // tells this camera from every other present now: a node's sysfs path, a serial
    std::string id;       // its own stable id (udev's name for a kernel camera: platform/udev_names.h)
    std::string busInfo;  // the driver's bus location of the device; may be empty
    std::string sysname;  // "video0"; may be empty
};

class IdBook {
public:
    // The ids of the cameras listed now, in the order of `claims`. `present` holds the keys of
    // every camera that exists now, listed or not; those missing from it are detached.
    std::vector<std::string> assign(const std::vector<IdClaim>& claims, const std::set<std::string>& present);
    // The camera of `key` was removed.
    void detach(const std::string& key);

private:
    struct Entry {
        std::string base;  // the claim's id from deviceId
        std::string busInfo;
        std::string id;
        bool attached = true;
    };

    std::map<std::string, Entry> byKey_;
    // The last id of each device by its place, for when it comes back; bounded.
    std::map<std::string, std::string> remembered_;
    static constexpr std::size_t rememberedMost = 256;
};

}  // namespace pavisto::platform
