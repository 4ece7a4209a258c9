#pragma once
// What the backend remembers on the work queue about listed capture nodes: the id of each node,
// and which disappearances have been reported.
//
// A device that goes away is noticed twice: by its remove event and, if it was streaming, by its
// capture thread (ENODEV). Either may come first, and the event may be late. Each id has a
// presence number: an arrival starts a new presence, and so does a successful opening of a device
// whose current presence was already reported gone (it came back without an arrival we saw).
// A disappearance is reported with its id at most once per presence, by whichever notice reaches
// the work queue first. A remove event that finds its presence already reported still reports,
// without an id, so that a list built after the node is gone follows. A capture thread's notice for
// a presence that has since been replaced is stale and dropped, so it can never stop the capture of
// the device that came back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pavisto::platform::v4l2 {

// Work queue only.
class Presence {
public:
    using Connected = std::function<void()>;
    using Disconnected = std::function<void(std::optional<std::string> id)>;

    void setHandlers(Connected connected, Disconnected disconnected);

    // Discovery listed the node at `syspath` and named it `id`.
    void remember(const std::string& syspath, const std::string& id);

    // Whether the node at `syspath` was listed and has not been reported gone since.
    bool present(const std::string& syspath) const;
    // A node that discovery lists under `id` was added at `syspath`.
    void arrived(const std::string& syspath, const std::string& id);
    // The node at `syspath` was removed; nodes that were never listed change nothing.
    void removed(const std::string& syspath);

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
