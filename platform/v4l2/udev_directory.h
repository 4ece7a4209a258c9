#pragma once
// The seam around libudev: what the backend reads about video4linux devices, and their hot-plug
// events. Tests feed device properties through a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/udev_device.h"

namespace pavisto::platform::v4l2 {

// One hot-plug event. The kernel announces every change itself; when the udev daemon runs, it
// sends its own copy (same sequence number) once its rules have run, with the properties filled in.
struct UdevEvent {
    std::string action;  // "add", "remove", "change", ...
    bool fromKernel = false;
    std::uint64_t seqnum = 0;
    UdevDevice device;
};

class UdevDirectory {
public:
    using EventHandler = std::function<void(UdevEvent event)>;

    virtual ~UdevDirectory() = default;
    // Whether the udev daemon runs: only then do properties get filled in and udev's events flow.
    virtual bool daemonActive() = 0;
    // The video4linux devices present now. Safe from any thread.
    virtual std::vector<UdevDevice> videoDevices() = 0;
    // Starts delivering the video4linux events of both the kernel and udev to `onEvent`, on a
    // thread of the directory's own, each source in its own order. False when events cannot be
    // watched.
    virtual bool watch(EventHandler onEvent) = 0;
};

std::unique_ptr<UdevDirectory> makeLibudevDirectory();

}  // namespace pavisto::platform::v4l2
