/*
 * Joins listener, intake and router: an accepted connection goes to the intake, whose callback
 * hands the line and its client to route().
 */
#include "app/server.h"

#include <string>
#include <unistd.h>

#include "http/intake.h"
#include "http/listener.h"
#include "app/devices.h"
#include "app/route.h"

namespace pavisto {

void serve(App& app, std::shared_ptr<Connection> connection) {
    // The callback holds `app` by reference, so App must outlive it.
    app.intake.serve(std::move(connection), [&app](std::string line, std::shared_ptr<Client> client) {
        route(app, std::move(line), std::move(client));
    });
}

void openServer(App& app) {
    const bool opened = openListener(
        app.work,
        {.ready =
             [&app](std::uint16_t port) {
                 // The port is known only inside this callback, so the event is emitted here,
                 // ahead of the device list.
                 app.events.emit(Event{{"event", "ready"}, {"port", port}, {"token", app.token}});
                 emitDevices(app);
             },
         .accepted = [&app](std::shared_ptr<Connection> connection) { serve(app, std::move(connection)); },
         .failed =
             [&app](std::string_view reason) {
                 app.events.logError("listener failed: " + std::string(reason));
                 ::_exit(1);
             }});
    // Failure to open is reported by the return value and ends the process just as `failed` does.
    if (!opened) {
        app.events.logError("could not open a local listener");
        ::_exit(1);
    }
}

}  // namespace pavisto
