// Where a request goes: refused by the server, refused for want of camera access, not found,
// streamed or snapshotted. In memory: the app's server on fake connections, a scripted platform, a
// queue the test runs.
#include "app/app.h"

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/wire.h"
#include "support/fake_connection.h"
#include "support/frames.h"
#include "support/manual_clock.h"
#include "support/memfd_channel.h"
#include "support/scripted_platform.h"

namespace pavisto {
namespace {

using testing::FakeConnection;

const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string prefix = "/" + token + "/";
const std::string notConnected = "device not connected";
const std::string notGranted = "camera access not granted";

class Routing {
public:
    Routing() {
        // An id with a space tells a literal '+' from a form-encoded space.
        platform.attached.push_back({"dev a", "Camera with a space", "Model C"});
        // A picture for the snapshots.
        app.captures.findOrOpen("dev-a")->captureOutput(testing::solidFrame(64, 48));
    }

    // What the client of `line` was sent, once everything the routing set going has run.
    std::vector<SharedBytes> route(const std::string& line) {
        auto connection = std::make_shared<FakeConnection>();
        app.server.serve(connection);
        connection->feed(line + "\r\n");
        work.poll();
        work.restart();
        connection->pendingReceive = nullptr;  // the drain's receive holds the client
        return connection->sent;
    }
    std::size_t permissionEvents() const {
        std::size_t count = 0;
        for (const auto& event : channel.events()) count += event["event"] == "permission";
        return count;
    }

    boost::asio::io_context work;
    testing::CapturedChannel channel;
    testing::ScriptedPlatform platform;
    testing::ManualClock clock;
    App app{work, channel.channel, platform, clock, work.get_executor(), work.get_executor(), work.get_executor(), token};
};

enum class Served { plain, stream, png };

struct RouteRow {
    const char* name;
    std::string line;
    int authorization;
    Served served;
    std::string status = {};  // plain answers only
    std::string body = {};
};

void PrintTo(const RouteRow& row, std::ostream* out) { *out << row.line; }

RouteRow plain(const char* name, std::string line, std::string status, std::string body = "",
               int authorization = platform::authorized) {
    return {name, std::move(line), authorization, Served::plain, std::move(status), std::move(body)};
}
RouteRow stream(const char* name, std::string line) { return {name, std::move(line), platform::authorized, Served::stream}; }
RouteRow png(const char* name, std::string line) { return {name, std::move(line), platform::authorized, Served::png}; }

class RouteTable : public ::testing::TestWithParam<RouteRow> {};

TEST_P(RouteTable, Answers) {
    const RouteRow& row = GetParam();
    Routing routing;
    routing.platform.status = row.authorization;
    const auto sent = routing.route(row.line);
    ASSERT_FALSE(sent.empty()) << "no answer";

    switch (row.served) {
    case Served::plain:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(*sent[0], plainResponse(row.status, "text/plain", row.body));
        break;
    case Served::stream:
        EXPECT_EQ(*sent[0], streamHead);
        break;
    case Served::png: {
        // The head, then the PNG that every request for the frame shares, in one write.
        ASSERT_EQ(sent.size(), 1u);
        const std::string& answer = *sent[0];
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: ";
        ASSERT_TRUE(answer.starts_with(head)) << answer.substr(0, 80);
        const std::size_t bodyAt = answer.find("\r\n\r\n") + 4;
        EXPECT_EQ(std::stoul(answer.substr(head.size())), answer.size() - bodyAt);
        EXPECT_TRUE(answer.substr(bodyAt).starts_with("\x89PNG\r\n\x1a\n"));
        break;
    }
    }
    EXPECT_EQ(routing.permissionEvents(), 0u) << "a decided permission is never asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Route, RouteTable,
    ::testing::Values(
        // What the request line refuses is refused before, and whatever, the camera access.
        plain("wrongTokenWithAccessDenied", "GET /x/stream?device=dev-a HTTP/1.1", "403 Forbidden", "", platform::denied),
        plain("unknownResourceBeforeAccess", "GET " + prefix + "nothing?device=dev-a HTTP/1.1", "404 Not Found", "",
              platform::denied),
        plain("notAGetBeforeAccess", "POST " + prefix + "stream?device=dev-a HTTP/1.1", "400 Bad Request", "",
              platform::denied),
        plain("wrongTokenWithAccessGranted", "GET /x/stream?device=dev-a HTTP/1.1", "403 Forbidden"),
        // Camera access.
        plain("accessDenied", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "403 Forbidden", notGranted,
              platform::denied),
        plain("accessDeniedForAnUnattachedDevice", "GET " + prefix + "snapshot.png?device=nope HTTP/1.1",
              "403 Forbidden", notGranted, platform::denied),
        plain("accessRestricted", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "403 Forbidden", notGranted,
              platform::restricted),
        plain("unknownStatusRefused", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "403 Forbidden", notGranted, 7),
        // Device.
        plain("unattachedDevice", "GET " + prefix + "stream?device=nope HTTP/1.1", "404 Not Found", notConnected),
        plain("noDevice", "GET " + prefix + "snapshot.png HTTP/1.1", "404 Not Found", notConnected),
        plain("plusIsNotASpace", "GET " + prefix + "stream?device=dev+a HTTP/1.1", "404 Not Found", notConnected),
        // Served.
        stream("stream", "GET " + prefix + "stream?device=dev-a HTTP/1.1"),
        stream("otherDevice", "GET " + prefix + "stream?x=1&device=dev-b HTTP/1.1"),
        stream("idWithASpace", "GET " + prefix + "stream?device=dev%20a HTTP/1.1"),
        png("snapshot", "GET " + prefix + "snapshot.png?device=dev-a HTTP/1.1")),
    [](const auto& info) { return std::string(info.param.name); });

// A platform that answers but still reports no decision: the request is refused, never asked for
// again and again.
TEST(RouteAccess, AnAnswerThatDecidesNothingRefuses) {
    Routing routing;
    routing.platform.status = platform::notDetermined;
    const auto sent = routing.route("GET " + prefix + "stream?device=dev-a HTTP/1.1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0], plainResponse("403 Forbidden", "text/plain", notGranted));
    EXPECT_EQ(routing.permissionEvents(), 1u);
}

}  // namespace
}  // namespace pavisto
