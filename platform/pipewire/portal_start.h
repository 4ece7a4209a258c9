#pragma once
// What the camera portal says when a sandboxed program starts, within one bound for all of it:
// whether the portal answers, the permission store's word, and the portal's PipeWire remote where
// access was granted in an earlier run.

#include <chrono>
#include <memory>
#include <string>

#include "platform/device.h"
#include "platform/pipewire/camera_portal.h"

namespace pavisto::platform::pipewire {

struct PortalStart {
    // Null where the portal did not answer: no camera can be had.
    std::unique_ptr<CameraPortal> portal;
    // AuthorizationStatus: the store's word, or, where the sandbox hides the store, authorized
    // when the portal opened its remote and notDetermined otherwise.
    int status = denied;
    // The remote, or -1; whoever takes the start owns it.
    int remote = -1;
};

// Off the work queue: waits up to `limit` in all.
PortalStart startPortal(const std::string& appId, std::chrono::milliseconds limit);

}  // namespace pavisto::platform::pipewire
