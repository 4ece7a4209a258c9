/*
 * Builds the simulated platform from the scenario text in PAVISTO_SIM, or from a default Scenario
 * when it is unset, and rethrows runtime errors with the variable's name in front.
 */
#include <cstdlib>
#include <stdexcept>

#include "platform/sim/sim_platform.h"

namespace pavisto::platform::sim {

std::unique_ptr<CapturePlatform> openPlatform(boost::asio::any_io_executor work) {
    sim::Scenario scenario;
    try {
        if (const char* text = std::getenv("PAVISTO_SIM")) scenario = parseScenario(text);
        return std::make_unique<SimPlatform>(std::move(work), std::move(scenario));
    } catch (const std::runtime_error& e) {
        throw ScenarioError(std::string("PAVISTO_SIM: ") + e.what());
    }
}

}  // namespace pavisto::platform::sim
