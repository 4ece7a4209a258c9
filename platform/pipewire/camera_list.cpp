/*
 * Keeps the session's cameras in arrival order and turns registry changes into hot-plug calls. A
 * batch of arrivals is appended, IdBook then names the whole list, and at most one connected call
 * follows; a removal drops one camera and reports its id. Changes that find no handler set one
 * shared flag, which setHandlers spends on a single call.
 */
#include "platform/pipewire/camera_list.h"

#include <algorithm>
#include <set>
#include <utility>

namespace pavisto::platform::pipewire {

void CameraList::setHandlers(Connected connected, Disconnected disconnected) {
    connected_ = std::move(connected);
    disconnected_ = std::move(disconnected);
    if (std::exchange(unreported_, false) && connected_) connected_();
}

void CameraList::connected() {
    if (connected_)
        connected_();
    else
        unreported_ = true;
}

void CameraList::arrived(const std::vector<Arrival>& arrivals, bool news) {
    bool any = false;
    for (const Arrival& arrival : arrivals) {
        // The registry reuses a number only after its object is gone; a repeat is not a new camera.
        if (std::any_of(cameras_.begin(), cameras_.end(), [&](const Camera& c) { return c.global == arrival.global; }))
            continue;
        cameras_.push_back({arrival.global, arrival.serial, arrival.identity, {}});
        any = true;
    }
    if (!any) return;
    std::vector<IdClaim> claims;
    std::set<std::string> present;
    // Cameras already listed are claimed again beside the new ones, because IdBook takes a key
    // missing from the present set for detached.
    for (const Camera& camera : cameras_) {
        claims.push_back({camera.serial, camera.identity.id, camera.identity.busInfo, camera.identity.sysname});
        present.insert(camera.serial);
    }
    const std::vector<std::string> ids = ids_.assign(claims, present);
    // The ids come back in the order of the claims, so index i means the same camera in both.
    for (std::size_t i = 0; i < cameras_.size(); ++i)
        cameras_[i].info = {ids[i], cameras_[i].identity.name, cameras_[i].identity.model};
    if (news) connected();
}

void CameraList::removed(std::uint32_t global) {
    const auto gone = std::find_if(cameras_.begin(), cameras_.end(), [&](const Camera& c) { return c.global == global; });
    if (gone == cameras_.end()) return;
    // Copied before the erase, which destroys the camera holding it; the handler needs it
    // afterwards.
    const std::string id = gone->info.id;
    ids_.detach(gone->serial);
    cameras_.erase(gone);
    if (disconnected_)
        disconnected_(id);
    else
        unreported_ = true;
}

// Each pass erases the front camera, so the loop ends: with globals 5 and 7 listed, 5 is reported
// first.
void CameraList::removeAll() {
    while (!cameras_.empty()) removed(cameras_.front().global);
}

std::vector<DeviceInfo> CameraList::devices() const {
    std::vector<DeviceInfo> found;
    for (const Camera& camera : cameras_) found.push_back(camera.info);
    return found;
}

std::optional<Camera> CameraList::find(const std::string& id) const {
    for (const Camera& camera : cameras_)
        if (camera.info.id == id) return camera;
    return std::nullopt;
}

}  // namespace pavisto::platform::pipewire
