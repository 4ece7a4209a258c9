#pragma once
// The loopback listener and the intake of each connection's request line.

#include <memory>

#include "http/connection.h"
#include "shell/process.h"

namespace pavisto {

// 127.0.0.1, a port the system picks; "ready" (then "devices") once listening. Ends the process
// with status 1 when the listener cannot be opened or fails.
void openListener(Process& process);

// Wraps a new connection in a Client, reads up to the first CR LF, routes that line and drains
// the rest.
void accept(Process& process, std::shared_ptr<Connection> connection);

}  // namespace pavisto
