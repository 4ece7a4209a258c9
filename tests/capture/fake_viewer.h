#pragma once
// A viewer that records what its capture tells it. Like an HTTP client it drops a frame while its
// previous one is still on its way (until the test completes it), and everything once closed.

#include <optional>
#include <string>
#include <vector>

#include "capture/viewer.h"

namespace pavisto::testing {

// Either a stream viewer or a snapshot request, whichever the test makes of it.
class FakeViewer final : public StreamViewer, public SnapshotRequest {
public:
    // A snapshot's answer: its PNG, or why there is none.
    struct Answer {
        SharedBytes png;
        std::optional<Unavailable> why;
        std::string body;  // the PNG's bytes
    };

    bool closed() const override { return closes > 0; }
    void close() override { ++closes; }
    void startStream() override { ++streamStarts; }
    void sendFrame(const SharedBytes& jpeg) override {
        if (closed() || frameInFlight) return;
        frameInFlight = true;
        frames.push_back(jpeg);
    }
    void sendSnapshot(const SharedBytes& png) override { answers.push_back({png, std::nullopt, *png}); }
    void unavailable(Unavailable why) override { answers.push_back({nullptr, why, {}}); }

    // The frame on its way has been handed to the system.
    void completeFrame() { frameInFlight = false; }

    int closes = 0;
    int streamStarts = 0;
    bool frameInFlight = false;
    std::vector<SharedBytes> frames;  // the stream's JPEGs
    std::vector<Answer> answers;
};

}  // namespace pavisto::testing
