#include "shell/route.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "capture/capture.h"
#include "shell/devices.h"

namespace pavisto {

namespace {

constexpr std::string_view textPlain = "text/plain";

// Words are separated by runs of U+0020 only; a tab belongs to its word.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        pieces.push_back(line.substr(start, end - start));
        at = end;
    }
    return pieces;
}

// Takes as long wherever the first difference lies, so the time of an answer tells a local
// guesser nothing about how much of the token it got right.
bool startsWithSecret(std::string_view text, std::string_view secret) {
    if (text.size() < secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(text[i] ^ secret[i]);
    return difference == 0;
}

enum class Resource { stream, snapshot };

struct Request {
    std::string_view refusal;  // the status of an answer given before any access check
    Resource resource = Resource::stream;
    std::string device;
};

Request refused(std::string_view status) {
    Request request;
    request.refusal = status;
    return request;
}

Request parseRequest(std::string_view line, std::string_view token) {
    const auto pieces = words(line);
    if (pieces.size() < 2 || pieces[0] != "GET") return refused("400 Bad Request");
    const auto target = boost::urls::parse_uri_reference(pieces[1]);
    if (!target) return refused("400 Bad Request");

    const std::string path = target->path();
    std::string prefix;
    prefix.append("/").append(token).append("/");
    if (!startsWithSecret(path, prefix)) return refused("403 Forbidden");
    const std::string_view name = std::string_view(path).substr(prefix.size());

    Request request;
    // Boost.URL 1.81 miscounts the items of an empty query followed by a fragment and reads them
    // from the fragment and beyond the target; an empty query has no "device" item anyway.
    if (target->has_query() && !target->encoded_query().empty()) {
        // Form decoding would turn '+' into a space; a device id is taken literally.
        for (const auto& item : target->params(boost::urls::encoding_opts(false))) {
            if (item.key != "device") continue;
            if (item.has_value) request.device = item.value;
            break;
        }
    }
    if (name == "stream")
        request.resource = Resource::stream;
    else if (name == "snapshot.png")
        request.resource = Resource::snapshot;
    else
        return refused("404 Not Found");
    return request;
}

void routeRequest(Process& process, std::string line, std::shared_ptr<Client> client, bool asked) {
    Request request = parseRequest(line, process.token);
    if (!request.refusal.empty()) {
        client->respond(request.refusal, textPlain, {});
        return;
    }

    const int status = process.platform.authorizationStatus();
    if (status == platform::authorized) {
        const auto capture = captureFor(process, request.device);
        if (!capture)
            client->respond("404 Not Found", textPlain, "device not connected");
        else if (request.resource == Resource::stream)
            capture->addStreamClient(std::move(client));
        else
            capture->snapshot(std::move(client));
        return;
    }
    // Once answered, a status still undecided counts as refused: asking again could go on for ever.
    if (status == platform::notDetermined && !asked) {
        // The answer may come on any thread; everything it leads to happens on work.
        process.platform.requestAccess([&process, line = std::move(line), client = std::move(client)](bool) {
            boost::asio::post(process.work, [&process, line, client] {
                emitPermission(process);
                if (!client->closed) routeRequest(process, line, client, true);
            });
        });
        return;
    }
    client->respond("403 Forbidden", textPlain, "camera access not granted");
}

}  // namespace

void route(Process& process, std::string line, std::shared_ptr<Client> client) {
    routeRequest(process, std::move(line), std::move(client), false);
}

}  // namespace pavisto
