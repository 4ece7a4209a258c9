// The backend on the session's daemon, or on a remote the portal opened.

#include "platform/pipewire/daemon_connection.h"
#include "platform/pipewire/pipewire_platform.h"

namespace pavisto::platform::pipewire {

std::unique_ptr<PipewirePlatform> openPlatform(boost::asio::any_io_executor work, int remote) {
    std::shared_ptr<DaemonConnection> connection = DaemonConnection::open(remote);
    if (!connection) return nullptr;
    return std::make_unique<PipewirePlatform>(std::move(work), std::move(connection), remote < 0);
}

}  // namespace pavisto::platform::pipewire
