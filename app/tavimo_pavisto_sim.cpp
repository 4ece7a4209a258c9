// tavimo-pavisto-sim: the same program on simulated devices, for the demo and the tests.

#include "app/helper_main.h"
#include "platform/sim/sim_platform.h"

int main() { pavisto::runHelper(pavisto::platform::sim::openPlatform); }
