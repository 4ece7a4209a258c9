#pragma once
// The desktop's camera portal (org.freedesktop.portal.Camera) on the session bus: what the
// permission store holds for this program, asking the person through the portal's dialog, and the
// PipeWire remote the portal opens for the cameras we may use.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pavisto::platform::pipewire {

class CameraPortal {
public:
    // Null when there is no session bus or it has no camera portal. `appId` is the sandbox's
    // name for this program, under which the permission store keeps its answer (empty outside).
    // Each thread that asks talks over a bus connection of its own: sd-bus connections are not
    // shared between threads.
    static std::unique_ptr<CameraPortal> open(std::string appId = {});
    CameraPortal(const CameraPortal&) = delete;
    CameraPortal& operator=(const CameraPortal&) = delete;

    // What the permission store says for this program, without asking anyone: authorized,
    // denied, or notDetermined while nobody was asked (AuthorizationStatus numbers), and also
    // where the store cannot be reached (a sandbox's bus may hide it).
    int authorizationStatus();
    // Whether the portal sees a camera now.
    bool cameraPresent();
    // Asks through AccessCamera; `answered` runs once, on a thread of its own, when the portal
    // answers (granted or not). Never, when nobody answers the dialog.
    void requestAccess(std::function<void(bool granted)> answered);
    // A PipeWire remote that shows the cameras we were granted, or -1. The caller owns it.
    int openPipeWireRemote();

private:
    explicit CameraPortal(std::string appId) : appId_(std::move(appId)) {}

    std::string appId_;
};

// Where this process runs in Flatpak's sandbox, the application's name it gives (empty when it
// names none); nothing outside one.
std::optional<std::string> sandboxAppId(const char* info = "/.flatpak-info");

}  // namespace pavisto::platform::pipewire
