#include "platform/pipewire/node_identity.h"

#include "base/utf8.h"
#include "platform/udev_names.h"

namespace pavisto::platform::pipewire {
namespace {

std::string value(const Properties& props, const char* key) {
    const auto found = props.find(key);
    return found == props.end() ? std::string() : found->second;
}

// The node's property, else its device's.
std::string either(const Properties& node, const Properties& device, const char* key) {
    std::string found = value(node, key);
    return found.empty() ? value(device, key) : found;
}

void append(std::string& text, const std::string& piece) {
    if (piece.empty()) return;
    if (!text.empty()) text += ' ';
    text += piece;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name and model of a node that is not a kernel camera, or whose sysfs is out of sight.
std::string nameOf(const Properties& node, const Properties& device) {
    std::string name = value(node, "node.description");
    if (name.empty()) name = value(node, "node.nick");
    if (name.empty()) name = either(node, device, "device.description");
    if (name.empty()) name = value(node, "node.name");
    return name;
}

std::string modelOf(const Properties& node, const Properties& device) {
    // As a USB camera reads elsewhere: vendor, product, then the numbers where known.
    std::string model;
    append(model, either(node, device, "device.vendor.name"));
    append(model, either(node, device, "device.product.name"));
    const std::string vendorId = either(node, device, "device.vendor.id");
    const std::string productId = either(node, device, "device.product.id");
    if (!vendorId.empty() && !productId.empty()) {
        // Numbers come as "0x046d"; the usual spelling drops the prefix.
        auto bare = [](std::string n) { return n.starts_with("0x") ? n.substr(2) : n; };
        append(model, "(" + bare(vendorId) + ":" + bare(productId) + ")");
    }
    if (model.empty()) model = value(node, "api.v4l2.cap.card");
    if (model.empty()) model = either(node, device, "device.api");
    return model.empty() ? "PipeWire" : model;
}

// A kernel camera's id from what the session manager publishes, where sysfs cannot be read: its
// by-path name (udev's ID_PATH, which it publishes as the bus path; a node with none gets its
// sysfs path there, under /sys), else its sysfs path. The node index is not published: a
// camera's capture node is its first.
std::string publishedKernelId(const Properties& node, const Properties& device) {
    const std::string busPath = either(node, device, "device.bus-path");
    if (!busPath.empty() && !busPath.starts_with('/')) return busPath + "-video-index0";
    return either(node, device, "device.sysfs.path");
}

}  // namespace

bool isCamera(const Properties& node) {
    return value(node, "media.class") == "Video/Source" && value(node, "media.role") == "Camera";
}

NodeIdentity identify(const Properties& node, const Properties& device, const std::string& serial,
                      const SysfsReader& read) {
    NodeIdentity identity;
    const std::string devnode = either(node, device, "api.v4l2.path");
    if (!devnode.empty()) {
        identity.busInfo = trimmed(either(node, device, "api.v4l2.cap.bus_info"));
        identity.sysname = baseName(devnode);
        // Its device says where it lies in sysfs; a node whose device has gone from the registry
        // (a session manager recreating a camera drops the device first) is found by its name there.
        const std::string sysfs = either(node, device, "device.sysfs.path");
        const std::string syspath = sysfs.empty() ? "/sys/class/video4linux/" + identity.sysname : "/sys" + sysfs;
        std::optional<UdevDevice> kernel;
        if (read && !identity.sysname.empty()) kernel = read(syspath);
        if (kernel) {
            identity.id = deviceId(*kernel);
            identity.name = deviceName(either(node, device, "api.v4l2.cap.card"), *kernel);
            identity.model = deviceModel(*kernel, either(node, device, "api.v4l2.cap.driver"));
        } else {
            identity.id = publishedKernelId(node, device);
            const std::string card = trimmed(either(node, device, "api.v4l2.cap.card"));
            identity.name = card.empty() ? nameOf(node, device) : card;
            identity.model = modelOf(node, device);
        }
    }
    if (identity.id.empty()) identity.id = value(node, "node.name");
    if (identity.id.empty()) identity.id = "pipewire-node-" + serial;
    if (identity.name.empty()) identity.name = nameOf(node, device);
    if (identity.name.empty()) identity.name = identity.id;
    if (identity.model.empty()) identity.model = modelOf(node, device);
    // Nodes name themselves as they please: one odd byte must not cost the list its event.
    identity.id = validUtf8(identity.id);
    identity.name = validUtf8(identity.name);
    identity.model = validUtf8(identity.model);
    return identity;
}

}  // namespace pavisto::platform::pipewire
