#include "platform/pipewire/portal_platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/pipewire/pipewire_platform.h"
#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform::pipewire {
namespace {

// The portal opens a granted remote in milliseconds; this bounds a portal that hangs.
constexpr std::chrono::milliseconds remoteLimit{5000};
// The session manager lets the granted cameras into the remote a moment after it connects; the
// requests that asked for access are answered after that, so they wait for them a little.
constexpr std::chrono::milliseconds camerasLimit{3000};

}  // namespace

struct PortalPlatform::State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor work, std::unique_ptr<CameraPortal> portal, int status)
        : work(std::move(work)), portal(std::move(portal)), status(status) {}
    ~State() {
        *stopOpening = true;
        if (opener.joinable()) opener.join();
    }

    // Takes the remote's hot-plug from the moment its platform exists, so that no arrival
    // slips past between its first list and our attaching it. Any thread.
    static void follow(PipewirePlatform& remote, const std::weak_ptr<State>& weak);

    // The rest on the work queue.
    void ask();
    void answered(CameraPortal::Access access);
    void connectRemote(int fd);
    void attach(std::shared_ptr<PipewirePlatform> remote);
    void finish(bool granted);
    void camerasChanged();
    void cameraGone(std::optional<std::string> id);

    const boost::asio::any_io_executor work;
    const std::unique_ptr<CameraPortal> portal;
    // Written on work only; the app reads it at start off work too.
    std::atomic<int> status;
    // The granted remote's platform, once attached: then it lists, and status says granted.
    std::shared_ptr<PipewirePlatform> cameras;
    ConnectedHandler connected;
    DisconnectedHandler disconnected;
    // A hot-plug came before it could be passed on: the next list the app hears must be fresh.
    bool missed = false;
    // Requests waiting for the answer under way: the person is asked once for them all.
    std::vector<AccessCompletion> waiting;
    // Connects to a granted remote and waits for its cameras, off work.
    std::thread opener;
    const std::shared_ptr<std::atomic<bool>> stopOpening = std::make_shared<std::atomic<bool>>(false);
};

void PortalPlatform::State::follow(PipewirePlatform& remote, const std::weak_ptr<State>& weak) {
    remote.observeDevices(
        [weak] {
            if (auto self = weak.lock()) self->camerasChanged();
        },
        [weak](std::optional<std::string> id) {
            if (auto self = weak.lock()) self->cameraGone(std::move(id));
        });
}

void PortalPlatform::State::camerasChanged() {
    if (cameras && connected) connected();
    else missed = true;
}

void PortalPlatform::State::cameraGone(std::optional<std::string> id) {
    if (cameras && disconnected) disconnected(std::move(id));
    else missed = true;
}

void PortalPlatform::State::ask() {
    portal->requestAccess([work = work, weak = weak_from_this()](CameraPortal::Access access) {
        boost::asio::post(work, [weak, access] {
            if (auto self = weak.lock()) self->answered(access);
        });
    });
}

void PortalPlatform::State::answered(CameraPortal::Access access) {
    switch (access) {
    case CameraPortal::Access::granted:
        // Still undetermined for whoever asks meanwhile: they wait with the others until the
        // granted cameras are attached.
        portal->openRemote(remoteLimit, [work = work, weak = weak_from_this()](int fd) {
            boost::asio::post(work, [weak, fd] {
                if (auto self = weak.lock()) self->connectRemote(fd);
                else if (fd >= 0) close(fd);
            });
        });
        return;
    case CameraPortal::Access::refused:
        status = denied;
        return finish(false);
    case CameraPortal::Access::failed:
        // Nothing was decided: the requests are refused, and the next one asks again.
        return finish(false);
    }
}

void PortalPlatform::State::connectRemote(int fd) {
    if (fd < 0) return finish(false);
    opener = std::thread([work = work, weak = weak_from_this(), stop = stopOpening, fd] {
        std::shared_ptr<PipewirePlatform> remote = openPlatform(work, fd);
        if (remote) {
            follow(*remote, weak);
            const auto until = std::chrono::steady_clock::now() + camerasLimit;
            while (!remote->hasCameras() && !*stop && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        boost::asio::post(work, [weak, remote] {
            if (auto self = weak.lock()) self->attach(remote);
        });
    });
}

void PortalPlatform::State::attach(std::shared_ptr<PipewirePlatform> remote) {
    // Posting this was the opener's last act.
    if (opener.joinable()) opener.join();
    // Granted, but no PipeWire to be had: nothing we can use was decided.
    if (!remote) return finish(false);
    cameras = std::move(remote);
    // Whatever arrived before is in this list; what arrives after is passed on as it comes.
    if (!cameras->devices().empty() || missed) {
        missed = !connected;
        if (connected) connected();
    }
    status = authorized;
    finish(true);
}

void PortalPlatform::State::finish(bool granted) {
    for (AccessCompletion& completion : std::exchange(waiting, {})) completion(granted);
}

PortalPlatform::PortalPlatform(boost::asio::any_io_executor work, PortalStart start)
    : state_(std::make_shared<State>(work, std::move(start.portal), start.status)) {
    if (start.remote < 0) return;
    // Access was granted in an earlier run: its cameras are announced as they come.
    state_->cameras = openPlatform(std::move(work), start.remote);
    if (state_->cameras) State::follow(*state_->cameras, state_);
    else state_->status = notDetermined;
}

PortalPlatform::~PortalPlatform() = default;

std::vector<DeviceInfo> PortalPlatform::devices() {
    return state_->cameras ? state_->cameras->devices() : std::vector<DeviceInfo>{};
}

void PortalPlatform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    boost::asio::post(state_->work, [state = state_, connected = std::move(connected),
                                     disconnected = std::move(disconnected)]() mutable {
        if (state->connected) return;
        state->connected = std::move(connected);
        state->disconnected = std::move(disconnected);
        // A camera of the earlier grant's remote came before we could tell.
        if (state->missed && state->cameras) {
            state->missed = false;
            state->connected();
        }
    });
}

int PortalPlatform::authorizationStatus() { return state_->status; }

void PortalPlatform::requestAccess(AccessCompletion completion) {
    state_->waiting.push_back(std::move(completion));
    if (state_->waiting.size() == 1) state_->ask();
}

InputResult PortalPlatform::makeInput(const DeviceInfo& device) {
    if (!state_->cameras) return {nullptr, std::system_category().message(ENODEV)};
    return state_->cameras->makeInput(device);
}

std::unique_ptr<CaptureSession> PortalPlatform::makeSession() { return std::make_unique<PipewireSession>(); }

}  // namespace pavisto::platform::pipewire
