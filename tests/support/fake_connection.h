#pragma once
// A Connection that does nothing by itself: it records what is handed to it and completes sends
// and receives only when the test says so. Everything runs on the test's thread, which stands in
// for the work queue.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/connection.h"

namespace pavisto::testing {

// What a peer that went away leaves a read or write with.
inline const std::error_code broken = std::make_error_code(std::errc::connection_reset);

class FakeConnection final : public Connection {
public:
    struct Send {
        SharedBytes bytes;
        SendCompletion completion;
    };

    void start() override { ++starts; }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override {
        receiveMinimum = minimum;
        receiveMaximum = maximum;
        ++receives;
        pendingReceive = std::move(handler);
    }
    void send(std::vector<SharedBytes> pieces, SendCompletion completion) override {
        std::string joined;
        for (const SharedBytes& piece : pieces)
            if (piece) joined += *piece;
        SharedBytes bytes = std::make_shared<const std::string>(std::move(joined));
        sent.push_back(bytes);
        sentPieces.push_back(std::move(pieces));
        inFlight.push_back({std::move(bytes), std::move(completion)});
    }
    void limitUnsent(std::size_t bytes) override { unsentLimits.push_back({bytes, sent.size()}); }
    void cancel() override { ++cancels; }
    bool closed() const override { return cancels > 0 || failed; }

    // Runs the oldest send's completion.
    void completeSend(std::error_code error = {}) {
        Send done = std::move(inFlight.front());
        inFlight.pop_front();
        if (done.completion) done.completion(error);
    }
    // Answers the outstanding receive.
    void feed(std::string_view bytes, bool isComplete = false, std::error_code error = {}) {
        ReceiveHandler handler = std::exchange(pendingReceive, nullptr);
        handler(bytes, isComplete, error);
    }
    // The transport breaks, as a real connection notices it.
    void fail() { failed = true; }

    bool receiving() const { return static_cast<bool>(pendingReceive); }
    std::string sentText(std::size_t index) const { return *sent.at(index); }

    ReceiveHandler pendingReceive;
    std::vector<SharedBytes> sent;  // every send, its pieces joined, in the order handed over
    std::vector<std::vector<SharedBytes>> sentPieces;  // the same, as handed over
    std::deque<Send> inFlight;      // sends whose completion has not run yet
    struct UnsentLimit {
        std::size_t bytes;
        std::size_t sendsBefore;  // how many sends had been handed over when it was set
    };
    std::vector<UnsentLimit> unsentLimits;
    int starts = 0;
    int receives = 0;
    int cancels = 0;
    bool failed = false;
    std::size_t receiveMinimum = 0;
    std::size_t receiveMaximum = 0;
};

}  // namespace pavisto::testing
