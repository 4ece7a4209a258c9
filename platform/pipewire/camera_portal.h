#pragma once
// The desktop's camera portal (org.freedesktop.portal.Camera) on the session bus: what the
// permission store holds for this program, asking the person through the portal's dialog, and the
// PipeWire remote the portal opens for the cameras we may use.

#include <functional>
#include <memory>
#include <mutex>

struct sd_bus;

namespace pavisto::platform::pipewire {

class CameraPortal {
public:
    // Null when there is no session bus or it has no camera portal.
    static std::unique_ptr<CameraPortal> open();
    ~CameraPortal();
    CameraPortal(const CameraPortal&) = delete;
    CameraPortal& operator=(const CameraPortal&) = delete;

    // What the permission store says for this program, without asking anyone: authorized,
    // denied, or notDetermined while nobody was asked (AuthorizationStatus numbers).
    int authorizationStatus();
    // Whether the portal sees a camera now.
    bool cameraPresent();
    // Asks through AccessCamera; `answered` runs once, on a thread of its own, when the portal
    // answers (granted or not). Never, when nobody answers the dialog.
    void requestAccess(std::function<void(bool granted)> answered);
    // A PipeWire remote that shows the cameras we were granted, or -1. The caller owns it.
    int openPipeWireRemote();

private:
    explicit CameraPortal(sd_bus* bus) : bus_(bus) {}

    std::mutex mutex_;  // sd-bus connections are not shared between threads
    sd_bus* bus_;
};

}  // namespace pavisto::platform::pipewire
