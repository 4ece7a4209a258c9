#pragma once
// The HTTP server as the helper runs it: listening, and what its readiness and failure lead to.

#include "app/app.h"

namespace pavisto {

// Opens the listener; "ready" (then "devices") once it listens. Ends the process with status 1
// when the listener cannot be opened or fails.
void startListening(App& app);

}  // namespace pavisto
