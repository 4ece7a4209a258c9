/*
 * Turns the registry's announcements into arrivals and removals of camera nodes for the sink. An
 * announced global that is a camera node or a video device is bound, and its info event then
 * brings the full properties. Devices are only stored, to be looked up by id when a node that
 * names one first describes itself. The maps have no lock of their own: they rely on the
 * connection's lock and on the callbacks sharing one loop thread.
 */
#include "platform/pipewire/registry_watch.h"

#include <cstring>

#include <pipewire/pipewire.h>

namespace pavisto::platform::pipewire {
namespace {

// Copies the strings, since the dictionary belongs to the event and may be gone after the
// callback; null gives an empty map.
Properties properties(const spa_dict* dict) {
    Properties props;
    if (!dict) return props;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) props[item->key] = item->value;
    }
    return props;
}

}  // namespace

// PipeWire keeps pointers to these tables and the hook, not copies, so they must stay in place
// while any listener is attached.
struct RegistryWatch::Hooks {
    spa_hook listener{};
    pw_registry_events events{};
    pw_node_events nodeEvents{};
    pw_device_events deviceEvents{};
};

// A node or device we bound to learn its properties.
struct RegistryWatch::Bound {
    RegistryWatch* watch = nullptr;
    std::uint32_t global = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Properties props;
    bool announced = false;

    ~Bound() {
        // Without a proxy no listener was added either, so there is nothing to undo.
        if (!proxy) return;
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
    }
};

RegistryWatch::RegistryWatch(DaemonConnection& connection, Sink sink)
    : sink_(std::move(sink)), hooks_(std::make_unique<Hooks>()) {
    hooks_->events.version = PW_VERSION_REGISTRY_EVENTS;
    hooks_->events.global = &RegistryWatch::onGlobal;
    hooks_->events.global_remove = &RegistryWatch::onGlobalRemove;
    hooks_->nodeEvents.version = PW_VERSION_NODE_EVENTS;
    hooks_->nodeEvents.info = &RegistryWatch::onNodeInfo;
    hooks_->deviceEvents.version = PW_VERSION_DEVICE_EVENTS;
    hooks_->deviceEvents.info = &RegistryWatch::onDeviceInfo;
    // The registry also announces the globals that already exist, so present cameras take the same
    // path as later ones.
    registry_ = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
    if (registry_) pw_registry_add_listener(registry_, &hooks_->listener, &hooks_->events, this);
}

RegistryWatch::~RegistryWatch() {
    // Bound proxies go first, while their event tables still exist; the sink hears no removal for
    // them.
    nodes_.clear();
    devices_.clear();
    if (registry_) {
        spa_hook_remove(&hooks_->listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
}

void RegistryWatch::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                             const spa_dict* props) {
    auto* self = static_cast<RegistryWatch*>(data);
    auto bound = std::make_unique<Bound>();
    bound->watch = self;
    bound->global = id;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        // The announcement carries the class and role, enough to leave other nodes alone.
        if (!isCamera(properties(props))) return;
        auto* node = static_cast<pw_node*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_NODE, 0));
        if (!node) return;
        bound->proxy = reinterpret_cast<pw_proxy*>(node);
        pw_node_add_listener(node, &bound->listener, &self->hooks_->nodeEvents, bound.get());
        self->nodes_[id] = std::move(bound);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        // A device comes before its nodes, so its answer comes before theirs too.
        if (properties(props)["media.class"] != "Video/Device") return;
        auto* device = static_cast<pw_device*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_DEVICE, 0));
        if (!device) return;
        bound->proxy = reinterpret_cast<pw_proxy*>(device);
        pw_device_add_listener(device, &bound->listener, &self->hooks_->deviceEvents, bound.get());
        self->devices_[id] = std::move(bound);
    }
}

void RegistryWatch::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<RegistryWatch*>(data);
    // The id may name a device, a node or neither; erasing an absent key does nothing.
    self->devices_.erase(id);
    const auto node = self->nodes_.find(id);
    if (node == self->nodes_.end()) return;
    const bool announced = node->second->announced;
    // Taken out before the erase, so the sink runs with the entry and its proxy already gone.
    const Properties props = std::move(node->second->props);
    self->nodes_.erase(node);
    // A node that left before describing itself was never reported, so neither is its removal.
    if (announced && self->sink_.removed) self->sink_.removed(id, props);
}

void RegistryWatch::onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<Bound*>(data);
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
    // Refreshed even after the arrival, so a removal carries the latest properties.
    bound->props = properties(info->props);
    // Later changes of a node's properties (its state, its format) are no news to the list.
    if (bound->announced) return;
    bound->announced = true;
    RegistryWatch* self = bound->watch;
    Properties device;
    const auto deviceId = bound->props.find("device.id");
    if (deviceId != bound->props.end()) {
        // A "device.id" of "42" looks up key 42; an unbound device, or one yet to answer, leaves
        // the device properties empty.
        const auto found = self->devices_.find(static_cast<std::uint32_t>(std::strtoul(deviceId->second.c_str(), nullptr, 10)));
        if (found != self->devices_.end()) device = found->second->props;
    }
    if (self->sink_.arrived) self->sink_.arrived(bound->global, bound->props, std::move(device));
}

void RegistryWatch::onDeviceInfo(void* data, const pw_device_info* info) {
    auto* bound = static_cast<Bound*>(data);
    if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) bound->props = properties(info->props);
}

}  // namespace pavisto::platform::pipewire
