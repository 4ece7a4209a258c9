#pragma once
// The desktop's camera portal (org.freedesktop.portal.Camera) and the permission store that keeps
// its answers, on the session bus: AccessCamera through libportal, the rest through GDBus. Every
// call is made on a GLib thread of the portal's own, where the answers come back as callbacks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pavisto::platform::pipewire {

class GlibThread;

class CameraPortal {
public:
    // How an access request ended: the person's yes or no (given in the dialog now, or stored
    // before), or no answer to be had (the call failed, the bus connection dropped, the portal
    // went away), which decides nothing.
    enum class Access { granted, refused, failed };

    // Reaches the session bus and the portal's camera interface, waiting at most `limit`; null
    // where there is no session bus, no camera portal on it, or no answer in time.
    static std::unique_ptr<CameraPortal> open(std::chrono::milliseconds limit);
    // Waits for the portal's thread, which gives up on what is under way.
    ~CameraPortal();
    CameraPortal(const CameraPortal&) = delete;
    CameraPortal& operator=(const CameraPortal&) = delete;

    // Any thread. Each runs its callback once, on the portal's thread, which it must not hold up.
    //
    // The permission store's word for `appId` (empty for a program outside any sandbox):
    // authorized, denied, or notDetermined while nobody was asked (AuthorizationStatus numbers);
    // nothing where the store does not answer in `limit` (a sandbox's bus may hide it).
    void lookUpStore(std::string appId, std::chrono::milliseconds limit, std::function<void(std::optional<int>)> answered);
    // Whether the portal sees a camera now; false where it does not answer in `limit`.
    void cameraPresent(std::chrono::milliseconds limit, std::function<void(bool)> answered);
    // AccessCamera: the portal asks the person unless the store holds an answer. Never answered
    // while the dialog stays open and unanswered.
    void requestAccess(std::function<void(Access)> answered);
    // The PipeWire remote that shows the cameras we were granted, or -1 (not granted, or no answer
    // in `limit`). The callback owns the descriptor.
    void openRemote(std::chrono::milliseconds limit, std::function<void(int fd)> opened);

    struct Core;

private:
    CameraPortal();

    std::unique_ptr<GlibThread> thread_;
    std::shared_ptr<Core> core_;
};

}  // namespace pavisto::platform::pipewire
