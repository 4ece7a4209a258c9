#include "platform/pipewire/camera_portal.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <fcntl.h>

#include <systemd/sd-bus.h>

#include "platform/device.h"

namespace pavisto::platform::pipewire {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* cameraInterface = "org.freedesktop.portal.Camera";
constexpr const char* storeName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* storePath = "/org/freedesktop/impl/portal/PermissionStore";

struct Message {
    ~Message() { sd_bus_message_unref(message); }
    sd_bus_message* message = nullptr;
};

struct Error {
    ~Error() { sd_bus_error_free(&error); }
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

// The store's answer for `ourAppId` (empty for a program outside any sandbox): its entry's first
// word, or nothing when there is no entry.
int statusFromStore(sd_bus_message* reply, const char* ourAppId) {
    if (sd_bus_message_enter_container(reply, 'a', "{sas}") < 0) return denied;
    while (sd_bus_message_enter_container(reply, 'e', "sas") > 0) {
        const char* app = nullptr;
        if (sd_bus_message_read(reply, "s", &app) < 0) return denied;
        const char* first = nullptr;
        if (sd_bus_message_enter_container(reply, 'a', "s") < 0) return denied;
        if (sd_bus_message_read(reply, "s", &first) <= 0) first = nullptr;
        if (std::strcmp(app, ourAppId) == 0) {
            if (first && std::strcmp(first, "yes") == 0) return authorized;
            if (first && std::strcmp(first, "ask") == 0) return notDetermined;
            return denied;
        }
        sd_bus_message_exit_container(reply);  // the words
        sd_bus_message_exit_container(reply);  // the entry
    }
    return notDetermined;
}

// This thread's connection to the session bus, opened on first use and closed with the thread;
// null when there is no session bus.
sd_bus* threadBus() {
    struct Owned {
        ~Owned() { sd_bus_flush_close_unref(bus); }
        sd_bus* bus = nullptr;
        bool tried = false;
    };
    thread_local Owned owned;
    if (!owned.tried) {
        owned.tried = true;
        if (sd_bus_open_user(&owned.bus) < 0) owned.bus = nullptr;
    }
    return owned.bus;
}

}  // namespace

std::unique_ptr<CameraPortal> CameraPortal::open(std::string appId) {
    sd_bus* bus = threadBus();
    if (!bus) return nullptr;
    std::unique_ptr<CameraPortal> portal(new CameraPortal(std::move(appId)));
    // The portal starts on demand; its camera interface answers only where it was built in.
    Error error;
    std::uint32_t version = 0;
    if (sd_bus_get_property_trivial(bus, portalName, portalPath, cameraInterface, "version", &error.error, 'u',
                                    &version) < 0)
        return nullptr;
    return portal;
}

int CameraPortal::authorizationStatus() {
    sd_bus* bus = threadBus();
    Error error;
    Message reply;
    if (!bus || sd_bus_call_method(bus, storeName, storePath, storeName, "Lookup", &error.error, &reply.message, "ss",
                           "devices", "camera") < 0)
        // No table or no entry yet: nobody was asked. A store we cannot reach leaves it to the
        // portal, which answers AccessCamera at once when it holds an answer.
        return notDetermined;
    return statusFromStore(reply.message, appId_.c_str());
}

bool CameraPortal::cameraPresent() {
    sd_bus* bus = threadBus();
    Error error;
    int present = 0;
    if (!bus || sd_bus_get_property_trivial(bus, portalName, portalPath, cameraInterface, "IsCameraPresent", &error.error,
                                    'b', &present) < 0)
        return false;
    return present != 0;
}

void CameraPortal::requestAccess(std::function<void(bool granted)> answered) {
    // Waited on by a thread of its own, over that thread's connection: the dialog may take minutes.
    std::thread([answered = std::move(answered)] {
        sd_bus* bus = threadBus();
        if (!bus) return answered(false);
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus, &unique);
        // The request's path is known before the call, so its answer cannot slip past.
        std::string sender = unique ? unique + 1 : "";
        for (char& c : sender)
            if (c == '.') c = '_';
        static std::atomic<unsigned> counter = 0;
        const std::string token = "pavisto" + std::to_string(++counter);
        const std::string path = std::string(portalPath) + "/request/" + sender + "/" + token;

        struct Outcome {
            bool done = false;
            bool granted = false;
        } outcome;
        auto onResponse = [](sd_bus_message* message, void* data, sd_bus_error*) -> int {
            auto* result = static_cast<Outcome*>(data);
            std::uint32_t response = 2;
            sd_bus_message_read(message, "u", &response);
            result->done = true;
            result->granted = response == 0;
            return 0;
        };
        sd_bus_slot* slot = nullptr;
        Error error;
        Message reply;
        bool asked = sd_bus_match_signal(bus, &slot, portalName, path.c_str(), "org.freedesktop.portal.Request",
                                         "Response", onResponse, &outcome) >= 0 &&
                     sd_bus_call_method(bus, portalName, portalPath, cameraInterface, "AccessCamera", &error.error,
                                        &reply.message, "a{sv}", 1, "handle_token", "s", token.c_str()) >= 0;
        while (asked && !outcome.done) {
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0) break;
            if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) break;
        }
        sd_bus_slot_unref(slot);
        // A bus that went away answers nothing: the request stays open, as unanswered dialogs do.
        if (outcome.done) answered(outcome.granted);
    }).detach();
}

int CameraPortal::openPipeWireRemote() {
    sd_bus* bus = threadBus();
    Error error;
    Message reply;
    if (!bus || sd_bus_call_method(bus, portalName, portalPath, cameraInterface, "OpenPipeWireRemote", &error.error,
                           &reply.message, "a{sv}", 0) < 0)
        return -1;
    int fd = -1;
    if (sd_bus_message_read(reply.message, "h", &fd) < 0) return -1;
    // The message owns its descriptor.
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

std::optional<std::string> sandboxAppId(const char* info) {
    std::ifstream file(info);
    if (!file) return std::nullopt;
    std::string line;
    bool application = false;
    while (std::getline(file, line)) {
        if (line.starts_with('[')) application = line == "[Application]";
        else if (application && line.starts_with("name=")) return line.substr(5);
    }
    return std::string();
}

}  // namespace pavisto::platform::pipewire
