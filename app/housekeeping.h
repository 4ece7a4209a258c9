#pragma once
// The once-a-second supervision of every open capture.

#include "app/app.h"

namespace pavisto {

// Fires on `work` 1.0 s after it starts and then every 1.0 s, each deadline one second after the
// previous one, so passes do not drift. Each pass ticks the registry with the clock's now.
void startHousekeeping(App& app);

}  // namespace pavisto
