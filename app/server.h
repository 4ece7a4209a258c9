#pragma once
// The HTTP server as the helper runs it: the loopback listener, and every request line routed.

#include <memory>

#include "http/connection.h"
#include "app/app.h"

namespace pavisto {

// Opens the listener; "ready" (then "devices") once it listens. Ends the process with status 1
// when the listener cannot be opened or fails.
void openServer(App& app);

// One accepted connection: its request line routed, the rest of what the peer sends drained.
void serve(App& app, std::shared_ptr<Connection> connection);

}  // namespace pavisto
