#include "platform/pipewire/camera_list.h"

#include <algorithm>

namespace pavisto::platform::pipewire {

void CameraList::setHandlers(Connected connected, Disconnected disconnected) {
    connected_ = std::move(connected);
    disconnected_ = std::move(disconnected);
}

bool CameraList::taken(const std::string& id) const {
    return std::any_of(cameras_.begin(), cameras_.end(), [&](const Camera& c) { return c.info.id == id; });
}

void CameraList::arrived(std::uint32_t global, const Properties& node, const Properties& device) {
    // The registry reuses a number only after its object is gone; a repeat is not a new camera.
    if (std::any_of(cameras_.begin(), cameras_.end(), [&](const Camera& c) { return c.global == global; })) return;
    const auto serialEntry = node.find("object.serial");
    const std::string serial = serialEntry == node.end() ? std::to_string(global) : serialEntry->second;
    std::string id = stableName(node);
    if (id.empty()) id = "pipewire-node-" + serial;
    if (taken(id)) id += "#" + serial;
    cameras_.push_back({global, serial, describe(id, node, device)});
    if (connected_) connected_();
}

void CameraList::removed(std::uint32_t global) {
    const auto gone = std::find_if(cameras_.begin(), cameras_.end(), [&](const Camera& c) { return c.global == global; });
    if (gone == cameras_.end()) return;
    const std::string id = gone->info.id;
    cameras_.erase(gone);
    if (disconnected_) disconnected_(id);
}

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
