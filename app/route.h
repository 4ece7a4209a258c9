#pragma once
// Where a request goes once its line is in: refused, asked about camera access, or handed to the
// capture of its device.

#include <memory>
#include <string>

#include "http/client.h"
#include "app/app.h"

namespace pavisto {

// Answers, streams or snapshots one request from its first line alone.
void route(App& app, std::string line, std::shared_ptr<Client> client);

}  // namespace pavisto
