#pragma once
// Every open capture, by device id: opened by the first request for its device, dropped when the
// device is unplugged or the capture has gone unwatched. Work queue only.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "capture/capture.h"
#include "capture/capture_context.h"
#include "platform/platform.h"

namespace pavisto {

// One pass over `captures` as it stands now: each entry is ticked exactly once with the same `now`,
// even when `drop` removes entries from the live map during the pass.
template <class Map, class Drop>
void tickEach(Map& captures, TimePoint now, Drop drop) {
    std::vector<std::pair<std::string, typename Map::mapped_type>> entries(captures.begin(), captures.end());
    for (auto& [id, capture] : entries) {
        if (!capture->tick(now)) drop(id);
    }
}

class CaptureRegistry {
public:
    CaptureRegistry(CaptureContext context, platform::CapturePlatform& platform)
        : context_(std::move(context)), platform_(platform) {}

    // The registered capture of `id`, or one that starts opening now; nothing when no attached
    // device has the id or the platform cannot make its input. A capture whose device fails to
    // open answers the requests that waited for it and leaves the registry.
    std::shared_ptr<Capture> findOrOpen(const std::string& id);
    // Removes, stops and reports the capture of `id` ("stopped", unless it never finished opening);
    // nothing when there is none.
    void drop(const std::string& id);
    // The per-second pass: every capture is ticked with `now`; the ones gone idle are dropped.
    void tick(TimePoint now);

    const std::map<std::string, std::shared_ptr<Capture>>& all() const { return captures_; }

private:
    void forgetFailed(const std::string& id);

    const CaptureContext context_;
    platform::CapturePlatform& platform_;
    std::map<std::string, std::shared_ptr<Capture>> captures_;
    // Openings that settle after the registry is gone find it so.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pavisto
