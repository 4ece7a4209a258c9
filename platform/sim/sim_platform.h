#pragma once
// The simulated capture platform: scriptable devices that draw a moving test pattern.
//
// Threads: the device list, waiting access requests and scripted open failures belong to work;
// the permission and each device's pause flag and frame size are atomics. The scripting methods
// below may be called from any thread; a change to the device list is posted to work before the
// hot-plug handler runs on the calling thread, so the work that handler queues sees the new list.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"
#include "platform/sim/command.h"
#include "platform/sim/scenario.h"

namespace pavisto::platform::sim {

class ControlReader;

class SimPlatform final : public CapturePlatform {
public:
    // Throws std::runtime_error when the scenario's control FIFO cannot be opened.
    SimPlatform(boost::asio::any_io_executor work, Scenario scenario);
    ~SimPlatform() override;

    std::int32_t allowScreenCaptureDevices() override;
    std::vector<DeviceInfo> devices() override;
    void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) override;
    int authorizationStatus() override;
    // Decided: answers with the current status. Undetermined: answers as the scenario says,
    // or, for "wait", keeps the completion until answerAccess. Completions run on work.
    void requestAccess(AccessCompletion completion) override;
    InputResult makeInput(const DeviceInfo& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;

    // Scripting, from any thread; the control FIFO's commands call these.
    void plug(const DeviceSpec& device);
    // Removes the first attached device with the id; the notification names it unless anonymous.
    void unplug(const std::string& id, bool anonymous = false);
    void notifyConnected();
    void notifyDisconnected(std::optional<std::string> id);
    void setPermission(int status);
    // Sets the status, then answers every waiting request.
    void answerAccess(bool grant);
    void setPaused(const std::string& id, bool paused);
    void resize(const std::string& id, int width, int height);
    // The next makeInput for the id fails at that step; a later call replaces an unused one.
    void failNextOpen(const std::string& id, OpenFailure failure);
    void apply(const Command& command);
    // One control line: a command, or a "[sim] " diagnostic when it is not one.
    void control(std::string_view line);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<ControlReader> reader_;  // last, so it stops before the rest goes
};

// The simulated platform of a program: without PAVISTO_SIM, one default device; with it, the
// scenario it holds. A scenario that is not exactly right throws ScenarioError with the reason.
std::unique_ptr<CapturePlatform> openPlatform(boost::asio::any_io_executor work);

}  // namespace pavisto::platform::sim
