/*
 * Runs a real AsioConnection over loopback TCP against a blocking Peer and checks what reaches the
 * wire and what each completion handler reports. Calls on the connection are made through
 * WorkThread::run, so they happen on the thread that runs its handlers, while the test thread
 * plays the peer. Results come back through promises, or through plain variables read once run has
 * returned. The cases cover send order, the bound on unsent bytes, receive sizes, resets,
 * cancellation and who keeps a connection alive.
 */
#include "http/asio_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/wire.h"
#include "support/loopback_peer.h"
#include "support/work_thread.h"

namespace pavisto {
namespace {

using boost::asio::ip::tcp;
using testing::Peer;
using testing::WorkThread;

// One accepted connection and its peer.
struct Pair {
    // Declared first because the acceptor and the accepted socket are built on its io; members are
    // destroyed in reverse, so it also goes last.
    WorkThread thread;
    // Port 0 lets the system choose a free port, which the peer then reads back from the acceptor.
    tcp::acceptor acceptor{thread.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    // Connects before anything has called accept: the listening socket's backlog completes the
    // handshake, so one thread can do both ends in turn.
    Peer peer{acceptor.local_endpoint().port()};
    std::shared_ptr<AsioConnection> connection = [this] {
        tcp::socket socket(thread.io);
        acceptor.accept(socket);
        auto made = std::make_shared<AsioConnection>(std::move(socket));
        made->start();
        return made;
    }();

    ~Pair() {
        // Cancelled on the work thread and settled before any member is destroyed, since handlers
        // may refer to the test's locals.
        thread.run([this] { connection->cancel(); });
        thread.settle();
    }
};

// A send takes a list of shared pieces; this makes a list of one.
std::vector<SharedBytes> bytes(std::string text) { return {std::make_shared<const std::string>(std::move(text))}; }

TEST(AsioConnection, SendsLeaveInTheOrderHandedOverEachWithItsOwnCompletion) {
    Pair p;
    const std::string big(3 << 20, 'b');  // more than one write can take, so the queue is used
    std::vector<std::string> completions;
    std::promise<void> done;
    // Builds a completion that records its name, with " failed" added on an error. The name is
    // captured by value because the handler runs after note has returned; the fifth completion
    // releases the test.
    auto note = [&](std::string name) {
        return [&, name](std::error_code error) {
            completions.push_back(error ? name + " failed" : name);
            if (completions.size() == 5) done.set_value();
        };
    };
    p.thread.run([&] {
        p.connection->send(bytes(std::string(streamHead)), note("head"));
        // A gathered write: its pieces go out one after another.
        p.connection->send({bytes("head ")[0], bytes("jpeg")[0], bytes(" tail")[0]},
                           [&, inner = note("part")](std::error_code error) {
            // Handed over from inside a completion: queues behind what is already waiting.
            p.connection->send(bytes("late"), note("late"));
            inner(error);
        });
        // Queued in the same run as the head and the part, so it is already waiting when the
        // part's completion hands over "late".
        p.connection->send(bytes(big), note("big"));
        p.connection->send(bytes("tail"), note("tail"));
    });
    // "late" is last although it was handed over by the second send: big and tail were queued
    // before that completion could run.
    const std::string expected = std::string(streamHead) + "head jpeg tail" + big + "tail" + "late";
    EXPECT_EQ(p.peer.readExactly(expected.size()), expected);
    done.get_future().wait();
    // Waiting on the promise orders the work thread's writes to the vector before this read.
    // "part" is noted after "late" is handed over yet precedes it here, so a send does not
    // complete inside its own call.
    EXPECT_EQ(completions, (std::vector<std::string>{"head", "part", "big", "tail", "late"}));
}

// Left alone, the system takes megabytes into a send buffer while the peer reads slowly, and the
// send completes long before the peer has the bytes. Bounded, it completes only once all but the
// peer's receive buffer, the bound and one loopback segment (64 KiB) have been read.
TEST(AsioConnection, WithUnsentBytesLimitedASendCompletesOnlyOnceThePeerHasReadMostOfIt) {
    Pair p;
    // 4,194,304 bytes against a limit of 16,384, so the send cannot finish by fitting into the
    // buffers at once.
    constexpr std::size_t size = 4 << 20;
    constexpr std::size_t limit = 16 << 10;
    // Atomic because the test thread adds to it while the completion loads it on the work thread.
    std::atomic<std::size_t> read{0};
    std::promise<std::size_t> readAtCompletion;
    p.thread.run([&] {
        // Set before the send so that the bound holds from its first byte.
        p.connection->limitUnsent(limit);
        p.connection->send(bytes(std::string(size, 'u')), [&](std::error_code error) {
            EXPECT_FALSE(error);
            readAtCompletion.set_value(read.load());
        });
    });
    while (read < size) {
        const std::size_t got = p.peer.readExactly(std::min<std::size_t>(16 << 10, size - read)).size();
        // An empty read means the peer got nothing more; without this check the loop would never
        // end.
        ASSERT_GT(got, 0u);
        read += got;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow reader: 16 MB/s at most
    }
    // What the peer had still to read when the send completed. With 4,100,000 bytes read, 94,304
    // are left; a receive buffer of 131,072 would allow 131,072 + 16,384 + 65,536 = 212,992.
    const std::size_t left = size - readAtCompletion.get_future().get();
    int receiveBuffer = 0;
    socklen_t length = sizeof receiveBuffer;
    // Asked for after the transfer, because the system may have enlarged the buffer while the
    // bytes were coming in.
    ASSERT_EQ(getsockopt(p.peer.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length), 0);
    EXPECT_LE(left, static_cast<std::size_t>(receiveBuffer) + limit + (64 << 10))
        << "the peer's receive buffer is " << receiveBuffer << " bytes";
}

TEST(AsioConnection, ReceivesAtMostTheMaximumThenTheEndOfInput) {
    Pair p;
    // More than two full receives: 8192 + 8192 leaves 3616, so at least three calls are needed.
    const std::string sent(20000, 'r');
    p.peer.send(sent);
    p.peer.shutdownWrite();

    struct Result {
        std::string bytes;
        std::size_t largest = 0;
        bool complete = false;
        std::error_code error;
    } result;
    std::promise<void> done;
    // A std::function so that the handler can call it again by name. It is captured by reference
    // and must outlive the last receive, which the wait on done ensures.
    std::function<void()> next = [&] {
        p.connection->receive(1, 8192, [&](std::string_view got, bool isComplete, std::error_code error) {
            // Appended before the end is looked at, so bytes that arrive together with the end of
            // input still count.
            result.bytes.append(got);
            result.largest = std::max(result.largest, got.size());
            if (isComplete || error) {
                result.complete = isComplete;
                result.error = error;
                done.set_value();
            } else {
                next();
            }
        });
    };
    p.thread.run([&] { next(); });
    done.get_future().wait();
    EXPECT_EQ(result.bytes, sent);
    EXPECT_LE(result.largest, 8192u);
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(p.thread.run([&] { return p.connection->closed(); })) << "the end of input is not a failure";
}

TEST(AsioConnection, BytesStayValidWhileTheHandlerAsksForMore) {
    Pair p;
    std::promise<void> gotFirst, secondWritten;
    std::promise<std::string> seen;
    // A shared_future can be copied, so the handler that captures it stays copyable too.
    auto written = secondWritten.get_future().share();
    p.thread.run([&] {
        p.connection->receive(1, 8192, [&, written](std::string_view got, bool, std::error_code) {
            gotFirst.set_value();
            // Holds the work thread inside the handler until the second message has been written,
            // so the nested receive may find bytes ready at once.
            written.wait();
            // The next receive may read at once; it must not land in the bytes still being read.
            p.connection->receive(1, 8192, [](std::string_view, bool, std::error_code) {});
            // Copied only after the nested receive. Had that one read into the same buffer, the
            // five-byte view would show "secon" instead of "first".
            seen.set_value(std::string(got));
        });
    });
    p.peer.send("first");
    gotFirst.get_future().wait();
    p.peer.send("second");
    secondWritten.set_value();
    EXPECT_EQ(seen.get_future().get(), "first");
}

TEST(AsioConnection, APeerThatResetsWhileBytesAreWrittenEndsTheConnectionWithoutSignals) {
    Pair p;
    std::promise<std::error_code> sendError;
    std::promise<bool> receiveEnded;
    // Each completed send starts the next, so bytes are still being written when the reset comes.
    // The first error ends the chain, which is why the promise is set only once.
    std::function<void()> pump = [&] {
        p.connection->send(bytes(std::string(1 << 20, 'x')), [&](std::error_code error) {
            if (error)
                sendError.set_value(error);
            else
                pump();
        });
    };
    p.thread.run([&] {
        // The socket error goes to whichever call sees it first; a later receive may see only the end.
        p.connection->receive(1, 8192, [&](std::string_view, bool isComplete, std::error_code error) {
            receiveEnded.set_value(isComplete || error);
        });
        pump();
    });
    // Shows that writing is under way; 100,000 bytes is less than a tenth of the first send.
    p.peer.readExactly(100000);
    p.peer.reset();
    // Getting here is part of the check: a write to a reset socket can raise SIGPIPE, which by
    // default ends the process.
    EXPECT_TRUE(sendError.get_future().get());
    EXPECT_TRUE(receiveEnded.get_future().get());
    // A send on an ended connection must still complete, with an error, or its caller would wait
    // for ever.
    std::promise<std::error_code> lateSend;
    p.thread.run([&] { p.connection->send(bytes("late"), [&](std::error_code error) { lateSend.set_value(error); }); });
    EXPECT_TRUE(lateSend.get_future().get());
    EXPECT_TRUE(p.thread.run([&] { return p.connection->closed(); }));
}

TEST(AsioConnection, CancelEndsTheConnectionAndItsPendingWork) {
    Pair p;
    std::promise<std::error_code> receiveError, sendError;
    bool closed = false;
    p.thread.run([&] {
        p.connection->receive(1, 8192, [&](std::string_view, bool isComplete, std::error_code error) {
            EXPECT_FALSE(isComplete);
            receiveError.set_value(error);
        });
        // Called in the same run as the receive, so closed() is checked before the loop can
        // deliver the cancelled receive.
        p.connection->cancel();
        closed = p.connection->closed();
        p.connection->send(bytes("after"), [&](std::error_code error) { sendError.set_value(error); });
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(receiveError.get_future().get());
    EXPECT_TRUE(sendError.get_future().get());
    // An empty read also shows that nothing of "after" was written.
    EXPECT_EQ(p.peer.readToEnd(), std::string()) << "the peer sees an orderly end";
}

TEST(AsioConnection, ACancelAfterAFailureLeavesItsError) {
    Pair p;
    std::promise<std::error_code> receiveError;
    p.thread.run([&] {
        p.connection->receive(1, 8192, [&](std::string_view, bool, std::error_code error) { receiveError.set_value(error); });
    });
    p.peer.reset();
    const std::error_code failure = receiveError.get_future().get();
    // The comparison below needs a real error here; a mere end of input would leave nothing to
    // keep.
    ASSERT_TRUE(failure);
    std::promise<std::error_code> sendError;
    p.thread.run([&] {
        p.connection->cancel();
        p.connection->send(bytes("late"), [&](std::error_code error) { sendError.set_value(error); });
    });
    EXPECT_EQ(sendError.get_future().get(), failure) << "the connection keeps why it ended first";
}

// The io_context is never run, so the receive stays pending. The local client and connection
// pointers go first and the context last; until then the handler alone keeps both objects alive.
// Were the handler stored in the connection itself, connection, handler and client would hold each
// other and weak would not expire.
TEST(AsioConnection, AQueueDestroyedWithAReceivePendingReleasesTheConnection) {
    std::weak_ptr<AsioConnection> weak;
    {
        boost::asio::io_context work;
        tcp::acceptor acceptor(work, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        Peer peer(acceptor.local_endpoint().port());
        tcp::socket socket(work);
        acceptor.accept(socket);
        auto connection = std::make_shared<AsioConnection>(std::move(socket));
        weak = connection;
        // Like request intake's: the receive handler holds the client, which holds the connection.
        auto client = std::make_shared<Client>(connection);
        connection->receive(1, 8192, [client](std::string_view, bool, std::error_code) {});
    }
    EXPECT_TRUE(weak.expired()) << "nothing but the queue held the connection";
}

}  // namespace
}  // namespace pavisto
