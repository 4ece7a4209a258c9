#include "platform/pipewire/pipewire_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/pipewire/pipewire_session.h"
#include "platform/pipewire/registry_watch.h"

namespace pavisto::platform::pipewire {
namespace {

// The daemon answers in milliseconds; this bounds start-up when it is stuck.
constexpr std::chrono::milliseconds startLimit{2000};
// How soon a daemon that went away is sought again (a restart takes about that long), and then
// how seldom at most: each attempt starts libpipewire's context anew, which costs a few
// milliseconds of processor.
constexpr std::chrono::seconds firstRetry{1};
constexpr std::chrono::seconds lastRetry{8};

}  // namespace

// The camera nodes present, as a loop thread last saw them, and whether there is any: what
// hasCameras() reads without waiting for the work queue, which may not run yet.
struct Presence {
    std::set<std::uint32_t> nodes;  // loop thread
    std::atomic<bool> any = false;
};

struct PipewirePlatform::Shared : std::enable_shared_from_this<Shared> {
    Shared(boost::asio::any_io_executor work, std::shared_ptr<Connection> connection, bool reconnect)
        : work(std::move(work)), connection(std::move(connection)), retry(this->work), reconnect(reconnect) {}
    ~Shared() {
        Connection::Lock lock(*connection);
        watch.reset();
    }

    // With the connection's lock held: follows its registry, and its loss.
    void follow();
    // On work: the daemon went away with every camera.
    void lost();
    // On work: one attempt after the next pause, each pause twice the last up to a bound.
    void retryLater();

    const boost::asio::any_io_executor work;
    const std::shared_ptr<CameraList> cameras = std::make_shared<CameraList>();  // work only
    const std::shared_ptr<Presence> presence = std::make_shared<Presence>();
    // Replaced on work when a daemon answers again; streams keep the one they were made on.
    std::shared_ptr<Connection> connection;
    // Under its connection's lock. It goes before we do, so its callbacks may hold us plainly.
    std::unique_ptr<RegistryWatch> watch;
    boost::asio::steady_timer retry;  // work only
    std::chrono::seconds retryAfter = firstRetry;  // work only
    const bool reconnect;
};

void PipewirePlatform::Shared::follow() {
    RegistryWatch::Sink sink;
    // Arrivals and removals keep their order on the way to work.
    sink.arrived = [this](std::uint32_t global, Properties node, Properties device) {
        presence->nodes.insert(global);
        presence->any = true;
        boost::asio::post(work, [cameras = cameras, global, node = std::move(node), device = std::move(device)] {
            cameras->arrived(global, node, device);
        });
    };
    sink.removed = [this](std::uint32_t global) {
        presence->nodes.erase(global);
        presence->any = !presence->nodes.empty();
        boost::asio::post(work, [cameras = cameras, global] { cameras->removed(global); });
    };
    watch = std::make_unique<RegistryWatch>(*connection, std::move(sink));
    // A daemon that goes takes its nodes along without removing them from our registry. The
    // connection may outlive us in a stream: it holds us weakly, and only work takes that hold.
    connection->onLost([work = work, presence = presence, weak = weak_from_this()] {
        presence->nodes.clear();
        presence->any = false;
        boost::asio::post(work, [weak] {
            if (auto self = weak.lock()) self->lost();
        });
    });
}

void PipewirePlatform::Shared::lost() {
    cameras->removeAll();
    if (reconnect) retryLater();
}

void PipewirePlatform::Shared::retryLater() {
    retry.expires_after(retryAfter);
    retryAfter = std::min(2 * retryAfter, lastRetry);
    retry.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (error || !self) return;
        // Where no daemon listens this fails at once; one that took the socket but says nothing
        // holds work for the connection's own limit.
        std::shared_ptr<Connection> next = Connection::open();
        if (!next) return self->retryLater();
        {
            Connection::Lock lock(*self->connection);
            self->watch.reset();
        }
        self->connection = std::move(next);
        self->retryAfter = firstRetry;
        Connection::Lock lock(*self->connection);
        self->follow();
        // Gone again before it could tell us.
        if (self->connection->broken()) boost::asio::post(self->work, [weak] {
            if (auto again = weak.lock()) again->lost();
        });
    });
}

PipewirePlatform::PipewirePlatform(boost::asio::any_io_executor work, std::shared_ptr<Connection> connection,
                                   bool reconnect)
    : shared_(std::make_shared<Shared>(std::move(work), std::move(connection), reconnect)) {
    Connection::Lock lock(*shared_->connection);
    shared_->follow();
    // The first answer brings the globals, the second what the nodes bound then say of themselves.
    shared_->connection->sync(startLimit);
    shared_->connection->sync(startLimit);
}

PipewirePlatform::~PipewirePlatform() = default;

std::vector<DeviceInfo> PipewirePlatform::devices() { return shared_->cameras->devices(); }

void PipewirePlatform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    if (observing_) return;
    observing_ = true;
    boost::asio::post(shared_->work, [cameras = shared_->cameras, connected = std::move(connected),
                                      disconnected = std::move(disconnected)]() mutable {
        cameras->setHandlers(std::move(connected), std::move(disconnected));
    });
}

int PipewirePlatform::authorizationStatus() { return authorized; }

void PipewirePlatform::requestAccess(AccessCompletion completion) { completion(true); }

InputResult PipewirePlatform::makeInput(const DeviceInfo& device) {
    const std::optional<Camera> camera = shared_->cameras->find(device.id);
    if (!camera) return {nullptr, std::system_category().message(ENODEV)};
    return {std::make_unique<PipewireInput>(std::make_unique<CameraStream>(shared_->connection, camera->serial), device.id),
            {}};
}

bool PipewirePlatform::hasCameras() { return shared_->presence->any; }

std::unique_ptr<CaptureSession> PipewirePlatform::makeSession() { return std::make_unique<PipewireSession>(); }

std::unique_ptr<PipewirePlatform> openPipewirePlatform(boost::asio::any_io_executor work, int remote) {
    std::shared_ptr<Connection> connection = Connection::open(remote);
    if (!connection) return nullptr;
    return std::make_unique<PipewirePlatform>(std::move(work), std::move(connection), remote < 0);
}

}  // namespace pavisto::platform::pipewire
