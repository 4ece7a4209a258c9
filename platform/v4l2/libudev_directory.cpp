// The udev directory on the real system, through libudev. libudev objects are not thread-safe:
// every call makes its own context, and the watcher thread keeps one of its own.

#include <cerrno>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <libudev.h>

#include "platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2 {
namespace {

std::string text(const char* value) { return value ? value : ""; }

// The daemon's control socket file outlives the daemon (`udevadm control --exit` leaves it
// behind), so ask the kernel whether anyone still listens on it. Its list of local sockets is
// readable by every user and covers this network namespace, the only one udev's events reach.
bool udevDaemonListens() {
    constexpr std::string_view control = "/run/udev/control";
    std::ifstream sockets("/proc/net/unix");
    if (!sockets) return access(control.data(), F_OK) == 0;
    // "Num RefCount Protocol Flags Type St Inode Path"; flags 00010000 mark a listening socket.
    for (std::string line; std::getline(sockets, line);) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, path;
        if (fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path &&
            path == control && flags == "00010000")
            return true;
    }
    return false;
}

udev_monitor* videoMonitor(udev* context, const char* source) {
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
    if (monitor && udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0)
        return monitor;
    udev_monitor_unref(monitor);
    return nullptr;
}

class LibudevDirectory final : public UdevDirectory {
public:
    ~LibudevDirectory() override {
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            watcher_.join();
        }
        if (stopFd_ >= 0) close(stopFd_);
    }

    bool daemonActive() override { return udevDaemonListens(); }

    std::vector<UdevDevice> videoDevices() override {
        std::vector<UdevDevice> devices;
        udev* context = udev_new();
        if (!context) return devices;
        if (udev_enumerate* enumerate = udev_enumerate_new(context)) {
            udev_enumerate_add_match_subsystem(enumerate, "video4linux");
            udev_enumerate_scan_devices(enumerate);
            udev_list_entry* entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
                if (udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry))) {
                    devices.push_back(describeUdevDevice(device, true));
                    udev_device_unref(device);
                }
            }
            udev_enumerate_unref(enumerate);
        }
        udev_unref(context);
        return devices;
    }

    bool watch(EventHandler onEvent) override {
        if (watcher_.joinable()) return false;
        udev* context = udev_new();
        if (!context) return false;
        // Both sources: udev's events only come while its daemon runs, the kernel's always.
        udev_monitor* monitors[2] = {videoMonitor(context, "udev"), videoMonitor(context, "kernel")};
        if (!monitors[0] || !monitors[1] || (stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
            for (udev_monitor* monitor : monitors) udev_monitor_unref(monitor);
            udev_unref(context);
            return false;
        }
        // The thread sleeps in poll until an event comes or the directory goes away.
        watcher_ = std::thread([context, monitors, stopFd = stopFd_, onEvent = std::move(onEvent)] {
            pollfd fds[3] = {{udev_monitor_get_fd(monitors[0]), POLLIN, 0},
                             {udev_monitor_get_fd(monitors[1]), POLLIN, 0},
                             {stopFd, POLLIN, 0}};
            for (;;) {
                if (poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (fds[2].revents != 0) break;
                for (int source = 0; source < 2; ++source) {
                    if (fds[source].revents == 0) continue;
                    if (udev_device* device = udev_monitor_receive_device(monitors[source])) {
                        UdevEvent event;
                        event.action = text(udev_device_get_action(device));
                        event.fromKernel = source == 1;
                        event.seqnum = udev_device_get_seqnum(device);
                        event.device = describeUdevDevice(device, event.action != "remove");
                        onEvent(std::move(event));
                        udev_device_unref(device);
                    }
                }
            }
            for (udev_monitor* monitor : monitors) udev_monitor_unref(monitor);
            udev_unref(context);
        });
        return true;
    }

private:
    int stopFd_ = -1;
    std::thread watcher_;
};

}  // namespace

std::unique_ptr<UdevDirectory> makeLibudevDirectory() { return std::make_unique<LibudevDirectory>(); }

}  // namespace pavisto::platform::v4l2
