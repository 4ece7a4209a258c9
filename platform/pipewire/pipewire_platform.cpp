#include "platform/pipewire/pipewire_platform.h"

#include <cerrno>
#include <system_error>

#include <boost/asio/post.hpp>

#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform::pipewire {
namespace {

// The daemon answers in milliseconds; this bounds start-up when it is stuck.
constexpr std::chrono::milliseconds startLimit{2000};

}  // namespace

PipewirePlatform::PipewirePlatform(boost::asio::any_io_executor work, std::shared_ptr<Connection> connection)
    : work_(std::move(work)), connection_(std::move(connection)), cameras_(std::make_shared<CameraList>()),
      present_(std::make_shared<std::set<std::uint32_t>>()) {
    Connection::Lock lock(*connection_);
    RegistryWatch::Sink sink;
    // Arrivals and removals keep their order on the way to work.
    sink.arrived = [work = work_, cameras = cameras_, present = present_](std::uint32_t global, Properties node,
                                                                          Properties device) {
        present->insert(global);
        boost::asio::post(work, [cameras, global, node = std::move(node), device = std::move(device)] {
            cameras->arrived(global, node, device);
        });
    };
    sink.removed = [work = work_, cameras = cameras_, present = present_](std::uint32_t global) {
        present->erase(global);
        boost::asio::post(work, [cameras, global] { cameras->removed(global); });
    };
    watch_ = std::make_unique<RegistryWatch>(*connection_, std::move(sink));
    // A daemon that goes takes its nodes along without removing them from our registry.
    connection_->onLost([work = work_, cameras = cameras_, present = present_] {
        present->clear();
        boost::asio::post(work, [cameras] { cameras->removeAll(); });
    });
    // The first answer brings the globals, the second what the nodes bound then say of themselves.
    connection_->sync(startLimit);
    connection_->sync(startLimit);
}

PipewirePlatform::~PipewirePlatform() {
    Connection::Lock lock(*connection_);
    watch_.reset();
}

std::vector<DeviceInfo> PipewirePlatform::devices() { return cameras_->devices(); }

void PipewirePlatform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    if (observing_) return;
    observing_ = true;
    boost::asio::post(work_, [cameras = cameras_, connected = std::move(connected),
                              disconnected = std::move(disconnected)]() mutable {
        cameras->setHandlers(std::move(connected), std::move(disconnected));
    });
}

int PipewirePlatform::authorizationStatus() { return authorized; }

void PipewirePlatform::requestAccess(AccessCompletion completion) { completion(true); }

InputResult PipewirePlatform::makeInput(const DeviceInfo& device) {
    const std::optional<Camera> camera = cameras_->find(device.id);
    if (!camera) return {nullptr, std::system_category().message(ENODEV)};
    return {std::make_unique<PipewireInput>(std::make_unique<CameraStream>(connection_, camera->serial), device.id), {}};
}

bool PipewirePlatform::hasCameras() {
    Connection::Lock lock(*connection_);
    return !present_->empty();
}

std::unique_ptr<CaptureSession> PipewirePlatform::makeSession() { return std::make_unique<PipewireSession>(); }

std::unique_ptr<PipewirePlatform> openPipewirePlatform(boost::asio::any_io_executor work, int remote) {
    std::shared_ptr<Connection> connection = Connection::open(remote);
    if (!connection) return nullptr;
    return std::make_unique<PipewirePlatform>(std::move(work), std::move(connection));
}

}  // namespace pavisto::platform::pipewire
