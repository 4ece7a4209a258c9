/*
 * Sets up a PipeWire connection and turns its asynchronous answers into waits with a deadline.
 * open() builds loop, context and core in that order, then proves the daemon alive with one
 * sync(). A waiter holds the loop's lock and sleeps in waitUntil(), while onDone() and onError()
 * run on the loop thread, set the shared flags and signal it awake. The destructor takes
 * everything down again after stopping the thread.
 */
#include "platform/pipewire/daemon_connection.h"

#include <ctime>
#include <mutex>
#include <unistd.h>

#include <pipewire/pipewire.h>

namespace pavisto::platform::pipewire {

// PipeWire keeps pointers to both members instead of copying them, so they must stay in place
// until the listener is removed.
struct DaemonConnection::Hook {
    spa_hook listener{};
    pw_core_events events{};
};

std::shared_ptr<DaemonConnection> DaemonConnection::open(int fd) {
    static std::once_flag initialized;
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });

    std::shared_ptr<DaemonConnection> connection(new DaemonConnection);
    // The remote is ours until libpipewire takes it (it closes it on failure too).
    auto fail = [fd]() -> std::shared_ptr<DaemonConnection> {
        if (fd >= 0) close(fd);
        return nullptr;
    };
    connection->loop_ = pw_thread_loop_new("pavisto-pipewire", nullptr);
    if (!connection->loop_) return fail();
    connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_), nullptr, 0);
    if (!connection->context_) return fail();
    if (pw_thread_loop_start(connection->loop_) < 0) return fail();

    // Declared after `connection`, so a failing return lets go of the lock before the destructor
    // runs; stopping the loop joins its thread, which could not finish while we held the lock.
    Lock lock(*connection);
    connection->core_ = fd >= 0 ? pw_context_connect_fd(connection->context_, fd, nullptr, 0)
                                : pw_context_connect(connection->context_, nullptr, 0);
    // Not fail() from here on: a second close could hit a descriptor that was opened since under
    // the same number.
    if (!connection->core_) return nullptr;
    connection->hook_ = std::make_unique<Hook>();
    connection->hook_->events.version = PW_VERSION_CORE_EVENTS;
    connection->hook_->events.done = &DaemonConnection::onDone;
    connection->hook_->events.error = &DaemonConnection::onError;
    pw_core_add_listener(connection->core_, &connection->hook_->listener, &connection->hook_->events,
                         connection.get());
    // A daemon that takes the socket but never answers is as good as none.
    if (!connection->sync(std::chrono::seconds(2))) return nullptr;
    return connection;
}

DaemonConnection::~DaemonConnection() {
    // Joins the loop thread first, so no callback can run while the rest goes without the lock. A
    // half-opened connection leaves later members null, hence the checks.
    if (loop_) pw_thread_loop_stop(loop_);
    if (hook_) spa_hook_remove(&hook_->listener);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

DaemonConnection::Lock::Lock(DaemonConnection& connection) : loop_(connection.loop_) { pw_thread_loop_lock(loop_); }
DaemonConnection::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

void DaemonConnection::onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<DaemonConnection*>(data);
    // A late answer to an earlier sync that timed out carries another number and is ignored.
    if (id == PW_ID_CORE && seq == self->pendingSeq_) {
        self->synced_ = true;
        self->signal();
    }
}

void DaemonConnection::onError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<DaemonConnection*>(data);
    // Errors of single objects (a stream's link) are theirs to handle; the core's end it all.
    if (id == PW_ID_CORE && res == -EPIPE && !self->broken_) {
        self->broken_ = true;
        self->signal();
        if (self->lost_) self->lost_();
    }
}

bool DaemonConnection::sync(std::chrono::milliseconds limit) {
    if (broken_) return false;
    synced_ = false;
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    const auto until = std::chrono::steady_clock::now() + limit;
    // A wake-up may be meant for something else, so the flags are tested again; `until` is fixed,
    // so after 500 ms of a 2 s limit only 1.5 s remain.
    while (!synced_ && !broken_)
        if (!waitUntil(until)) return false;
    return synced_;
}

bool DaemonConnection::waitUntil(std::chrono::steady_clock::time_point until) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    // The loop's condition variable keeps a clock of its own; it makes the deadline.
    timespec abstime{};
    pw_thread_loop_get_time(loop_, &abstime, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    return pw_thread_loop_timed_wait_full(loop_, &abstime) == 0;
}

void DaemonConnection::signal() { pw_thread_loop_signal(loop_, false); }

}  // namespace pavisto::platform::pipewire
