/*
 * Simulates the capture platform on one shared State. What the scripting methods change in the
 * device list, the waiting requests and the scripted failures is posted to the work executor,
 * while the permission and the handlers are atomics reached directly. A control line is parsed
 * into a Command, apply picks the scripting method for it, and the capture side sees the effect
 * through devices, requestAccess and makeInput. Posted functions that use the State hold a share
 * of it, so it lives until they have run.
 */
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/post.hpp>

#include "platform/sim/control_reader.h"
#include "platform/sim/sim_device.h"
#include "platform/sim/sim_log.h"
#include "platform/sim/sim_session.h"

namespace pavisto::platform::sim {

namespace {

// Both handlers sit in one immutable object so that swapping a single atomic pointer replaces them
// together; a notifying thread never sees one old and one new.
struct Handlers {
    CapturePlatform::ConnectedHandler connected;
    CapturePlatform::DisconnectedHandler disconnected;
};

// Merges several lambdas into one object with all their call operators, so std::visit picks the
// lambda by the type of the command.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// clang 14 deduces no aggregate template arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::size_t shownLineBytes = 200;

}  // namespace

struct SimPlatform::State {
    State(boost::asio::any_io_executor work, const Scenario& scenario)
        : work(std::move(work)),
          allowStatus(scenario.allowStatus),
          access(scenario.access),
          permission(scenario.permission) {}

    std::shared_ptr<SimDevice> find(const std::string& id) const {
        auto found = std::find_if(attached.begin(), attached.end(),
                                  [&](const auto& device) { return device->info.id == id; });
        return found == attached.end() ? nullptr : *found;
    }

    template <class Function>
    void onWork(Function function) {
        boost::asio::post(work, std::move(function));
    }

    // With the device, on work; a diagnostic when none with the id is attached.
    template <class Function>
    void withDevice(const char* what, std::string id, Function function) {
        // `self` keeps the State alive until this has run, which keeps the captured `this` valid.
        // The local `device` does the same for the device, even when `function` removes it from
        // the list.
        onWork([this, self = shared(), what, id = std::move(id), function = std::move(function)] {
            if (auto device = find(id)) function(*device);
            else simLog(std::string(what) + ": no attached device " + jsonQuoted(id));
        });
    }

    std::shared_ptr<State> shared();

    boost::asio::any_io_executor work;
    const std::int32_t allowStatus;
    const AccessAnswer access;
    std::atomic<int> permission;
    std::atomic<std::shared_ptr<const Handlers>> handlers;
    // Weak, because a State holding a strong pointer to itself would never be destroyed.
    std::weak_ptr<State> weakSelf;

    // On work only.
    std::vector<std::shared_ptr<SimDevice>> attached;
    std::vector<AccessCompletion> waitingForAnswer;
    std::map<std::string, OpenFailure> failures;
};

std::shared_ptr<SimPlatform::State> SimPlatform::State::shared() {
    return weakSelf.lock();
}

SimPlatform::SimPlatform(boost::asio::any_io_executor work, Scenario scenario)
    : state_(std::make_shared<State>(std::move(work), scenario)) {
    // Must be set before the reader exists: a control line may call withDevice, which takes its
    // share of the State from here. For the same reason the device list is filled first, directly
    // and without posting.
    state_->weakSelf = state_;
    for (const auto& device : scenario.devices) state_->attached.push_back(std::make_shared<SimDevice>(device));
    if (scenario.control) {
        reader_ = std::make_unique<ControlReader>(*scenario.control, [this](std::string_view line) { control(line); });
    }
}

// Defined here because the header only declares ControlReader, and destroying the unique_ptr needs
// the complete type.
SimPlatform::~SimPlatform() = default;

std::int32_t SimPlatform::allowScreenCaptureDevices() {
    return state_->allowStatus;
}

// Reads the list without a lock, so it has to be called on work.
std::vector<DeviceInfo> SimPlatform::devices() {
    std::vector<DeviceInfo> infos;
    infos.reserve(state_->attached.size());
    for (const auto& device : state_->attached) infos.push_back(device->info);
    return infos;
}

void SimPlatform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    state_->handlers.store(std::make_shared<const Handlers>(Handlers{std::move(connected), std::move(disconnected)}));
}

int SimPlatform::authorizationStatus() {
    return state_->permission.load();
}

void SimPlatform::requestAccess(AccessCompletion completion) {
    // Posts the answer, so the completion does not run inside requestAccess. It moves the
    // completion away and may therefore be called only once on each path.
    auto answer = [&](bool granted) {
        state_->onWork([completion = std::move(completion), granted] { completion(granted); });
    };
    int status = notDetermined;
    switch (state_->access) {
        case AccessAnswer::grant:
            // Changes the permission only if it is still undetermined. Otherwise the exchange
            // writes the actual value into `status`: with permission `denied` and access `grant`
            // it fails, `status` becomes `denied`, and the last line answers false.
            if (state_->permission.compare_exchange_strong(status, authorized)) return answer(true);
            break;
        case AccessAnswer::deny:
            if (state_->permission.compare_exchange_strong(status, denied)) return answer(false);
            break;
        case AccessAnswer::wait:
            status = state_->permission.load();
            // No request is lost between this check and answerAccess, which stores the permission
            // before it posts its function: if the status is still undetermined here on work, that
            // function runs later and finds the completion in the list.
            if (status == notDetermined) {
                state_->waitingForAnswer.push_back(std::move(completion));
                return;
            }
            break;
    }
    answer(status == authorized);
}

InputResult SimPlatform::makeInput(const DeviceInfo& info) {
    auto device = state_->find(info.id);
    if (!device) return {nullptr, "device not attached"};
    std::optional<OpenStep> failAt;
    // A scripted failure is used up by the first makeInput that finds the device attached. One for
    // the input step fails right here; one for a later step travels in the SimInput, and the
    // session refuses when it gets there.
    if (auto scripted = state_->failures.find(info.id); scripted != state_->failures.end()) {
        OpenFailure failure = std::move(scripted->second);
        state_->failures.erase(scripted);
        if (failure.at == OpenStep::input) return {nullptr, std::move(failure.description)};
        failAt = failure.at;
    }
    return {std::make_unique<SimInput>(std::move(device), failAt), {}};
}

std::unique_ptr<CaptureSession> SimPlatform::makeSession() {
    return std::make_unique<SimSession>();
}

void SimPlatform::plug(const DeviceSpec& wanted) {
    // Captures the shared pointer, not `this`, since the platform may be gone when work runs this.
    state_->onWork([state = state_, device = std::make_shared<SimDevice>(wanted)] { state->attached.push_back(device); });
    notifyConnected();
}

void SimPlatform::unplug(const std::string& id, bool anonymous) {
    // The raw pointer is enough, as withDevice holds the State while this runs; a shared one is
    // not needed.
    state_->withDevice("unplug", id, [state = state_.get()](SimDevice& device) {
        device.attached.store(false, std::memory_order_release);
        // Compares addresses, not ids, so another attached device with the same id stays.
        std::erase_if(state->attached, [&](const auto& attached) { return attached.get() == &device; });
    });
    notifyDisconnected(anonymous ? std::nullopt : std::optional<std::string>(id));
}

void SimPlatform::notifyConnected() {
    // The loaded pointer keeps this pair alive through the call even if observeDevices replaces it
    // meanwhile. It is null until observeDevices has been called.
    auto handlers = state_->handlers.load();
    if (handlers && handlers->connected) handlers->connected();
}

void SimPlatform::notifyDisconnected(std::optional<std::string> id) {
    auto handlers = state_->handlers.load();
    if (handlers && handlers->disconnected) handlers->disconnected(std::move(id));
}

// Changes the status only; requests already waiting stay so until answerAccess.
void SimPlatform::setPermission(int status) {
    state_->permission.store(status);
}

void SimPlatform::answerAccess(bool grant) {
    state_->permission.store(grant ? authorized : denied);
    state_->onWork([state = state_, grant] {
        // Takes the list out first: a completion may call requestAccess again, and adding to the
        // vector being walked would invalidate the loop.
        auto waiting = std::move(state->waitingForAnswer);
        state->waitingForAnswer.clear();
        for (auto& completion : waiting) completion(grant);
    });
}

void SimPlatform::setPaused(const std::string& id, bool paused) {
    state_->withDevice(paused ? "pause" : "resume", id,
                       [paused](SimDevice& device) { device.paused.store(paused, std::memory_order_release); });
}

void SimPlatform::resize(const std::string& id, int width, int height) {
    // SimDevice::resize would silently clamp, turning a width of 8193 into 8192; a scripted size
    // out of range is reported and dropped instead.
    if (width < 1 || height < 1 || width > maxFrameEdge || height > maxFrameEdge) {
        simLog("resize: " + std::to_string(width) + "x" + std::to_string(height) + " is out of range");
        return;
    }
    state_->withDevice("resize", id, [width, height](SimDevice& device) { device.resize(width, height); });
}

void SimPlatform::failNextOpen(const std::string& id, OpenFailure failure) {
    // `mutable` lets the captured failure be moved into the map rather than copied.
    state_->onWork([state = state_, id, failure = std::move(failure)]() mutable {
        state->failures.insert_or_assign(id, std::move(failure));
    });
}

void SimPlatform::apply(const Command& command) {
    std::visit(Overloaded{
                   [&](const PlugCommand& c) { plug(c.device); },
                   [&](const UnplugCommand& c) { unplug(c.id, c.anonymous); },
                   [&](const ConnectedCommand&) { notifyConnected(); },
                   [&](const DisconnectedCommand& c) { notifyDisconnected(c.id); },
                   [&](const PermissionCommand& c) { setPermission(c.status); },
                   [&](const AnswerCommand& c) { answerAccess(c.grant); },
                   [&](const PauseCommand& c) { setPaused(c.id, c.paused); },
                   [&](const ResizeCommand& c) { resize(c.id, c.width, c.height); },
                   [&](const FailOpenCommand& c) { failNextOpen(c.id, c.failure); },
               },
               command);
}

void SimPlatform::control(std::string_view line) {
    auto parsed = parseCommand(line);
    if (!parsed.command) {
        // The cut may split a UTF-8 character; jsonQuoted replaces the broken piece.
        simLog("ignored " + jsonQuoted(line.substr(0, shownLineBytes)) + ": " + parsed.error);
        return;
    }
    apply(*parsed.command);
}

}  // namespace pavisto::platform::sim
