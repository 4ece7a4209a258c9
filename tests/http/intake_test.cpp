// Request intake driven segment by segment through a fake connection.
#include "http/intake.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/fake_connection.h"
#include "support/manual_clock.h"

namespace pavisto {
namespace {

using testing::FakeConnection;
using namespace std::chrono_literals;

using testing::broken;

// Each test builds one of these, and the constructor already calls serve(), so the connection is
// being received from before the test body starts. Tests push bytes in with connection->feed() and
// read the outcome from lines and client. The intake is built from work and clock, so both must
// stay declared above it.
struct Intake {
    boost::asio::io_context work;  // for the request-line deadline, which these tests never reach
    testing::ManualClock clock;
    RequestIntake intake{work.get_executor(), clock};
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::vector<std::string> lines;
    std::shared_ptr<Client> client;

    // An answer is optional: without one the routed line is only recorded. The client is kept as
    // well as the line, so that a test can still ask it whether it is closed after the callback
    // has returned.
    explicit Intake(std::function<void(Client&)> answer = {}) {
        intake.serve(connection, [this, answer](std::string line, std::shared_ptr<Client> routed) {
            lines.push_back(std::move(line));
            client = routed;
            if (answer) answer(*routed);
        });
    }
    // Breaks the loop through the fake's pending receive that a real connection breaks by ending.
    ~Intake() { connection->pendingReceive = nullptr; }
};

TEST(Intake, StartsTheConnectionAndAsksForOneTo8192Bytes) {
    Intake in;
    EXPECT_EQ(in.connection->starts, 1);
    EXPECT_EQ(in.connection->receives, 1);
    EXPECT_EQ(in.connection->receiveMinimum, 1u);
    EXPECT_EQ(in.connection->receiveMaximum, 8192u);
}

// The first receive comes from serve() and the second follows the routing, which makes two. The
// Host header in the same segment must not show up as another line.
TEST(Intake, ALineCompleteInTheFirstSegmentIsRoutedAtOnce) {
    Intake in;
    in.connection->feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(in.lines, std::vector<std::string>{"GET /a HTTP/1.1"});
    EXPECT_EQ(in.connection->receives, 2) << "the only further receive is the drain";
}

TEST(Intake, ASplitLineIsRoutedOnlyWhenItsLineEndArrives) {
    Intake in;
    // The line end is CR followed by LF, so the segment that ends in a lone CR still leaves the
    // line open. After each piece another receive has to be pending, or the rest could not arrive.
    for (const char* segment : {"GET /a", " HTTP/1.1", "\r"}) {
        in.connection->feed(segment);
        EXPECT_TRUE(in.lines.empty()) << segment;
        EXPECT_TRUE(in.connection->receiving());
    }
    in.connection->feed("\n");
    EXPECT_EQ(in.lines, std::vector<std::string>{"GET /a HTTP/1.1"});
}

// The two flags describe one last empty feed after the segments. With both false, the segments
// alone have to make the intake give up. The name becomes part of the gtest name, so it must be
// unique among the rows and hold only letters, digits and underscores.
struct GiveUpRow {
    const char* name;
    std::vector<std::string> segments;
    bool endOfInput;
    bool error;
};

class IntakeGivesUp : public ::testing::TestWithParam<GiveUpRow> {};

// No answer, no route, no log: the client is simply closed.
TEST_P(IntakeGivesUp, ClosesWithoutRouting) {
    Intake in;
    const GiveUpRow& row = GetParam();
    for (const auto& segment : row.segments) in.connection->feed(segment);
    // Rows over the limit skip this feed, so their single cancel can come only from the number of
    // bytes. For the others it adds no bytes, just the end of input or the error.
    if (row.endOfInput || row.error) in.connection->feed("", row.endOfInput, row.error ? broken : std::error_code());
    EXPECT_TRUE(in.lines.empty());
    EXPECT_EQ(in.connection->cancels, 1);
    EXPECT_FALSE(in.connection->receiving());
    EXPECT_TRUE(in.connection->sent.empty());
}

// The limit is 16384 bytes without a line end. The row of 'a' bytes reaches 8192 + 8192 + 1 =
// 16385, and the row of line feeds reaches 8192 + 8193 = 16385. Bare line feeds count towards the
// limit like other bytes, since without a CR they end nothing.
INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeGivesUp,
    ::testing::Values(GiveUpRow{"connectAndClose", {}, true, false},
                      GiveUpRow{"partOfALineThenClose", {"GET /a HTTP"}, true, false},
                      GiveUpRow{"bareLineFeedThenClose", {"GET /a HTTP/1.1\n", "Host: x\n\n"}, true, false},
                      GiveUpRow{"errorBeforeTheLineEnds", {"GET /a"}, false, true},
                      GiveUpRow{"oneByteOverTheLimit", {std::string(8192, 'a'), std::string(8192, 'a'), "a"}, false, false},
                      GiveUpRow{"bareLineFeedsOverTheLimit", {std::string(8192, '\n'), std::string(8193, '\n')}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 8192 + 8192 = 16384 bytes is the limit itself and still allowed. Together with the row that is
// one byte over, this pins the comparison down to the exact byte.
TEST(Intake, ExactlyTheLimitWithoutLineEndKeepsWaiting) {
    Intake in;
    in.connection->feed(std::string(8192, 'a'));
    in.connection->feed(std::string(8192, 'a'));
    EXPECT_TRUE(in.connection->receiving());
    EXPECT_EQ(in.connection->cancels, 0);
}

// The line end has to be looked for before the size is judged. The third segment takes the total
// to 16384 + 12 bytes, yet the line is routed, at 16385 characters without its CR LF.
TEST(Intake, ALineEndInTheSegmentThatPassesTheLimitIsRouted) {
    Intake in;
    in.connection->feed(std::string(8192, 'a'));
    in.connection->feed(std::string(8192, 'a'));
    in.connection->feed("b\r\nHost: x\r\n");
    ASSERT_EQ(in.lines.size(), 1u);
    EXPECT_EQ(in.lines[0], std::string(16384, 'a') + "b");
}

// A receive can deliver bytes together with an end of input or an error. The bytes are looked at
// first: a complete line in them is routed, and the ending does not turn it into a silent close.
TEST(Intake, ALineEndIsRoutedWhateverTheSameReceiveReports) {
    Intake ended, failed;
    ended.connection->feed("GET /a\r\n", true);
    failed.connection->feed("GET /b\r\n", false, broken);
    EXPECT_EQ(ended.lines, std::vector<std::string>{"GET /a"});
    EXPECT_EQ(failed.lines, std::vector<std::string>{"GET /b"});
}

// Once a line is routed, later bytes are received and dropped, so the second request never reaches
// the callback. Receiving goes on all the same, because that is how the intake learns that the
// peer has ended.
TEST(Intake, HeadersBodyAndAPipelinedRequestAreDrainedUnread) {
    Intake in;
    in.connection->feed("GET /one HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    in.connection->feed("GET /two HTTP/1.1\r\n\r\n");
    in.connection->feed(std::string(8192, 'x'));
    EXPECT_EQ(in.lines, std::vector<std::string>{"GET /one HTTP/1.1"});
    EXPECT_TRUE(in.connection->receiving());
    EXPECT_EQ(in.connection->receiveMaximum, 8192u);
    EXPECT_EQ(in.connection->cancels, 0);
}

// Here the ending comes in a receive of its own after the line, so it reaches the drain and not
// the search for a line. Each client is cancelled exactly once.
TEST(Intake, TheDrainClosesTheClientAtTheEndOfInputOrAnError) {
    Intake ended, failed;
    ended.connection->feed("GET /a\r\n");
    failed.connection->feed("GET /a\r\n");
    ended.connection->feed("", true);
    failed.connection->feed("", false, broken);
    EXPECT_TRUE(ended.client->closed());
    EXPECT_TRUE(failed.client->closed());
    EXPECT_EQ(ended.connection->cancels, 1);
    EXPECT_EQ(failed.connection->cancels, 1);
}

// The answer is given inside the routing callback, so one send is already in flight when the end
// of input arrives. That ends the client without waiting for the send. When the send then
// completes with an error, the count must stay at 1: closing a closed client does not cancel
// again.
TEST(Intake, AHalfCloseAfterTheLineClosesTheClientWhileItsAnswerIsStillOnItsWay) {
    Intake in([](Client& client) { client.reply(Reply::forbidden); });
    in.connection->feed("GET / HTTP/1.1\r\n");
    ASSERT_EQ(in.connection->inFlight.size(), 1u);
    in.connection->feed("", true);
    EXPECT_TRUE(in.client->closed());
    EXPECT_EQ(in.connection->cancels, 1);
    in.connection->completeSend(broken);
    EXPECT_EQ(in.connection->cancels, 1);
}

// The failure closes the client by itself. The receive that ends with an error afterwards makes
// the drain close it again, and that must not reach the connection as a cancel.
TEST(Intake, AFailedConnectionIsNeverCancelled) {
    Intake in;
    in.connection->feed("GET /a\r\n");
    in.connection->fail();
    EXPECT_TRUE(in.client->closed());
    in.connection->feed("", false, broken);
    EXPECT_EQ(in.connection->cancels, 0) << "close() after a failure does nothing";
}

// Strangers that connect and say nothing: timed out, and the oldest make room past the limit.
class WaitingForTheLine : public ::testing::Test {
protected:
    static constexpr auto timeout = requestLineTimeout;

    // Stands for one accepted connection, whose deadline counts from this call. The fakes are also
    // kept in connections, so that the destructor can reach those whose pointer a test has
    // dropped.
    std::shared_ptr<FakeConnection> connect() {
        auto connection = std::make_shared<FakeConnection>();
        connections.push_back(connection);
        intake.serve(connection, [this](std::string line, std::shared_ptr<Client>) { lines.push_back(line); });
        return connection;
    }
    // Moves time on and runs whatever falls due.
    void advance(std::chrono::nanoseconds by) {
        // The clock has to move before the poll, so that the poll finds what is due at the new
        // time.
        clock.advance(by);
        work.poll();
        // An io_context that runs out of work during poll() is stopped, and a stopped one runs no
        // handlers. Without the restart a later advance() could do nothing.
        work.restart();
    }
    ~WaitingForTheLine() override {
        for (auto& connection : connections) connection->pendingReceive = nullptr;
    }

    boost::asio::io_context work;
    testing::ManualClock clock;
    // The last argument lets three connections wait for their line at once, few enough for a test
    // to pass the limit by hand.
    RequestIntake intake{work.get_executor(), clock, timeout, 3};
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<std::string> lines;
};

// Only the silent and the partial connection count as waiting, since the third has its line
// routed. The deadline strikes at exactly the timeout and not 1ns before. The part of a line that
// had arrived buys no extra time.
TEST_F(WaitingForTheLine, ALineThatDoesNotComeInTimeEndsTheConnectionAndARoutedOneRunsOn) {
    auto silent = connect();
    auto partial = connect();
    partial->feed("GET /a HTT");
    auto prompt = connect();
    prompt->feed("GET /b HTTP/1.1\r\n");
    EXPECT_EQ(intake.waiting(), 2u);

    advance(timeout - 1ns);
    EXPECT_EQ(silent->cancels, 0) << "too early";
    EXPECT_EQ(partial->cancels, 0) << "too early";
    EXPECT_EQ(intake.waiting(), 2u);
    advance(1ns);
    EXPECT_EQ(silent->cancels, 1);
    EXPECT_EQ(partial->cancels, 1);
    EXPECT_TRUE(silent->sent.empty());
    EXPECT_EQ(intake.waiting(), 0u);

    advance(3 * timeout);
    EXPECT_EQ(prompt->cancels, 0) << "no deadline once the line is routed";
    EXPECT_TRUE(prompt->receiving()) << "still draining";
    EXPECT_EQ(lines, std::vector<std::string>{"GET /b HTTP/1.1"});

    // Its receive ends with an error after the cancel; nothing more happens.
    silent->feed("", false, broken);
    EXPECT_EQ(silent->cancels, 1);
    // A read that had completed before the deadline struck, queued behind it: never routed.
    partial->feed("P/1.1\r\n");
    EXPECT_EQ(lines, std::vector<std::string>{"GET /b HTTP/1.1"});
}

// In quarters of the timeout, the connections start at 0, 1 and 2, so their deadlines fall at 4, 5
// and 6. The first is routed at 1, so nothing may close at 4. The next two must then close at 5
// and 6, each checked 1ns before and on time.
TEST_F(WaitingForTheLine, EachConnectionHasItsOwnDeadlineCountedFromItsAccept) {
    auto routed = connect();
    advance(timeout / 4);
    auto early = connect();
    routed->feed("GET /a HTTP/1.1\r\n");
    advance(timeout / 4);
    auto late = connect();

    // The first deadline belonged to the routed connection: nothing is due at it.
    advance(timeout / 2);
    EXPECT_EQ(early->cancels, 0);
    EXPECT_EQ(intake.waiting(), 2u);
    advance(timeout / 4 - 1ns);
    EXPECT_EQ(early->cancels, 0) << "too early";
    advance(1ns);
    EXPECT_EQ(early->cancels, 1);
    EXPECT_EQ(late->cancels, 0);
    advance(timeout / 4 - 1ns);
    EXPECT_EQ(late->cancels, 0) << "too early";
    advance(1ns);
    EXPECT_EQ(late->cancels, 1);
    EXPECT_EQ(routed->cancels, 0);
    EXPECT_EQ(intake.waiting(), 0u);

    // Waiting again after a quiet spell: the deadline is set afresh.
    auto again = connect();
    advance(timeout - 1ns);
    EXPECT_EQ(again->cancels, 0) << "too early";
    advance(1ns);
    EXPECT_EQ(again->cancels, 1);
}

// The limit is three. The fourth connection pushes out the first; then one is routed and one gives
// up, which leaves only the fourth waiting. Two more fill the places without closing anything, and
// the seventh pushes out the fourth, by then the oldest.
TEST_F(WaitingForTheLine, PastTheLimitTheOldestWaitingConnectionMakesRoom) {
    auto first = connect();
    auto second = connect();
    auto third = connect();
    EXPECT_EQ(first->cancels, 0);
    auto fourth = connect();
    EXPECT_EQ(first->cancels, 1) << "the oldest made room";
    EXPECT_EQ(intake.waiting(), 3u);

    // Routed and given-up connections no longer count.
    second->feed("GET /a HTTP/1.1\r\n");
    third->feed("", true);
    connect();
    connect();
    EXPECT_EQ(second->cancels + third->cancels + fourth->cancels, 1) << "only the end of input closed one";
    EXPECT_EQ(intake.waiting(), 3u);
    auto seventh = connect();
    EXPECT_EQ(fourth->cancels, 1);
    EXPECT_EQ(seventh->cancels, 0);

    // Their lines arrive in reads that completed just before they were closed: never routed.
    first->feed("GET /b HTTP/1.1\r\n");
    fourth->feed("GET /c HTTP/1.1\r\n");
    EXPECT_EQ(lines, std::vector<std::string>{"GET /a HTTP/1.1"});
}

// Neither field holds the line end: the test appends CR LF to the bytes, and the intake strips it
// before routing.
struct Utf8Row {
    std::string bytes;
    std::string line;
};

class IntakeUtf8 : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(IntakeUtf8, InvalidBytesReachRoutingAsReplacementCharacters) {
    Intake in;
    in.connection->feed(GetParam().bytes + "\r\n");
    EXPECT_EQ(in.lines, std::vector<std::string>{GetParam().line});
}

// EF BF BD is U+FFFD in UTF-8. FF is never valid, C3 followed by a space is a cut-off two-byte
// sequence, and 80 is a continuation byte with nothing before it. Each becomes one replacement
// character and the space after C3 survives. C3 A9 is valid and passes unchanged.
INSTANTIATE_TEST_SUITE_P(Intake, IntakeUtf8,
                         ::testing::Values(Utf8Row{"GET /\xFF x", "GET /\xEF\xBF\xBD x"},
                                           Utf8Row{"GET /\xC3 x", "GET /\xEF\xBF\xBD x"},
                                           Utf8Row{"GET /\xC3\xA9 x", "GET /\xC3\xA9 x"},
                                           Utf8Row{"\x80GET /", "\xEF\xBF\xBDGET /"}));

}  // namespace
}  // namespace pavisto
