#pragma once
// The once-a-second supervision of every open capture.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "shell/process.h"

namespace pavisto {

// One pass over `captures` as it stands now: each entry is ticked exactly once with the same `now`,
// even when `drop` removes entries from the live map during the pass.
template <class Registry, class Drop>
void housekeepingPass(Registry& captures, TimePoint now, Drop drop) {
    std::vector<std::pair<std::string, typename Registry::mapped_type>> entries(captures.begin(), captures.end());
    for (auto& [id, capture] : entries) {
        if (!capture->tick(now)) drop(id);
    }
}

// Fires on `work` 1.0 s after it starts and then every 1.0 s, each deadline one second after the
// previous one, so passes do not drift.
void startHousekeeping(Process& process);

}  // namespace pavisto
