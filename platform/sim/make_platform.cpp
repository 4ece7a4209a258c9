#include <cstdlib>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace pavisto::platform {

// Without PAVISTO_SIM, one default device; with it, the scenario it holds. A scenario that is
// not exactly right stops start-up with the reason.
std::unique_ptr<CapturePlatform> makePlatform(boost::asio::any_io_executor work) {
    sim::Scenario scenario;
    try {
        if (const char* text = std::getenv("PAVISTO_SIM")) scenario = sim::parseScenario(text);
        return std::make_unique<sim::SimPlatform>(std::move(work), std::move(scenario));
    } catch (const std::runtime_error& e) {
        throw sim::ScenarioError(std::string("PAVISTO_SIM: ") + e.what());
    }
}

}  // namespace pavisto::platform
