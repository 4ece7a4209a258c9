/*
 * Turns the listener's outcome into events for the parent, or into the end of the process.
 */
#include "app/listening.h"

#include <string>
#include <unistd.h>

#include "app/devices.h"

namespace pavisto {

void startListening(App& app) {
    const bool opened = app.server.listen(
        [&app](std::uint16_t port) {
            app.events.emit(Event{{"event", "ready"}, {"port", port}, {"token", app.token}});
            emitDevices(app);
        },
        [&app](std::string_view reason) {
            // logError writes straight to its descriptor, so the message is out before _exit,
            // which flushes no stdio buffers.
            app.events.logError("listener failed: " + std::string(reason));
            ::_exit(1);
        });
    if (!opened) {
        app.events.logError("could not open a local listener");
        ::_exit(1);
    }
}

}  // namespace pavisto
