#pragma once
// What the fault tests share: the simulator build started as its parent starts it, with the given
// devices and a control FIFO (the kit's HelperProcess); the kit's peers play well-behaved and
// badly-behaved viewers.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"
#include "support/loopback_peer.h"
#include "support/wait_until.h"

namespace pavisto::faults {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using testing::expectedStreamHead;
using testing::HelperProcess;
using testing::Peer;
using testing::simDevice;
using testing::waitUntil;

// The simulator with `devices` and a control FIFO. Start it, then call readyForHotplug() before
// sending hot-plug commands: a plug command sent earlier may come while start-up is still
// installing its handlers.
inline HelperProcess::Options withDevices(const json& devices, std::optional<unsigned long> descriptorLimit = std::nullopt) {
    auto options = HelperProcess::Options::simulatorWithControl({{"devices", devices}});
    options.descriptorLimit = descriptorLimit;
    return options;
}

// The status line of a plain response.
inline std::string statusOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

}  // namespace pavisto::faults
