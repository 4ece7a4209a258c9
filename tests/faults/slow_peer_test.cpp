// Viewers that misbehave on the wire: never read, or reset the connection while a part or an
// answer is on its way. The helper keeps its memory and serves everybody else.

#include <algorithm>
#include <vector>

#include "rig.h"

namespace pavisto::faults {
namespace {

constexpr long mebibyte = 1L << 20;

TEST(SlowPeer, ViewersThatNeverReadCostAboutOnePartEach) {
    Rig rig(json::array({device("big", 1440, 1440)}));
    Peer watcher(rig.port);
    watcher.send(rig.request("stream", "big"));
    constexpr int sleepers = 3;
    std::vector<std::unique_ptr<Peer>> stalled;
    for (int i = 0; i < sleepers; ++i) {
        stalled.push_back(std::make_unique<Peer>(rig.port, 4096));
        stalled.back()->send(rig.request("stream", "big"));
    }
    // Until the kernel buffers of the sleepers are full and the capture runs steadily.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(watcher.pump(100ms));
    ASSERT_GT(watcher.stream.parts(), 0);

    const long before = rig.residentBytes();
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
        peak = std::max(peak, rig.residentBytes());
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
    EXPECT_TRUE(rig.running());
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
    Rig rig(json::array({device("big", 1440, 1440)}));
    Peer watcher(rig.port);
    watcher.send(rig.request("stream", "big"));
    ASSERT_TRUE(watcher.pump(1s));
    ASSERT_GT(watcher.stream.parts(), 0);
    const long descriptors = rig.openDescriptors();  // with the watcher and its open capture

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            Peer peer(rig.port, 4096);
            peer.send(rig.request(c.resource, "big"));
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

    Peer fresh(rig.port);
    fresh.send(rig.request("snapshot.png", "big"));
    auto answer = fresh.readToEnd();
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusOf(*answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(rig.running());

    // Every reset connection has released its descriptor.
    fresh.close();
    waitUntil(
        [&] {
            watcher.pump(100ms);
            return rig.openDescriptors() == descriptors;
        },
        5s);
    EXPECT_EQ(rig.openDescriptors(), descriptors);
}

}  // namespace
}  // namespace pavisto::faults
