// Every answer of routing, over real loopback sockets to the in-process server.
#include "shell/route.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "http/wire.h"
#include "server.h"
#include "support/frames.h"

namespace pavisto {
namespace {

using testing::Peer;
using testing::request;
using testing::Server;

// Both slashes belong to it, so appending "stream" gives a complete target. Rows that test a wrong
// or bare token spell out their own target instead.
const std::string prefix = std::string("/") + Server::token + "/";

// Decides how much of an answer is checked: a plain one is compared byte for byte to its end, a
// stream only by its opening bytes, a PNG by its headers, length and signature.
enum class Served { plain, stream, png };

struct RouteRow {
    // Becomes the last part of the gtest name through the lambda that closes the table, so it must
    // be unique there and hold only letters, digits and underscores.
    const char* name;
    // Handed to request() as it stands, which lets a row carry a malformed line, even an empty
    // one.
    std::string line;
    // An int rather than a closed enum, so a row can also pass a number such as 7 and expect a
    // refusal.
    int authorization;
    Served served;
    std::string status = {};  // plain answers only
    std::string body = {};
};

// gtest finds this by argument-dependent lookup and describes a failing row by its request line;
// without it the struct would be dumped as raw bytes.
void PrintTo(const RouteRow& row, std::ostream* out) { *out << row.line; }

RouteRow plain(const char* name, std::string line, std::string status, std::string body = "",
               int authorization = platform::authorized) {
    return {name, std::move(line), authorization, Served::plain, std::move(status), std::move(body)};
}
// Status and body keep their defaults, because the test does not read them for this kind of
// answer.
RouteRow stream(const char* name, std::string line) { return {name, std::move(line), platform::authorized, Served::stream}; }
RouteRow png(const char* name, std::string line) { return {name, std::move(line), platform::authorized, Served::png}; }

// The body separates refusals that share a status: a 404 for an unknown resource is empty, one for
// a missing device carries this text. A 403 splits the same way between a wrong token and
// notGranted.
const std::string notConnected = "device not connected";
const std::string notGranted = "camera access not granted";

// One server answers the whole table, so a row must set whatever state it depends on rather than
// rely on the row before it.
class Routing : public ::testing::TestWithParam<RouteRow> {
protected:
    static void SetUpTestSuite() {
        server = new Server;
        server->thread.run([] {
            // An id with a space tells a literal '+' from a form-encoded space.
            server->scripted().attached.push_back({"dev a", "Camera with a space", "Model C"});
            // A picture for the snapshots.
            captureFor(server->process, "dev-a")->captureOutput(testing::solidFrame(64, 48));
        });
    }
    // Clearing the pointer leaves nothing dangling when the suite is set up a second time, as with
    // --gtest_repeat.
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Static because gtest builds a new fixture object for each row, while the server has to
    // outlive them.
    static Server* server;
};

Server* Routing::server = nullptr;

TEST_P(Routing, Answers) {
    const RouteRow& row = GetParam();
    // Fatal on purpose: without a port to reach, the checks below would say nothing about routing.
    ASSERT_NE(server->port, 0);
    // Set for each row, since the shared server would otherwise keep the status of the row before,
    // for instance denied.
    server->setAuthorization(row.authorization);
    Peer peer(server->port);
    ASSERT_TRUE(peer.connected());
    peer.write(request(row.line));

    switch (row.served) {
    case Served::plain:
        EXPECT_EQ(peer.readToEnd(), plainResponse(row.status, "text/plain", row.body));
        break;
    case Served::stream:
        // A stream carries on with parts after its head, so waiting for its end could block; only
        // the fixed opening is read.
        EXPECT_EQ(peer.readExactly(streamHead.size()), streamHead);
        break;
    case Served::png: {
        const std::optional<std::string> answer = peer.readToEnd();
        ASSERT_TRUE(answer);
        // Ends right before the digits, so head.size() is also the offset at which the length is
        // parsed below.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: ";
        ASSERT_TRUE(answer->starts_with(head)) << *answer;
        // The blank line that ends the headers is matched together with the line end before it,
        // four bytes in total; the body starts after them.
        const std::size_t bodyAt = answer->find("\r\n\r\n") + 4;
        // stoul stops at the CR behind the digits. The announced length must equal the bytes
        // really received, so a short or overlong body fails.
        EXPECT_EQ(std::stoul(answer->substr(head.size())), answer->size() - bodyAt);
        EXPECT_TRUE(answer->substr(bodyAt).starts_with("\x89PNG\r\n\x1a\n"));
        break;
    }
    }
}

// Rows where two things are wrong at once pin the order of the checks: syntax, token, resource,
// access, device. A wrong token with an unknown resource and denied access still gives the empty
// 403; an unknown resource under denied access gives 404; an unattached device under denied access
// gives the 403 with a body. Changing that order would change which answer such requests get.
INSTANTIATE_TEST_SUITE_P(
    Route, Routing,
    ::testing::Values(
        // Method and words.
        plain("oneWord", "GET", "400 Bad Request"),
        plain("emptyLine", "", "400 Bad Request"),
        plain("onlySpaces", "   ", "400 Bad Request"),
        plain("lowerCaseMethod", "get " + prefix + "stream?device=dev-a HTTP/1.1", "400 Bad Request"),
        plain("head", "HEAD " + prefix + "stream?device=dev-a HTTP/1.1", "400 Bad Request"),
        plain("post", "POST " + prefix + "stream?device=dev-a HTTP/1.1", "400 Bad Request"),
        plain("tabIsNotASeparator", "GET\t" + prefix + "stream?device=dev-a HTTP/1.1", "400 Bad Request"),
        stream("twoWords", "GET " + prefix + "stream?device=dev-a"),
        stream("severalSpaces", "GET    " + prefix + "stream?device=dev-a     HTTP/1.1  "),
        stream("wordsAfterTheVersionIgnored", "GET " + prefix + "stream?device=dev-a HTTP/1.1 extra words"),
        // Target syntax.
        plain("badPercentEscape", "GET " + prefix + "stream?device=%zz HTTP/1.1", "400 Bad Request"),
        plain("badHost", "GET http://[::1" + prefix + "stream HTTP/1.1", "400 Bad Request"),
        stream("absoluteTarget", "GET http://127.0.0.1:9" + prefix + "stream?device=dev-a HTTP/1.1"),
        stream("fragmentIgnored", "GET " + prefix + "stream?device=dev-a#top HTTP/1.1"),
        // Token.
        plain("onlySlash", "GET / HTTP/1.1", "403 Forbidden"),
        plain("tokenWithoutSlash", "GET /" + std::string(Server::token) + " HTTP/1.1", "403 Forbidden"),
        plain("wrongToken", "GET /00000000000000000000000000000000000000000000000a/stream?device=dev-a HTTP/1.1",
              "403 Forbidden"),
        plain("upperCaseToken", "GET /0123456789ABCDEF0123456789abcdef0123456789abcdef/stream?device=dev-a HTTP/1.1",
              "403 Forbidden"),
        plain("wrongTokenWithAccessDenied", "GET /x/stream?device=dev-a HTTP/1.1", "403 Forbidden", "", platform::denied),
        plain("wrongTokenWithUnknownResourceAndAccessDenied", "GET /x/nothing HTTP/1.1", "403 Forbidden", "",
              platform::denied),
        // Resource name.
        plain("prefixWithoutResource", "GET " + prefix + " HTTP/1.1", "404 Not Found"),
        plain("trailingSlash", "GET " + prefix + "stream/?device=dev-a HTTP/1.1", "404 Not Found"),
        plain("streamPng", "GET " + prefix + "stream.png?device=dev-a HTTP/1.1", "404 Not Found"),
        plain("capitalised", "GET " + prefix + "Stream?device=dev-a HTTP/1.1", "404 Not Found"),
        plain("unknownResourceBeforeAccess", "GET " + prefix + "nothing?device=dev-a HTTP/1.1", "404 Not Found", "",
              platform::denied),
        stream("percentEscapedStream", "GET " + prefix + "%73tream?device=dev-a HTTP/1.1"),
        png("snapshot", "GET " + prefix + "snapshot.png?device=dev-a HTTP/1.1"),
        png("percentEscapedSnapshot", "GET " + prefix + "snapshot%2Epng?device=dev-a HTTP/1.1"),
        // Camera access.
        plain("accessDenied", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "403 Forbidden", notGranted,
              platform::denied),
        plain("accessDeniedForAnUnattachedDevice", "GET " + prefix + "snapshot.png?device=nope HTTP/1.1",
              "403 Forbidden", notGranted, platform::denied),
        plain("accessRestricted", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "403 Forbidden", notGranted,
              platform::restricted),
        plain("unknownStatusRefused", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "403 Forbidden", notGranted, 7),
        // Device parameter.
        plain("unattachedDevice", "GET " + prefix + "stream?device=nope HTTP/1.1", "404 Not Found", notConnected),
        plain("noQuery", "GET " + prefix + "snapshot.png HTTP/1.1", "404 Not Found", notConnected),
        plain("capitalisedName", "GET " + prefix + "stream?Device=dev-a HTTP/1.1", "404 Not Found", notConnected),
        plain("nameWithoutValue", "GET " + prefix + "stream?device HTTP/1.1", "404 Not Found", notConnected),
        plain("firstItemEmpty", "GET " + prefix + "stream?device=&device=dev-a HTTP/1.1", "404 Not Found", notConnected),
        plain("firstItemWins", "GET " + prefix + "stream?device=nope&device=dev-a HTTP/1.1", "404 Not Found",
              notConnected),
        plain("emptyQuery", "GET " + prefix + "stream? HTTP/1.1", "404 Not Found", notConnected),
        plain("emptyQueryThenFragment", "GET " + prefix + "stream?#device=dev-a HTTP/1.1", "404 Not Found",
              notConnected),
        plain("emptyQueryThenEmptyFragment", "GET " + prefix + "snapshot.png?# HTTP/1.1", "404 Not Found",
              notConnected),
        plain("plusIsNotASpace", "GET " + prefix + "stream?device=dev+a HTTP/1.1", "404 Not Found", notConnected),
        stream("firstOfTwo", "GET " + prefix + "stream?device=dev-a&device=nope HTTP/1.1"),
        stream("otherItemsFirst", "GET " + prefix + "stream?x=1&device=dev-b HTTP/1.1"),
        stream("percentEscapedId", "GET " + prefix + "stream?device=dev%2Da HTTP/1.1"),
        stream("escapedSpaceInId", "GET " + prefix + "stream?device=dev%20a HTTP/1.1")),
    [](const auto& info) { return std::string(info.param.name); });

// A platform that answers but still reports no decision: the request is refused, never asked for
// again and again.
TEST(RouteAccess, AnAnswerThatDecidesNothingRefuses) {
    // A server of its own, so the permission count below starts fresh and the table's statuses
    // cannot interfere.
    Server server;
    server.setAuthorization(platform::notDetermined);
    Peer peer(server.port);
    peer.write(request("GET " + prefix + "stream?device=dev-a HTTP/1.1"));
    EXPECT_EQ(peer.readToEnd(), plainResponse("403 Forbidden", "text/plain", notGranted));
    // Exactly one: zero would mean the platform was not asked, two that an undecided answer led to
    // another question.
    EXPECT_EQ(server.eventsOf("permission").size(), 1u);
}

}  // namespace
}  // namespace pavisto
