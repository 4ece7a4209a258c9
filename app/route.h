#pragma once
// Where a request the server has accepted goes: asked about camera access, or handed to the
// capture of its device.

#include <memory>

#include "http/client.h"
#include "http/request_target.h"
#include "app/app.h"

namespace pavisto {

// Checks the camera permission (asking while it is undecided), then streams or snapshots.
void route(App& app, Request request, std::shared_ptr<Client> client);

}  // namespace pavisto
