#pragma once
// One connection to a PipeWire daemon, served by libpipewire's own thread loop. Everything that
// touches PipeWire objects runs on that thread, or elsewhere while holding its lock.

#include <chrono>
#include <functional>
#include <memory>

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace pavisto::platform::pipewire {

class DaemonConnection {
public:
    // The session's daemon, or, given `fd`, the remote a portal opened for us (the connection owns
    // it). Null when no daemon answers.
    static std::shared_ptr<DaemonConnection> open(int fd = -1);
    ~DaemonConnection();
    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;

    // Holds the loop's lock for a scope: callbacks do not run meanwhile.
    class Lock {
    public:
        explicit Lock(DaemonConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    // With the lock held: waits until the daemon has answered everything sent before. False when
    // `limit` passes first or the connection broke.
    bool sync(std::chrono::milliseconds limit);
    // With the lock held: sleeps until a callback signals the loop, or `until` comes. False when
    // it timed out.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    // From a callback on the loop thread: wakes whoever waits.
    void signal();

    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }
    // The daemon went away or refused us; nothing more will come.
    bool broken() const { return broken_; }
    // With the lock held: `lost` runs once on the loop thread when the connection breaks.
    void onLost(std::function<void()> lost) { lost_ = std::move(lost); }

private:
    DaemonConnection() = default;
    static void onDone(void* data, std::uint32_t id, int seq);
    static void onError(void* data, std::uint32_t id, int seq, int res, const char* message);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    struct Hook;
    std::unique_ptr<Hook> hook_;
    int pendingSeq_ = -1;
    bool synced_ = false;
    bool broken_ = false;
    std::function<void()> lost_;
};

}  // namespace pavisto::platform::pipewire
