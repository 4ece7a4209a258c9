#pragma once
// Test support for the fault tests: the simulator build started as its parent starts it, with a
// control FIFO; the kit's peers play well-behaved and badly-behaved viewers.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"
#include "support/loopback_peer.h"
#include "support/process_status.h"
#include "support/temp_fifo.h"
#include "support/wait_until.h"

namespace pavisto::faults {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using testing::expectedStreamHead;
using testing::Peer;
using testing::waitUntil;

inline json device(const std::string& id, int width, int height, int fps = 30) {
    return {{"id", id}, {"width", width}, {"height", height}, {"fps", fps}};
}

// The helper with the given devices and a control FIFO, started, past its start-up lines and
// ready for hot-plug commands.
class Rig {
    testing::TempFifo fifo_;  // first, so that the helper ends before it goes

public:
    explicit Rig(const json& devices, std::optional<unsigned long> descriptorLimit = std::nullopt) {
        testing::HelperProcess::Options options;
        options.environment = {{"PAVISTO_SIM", json{{"devices", devices}, {"control", fifo_.path}}.dump()}};
        options.descriptorLimit = descriptorLimit;
        helper = std::make_unique<testing::HelperProcess>(options);
        auto ready = helper->waitFor("ready");
        if (!ready) throw std::runtime_error("no ready event");
        port = (*ready)["port"].get<int>();
        token = (*ready)["token"].get<std::string>();
        if (!helper->waitFor("devices")) throw std::runtime_error("no devices event");
        // The hot-plug handlers are in place once a `list` has been answered, not before: a plug
        // command sent earlier may come while start-up is still installing them.
        helper->writeInput("list\n");
        if (!helper->waitFor("devices")) throw std::runtime_error("no answer to list");
    }
    void command(const json& c) { fifo_.send(c.dump() + "\n"); }

    std::string request(const std::string& resource, const std::string& id) const {
        return "GET /" + token + "/" + resource + "?device=" + id + " HTTP/1.1\r\n\r\n";
    }

    long residentBytes() const { return testing::residentBytes(helper->pid()); }
    long openDescriptors() const { return testing::openDescriptors(helper->pid()); }
    bool running() { return !helper->waitExit(0ms); }

    std::unique_ptr<testing::HelperProcess> helper;
    int port = 0;
    std::string token;
};

// The status line of a plain response.
inline std::string statusOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

}  // namespace pavisto::faults
