#pragma once
// The capture platform: everything the helper asks of the system's video devices.
// Backends: sim/ (scriptable test devices), v4l2/ (Linux video devices with udev hot-plug) and
// pipewire/ (a desktop session's cameras, and the camera portal).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/device.h"
#include "platform/video_output.h"

namespace pavisto::platform {

// A device chosen for opening, ready to be added to a session. Backend-specific.
class DeviceInput {
public:
    virtual ~DeviceInput() = default;
    // Reaches the device, off the work queue: a USB camera answers through a chain of control
    // transfers, a daemon through its socket. Empty, or why the device cannot be opened.
    virtual std::string open() { return {}; }
};

// Carries one device input and one video output; frames flow between start and stop.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // The four steps that set a session up may wait for the device, so they run off the work
    // queue, on one thread at a time, after the input's open.
    virtual bool canAddInput(const DeviceInput& input) = 0;
    virtual void addInput(std::unique_ptr<DeviceInput> input) = 0;
    virtual bool canAddOutput(const VideoOutput& output) = 0;
    virtual void addOutput(std::shared_ptr<VideoOutput> output) = 0;
    // Both return when done, without waiting for the device. Called on the output's delegate
    // queue; after stopRunning no frame reaches the delegate any more.
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
};

struct InputResult {
    std::unique_ptr<DeviceInput> input;  // null on failure
    std::string errorDescription;        // why, when input is null
};

class CapturePlatform {
public:
    using ConnectedHandler = std::function<void()>;
    // The id of the device that went away, or nothing when the notification named no device.
    using DisconnectedHandler = std::function<void(std::optional<std::string> id)>;
    using AccessCompletion = std::function<void(bool granted)>;

    virtual ~CapturePlatform() = default;

    // Exposes screen devices to discovery; returns 0 or a platform status code. Cameras need no
    // exposing.
    virtual std::int32_t allowScreenCaptureDevices() { return 0; }
    // The devices attached now, in the platform's order. Called on the work queue.
    virtual std::vector<DeviceInfo> devices() = 0;
    // Installs the hot-plug handlers once, for the life of the process. They are called on a
    // thread of the platform's own, one call per plug or unplug.
    virtual void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) = 0;

    // Never prompts.
    virtual int authorizationStatus() = 0;
    // The completion runs once, on any thread, after the decision; by then authorizationStatus()
    // reflects it.
    virtual void requestAccess(AccessCompletion completion) = 0;

    // On the work queue, without touching the device: the input's open() does that.
    virtual InputResult makeInput(const DeviceInfo& device) = 0;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
};

}  // namespace pavisto::platform
