#include "app/route.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "app/client_viewer.h"
#include "app/devices.h"

namespace pavisto {

namespace {

void routeRequest(App& app, Request request, std::shared_ptr<Client> client, bool asked) {
    const int status = app.platform.authorizationStatus();
    if (status == platform::authorized) {
        const auto capture = app.captures.findOrOpen(request.device);
        if (!capture)
            client->reply(Reply::deviceNotConnected);
        else if (request.resource == Resource::stream)
            capture->stream(std::make_shared<ClientViewer>(std::move(client)));
        else
            capture->snapshot(std::make_shared<ClientViewer>(std::move(client)));
        return;
    }
    // Once answered, a status still undecided counts as refused: asking again could go on for ever.
    if (status == platform::notDetermined && !asked) {
        // The answer may come on any thread; everything it leads to happens on work, with the
        // request as it was parsed.
        app.platform.requestAccess([&app, request = std::move(request), client = std::move(client)](bool) {
            boost::asio::post(app.work, [&app, request, client] {
                emitPermission(app);
                if (!client->closed()) routeRequest(app, request, client, true);
            });
        });
        return;
    }
    client->reply(Reply::accessNotGranted);
}

}  // namespace

void route(App& app, Request request, std::shared_ptr<Client> client) {
    routeRequest(app, std::move(request), std::move(client), false);
}

}  // namespace pavisto
