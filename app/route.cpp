#include "app/route.h"

#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/request_target.h"
#include "app/client_viewer.h"
#include "app/devices.h"

namespace pavisto {

namespace {

constexpr std::string_view textPlain = "text/plain";

void routeRequest(App& app, std::string line, std::shared_ptr<Client> client, bool asked) {
    const RequestTarget target = parseRequestLine(line, app.token);
    if (!target.refusal.empty()) {
        client->respond(target.refusal, textPlain, {});
        return;
    }

    const int status = app.platform.authorizationStatus();
    if (status == platform::authorized) {
        const auto capture = app.captures.findOrOpen(target.device);
        if (!capture)
            client->respond("404 Not Found", textPlain, "device not connected");
        else if (target.resource == Resource::stream)
            capture->addStreamClient(std::make_shared<ClientViewer>(std::move(client)));
        else
            capture->snapshot(std::make_shared<ClientViewer>(std::move(client)));
        return;
    }
    // Once answered, a status still undecided counts as refused: asking again could go on for ever.
    if (status == platform::notDetermined && !asked) {
        // The answer may come on any thread; everything it leads to happens on work.
        app.platform.requestAccess([&app, line = std::move(line), client = std::move(client)](bool) {
            boost::asio::post(app.work, [&app, line, client] {
                emitPermission(app);
                if (!client->closed()) routeRequest(app, line, client, true);
            });
        });
        return;
    }
    client->respond("403 Forbidden", textPlain, "camera access not granted");
}

}  // namespace

void route(App& app, std::string line, std::shared_ptr<Client> client) {
    routeRequest(app, std::move(line), std::move(client), false);
}

}  // namespace pavisto
