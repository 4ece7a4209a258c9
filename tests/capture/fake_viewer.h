#pragma once
// A viewer that records what its capture hands it. Like an HTTP client it drops a part while its
// previous one is still on its way (until the test completes it), and everything once closed.

#include <string>
#include <vector>

#include "capture/viewer.h"

namespace pavisto::testing {

class FakeViewer final : public Viewer {
public:
    struct Answer {
        std::string status;
        std::string type;
        std::string body;
        SharedBytes shared;  // the body, when it came shared
    };

    bool closed() const override { return closes > 0; }
    void close() override { ++closes; }
    void startStream() override { ++streamStarts; }
    void sendPart(const SharedBytes& part) override {
        if (closed() || partInFlight) return;
        partInFlight = true;
        parts.push_back(part);
    }
    void respond(std::string_view status, std::string_view type, std::string_view body) override {
        answers.push_back({std::string(status), std::string(type), std::string(body), nullptr});
    }
    void respondShared(std::string_view status, std::string_view type, const SharedBytes& body) override {
        answers.push_back({std::string(status), std::string(type), *body, body});
    }

    // The part on its way has been handed to the system.
    void completePart() { partInFlight = false; }

    int closes = 0;
    int streamStarts = 0;
    bool partInFlight = false;
    std::vector<SharedBytes> parts;
    std::vector<Answer> answers;
};

}  // namespace pavisto::testing
