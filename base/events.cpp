/*
 * Builds each event or diagnostic as one complete line, then hands it to writeAll.
 */
#include "base/events.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace pavisto {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the parent has gone; nothing more to tell it
        }
        // After a partial write, say 40 of 100 bytes, the next call starts at the 41st.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void EventChannel::emit(const Event& event) {
    std::string line;
    try {
        // dump() throws on a string that is not valid UTF-8.
        line = event.dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    line.push_back('\n');
    // Held across all of writeAll, or partial writes from two threads could mix their lines.
    std::lock_guard lock(stdoutLock);
    writeAll(eventFd_, line);
}

void EventChannel::logError(std::string_view message) {
    std::string line;
    // 10 characters of prefix plus the LF.
    line.reserve(message.size() + 11);
    line.append("[pavisto] ").append(message).push_back('\n');
    writeAll(diagnosticFd_, line);
}

}  // namespace pavisto
