/*
 * Feeds the request-line collector directly, with no connection or clock, and checks its verdict
 * after each receive: read more, route or give up. A table of receive sequences covers line ends,
 * endings and the size limit, and two further tests cut one request at each position and byte by
 * byte. One collector takes the receives of a sequence in order and keeps the bytes between them.
 * Its line is read only after it has said to route.
 */
#include "http/request_head.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pavisto {
namespace {

using Next = RequestHead::Next;

// One call of take() and the verdict it must give. The flags say how the receive ended and may
// come together with bytes.
struct Receive {
    std::string bytes;
    bool isComplete = false;
    bool failed = false;
    Next expect = Next::readMore;
};

// The receives go to the same RequestHead in order, so each verdict depends on all the bytes
// before it. There must be at least one, because the test looks at the last.
struct HeadRow {
    const char* name;
    std::vector<Receive> receives;
    std::string line;  // checked when the last receive routes
};

class RequestHeadRows : public ::testing::TestWithParam<HeadRow> {};

TEST_P(RequestHeadRows, DecidesAfterEveryReceive) {
    RequestHead head;
    for (std::size_t i = 0; i < GetParam().receives.size(); ++i) {
        const Receive& r = GetParam().receives[i];
        EXPECT_EQ(head.take(r.bytes, r.isComplete, r.failed), r.expect) << "receive " << i;
    }
    // Rows that give up or keep waiting have no finished line, so their line stays empty and is
    // not compared. In the emptyFirstLine row the empty string is a real expectation: a leading CR
    // LF routes an empty line.
    if (GetParam().receives.back().expect == Next::route) {
        EXPECT_EQ(head.line(), GetParam().line);
    }
}

// Rows cut this at 8192 and take the rest with substr(8192), so they follow headLimit if it
// changes. The row of bare line feeds does not: it counts on 8192 + 8192 being exactly the limit.
const std::string limit(headLimit, 'a');

// The rows fix an order of checks: a line end wins over the end of input, an error and the limit,
// and only without one do those make it give up. A CR not followed by LF belongs to the line, as
// in "GET /\ra".
INSTANTIATE_TEST_SUITE_P(
    Intake, RequestHeadRows,
    ::testing::Values(
        HeadRow{"completeInOneSegment", {{"GET /x HTTP/1.1\r\nHost: y\r\n\r\nbody", false, false, Next::route}}, "GET /x HTTP/1.1"},
        HeadRow{"splitOverSegments",
                {{"GET /x", false, false, Next::readMore},
                 {" HTTP/1.1\r", false, false, Next::readMore},
                 {"\nHost: y\r\n", false, false, Next::route}},
                "GET /x HTTP/1.1"},
        HeadRow{"bareLineFeedWaitsThenEndOfInputGivesUp",
                {{"GET /x HTTP/1.1\n", false, false, Next::readMore},
                 {"Host: y\n\n", false, false, Next::readMore},
                 {"", true, false, Next::giveUp}}, ""},
        HeadRow{"bareLineFeedsUpToTheLimitGiveUp",
                {{std::string(8192, '\n'), false, false, Next::readMore},
                 {std::string(8192, '\n'), false, false, Next::readMore},
                 {"\n", false, false, Next::giveUp}}, ""},
        HeadRow{"lineEndWithEndOfInputStillRoutes", {{"GET / HTTP/1.1\r\n", true, false, Next::route}}, "GET / HTTP/1.1"},
        HeadRow{"lineEndWithErrorStillRoutes", {{"GET /\r\n", false, true, Next::route}}, "GET /"},
        HeadRow{"partOfALineThenEndOfInput", {{"GET /", false, false, Next::readMore}, {"", true, false, Next::giveUp}}, ""},
        HeadRow{"nothingThenEndOfInput", {{"", true, false, Next::giveUp}}, ""},
        HeadRow{"errorBeforeTheLineEnds", {{"GET /", false, false, Next::readMore}, {"", false, true, Next::giveUp}}, ""},
        HeadRow{"exactlyTheLimitKeepsWaiting",
                {{limit.substr(0, 8192), false, false, Next::readMore}, {limit.substr(8192), false, false, Next::readMore}}, ""},
        HeadRow{"oneByteOverTheLimitGivesUp",
                {{limit.substr(0, 8192), false, false, Next::readMore},
                 {limit.substr(8192), false, false, Next::readMore},
                 {"a", false, false, Next::giveUp}}, ""},
        HeadRow{"lineEndInTheSegmentThatPassesTheLimitRoutes",
                {{limit.substr(0, 8192), false, false, Next::readMore},
                 {limit.substr(8192), false, false, Next::readMore},
                 {"b\r\n", false, false, Next::route}},
                limit + "b"},
        HeadRow{"emptyFirstLine", {{"\r\nGET / HTTP/1.1\r\n", false, false, Next::route}}, ""},
        HeadRow{"loneCarriageReturnStaysInTheLine", {{"GET /\ra\r", false, false, Next::readMore}, {"\n", false, false, Next::route}}, "GET /\ra"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way of cutting the bytes in two reaches the same line, and never before the LF arrives.
TEST(RequestHead, AnySplitRoutesOnlyOnceTheLineEndHasArrived) {
    const std::string bytes = "GET /t/stream?device=a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::size_t lineEnd = bytes.find("\r\n");
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        RequestHead head;
        const Next first = head.take(bytes.substr(0, cut), false, false);
        // lineEnd is the index of the CR, here 31, so the LF is at 32. The first part holds the LF
        // from a cut of 33 on; a cut of 32 ends with the CR and must still read more.
        if (cut > lineEnd + 1) {
            EXPECT_EQ(first, Next::route) << cut;
        } else {
            EXPECT_EQ(first, Next::readMore) << cut;
            // The rest goes to the same head, which has to join it to the first part. This matters
            // most when the cut falls between CR and LF.
            EXPECT_EQ(head.take(bytes.substr(cut), false, false), Next::route) << cut;
        }
        EXPECT_EQ(head.line(), "GET /t/stream?device=a HTTP/1.1") << cut;
    }
}

TEST(RequestHead, ByteByByteFindsTheFirstLineEnd) {
    const std::string bytes = "GET / HTTP/1.1\r\nHost: x\r\n";
    RequestHead head;
    // Ends as the index of the byte that stopped the reading, here 15, the LF after 14 characters
    // and the CR. If no verdict came, substr() would throw past the end, so the loop cannot run
    // for ever.
    std::size_t at = 0;
    while (head.take(bytes.substr(at, 1), false, false) == Next::readMore) ++at;
    EXPECT_EQ(at, bytes.find('\n'));
    EXPECT_EQ(head.line(), "GET / HTTP/1.1");
}

}  // namespace
}  // namespace pavisto
