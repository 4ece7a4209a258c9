/*
 * Decides how one request is answered: first by what the parser refuses, then by camera
 * permission, then by device and resource. While the permission is undetermined the request waits
 * in the platform's access handler, and the same line is then routed again with `asked` set, so
 * one request asks at most once.
 */
#include "shell/route.h"

#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/request_target.h"
#include "shell/client_viewer.h"
#include "shell/devices.h"

namespace pavisto {

namespace {

constexpr std::string_view textPlain = "text/plain";

void routeRequest(Process& process, std::string line, std::shared_ptr<Client> client, bool asked) {
    // Parsed before the permission is read, so a refused request never raises the access question.
    const RequestTarget target = parseRequestLine(line, process.token);
    if (!target.refusal.empty()) {
        client->respond(target.refusal, textPlain, {});
        return;
    }

    const int status = process.platform.authorizationStatus();
    if (status == platform::authorized) {
        // Devices are looked up only once access is granted, so until then an unknown id is not
        // told apart from a known one.
        const auto capture = process.captures.findOrOpen(target.device);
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
        process.platform.requestAccess([&process, line = std::move(line), client = std::move(client)](bool) {
            boost::asio::post(process.work, [&process, line, client] {
                // Emitted before the client is checked, so the answer is reported even when the
                // client has left. Each waiting request emits its own event.
                emitPermission(process);
                if (!client->closed()) routeRequest(process, line, client, true);
            });
        });
        return;
    }
    // Reached when access is denied, and when it is still undetermined after asking.
    client->respond("403 Forbidden", textPlain, "camera access not granted");
}

}  // namespace

void route(Process& process, std::string line, std::shared_ptr<Client> client) {
    routeRequest(process, std::move(line), std::move(client), false);
}

}  // namespace pavisto
