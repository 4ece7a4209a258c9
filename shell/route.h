#pragma once

#include <memory>
#include <string>

#include "http/client.h"
#include "shell/process.h"

namespace pavisto {

// Answers, streams or snapshots one request from its first line alone.
void route(Process& process, std::string line, std::shared_ptr<Client> client);

}  // namespace pavisto
