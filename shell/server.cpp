/*
 * Opens the local listener and passes each accepted connection on until its request line reaches
 * route(). Once the port is known, the ready event goes out with port and token, followed by the
 * first device list. A listener that cannot open, or fails later, ends the process with status 1.
 */
#include "shell/server.h"

#include <string>
#include <unistd.h>

#include "http/intake.h"
#include "http/listener.h"
#include "shell/devices.h"
#include "shell/route.h"

namespace pavisto {

void serve(Process& process, std::shared_ptr<Connection> connection) {
    process.intake.serve(std::move(connection), [&process](std::string line, std::shared_ptr<Client> client) {
        route(process, std::move(line), std::move(client));
    });
}

void openServer(Process& process) {
    const bool opened = openListener(
        process.work,
        {.ready =
             [&process](std::uint16_t port) {
                 process.events.emit(Event{{"event", "ready"}, {"port", port}, {"token", process.token}});
                 emitDevices(process);
             },
         .accepted = [&process](std::shared_ptr<Connection> connection) { serve(process, std::move(connection)); },
         .failed =
             [&process](std::string_view reason) {
                 // _exit runs no destructors or exit handlers, so the reason has to be logged
                 // before it.
                 process.events.logError("listener failed: " + std::string(reason));
                 ::_exit(1);
             }});
    if (!opened) {
        process.events.logError("could not open a local listener");
        ::_exit(1);
    }
}

}  // namespace pavisto
