// The product's platform: PipeWire where the session's daemon answers and shows a camera node,
// else V4L2. On desktops whose session manager also offers the V4L2 nodes as PipeWire cameras,
// only one of the two may list them, so it is one or the other for the life of the process.
// Inside Flatpak's sandbox, cameras come only through the camera portal.

#include <chrono>

#include "base/events.h"
#include "platform/linux/linux_platform.h"
#include "platform/v4l2/v4l2_platform.h"
#ifdef PAVISTO_WITH_PIPEWIRE
#include "platform/pipewire/no_cameras.h"
#include "platform/pipewire/pipewire_platform.h"
#include "platform/pipewire/portal_platform.h"
#include "platform/pipewire/portal_start.h"
#include "platform/pipewire/sandbox.h"
#endif

namespace pavisto::platform {

#ifdef PAVISTO_WITH_PIPEWIRE
namespace {

// Everything the portal is asked at start: reaching it, the store's word, an earlier grant's remote.
constexpr std::chrono::milliseconds portalStartLimit{2000};

}  // namespace
#endif

std::unique_ptr<CapturePlatform> chooseLinuxPlatform(boost::asio::any_io_executor work) {
    // Start-up's one word on the choice, for whoever reads the parent's log.
    EventChannel diagnostics;
#ifdef PAVISTO_WITH_PIPEWIRE
    // The sandbox shows no video node and no PipeWire daemon of the desktop's; whatever it shows
    // anyway is not the person's to give: no portal, no camera.
    if (const auto appId = pipewire::sandboxAppId()) {
        pipewire::PortalStart start = pipewire::startPortal(*appId, portalStartLimit);
        if (!start.portal) {
            diagnostics.logError("no cameras: no camera portal answers in the sandbox");
            return pipewire::makeNoCameras("no camera portal");
        }
        diagnostics.logError("cameras through PipeWire, by the camera portal");
        return std::make_unique<pipewire::PortalPlatform>(std::move(work), std::move(start));
    }
    // The registry decides, not the portal's IsCameraPresent: a daemon we reach directly sees
    // every camera there is.
    if (auto platform = pipewire::openPlatform(work); platform && platform->hasCameras()) {
        diagnostics.logError("cameras through PipeWire");
        return platform;
    }
#endif
    diagnostics.logError("cameras through V4L2");
    return v4l2::openPlatform(std::move(work));
}

}  // namespace pavisto::platform
