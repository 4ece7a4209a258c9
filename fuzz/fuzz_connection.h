#pragma once
// A Connection driven by the fuzz input, keeping the promises AsioConnection keeps: completions run
// on the work queue, a transport failure ends the connection, cancel() completes what is
// outstanding with an error, and after the end of input every receive reports the end again.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/connection.h"

namespace pavisto::fuzz {

class FuzzConnection final : public Connection {
public:
    // What the peer did, in order: bytes, then possibly the end of its input or a transport error.
    struct Inbound {
        std::string bytes;
        bool isComplete = false;
        bool error = false;
    };
    // Reports a broken promise of the caller; the harness turns it into a finding.
    using Violation = std::function<void(const char*)>;

    FuzzConnection(boost::asio::io_context& work, Violation violated) : work_(work), violated_(std::move(violated)) {}

    void start() override { ++starts; }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override {
        if (pendingReceive_) violated_("a second receive while one is outstanding");
        if (minimum < 1 || minimum > maximum || maximum > 8192) violated_("receive bounds outside 1..8192");
        ++receives;
        if (broken_) {
            boost::asio::post(work_, [handler = std::move(handler), error = broken_] { handler({}, false, error); });
            return;
        }
        lastMaximum_ = maximum;
        pendingReceive_ = std::move(handler);
    }

    void send(std::vector<SharedBytes> pieces, SendCompletion completion) override {
        std::string bytes;
        for (const SharedBytes& piece : pieces)
            if (piece) bytes += *piece;
        sent.push_back({std::move(bytes), cancels > 0});
        if (broken_) {
            boost::asio::post(work_, [completion = std::move(completion), error = broken_] {
                if (completion) completion(error);
            });
            return;
        }
        inFlight_.push_back(std::move(completion));
    }

    void limitUnsent(std::size_t) override {}

    void cancel() override {
        ++cancels;
        if (!broken_) broken_ = std::make_error_code(std::errc::operation_canceled);
        abandon();
    }
    bool closed() const override { return static_cast<bool>(broken_); }

    // The transport failed: everything outstanding ends with the error. Nothing once it has ended.
    void fail() {
        if (broken_) return;
        broken_ = std::make_error_code(std::errc::connection_reset);
        failed = true;
        abandon();
    }

    // Answers the outstanding receive from what the peer did; false when there is nothing to do.
    bool deliverOne() {
        if (!pendingReceive_) return false;
        if (inbound.empty()) {
            if (!peerEnded_) return false;
            lastComplete = true;
            lastError = false;
            std::exchange(pendingReceive_, nullptr)({}, true, {});
            return true;
        }
        Inbound& next = inbound.front();
        if (next.bytes.size() > lastMaximum_) {
            // A segment larger than a receive arrives in several, the flags with the last one.
            const std::string head = next.bytes.substr(0, lastMaximum_);
            next.bytes.erase(0, lastMaximum_);
            delivered += head;
            lastComplete = lastError = false;
            std::exchange(pendingReceive_, nullptr)(head, false, {});
            return true;
        }
        const Inbound event = std::move(next);
        inbound.pop_front();
        delivered += event.bytes;
        lastComplete = event.isComplete;
        lastError = event.error;
        ReceiveHandler handler = std::exchange(pendingReceive_, nullptr);
        if (event.error) {
            fail();
            handler(event.bytes, false, broken_);
        } else {
            if (event.isComplete) peerEnded_ = true;
            handler(event.bytes, event.isComplete, {});
        }
        return true;
    }

    // Completes the oldest send still in flight; false when none is.
    bool completeSend() {
        if (inFlight_.empty()) return false;
        SendCompletion completion = std::move(inFlight_.front());
        inFlight_.pop_front();
        if (completion) completion({});
        return true;
    }

    // The peer is gone: whatever it did not send yet ends now.
    void peerLeaves() {
        if (!inbound.empty()) {
            inbound.back().isComplete = true;
        } else {
            peerEnded_ = true;
        }
    }

    bool receiving() const { return static_cast<bool>(pendingReceive_); }
    bool sending() const { return !inFlight_.empty(); }
    bool broken() const { return static_cast<bool>(broken_); }

    struct Sent {
        std::string bytes;
        bool afterCancel;
    };
    std::deque<Inbound> inbound;
    std::string delivered;  // every byte handed to the program, in order
    std::vector<Sent> sent;
    int starts = 0;
    int receives = 0;
    int cancels = 0;
    bool failed = false;  // the transport failed before anybody cancelled
    bool lastComplete = false;  // the flags of the latest delivery
    bool lastError = false;

private:
    void abandon() {
        if (pendingReceive_) {
            boost::asio::post(work_, [handler = std::exchange(pendingReceive_, nullptr), error = broken_] {
                handler({}, false, error);
            });
        }
        for (auto& completion : inFlight_) {
            boost::asio::post(work_, [completion = std::move(completion), error = broken_] {
                if (completion) completion(error);
            });
        }
        inFlight_.clear();
    }

    boost::asio::io_context& work_;
    Violation violated_;
    ReceiveHandler pendingReceive_;
    std::deque<SendCompletion> inFlight_;
    std::size_t lastMaximum_ = 8192;
    std::error_code broken_;
    bool peerEnded_ = false;
};

}  // namespace pavisto::fuzz
