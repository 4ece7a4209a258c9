#include "platform/pipewire/portal_platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/pipewire/pipewire_platform.h"
#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform::pipewire {

struct PortalPlatform::State {
    std::shared_ptr<CameraPortal> portal;
    // This run's decision, which a sandbox's bus may keep us from reading in the store.
    std::atomic<int> decided{-1};
    // The rest on the work queue only.
    std::shared_ptr<PipewirePlatform> cameras;
    ConnectedHandler connected;
    DisconnectedHandler disconnected;
    // Requests waiting for the one dialog open; a second would only ask the person again.
    std::vector<AccessCompletion> waiting;

    // The remote's platform takes over listing; what it holds already is news.
    void attach(std::shared_ptr<PipewirePlatform> platform) {
        if (!platform || cameras) return;
        cameras = std::move(platform);
        if (connected) {
            cameras->observeDevices(connected, disconnected);
            if (!cameras->devices().empty()) connected();
        }
    }
};

namespace {

// The session manager lets the granted cameras into the remote a moment after it connects; the
// request that asked for access is routed again after the answer, so it waits for them a little.
constexpr std::chrono::milliseconds camerasLimit{3000};

std::shared_ptr<PipewirePlatform> openRemote(const boost::asio::any_io_executor& work, CameraPortal& portal) {
    const int remote = portal.openPipeWireRemote();
    if (remote < 0) return nullptr;
    std::shared_ptr<PipewirePlatform> platform = openPipewirePlatform(work, remote);
    const auto until = std::chrono::steady_clock::now() + camerasLimit;
    while (platform && !platform->hasCameras() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return platform;
}

}  // namespace

PortalPlatform::PortalPlatform(boost::asio::any_io_executor work, std::unique_ptr<CameraPortal> portal)
    : work_(std::move(work)), state_(std::make_shared<State>()) {
    state_->portal = std::move(portal);
    // The portal opens a remote only to a program it was told to let in, so this asks nobody.
    // Not through openRemote's wait: cameras that come in a moment are announced as they arrive.
    if (const int remote = state_->portal->openPipeWireRemote(); remote >= 0) {
        state_->cameras = openPipewirePlatform(work_, remote);
        state_->decided = authorized;
    }
}

PortalPlatform::~PortalPlatform() = default;

std::vector<DeviceInfo> PortalPlatform::devices() {
    return state_->cameras ? state_->cameras->devices() : std::vector<DeviceInfo>{};
}

void PortalPlatform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    boost::asio::post(work_, [state = state_, connected = std::move(connected),
                              disconnected = std::move(disconnected)]() mutable {
        if (state->connected) return;
        state->connected = std::move(connected);
        state->disconnected = std::move(disconnected);
        if (state->cameras) state->cameras->observeDevices(state->connected, state->disconnected);
    });
}

int PortalPlatform::authorizationStatus() {
    const int decided = state_->decided;
    return decided >= 0 ? decided : state_->portal->authorizationStatus();
}

void PortalPlatform::requestAccess(AccessCompletion completion) {
    state_->waiting.push_back(std::move(completion));
    if (state_->waiting.size() > 1) return;
    state_->portal->requestAccess([work = work_, state = state_](bool granted) {
        // On the portal's answering thread: the remote is opened here; the cameras are attached,
        // and so announced, before anyone hears the answer.
        std::shared_ptr<PipewirePlatform> cameras = granted ? openRemote(work, *state->portal) : nullptr;
        state->decided = granted ? authorized : denied;
        boost::asio::post(work, [state, cameras, granted] {
            if (cameras) state->attach(cameras);
            for (AccessCompletion& completion : std::exchange(state->waiting, {})) completion(granted);
        });
    });
}

InputResult PortalPlatform::makeInput(const DeviceInfo& device) {
    if (!state_->cameras) return {nullptr, std::system_category().message(ENODEV)};
    return state_->cameras->makeInput(device);
}

std::unique_ptr<CaptureSession> PortalPlatform::makeSession() { return std::make_unique<PipewireSession>(); }

}  // namespace pavisto::platform::pipewire
