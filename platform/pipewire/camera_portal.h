#pragma once
// The desktop's camera portal (org.freedesktop.portal.Camera) on the session bus: what the
// permission store holds for this program, asking the person through the portal's dialog, and the
// PipeWire remote the portal opens for the cameras we may use.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sd_bus;

namespace pavisto::platform::pipewire {

class CameraPortal {
public:
    // Null when there is no session bus or it has no camera portal. `appId` is the sandbox's
    // name for this program, under which the permission store keeps its answer (empty outside).
    static std::unique_ptr<CameraPortal> open(std::string appId = {});
    ~CameraPortal();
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
    CameraPortal(sd_bus* bus, std::string appId) : bus_(bus), appId_(std::move(appId)) {}

    std::mutex mutex_;  // sd-bus connections are not shared between threads
    sd_bus* bus_;
    std::string appId_;
};

// Where this process runs in Flatpak's sandbox, the application's name it gives (empty when it
// names none); nothing outside one.
std::optional<std::string> sandboxAppId(const char* info = "/.flatpak-info");

}  // namespace pavisto::platform::pipewire
