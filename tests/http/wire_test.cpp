/*
 * Pins the bytes of the HTTP answers: complete plain responses, the head of a multipart stream,
 * the wrapping of each JPEG part, and the stock replies. Expected text is written out in full, so
 * a changed header, order or line end fails. The pieces of a stream fit together in sequence: the
 * head already opens the first part, then each part is its head, the JPEG and a tail that opens
 * the next. The stock replies are checked by sending their status and body through the same plain
 * response function.
 */
#include "http/wire.h"

#include "http/replies.h"

#include <string>

#include <gtest/gtest.h>

namespace pavisto {
namespace {

// The first three fields are the arguments of plainResponse; the last is the complete answer
// expected from them.
struct PlainRow {
    std::string status;
    std::string type;
    std::string body;
    std::string wire;
};

class PlainResponse : public ::testing::TestWithParam<PlainRow> {};

TEST_P(PlainResponse, WritesExactlyTheseBytes) {
    const PlainRow& row = GetParam();
    EXPECT_EQ(plainResponse(row.status, row.type, row.body), row.wire);
}

// Bodies and answers containing NUL need an explicit length, or the string would end at the NUL.
// In the last row the headers take 107 bytes and the body 7, hence 114.
INSTANTIATE_TEST_SUITE_P(
    Wire, PlainResponse,
    ::testing::Values(
        // An empty body: the length line says 0 and nothing follows the blank line.
        PlainRow{"400 Bad Request", "text/plain", "",
                 "HTTP/1.1 400 Bad Request\r\n"
                 "Content-Type: text/plain\r\n"
                 "Content-Length: 0\r\n"
                 "Cache-Control: no-store\r\n"
                 "Connection: close\r\n"
                 "\r\n"},
        PlainRow{"404 Not Found", "text/plain", "device not connected",
                 "HTTP/1.1 404 Not Found\r\n"
                 "Content-Type: text/plain\r\n"
                 "Content-Length: 20\r\n"
                 "Cache-Control: no-store\r\n"
                 "Connection: close\r\n"
                 "\r\n"
                 "device not connected"},
        // The dash is three bytes of UTF-8: 36 bytes, though 34 characters.
        PlainRow{"503 Service Unavailable", "text/plain", "no frame \xE2\x80\x94 is the device unlocked?",
                 "HTTP/1.1 503 Service Unavailable\r\n"
                 "Content-Type: text/plain\r\n"
                 "Content-Length: 36\r\n"
                 "Cache-Control: no-store\r\n"
                 "Connection: close\r\n"
                 "\r\n"
                 "no frame \xE2\x80\x94 is the device unlocked?"},
        // Binary bodies pass untouched, NUL bytes included.
        PlainRow{"200 OK", "image/png", std::string("\x89PNG\0\r\n", 7),
                 std::string("HTTP/1.1 200 OK\r\n"
                             "Content-Type: image/png\r\n"
                             "Content-Length: 7\r\n"
                             "Cache-Control: no-store\r\n"
                             "Connection: close\r\n"
                             "\r\n"
                             "\x89PNG\0\r\n",
                             114)}));

// A seven-digit length would show digit grouping or a cut-off number, which the short bodies above
// cannot.
TEST(Wire, LongBodyLengthIsPlainDecimal) {
    const std::string body(1234567, 'x');
    const std::string wire = plainResponse("200 OK", "image/png", body);
    EXPECT_NE(wire.find("\r\nContent-Length: 1234567\r\n"), std::string::npos);
    // The 107 header bytes of a one-digit length grow by six for seven digits: 113.
    EXPECT_EQ(wire.size(), 113 + body.size());
}

// The head ends with the first boundary line, so the first part can follow directly with its own
// headers.
TEST(Wire, StreamHeadIsTheFixed129Bytes) {
    EXPECT_EQ(streamHead.size(), 129u);
    EXPECT_EQ(streamHead,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n"
              "--frame\r\n");
}

TEST(Wire, StreamPartWrapsTheJpegAndOpensTheNextPart) {
    // The payload contains a NUL and a copy of the boundary line. Neither may be escaped or cut:
    // the announced length, not a search for the boundary, tells a reader where the picture ends.
    const std::string jpeg("\xFF\xD8\x00\r\n--frame\r\n\xFF\xD9", 15);
    EXPECT_EQ(partHead(jpeg.size()) + jpeg + std::string(partTail),
              "Content-Type: image/jpeg\r\n"
              "Content-Length: 15\r\n"
              "\r\n" +
                  jpeg + "\r\n--frame\r\n");
}

TEST(Wire, StockRepliesAreTheKnownStatusesAndBodies) {
    // Some replies share a status and differ only in the body, such as forbidden and
    // accessNotGranted, so comparing the status alone would not tell them apart.
    const std::pair<Reply, std::string> rows[] = {
        {Reply::badRequest, plainResponse("400 Bad Request", "text/plain", "")},
        {Reply::forbidden, plainResponse("403 Forbidden", "text/plain", "")},
        {Reply::notFound, plainResponse("404 Not Found", "text/plain", "")},
        {Reply::accessNotGranted, plainResponse("403 Forbidden", "text/plain", "camera access not granted")},
        {Reply::deviceNotConnected, plainResponse("404 Not Found", "text/plain", "device not connected")},
        {Reply::noFrameYet, plainResponse("503 Service Unavailable", "text/plain", "no frame yet")},
        {Reply::noFrameInTime,
         plainResponse("503 Service Unavailable", "text/plain", "no frame \xE2\x80\x94 is the device unlocked?")},
        {Reply::couldNotEncode, plainResponse("500 Internal Server Error", "text/plain", "could not encode")},
    };
    for (const auto& [reply, wire] : rows) {
        const StockReply stock = stockReply(reply);
        EXPECT_EQ(plainResponse(stock.status, "text/plain", stock.body), wire);
    }
}

// Three line ends follow the 0: one closes the length line, one is the blank line, and the third
// is the start of the tail.
TEST(Wire, StreamPartOfAnEmptyJpegStillAnnouncesZero) {
    EXPECT_EQ(partHead(0) + std::string(partTail), "Content-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n\r\n--frame\r\n");
}

}  // namespace
}  // namespace pavisto
