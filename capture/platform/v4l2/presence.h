#pragma once
// What the backend remembers on the work queue about attached capture nodes: the id of each node,
// and which disappearances have been reported.
//
// A device that goes away is noticed twice: by udev's remove event and, if it was streaming, by
// its capture thread (ENODEV). Either may come first, and udev may be late or absent. Each id has
// a presence number: a udev add starts a new presence, and so does a successful opening of a
// device whose current presence was already reported gone (it came back without an add we saw).
// A disappearance is reported at most once per presence, by whichever notice reaches the work
// queue first; the other finds its presence reported and stays silent. A capture thread's notice
// for a presence that has since been replaced is stale and dropped, so it can never stop the
// capture of the device that came back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "capture/platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2 {

// Work queue only.
class Presence {
public:
    using Connected = std::function<void()>;
    using Disconnected = std::function<void(std::optional<std::string> id)>;

    void setHandlers(Connected connected, Disconnected disconnected);

    // Discovery saw the node at `syspath` and named it `id`.
    void remember(const std::string& syspath, const std::string& id);

    // udev events; other actions than "add" and "remove" change nothing.
    void udevEvent(const std::string& action, const UdevDevice& device);

    // The presence a session opened now belongs to.
    std::uint64_t opened(const std::string& id);
    // The capture thread of a session opened under `presence` saw the device vanish.
    void lost(const std::string& id, std::uint64_t presence);

private:
    struct State {
        std::uint64_t presence = 0;
        std::optional<std::uint64_t> reported;
    };

    void report(const std::string& id, std::uint64_t presence);

    Connected connected_;
    Disconnected disconnected_;
    std::map<std::string, std::string> ids_;  // syspath -> id
    std::map<std::string, State> states_;     // id -> state
};

}  // namespace pavisto::platform::v4l2
