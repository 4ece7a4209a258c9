// The simulator's scenario and control-command parsers on arbitrary text: a scenario is either
// accepted within its documented bounds or refused with ScenarioError; a command line never throws,
// and a command it accepts is applied to a fresh simulated platform without harm.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "platform/sim/command.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_platform.h"

namespace {

using namespace pavisto::platform::sim;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void require(bool holds, const char* what) {
    if (!holds) violated(what);
}

void checkDevice(const DeviceSpec& device) {
    require(device.width >= 1 && device.width <= maxFrameEdge, "device width out of range");
    require(device.height >= 1 && device.height <= maxFrameEdge, "device height out of range");
    require(device.fps >= 1 && device.fps <= maxFramesPerSecond, "device fps out of range");
}

void checkScenario(std::string_view text) {
    try {
        const Scenario scenario = parseScenario(text);
        require(text.size() <= maxScenarioBytes, "scenario longer than the limit accepted");
        for (const auto& device : scenario.devices) checkDevice(device);
        if (scenario.control) {
            require(!scenario.control->empty(), "empty control path accepted");
            require(scenario.control->find('\0') == std::string::npos, "control path with NUL accepted");
        }
        // The same text parses to the same scenario: nothing depends on state left by a parse.
        require(parseScenario(text) == scenario, "scenario parse not repeatable");
    } catch (const ScenarioError& error) {
        require(error.what()[0] != '\0', "ScenarioError without a message");
    }
    // Anything else escapes to libFuzzer as an uncaught exception, which is a finding.
}

void checkCommand(std::string_view line) {
    ParsedCommand parsed;
    try {
        parsed = parseCommand(line);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "parseCommand threw: %s\n", error.what());
        std::abort();
    } catch (...) {
        violated("parseCommand threw a non-standard exception");
    }
    require(parsed.command.has_value() != !parsed.error.empty(), "a command xor an error");
    if (!parsed.command) return;
    std::visit(
        [](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, PlugCommand>) checkDevice(command.device);
            if constexpr (std::is_same_v<T, ResizeCommand>) {
                require(command.width >= 1 && command.width <= maxFrameEdge, "resize width out of range");
                require(command.height >= 1 && command.height <= maxFrameEdge, "resize height out of range");
            }
            if constexpr (std::is_same_v<T, FailOpenCommand>) {
                if (command.failure.at != OpenStep::input)
                    require(command.failure.description == OpenFailure{}.description,
                            "a description for a failure that has none");
            }
        },
        *parsed.command);

    // Applied twice, so that a second plug, unplug or answer meets what the first one left.
    boost::asio::io_context work;
    Scenario scenario;
    scenario.devices = {DeviceSpec{"sim-0", "Simulated Screen", "Simulator1,1", 64, 48, 1}};
    scenario.permission = pavisto::platform::notDetermined;
    scenario.access = AccessAnswer::wait;
    SimPlatform platform(work.get_executor(), scenario);
    for (int round = 0; round < 2; ++round) {
        platform.apply(*parsed.command);
        work.poll();
        work.restart();
    }
    require(platform.devices().size() <= 3, "a command changed more than one device");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkScenario(text);
    checkCommand(text);
    return 0;
}
