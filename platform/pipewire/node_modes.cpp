/*
 * Asks the daemon which modes one camera node offers. nodeModes listens on a fresh registry,
 * onGlobal binds the node whose serial matches and requests its formats, and onParam gathers the
 * modes from the replies. They share one Query on nodeModes' stack, handed to the callbacks as
 * their data pointer.
 */
#include "platform/pipewire/node_modes.h"

#include <cstring>

#include <pipewire/pipewire.h>

#include "platform/pipewire/stream_formats.h"

namespace pavisto::platform::pipewire {
namespace {

// A registry of its own for one look: the platform's watch does not keep the serials it saw.
struct Query {
    std::string serial;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_registry_events registryEvents{};
    pw_proxy* node = nullptr;
    spa_hook nodeListener{};
    pw_node_events nodeEvents{};
    std::vector<CameraMode> modes;

    // Runs on each return once the Query exists, so no listener is left pointing into a dead stack
    // frame. Hooks come off before their proxies are destroyed.
    ~Query() {
        if (node) {
            spa_hook_remove(&nodeListener);
            pw_proxy_destroy(node);
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* props) {
        auto* self = static_cast<Query*>(data);
        // Once a node is bound, later globals are ignored.
        if (self->node || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
        if (!serial || self->serial != serial) return;
        auto* node = static_cast<pw_node*>(pw_registry_bind(self->registry, id, type, PW_VERSION_NODE, 0));
        if (!node) return;
        self->node = reinterpret_cast<pw_proxy*>(node);
        pw_node_add_listener(node, &self->nodeListener, &self->nodeEvents, self);
        // Only sends the request, for all formats and unfiltered; the replies reach onParam later.
        pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    }

    static void onParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
        auto* self = static_cast<Query*>(data);
        if (id != SPA_PARAM_EnumFormat) return;
        // Appends, as a node sends a separate reply for each format it lists.
        for (const CameraMode& mode : offeredModes(param)) self->modes.push_back(mode);
    }
};

// Both waits share one deadline: with 2000 ms to go, a first answer taking 300 ms leaves the
// second 1700. Negative once the deadline has passed.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

}  // namespace

std::optional<std::vector<CameraMode>> nodeModes(DaemonConnection& connection, const std::string& serial,
                                                 std::chrono::steady_clock::time_point until) {
    if (connection.broken()) return std::nullopt;
    Query query;
    query.serial = serial;
    query.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    query.registryEvents.global = &Query::onGlobal;
    query.nodeEvents.version = PW_VERSION_NODE_EVENTS;
    query.nodeEvents.param = &Query::onParam;
    query.registry = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
    if (!query.registry) return std::nullopt;
    pw_registry_add_listener(query.registry, &query.registryListener, &query.registryEvents, &query);
    // The first answer comes after every global is announced, and so after the node was bound and
    // asked; the second after the node has answered.
    if (!connection.sync(left(until)) || !query.node || !connection.sync(left(until))) return std::nullopt;
    // An empty list means the node was found but gave no usable mode. A member is not moved
    // implicitly, so std::move avoids a copy.
    return std::move(query.modes);
}

}  // namespace pavisto::platform::pipewire
