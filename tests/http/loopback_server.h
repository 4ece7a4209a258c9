#pragma once
// The listener and request intake in-process, on real loopback sockets: every request line is
// answered with what the request-target parser says of it (a refusal, or an empty "200 OK").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "http/intake.h"
#include "http/listener.h"
#include "http/request_target.h"
#include "http/wire.h"
#include "support/wait_until.h"
#include "support/work_thread.h"

namespace pavisto::testing {

class LoopbackServer {
public:
    static constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef";

    LoopbackServer() {
        opened = thread.run([this] {
            ListenerHandlers handlers;
            handlers.ready = [this](std::uint16_t at) {
                port = at;
                ++readies;
            };
            handlers.accepted = [this](std::shared_ptr<Connection> connection) {
                intake.serve(std::move(connection), answer);
            };
            handlers.failed = [this](std::string_view) { ++failures; };
            return openListener(thread.io, std::move(handlers));
        });
        waitUntil([this] { return readies > 0; });
    }
    // The work thread ends first: nothing may run on the server while it goes.
    ~LoopbackServer() { thread.stop(); }

    WorkThread thread;
    SteadyClock clock;
    RequestIntake intake{thread.io.get_executor(), clock};
    bool opened = false;
    std::atomic<std::uint16_t> port{0};
    std::atomic<int> readies{0};
    std::atomic<int> failures{0};

private:
    static void answer(std::string line, std::shared_ptr<Client> client) {
        const RequestTarget target = parseRequestLine(line, token);
        if (target.refusal) {
            client->reply(*target.refusal);
            return;
        }
        client->send({std::make_shared<const std::string>(plainResponse("200 OK", "text/plain", ""))},
                     [client] { client->close(); });
    }
};

}  // namespace pavisto::testing
