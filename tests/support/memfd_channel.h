/*
 * Collects what an EventChannel writes in two anonymous memory files, which the object creates and
 * closes itself. A test writes through the public channel and then asks for text or parsed events;
 * each call reads its file again from the start, so it can be repeated as more is written.
 */
#pragma once
// An EventChannel whose two streams land in memory files the test can read back.

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace pavisto::testing {

class CapturedChannel {
public:
    CapturedChannel()
        : eventFd_(memfd_create("events", 0)), diagnosticFd_(memfd_create("diagnostics", 0)),
          channel(eventFd_, diagnosticFd_) {}
    ~CapturedChannel() {
        ::close(eventFd_);
        ::close(diagnosticFd_);
    }

    std::string eventText() const { return readAll(eventFd_); }
    std::string diagnosticText() const { return readAll(diagnosticFd_); }
    // Every event line parsed, in order.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> parsed;
        const std::string text = eventText();
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            // A last line still without its LF is left out.
            if (end == std::string::npos) break;
            // Throws when a line is not valid JSON.
            parsed.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return parsed;
    }

private:
    static std::string readAll(int fd) {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        // pread leaves the descriptor's own offset alone, so later writes still land at the end.
        for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) text.append(buffer, n);
        return text;
    }

    int eventFd_;
    int diagnosticFd_;

public:
    // Must stay declared after the descriptors: members are initialised in declaration order, and
    // the channel is built from both.
    EventChannel channel;
};

}  // namespace pavisto::testing
