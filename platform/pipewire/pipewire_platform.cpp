#include "platform/pipewire/pipewire_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/pipewire/pipewire_session.h"
#include "platform/pipewire/registry_watch.h"

namespace pavisto::platform::pipewire {
namespace {

// The daemon answers in milliseconds; this bounds how long a stuck one holds us.
constexpr std::chrono::milliseconds syncLimit{2000};
// How soon a daemon that went away is sought again (a restart takes about that long), and then
// how seldom at most: each attempt starts libpipewire's context anew, which costs a few
// milliseconds of processor.
constexpr std::chrono::seconds firstRetry{1};
constexpr std::chrono::seconds lastRetry{8};

}  // namespace

// The camera nodes present, as a loop thread last saw them, and whether there is any: what
// hasCameras() reads without waiting for the work queue.
struct NodesSeen {
    std::set<std::uint32_t> nodes;  // loop thread
    std::atomic<bool> any = false;
};

// A daemon's registry, followed from the moment we connect: the cameras it shows then, and a
// watch that hands later arrivals and removals to work in order.
struct Followed {
    Followed(std::shared_ptr<DaemonConnection> connection, std::unique_ptr<RegistryWatch> watch)
        : connection(std::move(connection)), watch(std::move(watch)) {}
    Followed(Followed&&) = default;
    ~Followed() {
        if (!watch) return;
        DaemonConnection::Lock lock(*connection);
        watch.reset();
    }

    std::shared_ptr<DaemonConnection> connection;
    std::unique_ptr<RegistryWatch> watch;  // under the connection's lock
    std::vector<DeviceRoster::Listing> present;
};

namespace {

// What tells a node from every other while the daemon runs (the registry reuses its numbers, never
// its serials), and what a stream names its target by.
std::string serialOf(std::uint32_t global, const Properties& node) {
    const auto serial = node.find("object.serial");
    return serial == node.end() ? std::to_string(global) : serial->second;
}

// With the connection's lock held; waits for the daemon's answers, so never on work. The
// cameras the daemon shows now come back together, as V4L2 finds the nodes present at start:
// told apart the same way. Later arrivals go to `cameras` on work one by one.
Followed follow(std::shared_ptr<DaemonConnection> connection, const boost::asio::any_io_executor& work,
                const std::shared_ptr<DeviceRoster>& cameras, const std::shared_ptr<NodesSeen>& seen) {
    // Loop thread, under the lock: arrivals are gathered until the daemon has shown everything.
    struct Gathering {
        bool gathering = true;
        std::vector<DeviceRoster::Listing> present;
    };
    auto gathered = std::make_shared<Gathering>();
    RegistryWatch::Sink sink;
    sink.arrived = [work, cameras, seen, gathered](std::uint32_t global, Properties node, Properties device) {
        seen->nodes.insert(global);
        seen->any = true;
        const std::string serial = serialOf(global, node);
        // sysfs is read here, off work: a kernel camera is named as the V4L2 backend names it.
        const NodeIdentity identity = identify(node, device, serial, readUdevDevice);
        DeviceRoster::Listing listing{{serial, identity.id, identity.busInfo, identity.sysname}, identity.name,
                                      identity.model};
        if (gathered->gathering) {
            gathered->present.push_back(std::move(listing));
            return;
        }
        boost::asio::post(work, [cameras, listing = std::move(listing)] { cameras->add({listing}); });
    };
    sink.removed = [work, cameras, seen](std::uint32_t global, const Properties& node) {
        seen->nodes.erase(global);
        seen->any = !seen->nodes.empty();
        boost::asio::post(work, [cameras, serial = serialOf(global, node)] { cameras->removed(serial); });
    };
    Followed followed(connection, std::make_unique<RegistryWatch>(*connection, std::move(sink)));
    // The first answer brings the globals, the second what the nodes bound then say of themselves.
    connection->sync(syncLimit);
    connection->sync(syncLimit);
    gathered->gathering = false;
    followed.present = std::move(gathered->present);
    return followed;
}

}  // namespace

struct PipewirePlatform::Shared : std::enable_shared_from_this<Shared> {
    Shared(boost::asio::any_io_executor work, bool reconnect)
        : work(std::move(work)), retry(this->work), reconnect(reconnect) {}
    ~Shared() {
        if (attempt.joinable()) attempt.join();
        if (!connection) return;
        DaemonConnection::Lock lock(*connection);
        watch.reset();
    }

    // On work: takes over a daemon's registry; its cameras arrive now, as `news` unless they are
    // the ones there at start.
    void adopt(Followed followed, bool news);
    // On work: the daemon went away with every camera.
    void lost();
    // On work: one attempt after the next pause, each pause twice the last up to a bound.
    void retryLater();

    const boost::asio::any_io_executor work;
    // Keyed by the nodes' serials. Work only.
    const std::shared_ptr<DeviceRoster> cameras = std::make_shared<DeviceRoster>();
    const std::shared_ptr<NodesSeen> seen = std::make_shared<NodesSeen>();
    // Replaced on work when a daemon answers again; streams keep the one they were made on.
    std::shared_ptr<DaemonConnection> connection;
    // Under its connection's lock.
    std::unique_ptr<RegistryWatch> watch;
    boost::asio::steady_timer retry;  // work only
    std::chrono::seconds retryAfter = firstRetry;  // work only
    // Seeks a daemon off work: a daemon that takes the socket but says nothing holds it seconds.
    std::thread attempt;  // started and joined on work
    const bool reconnect;
};

void PipewirePlatform::Shared::adopt(Followed followed, bool news) {
    if (connection) {
        DaemonConnection::Lock lock(*connection);
        watch.reset();
    }
    connection = std::move(followed.connection);
    {
        DaemonConnection::Lock lock(*connection);
        watch = std::move(followed.watch);
        // A daemon that goes takes its nodes along without removing them from our registry. The
        // connection may outlive us in a stream: it holds us weakly, and only work takes that hold.
        connection->onLost([work = work, seen = seen, weak = weak_from_this()] {
            seen->nodes.clear();
            seen->any = false;
            boost::asio::post(work, [weak] {
                if (auto self = weak.lock()) self->lost();
            });
        });
    }
    cameras->add(followed.present, news);
    // Gone again before it could tell us.
    if (connection->broken()) lost();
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
        self->attempt = std::thread([weak, work = self->work, cameras = self->cameras, seen = self->seen] {
            // Where no daemon listens this fails at once.
            std::shared_ptr<DaemonConnection> next = DaemonConnection::open();
            std::optional<Followed> followed;
            if (next) {
                DaemonConnection::Lock lock(*next);
                followed.emplace(follow(next, work, cameras, seen));
            }
            boost::asio::post(work, [weak, followed = std::make_shared<std::optional<Followed>>(std::move(followed))] {
                auto self = weak.lock();
                // Its last step was this post: it ends at once.
                if (self && self->attempt.joinable()) self->attempt.join();
                if (!*followed) {
                    if (self) self->retryLater();
                    return;
                }
                if (!self) return;
                self->retryAfter = firstRetry;
                self->adopt(std::move(**followed), true);
            });
        });
    });
}

PipewirePlatform::PipewirePlatform(boost::asio::any_io_executor work, std::shared_ptr<DaemonConnection> connection,
                                   bool reconnect)
    : shared_(std::make_shared<Shared>(std::move(work), reconnect)) {
    std::optional<Followed> followed;
    {
        DaemonConnection::Lock lock(*connection);
        followed.emplace(follow(connection, shared_->work, shared_->cameras, shared_->seen));
    }
    // Ahead of anything the work queue is asked after this returns.
    boost::asio::post(shared_->work, [shared = shared_, followed = std::make_shared<Followed>(std::move(*followed))] {
        shared->adopt(std::move(*followed), false);
    });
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
    const std::optional<std::string> serial = shared_->cameras->keyOf(device.id);
    if (!serial || !shared_->connection) return {nullptr, std::system_category().message(ENODEV)};
    return {std::make_unique<PipewireInput>(std::make_unique<NodeStream>(shared_->connection, *serial), device.id),
            {}};
}

bool PipewirePlatform::hasCameras() { return shared_->seen->any; }

std::unique_ptr<CaptureSession> PipewirePlatform::makeSession() { return std::make_unique<PipewireSession>(); }

}  // namespace pavisto::platform::pipewire
