#pragma once
// Follows the daemon's registry on the loop thread: camera nodes as they come and go, with the
// full properties of each and of its device (the registry's own announcement carries only a few).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/pipewire/daemon_connection.h"
#include "platform/pipewire/node_identity.h"

struct pw_registry;
struct pw_node_info;
struct pw_device_info;
struct spa_dict;

namespace pavisto::platform::pipewire {

class RegistryWatch {
public:
    struct Sink {
        // A camera node and its device's properties, once the node has described itself.
        std::function<void(std::uint32_t global, Properties node, Properties device)> arrived;
        // A camera node that was announced went away, with its properties as they were.
        std::function<void(std::uint32_t global, const Properties& node)> removed;
    };

    // With the connection's lock held. The sink is called on the loop thread.
    RegistryWatch(DaemonConnection& connection, Sink sink);
    // With the connection's lock held.
    ~RegistryWatch();
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

private:
    struct Bound;
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const struct spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onNodeInfo(void* data, const struct pw_node_info* info);
    static void onDeviceInfo(void* data, const struct pw_device_info* info);

    Sink sink_;
    pw_registry* registry_ = nullptr;
    struct Hooks;
    std::unique_ptr<Hooks> hooks_;
    std::map<std::uint32_t, std::unique_ptr<Bound>> nodes_;
    std::map<std::uint32_t, std::unique_ptr<Bound>> devices_;
};

}  // namespace pavisto::platform::pipewire
