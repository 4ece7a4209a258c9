// Viewers that misbehave on the wire: read slowly, never read, or reset the connection while a
// part or an answer is on its way. The helper keeps its memory and serves everybody else, and a
// slow viewer's picture stays recent.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault_tests.h"
#include "support/sim_counter.h"

namespace pavisto::faults {
namespace {

constexpr long mebibyte = 1L << 20;

TEST(SlowPeer, ViewersThatNeverReadCostAboutOnePartEach) {
    HelperProcess helper(withDevices(json::array({simDevice("big", 1440, 1440)})));
    ASSERT_TRUE(helper.readyForHotplug());
    Peer watcher(helper.port());
    watcher.send(helper.request("stream", "big"));
    constexpr int sleepers = 3;
    std::vector<std::unique_ptr<Peer>> stalled;
    for (int i = 0; i < sleepers; ++i) {
        stalled.push_back(helper.open("stream", "big", 4096));
    }
    // Until the kernel buffers of the sleepers are full and the capture runs steadily.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(watcher.pump(100ms));
    ASSERT_GT(watcher.stream.parts(), 0);

    const long before = helper.residentBytes();
    long peak = before;
    const long partsBefore = watcher.stream.parts();
    const std::size_t bytesBefore = watcher.total;
    // Long enough that queueing every part for the sleepers would show clearly: beyond what their
    // kernel buffers take, they would hold what the watcher received, each. A part is under
    // 200 KiB here; one each plus the allocator's slack stays well inside `allowed`.
    const long window = 12 * mebibyte;
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until && watcher.total - bytesBefore < static_cast<std::size_t>(window)) {
        ASSERT_TRUE(watcher.pump(100ms));
        peak = std::max(peak, helper.residentBytes());
    }
    const long delivered = static_cast<long>(watcher.total - bytesBefore);
    ASSERT_GE(delivered, window) << "too few parts to tell a queue from none";
// The sanitizers' allocators keep freed memory (ASan's quarantine, TSan's per-thread caches and
// shadow): RSS tells nothing there, so only the plain build judges it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long allowed = 4 * mebibyte;
    EXPECT_LT(peak - before, allowed) << "resident memory grew by " << (peak - before) / mebibyte << " MiB while "
                                    << sleepers << " viewers did not read and another received "
                                    << delivered / mebibyte << " MiB";
#endif
    EXPECT_GE(watcher.stream.parts() - partsBefore, 10) << "the reading viewer was held up by the sleepers";

    // The sleepers were never dropped: once they read, parts come again.
    for (auto& peer : stalled) {
        ASSERT_TRUE(peer->readParts(2)) << "a viewer that stopped reading was closed, or got nothing more";
        EXPECT_TRUE(peer->stream.headSeen());
        EXPECT_GE(peer->stream.parts(), 2);
    }
    EXPECT_TRUE(helper.running());
}

// The default screen: parts of about 100 KB, so about 3 MB/s at 30 frames/s.
constexpr int screenWidth = 1179;
constexpr int screenHeight = 2556;

// A stream viewer that keeps its parts, each with the time it was whole, and reads back which
// frame each one shows once the stream is over: decoding while reading would make it a slow reader.
struct RecordingViewer {
    struct Received {
        Clock::time_point at;
        std::string jpeg;
        std::uint64_t counter = 0;
    };

    explicit RecordingViewer(const HelperProcess& helper, std::optional<int> receiveBuffer = std::nullopt)
        : peer(helper.port(), receiveBuffer) {
        peer.stream.onPicture = [this](std::string_view jpeg) { parts.push_back({Clock::now(), std::string(jpeg)}); };
        peer.send(helper.request("stream", "screen"));
    }

    // Reads every part's counter; false when one could not be read.
    bool readCounters() {
        for (auto& part : parts) {
            const auto counter = testing::simFrameCounter(part.jpeg, screenWidth, screenHeight);
            if (!counter) return false;
            part.counter = *counter;
            part.jpeg.clear();
        }
        return true;
    }
    std::vector<std::uint64_t> counters() const {
        std::vector<std::uint64_t> all;
        for (const auto& part : parts) all.push_back(part.counter);
        return all;
    }

    Peer peer;
    std::vector<Received> parts;
};

// A viewer that reads a quarter of what the stream sends, beside two that read all of it. The
// kernel would hold megabytes for the slow one on loopback, seconds of old pictures; its picture
// must stay within a few frames of the newest, and once the helper has ended only about a part
// may be left on its way to it. The fast ones must lose no part for it.
TEST(SlowPeer, ThrottledViewerStaysNearTheNewestFrameAndFastOnesLoseNothing) {
    HelperProcess helper(withDevices(json::array({simDevice("screen", screenWidth, screenHeight)})));
    ASSERT_TRUE(helper.readyForHotplug());
    RecordingViewer fast(helper);
    ASSERT_TRUE(fast.peer.readParts(30)) << fast.peer.stream.error();
    const double partBytes =
        double(fast.peer.total - expectedStreamHead.size()) / static_cast<double>(fast.peer.stream.parts());
    const double quarterRate = 30 * partBytes / 4;  // bytes per second

    // The fast viewers read on threads of their own, as soon as bytes come, until the stream ends.
    RecordingViewer alsoFast(helper);
    std::vector<std::jthread> readers;
    for (auto* viewer : {&fast, &alsoFast}) {
        readers.emplace_back([viewer](std::stop_token stop) {
            while (!stop.stop_requested() && viewer->peer.pump(100ms)) {
            }
        });
    }
    // The slow viewer's receive buffer stays at the system's starting size (asking for 64 KiB
    // gives 128 KiB): the kernel grows it for a reader that catches up in bursts, as this one
    // does whenever a busy machine keeps its thread waiting, and what waits there is the
    // viewer's own, out of the helper's reach.
    RecordingViewer slow(helper, 64 * 1024);
    const auto start = Clock::now();
    constexpr auto watched = 8s;
    // The slow viewer's pace is set by the clock, not by what arrives: it looks this often and
    // takes what its quarter rate allows by then.
    constexpr auto readStep = 2ms;
    while (Clock::now() - start < watched) {
        std::this_thread::sleep_for(readStep);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        const auto allowed = static_cast<std::size_t>(quarterRate * elapsed.count());
        if (slow.peer.total < allowed) {
            ASSERT_TRUE(slow.peer.pumpAtMost(allowed - slow.peer.total));
        }
    }

    // What the helper leaves on its way to the slow viewer when it ends. Nothing new comes after
    // that, so reading it at full speed counts the same bytes.
    helper.closeInput();
    ASSERT_EQ(helper.waitExit(5s), 0);
    const std::size_t atExit = slow.peer.total;
    int receiveBuffer = 0;
    socklen_t size = sizeof receiveBuffer;
    getsockopt(slow.peer.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size);
    ASSERT_TRUE(slow.peer.readToEnd(20s)) << "the slow viewer's connection did not end";
    const std::size_t afterExit = slow.peer.total - atExit;
    readers.clear();  // the stream has ended for the fast viewers too

    for (auto* viewer : {&fast, &alsoFast, &slow}) {
        ASSERT_FALSE(viewer->peer.stream.failed()) << viewer->peer.stream.error();
        ASSERT_TRUE(viewer->readCounters()) << "a part whose counter could not be read";
        const auto counters = viewer->counters();
        EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end(), std::less_equal<>()))
            << "a part older than the one before it";
    }

    // How many frames the newest a fast viewer had when each slow part was whole is ahead of the
    // slow part's, once the slow viewer has read long enough for the kernel's buffers to fill
    // when nothing bounds them.
    std::vector<long> lags;
    for (const auto& part : slow.parts) {
        if (part.at - start < 2s) continue;
        std::uint64_t newest = 0;
        for (const auto* viewer : {&fast, &alsoFast})
            for (const auto& seen : viewer->parts)
                if (seen.at <= part.at) newest = std::max(newest, seen.counter);
        lags.push_back(static_cast<long>(newest) - static_cast<long>(part.counter));
    }
    ASSERT_GE(lags.size(), 10u) << "too few parts reached the slow viewer";
    std::vector<long> sorted = lags;
    std::sort(sorted.begin(), sorted.end());
    const long median = sorted[sorted.size() / 2], worst = sorted.back();
    RecordProperty("part_bytes", static_cast<int>(partBytes));
    RecordProperty("slow_parts", static_cast<int>(lags.size()));
    RecordProperty("lag_median_frames", static_cast<int>(median));
    RecordProperty("lag_max_frames", static_cast<int>(worst));
    RecordProperty("bytes_after_exit", static_cast<int>(afterExit));
    EXPECT_EQ(receiveBuffer, 128 * 1024);
    // Reading one part takes the slow viewer four frame intervals. Ahead of a part there is at
    // most what its receive buffer holds and what the helper leaves unsent, together about two
    // parts, eight frames; four more spare for a busy machine. Without a bound it is seconds.
    EXPECT_LE(worst, 16) << "the slow viewer's picture fell behind; median " << median << " frames";
    EXPECT_LE(static_cast<double>(afterExit), 2.5 * partBytes)
        << afterExit << " bytes reached the slow viewer after the helper ended; parts are about " << partBytes;

    // The fast viewers: a frame missing from one that another viewer got was made into a part
    // and then passed by for that viewer; frames that no viewer got are the machine's doing (a
    // late work queue or encoder), the same for all. Compared where both fast viewers watched.
    const std::uint64_t from = std::max(fast.parts.front().counter, alsoFast.parts.front().counter);
    const std::uint64_t to = std::min(fast.parts.back().counter, alsoFast.parts.back().counter);
    ASSERT_GT(to, from + 200) << "the fast viewers watched too little";
    std::set<std::uint64_t> made;
    for (const auto* viewer : {&fast, &alsoFast, &slow})
        for (const auto& part : viewer->parts)
            if (part.counter >= from && part.counter <= to) made.insert(part.counter);
    for (const auto* viewer : {&fast, &alsoFast}) {
        const auto counters = viewer->counters();
        const std::set<std::uint64_t> got(counters.begin(), counters.end());
        std::vector<std::uint64_t> passedBy;
        std::set_difference(made.begin(), made.end(), got.begin(), got.end(), std::back_inserter(passedBy));
        EXPECT_TRUE(passedBy.empty()) << passedBy.size() << " parts passed a fast viewer by, the first of frame "
                                      << passedBy.front();
    }
    RecordProperty("fast_frames", static_cast<int>(to - from + 1));
    RecordProperty("fast_parts", static_cast<int>(made.size()));
    // However busy the machine, most frames become parts; losing half would mean stalled sends.
    EXPECT_GT(made.size(), (to - from + 1) / 2);
}

// Where the reset comes: inside the stream head or a part, or inside a large PNG answer.
struct ResetCase {
    const char* name;
    const char* resource;
    std::size_t readBefore;  // bytes read before the reset
};

TEST(SlowPeer, ResetWhileSendingLeavesOthersServed) {
    const ResetCase cases[] = {
        {"inside the head", "stream", 40},
        {"inside a part", "stream", expectedStreamHead.size() + 1000},
        {"inside a PNG answer", "snapshot.png", 5000},
    };
    HelperProcess helper(withDevices(json::array({simDevice("big", 1440, 1440)})));
    ASSERT_TRUE(helper.readyForHotplug());
    Peer watcher(helper.port());
    watcher.send(helper.request("stream", "big"));
    ASSERT_TRUE(watcher.pump(1s));
    ASSERT_GT(watcher.stream.parts(), 0);
    const long descriptors = helper.openDescriptors();  // with the watcher and its open capture

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            Peer peer(helper.port(), 4096);
            peer.send(helper.request(c.resource, "big"));
            const auto deadline = Clock::now() + 10s;
            while (Clock::now() < deadline && peer.total < c.readBefore) {
                pollfd p{peer.fd(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char byte[512];
                const std::size_t want = std::min(sizeof byte, c.readBefore - peer.total);
                ssize_t n = recv(peer.fd(), byte, want, 0);
                ASSERT_GT(n, 0) << "closed before the reset";
                peer.total += static_cast<std::size_t>(n);
            }
            ASSERT_EQ(peer.total, c.readBefore);
            peer.reset();
            ASSERT_TRUE(watcher.pump(50ms));
        }
    }
    const long partsAfterResets = watcher.stream.parts();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(watcher.pump(100ms)) << "the watcher was closed";
    EXPECT_GE(watcher.stream.parts() - partsAfterResets, 3) << "the watcher stopped receiving parts";

    auto answer = helper.fetch("snapshot.png", "big");
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(helper.running());

    // Every reset connection has released its descriptor.
    waitUntil(
        [&] {
            watcher.pump(100ms);
            return helper.openDescriptors() == descriptors;
        },
        5s);
    EXPECT_EQ(helper.openDescriptors(), descriptors);
}

}  // namespace
}  // namespace pavisto::faults
