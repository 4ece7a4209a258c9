#include "platform/pipewire/portal_start.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <unistd.h>

#include "platform/device.h"

namespace pavisto::platform::pipewire {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point end) {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// A descriptor that may come after its taker has stopped waiting, and is closed then.
class RemoteHandoff {
public:
    void give(int fd) {
        if (fd_.exchange(fd) == abandoned && fd >= 0) close(fd);
        arrived_.set_value();
    }
    int take(Clock::time_point end) {
        arrived_.get_future().wait_until(end);
        const int fd = fd_.exchange(abandoned);
        return fd >= 0 ? fd : -1;
    }

private:
    static constexpr int pending = -2;
    static constexpr int abandoned = -3;
    std::atomic<int> fd_ = pending;
    std::promise<void> arrived_;
};

}  // namespace

PortalStart startPortal(const std::string& appId, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    PortalStart start;
    start.portal = CameraPortal::open(limit);
    if (!start.portal) return start;

    auto stored = std::make_shared<std::promise<std::optional<int>>>();
    std::future<std::optional<int>> storeAnswer = stored->get_future();
    start.portal->lookUpStore(appId, until(end), [stored](std::optional<int> status) { stored->set_value(status); });
    std::optional<int> status;
    if (storeAnswer.wait_until(end) == std::future_status::ready) status = storeAnswer.get();
    start.status = status.value_or(notDetermined);
    // The portal opens its remote only to a program the store says yes for, so this asks nobody;
    // where the store is hidden, the remote is how we learn it.
    if (status && *status != authorized) return start;

    auto remote = std::make_shared<RemoteHandoff>();
    start.portal->openRemote(until(end), [remote](int fd) { remote->give(fd); });
    start.remote = remote->take(end);
    // A yes without a remote decides nothing we can use: a request asks again.
    start.status = start.remote >= 0 ? authorized : notDetermined;
    return start;
}

}  // namespace pavisto::platform::pipewire
