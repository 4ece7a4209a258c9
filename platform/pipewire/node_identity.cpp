#include "platform/pipewire/node_identity.h"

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

}  // namespace

bool isCamera(const Properties& node) {
    return value(node, "media.class") == "Video/Source" && value(node, "media.role") == "Camera";
}

std::string stableName(const Properties& node) { return value(node, "node.name"); }

DeviceInfo describe(const std::string& id, const Properties& node, const Properties& device) {
    std::string name = value(node, "node.description");
    if (name.empty()) name = value(node, "node.nick");
    if (name.empty()) name = either(node, device, "device.description");
    if (name.empty()) name = stableName(node);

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
    if (model.empty()) model = "PipeWire";
    return {id, name, model};
}

}  // namespace pavisto::platform::pipewire
