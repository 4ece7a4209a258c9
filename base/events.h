#pragma once
// The parent's two output channels: JSON-lines events and "[pavisto] " diagnostics.

#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavisto {

using Event = nlohmann::ordered_json;

class EventChannel {
public:
    EventChannel(int eventFd = 1, int diagnosticFd = 2) : eventFd_(eventFd), diagnosticFd_(diagnosticFd) {}

    // One compact JSON line, written whole under stdoutLock; an event that cannot be serialised
    // is dropped. Any thread.
    void emit(const Event& event);
    // "[pavisto] " + message + LF in one write. Any thread.
    void logError(std::string_view message);

private:
    int eventFd_;
    int diagnosticFd_;
    std::mutex stdoutLock;
};

// Writes all of `bytes`, carrying on after partial writes and EINTR, so a line is never cut.
void writeAll(int fd, std::string_view bytes);

}  // namespace pavisto
