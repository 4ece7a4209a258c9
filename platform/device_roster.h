#pragma once
// The devices a backend lists, as the work queue knows them: the id each goes by, and the hot-plug
// calls their comings and goings make, each once. A backend says only what it finds: how it tells
// each device from every other (a V4L2 node's sysfs path, a PipeWire node's serial), the id the
// device claims, and how it is shown; the id rule itself is the seam's (platform/id_book.h).
//
// A device that goes away may be noticed twice: by its removal and, if it was streaming, by its
// session (V4L2's capture thread meets ENODEV). Either may come first, and the removal may be
// late. Each id has a presence number: an arrival starts a new presence, and so does an opening
// of a device whose current presence was already reported gone (it came back without an arrival
// anyone saw). A disappearance is reported with its id at most once per presence, by whichever
// notice comes first. A removal that finds its presence already reported still reports, without
// an id, so that a list built after the device is gone follows. A session's notice for a presence
// since replaced is stale and dropped, so it can never stop the capture of the device that came
// back. What comes or goes before the handlers are in place is reported as one connection then.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/id_book.h"

namespace pavisto::platform {

// Work queue only.
class DeviceRoster {
public:
    using Connected = std::function<void()>;
    using Disconnected = std::function<void(std::optional<std::string> id)>;

    // One device as its backend finds it.
    struct Listing {
        IdClaim claim;  // claim.key tells it from every other present
        std::string name;
        std::string model;
    };

    void setHandlers(Connected connected, Disconnected disconnected);

    // A backend that enumerates: every listable device present now, in its order, and the keys of
    // every device present, listed or not. The list it makes, with each device's id.
    std::vector<DeviceInfo> list(const std::vector<Listing>& listable, const std::set<std::string>& present);
    // A backend that follows arrivals: devices that came together join those listed, in order, as
    // one connection when they are `news` (not when they were there when it started looking).
    void add(const std::vector<Listing>& came, bool news = true);

    // The listed device of `key` came: a new presence, reported.
    void arrived(const std::string& key);
    // The device of `key` went (see above); a key never listed changes nothing.
    void removed(const std::string& key);
    // Every device went at once (a daemon gone), each reported as it would be.
    void removeAll();
    // Whether the device of `key` is listed and was not reported gone since.
    bool present(const std::string& key) const;

    // The presence a session opened now belongs to.
    std::uint64_t opened(const std::string& id);
    // A session opened under `presence` saw its device vanish.
    void lost(const std::string& id, std::uint64_t presence);

    // As last listed, in order.
    std::vector<DeviceInfo> devices() const;
    // The key of the listed device of `id`.
    std::optional<std::string> keyOf(const std::string& id) const;

private:
    struct State {
        std::uint64_t presence = 0;
        std::optional<std::uint64_t> reported;
    };
    struct Listed {
        Listing listing;
        DeviceInfo info;
    };

    void connected();
    void report(const std::string& id, std::uint64_t presence);

    Connected connected_;
    Disconnected disconnected_;
    bool unreported_ = false;
    IdBook ids_;
    std::vector<Listed> listed_;
    std::map<std::string, std::string> known_;  // key -> id, from its listing until its removal
    std::map<std::string, State> states_;      // id -> its presence
};

}  // namespace pavisto::platform
