#pragma once
// Each connection's life up to its request line: wrap it in a Client, read up to the first CR LF,
// hand that line on, then read and throw away whatever else the peer sends.

#include <functional>
#include <memory>
#include <string>

#include "http/client.h"
#include "http/connection.h"

namespace pavisto {

// Called once per connection, with the first line decoded as UTF-8 (invalid bytes as U+FFFD).
using RequestLineHandler = std::function<void(std::string line, std::shared_ptr<Client> client)>;

void serveConnection(std::shared_ptr<Connection> connection, RequestLineHandler onLine);

}  // namespace pavisto
