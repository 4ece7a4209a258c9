// Every request line of the routing table, read by the request-target parser alone.
#include "http/request_target.h"

#include <string>

#include <gtest/gtest.h>

namespace pavisto {
namespace {

// 48 lower-case hex characters. The comparison is exact: the row with some of the letters in upper
// case is refused as forbidden.
const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Both slashes matter. The token without the second one is forbidden, while this prefix with
// nothing after it passes the token check and fails on the resource, as not found.
const std::string prefix = "/" + token + "/";

// The target holds the refusal, the resource and the device, in the order the three helpers below
// fill them. The name becomes part of the gtest name, so it must be unique among the rows and hold
// only letters, digits and underscores.
struct TargetRow {
    const char* name;
    std::string line;
    RequestTarget target;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TargetRow.
// A failing row is then shown by its request line instead of a dump of its bytes.
void PrintTo(const TargetRow& row, std::ostream* out) { *out << row.line; }

// The resource and the empty device only fill the places. The test does not compare them for a
// refused line, so they say nothing about what the parser leaves there.
TargetRow refused(const char* name, std::string line, Reply reply) {
    return {name, std::move(line), {reply, Resource::stream, {}}};
}
// The empty first member means no refusal. The device is given as it should come out of the
// parser, with escapes decoded: "dev%2Da" in the line is expected as "dev-a". A '+' stays a '+'.
TargetRow stream(const char* name, std::string line, std::string device) {
    return {name, std::move(line), {{}, Resource::stream, std::move(device)}};
}
// A missing device is no refusal either: without a query the line is accepted, and the device is
// expected to be empty.
TargetRow snapshot(const char* name, std::string line, std::string device) {
    return {name, std::move(line), {{}, Resource::snapshot, std::move(device)}};
}

// The rows also fix which refusal wins when several would fit. A bad method or malformed target
// comes first, then the token, then the resource. "GET /x/nothing" has a wrong token and an
// unknown resource and is expected as forbidden, so the answer does not reveal which resources
// exist.
class Parsing : public ::testing::TestWithParam<TargetRow> {};

// Each line is parsed on its own, without its CR LF, as the intake hands it on. The token is
// passed beside it, so the parser can be tested without a server.
TEST_P(Parsing, Reads) {
    const RequestTarget target = parseRequestLine(GetParam().line, token);
    // Compares the optional as a whole, so it fails for a wrong reply, for a refusal where none
    // was expected and for a line that should have been refused but was accepted.
    EXPECT_EQ(target.refusal, GetParam().target.refusal);
    // Resource and device are compared only for an accepted line. For a device given twice the
    // first item counts, even when it is empty: "device=&device=dev-a" yields an empty device and
    // not "dev-a".
    if (!target.refusal) {
        EXPECT_EQ(target.resource, GetParam().target.resource);
        EXPECT_EQ(target.device, GetParam().target.device);
    }
}

// The rows that name a camera permission are answered by the application according to it; what
// the parser reads from them is the same whatever the permission.
INSTANTIATE_TEST_SUITE_P(
    Route, Parsing,
    ::testing::Values(
        // Method and words.
        refused("oneWord", "GET", Reply::badRequest),
        refused("emptyLine", "", Reply::badRequest),
        refused("onlySpaces", "   ", Reply::badRequest),
        refused("lowerCaseMethod", "get " + prefix + "stream?device=dev-a HTTP/1.1", Reply::badRequest),
        refused("head", "HEAD " + prefix + "stream?device=dev-a HTTP/1.1", Reply::badRequest),
        refused("post", "POST " + prefix + "stream?device=dev-a HTTP/1.1", Reply::badRequest),
        refused("tabIsNotASeparator", "GET\t" + prefix + "stream?device=dev-a HTTP/1.1", Reply::badRequest),
        stream("twoWords", "GET " + prefix + "stream?device=dev-a", "dev-a"),
        stream("severalSpaces", "GET    " + prefix + "stream?device=dev-a     HTTP/1.1  ", "dev-a"),
        stream("wordsAfterTheVersionIgnored", "GET " + prefix + "stream?device=dev-a HTTP/1.1 extra words", "dev-a"),
        // Target syntax.
        refused("badPercentEscape", "GET " + prefix + "stream?device=%zz HTTP/1.1", Reply::badRequest),
        refused("badHost", "GET http://[::1" + prefix + "stream HTTP/1.1", Reply::badRequest),
        stream("absoluteTarget", "GET http://127.0.0.1:9" + prefix + "stream?device=dev-a HTTP/1.1", "dev-a"),
        stream("fragmentIgnored", "GET " + prefix + "stream?device=dev-a#top HTTP/1.1", "dev-a"),
        // Token.
        refused("onlySlash", "GET / HTTP/1.1", Reply::forbidden),
        refused("tokenWithoutSlash", "GET /" + token + " HTTP/1.1", Reply::forbidden),
        refused("wrongToken", "GET /00000000000000000000000000000000000000000000000a/stream?device=dev-a HTTP/1.1",
                Reply::forbidden),
        refused("upperCaseToken", "GET /0123456789ABCDEF0123456789abcdef0123456789abcdef/stream?device=dev-a HTTP/1.1",
                Reply::forbidden),
        refused("wrongTokenWithAccessDenied", "GET /x/stream?device=dev-a HTTP/1.1", Reply::forbidden),
        refused("wrongTokenWithUnknownResourceAndAccessDenied", "GET /x/nothing HTTP/1.1", Reply::forbidden),
        // Resource name.
        refused("prefixWithoutResource", "GET " + prefix + " HTTP/1.1", Reply::notFound),
        refused("trailingSlash", "GET " + prefix + "stream/?device=dev-a HTTP/1.1", Reply::notFound),
        refused("streamPng", "GET " + prefix + "stream.png?device=dev-a HTTP/1.1", Reply::notFound),
        refused("capitalised", "GET " + prefix + "Stream?device=dev-a HTTP/1.1", Reply::notFound),
        refused("unknownResourceBeforeAccess", "GET " + prefix + "nothing?device=dev-a HTTP/1.1", Reply::notFound),
        stream("percentEscapedStream", "GET " + prefix + "%73tream?device=dev-a HTTP/1.1", "dev-a"),
        snapshot("snapshot", "GET " + prefix + "snapshot.png?device=dev-a HTTP/1.1", "dev-a"),
        snapshot("percentEscapedSnapshot", "GET " + prefix + "snapshot%2Epng?device=dev-a HTTP/1.1", "dev-a"),
        // Camera access.
        stream("accessDenied", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "dev-a"),
        snapshot("accessDeniedForAnUnattachedDevice", "GET " + prefix + "snapshot.png?device=nope HTTP/1.1", "nope"),
        stream("accessRestricted", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "dev-a"),
        stream("unknownStatusRefused", "GET " + prefix + "stream?device=dev-a HTTP/1.1", "dev-a"),
        // Device parameter.
        stream("unattachedDevice", "GET " + prefix + "stream?device=nope HTTP/1.1", "nope"),
        snapshot("noQuery", "GET " + prefix + "snapshot.png HTTP/1.1", ""),
        stream("capitalisedName", "GET " + prefix + "stream?Device=dev-a HTTP/1.1", ""),
        stream("nameWithoutValue", "GET " + prefix + "stream?device HTTP/1.1", ""),
        stream("firstItemEmpty", "GET " + prefix + "stream?device=&device=dev-a HTTP/1.1", ""),
        stream("firstItemWins", "GET " + prefix + "stream?device=nope&device=dev-a HTTP/1.1", "nope"),
        stream("emptyQuery", "GET " + prefix + "stream? HTTP/1.1", ""),
        stream("emptyQueryThenFragment", "GET " + prefix + "stream?#device=dev-a HTTP/1.1", ""),
        snapshot("emptyQueryThenEmptyFragment", "GET " + prefix + "snapshot.png?# HTTP/1.1", ""),
        stream("plusIsNotASpace", "GET " + prefix + "stream?device=dev+a HTTP/1.1", "dev+a"),
        stream("firstOfTwo", "GET " + prefix + "stream?device=dev-a&device=nope HTTP/1.1", "dev-a"),
        stream("otherItemsFirst", "GET " + prefix + "stream?x=1&device=dev-b HTTP/1.1", "dev-b"),
        stream("percentEscapedId", "GET " + prefix + "stream?device=dev%2Da HTTP/1.1", "dev-a"),
        stream("escapedSpaceInId", "GET " + prefix + "stream?device=dev%20a HTTP/1.1", "dev a")),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavisto
