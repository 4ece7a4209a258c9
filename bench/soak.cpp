// Soak: runs the simulator build for a given time the way its parent does, while viewers come and
// go, stall or half-close, snapshots come in bursts, strangers send wrong tokens and garbage or
// crowd in and say nothing, devices are unplugged and plugged back and the camera permission
// flips. Checks that the helper stays up, closes or keeps serving every stream, answers every snapshot, and ends the run with
// the memory and descriptors it had after warm-up. Exits 1 on any failed check.
//
//   soak [--seconds N] [--program PATH]
//
// Warm-up is the first sixth of the run (at least 5 s) with the full load; then all clients stop
// and the helper is left idle until every capture has closed. Resident memory measured at that
// idle point is the reference: it already holds what the allocator keeps after a first round of
// every kind of work. The same idle measurement after the run must lie within memoryTolerance of
// it: one full-size BGRA frame of the largest device is 12 MiB, so a leaked frame per unplug, or
// a few KiB per connection over thousands of connections, shows up; allocator noise does not.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/multipart_reader.h"
#include "support/process_status.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using pavisto::testing::ChildProcess;
using pavisto::testing::MultipartReader;
using pavisto::testing::openDescriptors;
using pavisto::testing::residentBytes;

// In bytes this is 8,388,608. One phone frame of 1179 x 2556 x 4 = 12,054,096 bytes exceeds it
// alone, while a wide frame of 1920 x 1080 x 4 = 8,294,400 bytes stays just under, so a leak of
// wide frames shows from the second one on.
constexpr long memoryTolerance = 8L << 20;
constexpr auto stallLimit = 10s;       // a present device's stream may go this long without a part
constexpr auto closeLimit = 10s;       // an unplugged device's stream must be closed within this
constexpr auto answerLimit = 30s;      // a snapshot must be answered within this

// The id is the key in World and the device parameter of requests. Width and height are also
// compared with the size found in snapshot PNGs, so they must stay what the simulator is told.
struct DeviceSpec {
    std::string id;
    int width, height, fps;
};
// The same list configures the simulator, fills replug commands and feeds the random choice of a
// device. The id "nobody" must stay out of it, because stranger() uses that name for a device that
// is not connected.
const std::vector<DeviceSpec> specs{{"phone", 1179, 2556, 30}, {"wide", 1920, 1080, 30}, {"small", 640, 480, 60}};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- what the soak knows about the helper's world, shared by every thread ----

struct DeviceState {
    bool present = true;      // listed by the helper and no plug or unplug under way
    // Grows on unplug, on replug, and again when a devices event lists the device once more, so a
    // whole cycle adds 3. Two equal readings mean that nothing happened in between.
    std::uint64_t changes = 0;
    // Counts unplugs alone. A stream opened before an unplug has to end even if the device is back
    // by the time its viewer looks.
    std::uint64_t unplugs = 0;
    bool captureOpen = false;  // between "starting" and "stopped"
    // Set from the unplug until the replug. It tells a devices event that still lists the device,
    // because it was sent before the unplug took effect, from one that announces its return.
    bool unplugRequested = false;
};

// A copy of one device's counters and of the permission, taken at one moment. Clients compare it
// later with the current counters; flags alone would look unchanged after an unplug and a replug
// in between.
struct Stamp {
    std::string device;
    std::uint64_t changes, unplugs, permissionChanges;
    bool present, granted;
};

// The parent's side records here what it is about to do, the event reader records what the helper
// reports, and client threads take stamps and ask what changed since. The mutex covers every
// member. event() reports failures while holding it, which locks Tally's mutex second, so Tally
// must not call back into World.
class World {
public:
    // An id not seen before gets a default entry, which counts as present and has no open capture.
    Stamp stamp(const std::string& device) {
        std::lock_guard lock(mutex_);
        auto& d = devices_[device];
        return {device, d.changes, d.unplugs, permissionChanges_, d.present, granted_};
    }
    // True when the device was present at the stamp and nothing has happened to it since. With a
    // stamp at changes = 4, an unplug makes it 5 and the answer stays false after the replug, when
    // the counter stands at 7.
    bool deviceSteady(const Stamp& s) {
        std::lock_guard lock(mutex_);
        auto& d = devices_[s.device];
        return s.present && d.changes == s.changes;
    }
    bool permissionSteady(const Stamp& s) {
        std::lock_guard lock(mutex_);
        return s.granted && permissionChanges_ == s.permissionChanges;
    }
    // A replug does not undo this: once the count has moved past the stamp, the answer stays true.
    bool unpluggedSince(const Stamp& s) {
        std::lock_guard lock(mutex_);
        return devices_[s.device].unplugs != s.unplugs;
    }
    // Must be called before the command is written. Otherwise a viewer could see its stream close,
    // or the reader a devices event without the device, while no unplug is on record, and either
    // would be reported as a failure.
    void unplugging(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto& d = devices_[id];
        d.present = false;
        d.unplugRequested = true;
        ++d.changes;
        ++d.unplugs;
    }
    // Leaves present false: the device counts as back when a later devices event lists it, not
    // when the command is sent.
    void plugging(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto& d = devices_[id];
        d.unplugRequested = false;
        ++d.changes;
    }
    // The caller picks the moment: a denial is recorded before its command, a grant some time
    // after, so that the recorded denial covers the whole time in which the helper may still
    // refuse.
    void permission(bool granted) {
        std::lock_guard lock(mutex_);
        granted_ = granted;
        ++permissionChanges_;
    }
    bool anyCaptureOpen() {
        std::lock_guard lock(mutex_);
        for (auto& [id, d] : devices_)
            if (d.captureOpen) return true;
        return false;
    }
    bool allPresent() {
        std::lock_guard lock(mutex_);
        for (auto& [id, d] : devices_)
            if (!d.present) return false;
        return true;
    }

    // Called by the event reader for every line of standard output.
    void event(const json& e, const std::function<void(const std::string&)>& fail) {
        // Held for the whole event, calls to fail included, so that clients never see an event
        // half applied.
        std::lock_guard lock(mutex_);
        const std::string kind = e.value("event", "");
        ++events_[kind];
        if (kind == "state") {
            const std::string id = e.value("id", ""), state = e.value("state", "");
            ++states_[state];
            auto& d = devices_[id];
            // A capture's states must come as "starting", then others, then "stopped". The
            // sequence starting, live, stopped, starting passes; a "live" right after "stopped"
            // fails, as does a second "starting" without a "stopped".
            if (state == "starting") {
                if (d.captureOpen) fail("\"starting\" for " + id + " while its capture is open");
                d.captureOpen = true;
            } else if (state == "stopped") {
                if (!d.captureOpen) fail("\"stopped\" for " + id + " whose capture is not open");
                d.captureOpen = false;
            } else if (!d.captureOpen) {
                fail("\"" + state + "\" for " + id + " whose capture is not open");
            }
        } else if (kind == "devices") {
            // The event carries the full list, so absence from it means that the device is gone.
            // The comparison runs over the ids already known to World.
            std::set<std::string> listed;
            for (const auto& device : e.value("devices", json::array())) listed.insert(device.value("id", ""));
            for (auto& [id, d] : devices_) {
                if (listed.count(id)) {
                    // Both conditions are needed. An event sent just before the unplug took effect
                    // still lists the device, and without the second test it would mark the device
                    // present again.
                    if (!d.present && !d.unplugRequested) {
                        d.present = true;
                        ++d.changes;
                    }
                } else {
                    if (d.captureOpen) fail("devices event without " + id + " while its capture is open (no \"stopped\" first)");
                    if (!d.unplugRequested) fail("devices event without " + id + ", which nobody unplugged");
                }
            }
        }
    }
    // Returns a copy, so a caller may index it with a kind that has not occurred and read 0
    // without changing what is stored.
    std::map<std::string, long> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::map<std::string, long> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, DeviceState> devices_;
    bool granted_ = true;
    std::uint64_t permissionChanges_ = 0;
    std::map<std::string, long> events_, states_;
};

// ---- results ----

struct Tally {
    // Guards failures and counts while threads run. At its end main reads both without it, after
    // the clients and both reader threads have been joined.
    std::mutex mutex;
    std::vector<std::string> failures;
    std::map<std::string, long> counts;
    Clock::time_point start = Clock::now();

    // Prints at once and lets the run go on, so one run can show several problems. Storage stops
    // at 1000 entries, which is also the highest number the final summary can give; the lines on
    // standard error continue past it.
    void fail(const std::string& what) {
        std::lock_guard lock(mutex);
        std::fprintf(stderr, "soak: FAIL at %.1f s: %s\n", secondsSince(start), what.c_str());
        if (failures.size() < 1000) failures.push_back(what);
    }
    void add(const std::string& name, long n = 1) {
        std::lock_guard lock(mutex);
        counts[name] += n;
    }
    // A name that was never added reads as 0.
    long get(const std::string& name) {
        std::lock_guard lock(mutex);
        return counts[name];
    }
};

World world;
Tally tally;
// Cleared at the start of each load and set when its chaos is over. Clients look at it between
// rounds, and watch() also while reading.
std::atomic<bool> stopClients{false};
// Port and token are written once by main, from the "ready" event, before the first client thread
// starts. Later they are just read, which is why they need no lock.
int port = 0;
std::string token;

// ---- connections ----

int connectHelper() {
    // Returns a descriptor that the caller must close, or -1 when the failure has already been
    // recorded, so callers simply give up on -1.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        tally.fail(std::string("connect: ") + std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    tally.add("connections");
    return fd;
}

// Loops because send may take part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the helper may close first; what it answered is judged instead
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Lingering with a zero timeout makes close send a reset instead of an orderly end, so the helper
// also meets viewers that vanish in the middle of a transfer.
void closeAbruptly(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// A reset counts as ended, just like an orderly end. A timeout also stands for a call interrupted
// by a signal, so the caller can just try again.
enum class ReadResult { data, ended, timeout };

// One read of what is there, waiting at most `wait`.
ReadResult readSome(int fd, std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0) return ReadResult::timeout;
    if (ready < 0) return errno == EINTR ? ReadResult::timeout : ReadResult::ended;
    char buffer[256 * 1024];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return ReadResult::timeout;
    if (n <= 0) return ReadResult::ended;  // end of stream or reset
    into.append(buffer, static_cast<std::size_t>(n));
    return ReadResult::data;
}

// Everything until the helper closes, or nothing when it does not within `limit`.
std::optional<std::string> readToEnd(int fd, std::chrono::seconds limit) {
    // An empty string and no value mean different things: the first is a connection closed without
    // a byte, the second one still open at the limit, whose bytes so far are dropped. Success
    // requires the helper to close after its answer. The 200 ms slices let the deadline be checked
    // while nothing arrives.
    std::string all;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline)
        if (readSome(fd, all, 200ms) == ReadResult::ended) return all;
    return std::nullopt;
}

// The status keeps code and reason together, as in "404 Not Found", and is compared as a whole.
struct Plain {
    std::string status, type, body;
};

// A complete plain response, or nothing when the bytes are not exactly one.
std::optional<Plain> parsePlain(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
    Plain plain;
    // npos stands for "no Content-Length seen", which is rejected below; a length of 0 is valid
    // and means an empty body.
    std::size_t at = 0, length = std::string::npos;
    bool first = true;
    // The last header line ends exactly at `end`, so the search finds that position, `at` becomes
    // end + 2 and the loop stops before the blank line.
    while (at < end) {
        const auto eol = bytes.find("\r\n", at);
        const std::string line = bytes.substr(at, eol - at);
        at = eol + 2;
        if (first) {
            // "HTTP/1.1 " is 9 characters long, and the check at the top has made sure that the
            // first line starts with it.
            plain.status = line.substr(9);
            first = false;
        } else if (line.rfind("Content-Type: ", 0) == 0) {
            plain.type = line.substr(14);
        } else if (line.rfind("Content-Length: ", 0) == 0) {
            length = std::stoul(line.substr(16));
        }
    }
    // The size must match exactly. With the head ending at 60 and a length of 9, the answer must
    // be 60 + 4 + 9 = 73 bytes; a cut-off body or a stray byte after it makes it malformed.
    if (length == std::string::npos || bytes.size() != end + 4 + length) return std::nullopt;
    plain.body = bytes.substr(end + 4);
    return plain;
}

// Whether a refusal of a request for a device is excused by what the soak itself did meanwhile.
bool refusalExcused(const Plain& plain, const Stamp& stamp) {
    // Status and body must both match: a 403 for a wrong token has an empty body and is not
    // excused here. The stamp has to date from before the request, so that a change at any time
    // during it counts.
    if (plain.status == "403 Forbidden" && plain.body == "camera access not granted") return !world.permissionSteady(stamp);
    if (plain.status == "404 Not Found" && plain.body == "device not connected") return !world.deviceSteady(stamp);
    return false;
}

// The id goes into the query without escaping, so device ids must consist of characters that are
// valid there.
std::string requestFor(const std::string& resource, const std::string& device) {
    return "GET /" + token + "/" + resource + "?device=" + device + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One generator per thread, so drawing needs no lock. Each is seeded from random_device, hence two
// runs do not repeat the same sequence.
thread_local std::mt19937 random(std::random_device{}());
// Both ends are included, which is why index draws pass size - 1 as the upper end.
int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
std::chrono::milliseconds between(int lowMs, int highMs) { return std::chrono::milliseconds(uniform(lowMs, highMs)); }
const DeviceSpec& anyDevice() { return specs[static_cast<std::size_t>(uniform(0, static_cast<int>(specs.size()) - 1))]; }

// ---- clients ----

enum class Viewer { reads, stalls };

// A stream viewer: reads for a while (or stops reading for a while first), then vanishes.
void watch(const DeviceSpec& device, Viewer kind) {
    // Taken before connecting. An unplug between connecting and a later stamp would go unnoticed,
    // and the closed stream would be blamed on the helper.
    const Stamp stamp = world.stamp(device.id);
    int fd = connectHelper();
    if (fd < 0) return;
    sendAll(fd, requestFor("stream", device.id));
    const auto start = Clock::now();
    // The viewer leaves at the later of the planned end and the end of its stall. With a planned
    // end at 2 s and a stall until 5 s, it leaves at about 5 s.
    const auto plannedEnd = start + between(500, 8000);
    auto stallEnd = start;
    if (kind == Viewer::stalls) stallEnd = start + between(1000, 6000);
    std::optional<Stamp> steadyFrom;  // taken at the head, for the stall check
    // Set once, when the unplug is first noticed. From then on the viewer neither leaves at its
    // planned end nor on stopClients, but stays to see the helper close the stream.
    std::optional<Clock::time_point> closeBy;
    auto lastProgress = start;
    MultipartReader stream;
    std::string refusal;  // what came before the stream's head: all of an answer that is not a stream
    const std::string what = "stream of " + device.id;
    for (;;) {
        const auto now = Clock::now();
        // A stalling viewer cannot see the close before it reads again, so its time starts at the
        // end of the stall. An unplug noticed at 2 s with a stall until 5 s gives a deadline of 15
        // s.
        if (!closeBy && world.unpluggedSince(stamp)) closeBy = std::max(now, stallEnd) + closeLimit;
        if (closeBy && now > *closeBy) {
            tally.fail(what + ": not closed " + std::to_string(closeLimit.count()) + " s after its device was unplugged");
            break;
        }
        if (!closeBy && (now >= plannedEnd && now >= stallEnd) ) {
            tally.add("streams left by the viewer");
            break;
        }
        // Leaves without counting anything. A stall is finished first, and a viewer waiting for
        // the close after an unplug is not released here.
        if (!closeBy && stopClients && now >= stallEnd) break;
        // Not reading leaves the stream's bytes to pile up in the socket buffers, which is the
        // slow-viewer case the helper has to withstand.
        if (now < stallEnd) {
            std::this_thread::sleep_for(50ms);
            lastProgress = Clock::now();
            continue;
        }
        std::string chunk;
        const auto result = readSome(fd, chunk, 100ms);
        const long before = stream.parts();
        // Collected before the parser sees the chunk, because whether this is a stream or a plain
        // refusal is not known until then. Once the head has been seen the text stops growing.
        if (!stream.headSeen()) refusal += chunk;
        // Rejected bytes before a stream head are taken as a plain answer. It is judged when the
        // connection has ended, since parsePlain needs the complete response; until then the loop
        // goes on collecting.
        if (!stream.feed(chunk) && !stream.headSeen()) {
            // A refusal instead of a stream.
            if (result != ReadResult::ended) continue;
            auto plain = parsePlain(refusal);
            if (!plain || !refusalExcused(*plain, stamp)) tally.fail(what + ": unexpected answer " + refusal.substr(0, 80));
            else tally.add("streams refused (" + plain->status + ")");
            break;
        }
        // Reached when the head was accepted and the parser failed on what follows, for which no
        // unplug or permission change is an excuse.
        if (stream.failed()) {
            tally.fail(what + ": " + stream.error());
            break;
        }
        if (stream.headSeen() && !steadyFrom) {
            steadyFrom = world.stamp(device.id);
            lastProgress = Clock::now();
        }
        if (stream.parts() > before) {
            tally.add("parts", stream.parts() - before);
            lastProgress = Clock::now();
        }
        // Tested after the parser and the part count, so that what arrived earlier has been judged
        // first. Only an unplug excuses the end: a stream closed because the permission was
        // withdrawn counts as a failure.
        if (result == ReadResult::ended) {
            if (world.unpluggedSince(stamp)) {
                tally.add("streams closed by unplug");
            } else {
                tally.fail(what + ": closed by the helper although its device stayed (" + std::to_string(stream.parts()) + " parts)");
            }
            break;
        }
        if (!closeBy && !stream.headSeen() && Clock::now() - lastProgress > stallLimit) {
            tally.fail(what + ": no answer within " + std::to_string(stallLimit.count()) + " s");
            break;
        }
        if (!closeBy && steadyFrom && world.deviceSteady(*steadyFrom) && Clock::now() - lastProgress > stallLimit) {
            tally.fail(what + ": no part for " + std::to_string(stallLimit.count()) + " s while its device is present");
            break;
        }
    }
    if (kind == Viewer::stalls) tally.add("stalled viewers");
    // About half of the viewers end with a reset and half with an orderly close, so the helper has
    // to clean up after both.
    if (uniform(0, 1)) closeAbruptly(fd);
    else close(fd);
}

// One snapshot request, judged.
void snapshot(const DeviceSpec& device) {
    // Before the connection, as in watch(), so that an unplug or a denial during the whole request
    // can excuse the answer.
    const Stamp stamp = world.stamp(device.id);
    int fd = connectHelper();
    if (fd < 0) return;
    sendAll(fd, requestFor("snapshot.png", device.id));
    auto bytes = readToEnd(fd, answerLimit);
    close(fd);
    const std::string what = "snapshot of " + device.id;
    if (!bytes) return tally.fail(what + ": no answer within " + std::to_string(answerLimit.count()) + " s");
    // Closing without a byte is accepted when the device was unplugged meanwhile. A permission
    // change does not excuse it, since that has an answer of its own.
    if (bytes->empty()) {
        if (world.unpluggedSince(stamp)) return tally.add("snapshots closed by unplug");
        return tally.fail(what + ": closed without an answer although its device stayed");
    }
    auto plain = parsePlain(*bytes);
    if (!plain) return tally.fail(what + ": malformed answer " + bytes->substr(0, 80));
    if (plain->status == "200 OK") {
        const std::string& png = plain->body;
        // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type at 4 bytes
        // each, then width and height at 4 bytes each. That puts the width at 16 and the height at
        // 20, and 24 bytes is the least that can be read.
        if (plain->type != "image/png" || png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
            return tally.fail(what + ": 200 without a PNG");
        auto be32 = [&](std::size_t at) {
            // Each char becomes unsigned before widening, because a negative char would fill the
            // upper bits with ones. The bytes 00 04 9B after a leading 00 give 4 x 256 + 155 =
            // 1179.
            return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
        };
        if (be32(16) != std::uint32_t(device.width) || be32(20) != std::uint32_t(device.height))
            return tally.fail(what + ": PNG of the wrong size");
        return tally.add("snapshots 200");
    }
    // This answer and the 503s below pass whatever the device's state, and are counted under their
    // own names so that the summary shows how often they occurred. The escapes in the second 503
    // text are the UTF-8 bytes of a long dash.
    if (plain->status == "500 Internal Server Error" && plain->body == "could not encode") return tally.add("snapshots 500");
    if (plain->status == "503 Service Unavailable" &&
        (plain->body == "no frame yet" || plain->body == "no frame \xe2\x80\x94 is the device unlocked?"))
        return tally.add("snapshots 503");
    if (refusalExcused(*plain, stamp)) return tally.add("snapshots refused (" + plain->status + ")");
    tally.fail(what + ": unexpected answer " + plain->status + " " + plain->body);
}

// Each thread picks its own device, so several requests often hit the same one at once. The burst
// lasts as long as its slowest answer, because it joins them all.
void burst() {
    std::vector<std::thread> requests;
    const int n = uniform(4, 12);
    for (int i = 0; i < n; ++i) requests.emplace_back([] { snapshot(anyDevice()); });
    for (auto& t : requests) t.join();
    tally.add("snapshot bursts");
}

// A peer that half-closes right after its request: the helper closes it at once.
void halfClose() {
    const auto& device = anyDevice();
    int fd = connectHelper();
    if (fd < 0) return;
    // The stream case is the stricter one: a stream has no end of its own, so a helper that
    // ignored the half-close would run into the 10 s limit. The bytes sent before the close are
    // not judged.
    sendAll(fd, requestFor(uniform(0, 1) ? "stream" : "snapshot.png", device.id));
    shutdown(fd, SHUT_WR);
    if (!readToEnd(fd, 10s)) tally.fail("half-closed peer not closed by the helper within 10 s");
    else tally.add("half-closed peers closed");
    close(fd);
}

// Requests from strangers and broken clients, each with its one right outcome.
void stranger() {
    const std::string wrongToken(48, 'a');
    // At least one byte, so that garbage[0] exists. The leading X keeps it from looking like a
    // GET, and breaking up each CR LF pair leaves the one added in the case below as the sole line
    // end, which makes the whole garbage one request line.
    std::string garbage(static_cast<std::size_t>(uniform(1, 300)), ' ');
    for (auto& c : garbage) c = static_cast<char>(uniform(1, 255));
    garbage[0] = 'X';
    for (std::size_t i = 0; i + 1 < garbage.size(); ++i)
        if (garbage[i] == '\r' && garbage[i + 1] == '\n') garbage[i] = '.';
    struct Case {
        std::string bytes;
        std::string status;  // empty: closed without an answer
        bool closeAfter = false;
    };
    // The two cases with an empty status never finish a request line: one stops in the middle and
    // half-closes, the other sends 20,000 characters without a line end. The status "device" is a
    // marker, not a status line, and is resolved below.
    const Case cases[] = {
        {"GET /" + wrongToken + "/stream?device=phone HTTP/1.1\r\n\r\n", "403 Forbidden"},
        {"GET /stream?device=phone HTTP/1.1\r\n\r\n", "403 Forbidden"},
        {garbage + "\r\n" + garbage, "400 Bad Request"},
        {"POST /" + token + "/stream?device=phone HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /" + token + "/nothing?device=phone HTTP/1.1\r\n\r\n", "404 Not Found"},
        {"GET /" + token + "/stream?device=nobody HTTP/1.1\r\n\r\n", "device"},
        {"GET /" + token + "/snap", "", true},
        {std::string(20000, 'A'), ""},
    };
    const Case& c = cases[static_cast<std::size_t>(uniform(0, static_cast<int>(std::size(cases)) - 1))];
    int fd = connectHelper();
    if (fd < 0) return;
    sendAll(fd, c.bytes);
    if (c.closeAfter) shutdown(fd, SHUT_WR);
    auto bytes = readToEnd(fd, 10s);
    close(fd);
    if (!bytes) return tally.fail("stranger's connection not closed within 10 s");
    if (c.status.empty()) {
        if (!bytes->empty()) return tally.fail("answer to a request without a line: " + bytes->substr(0, 40));
        return tally.add("strangers closed without answer");
    }
    auto plain = parsePlain(*bytes);
    // For an unknown device the answer depends on the permission at that moment. Both refusals are
    // accepted without a stamp, because either is right for a device that does not exist.
    if (c.status == "device") {
        if (plain && plain->status == "404 Not Found" && plain->body == "device not connected") return tally.add("strangers answered");
        if (plain && plain->status == "403 Forbidden" && plain->body == "camera access not granted") return tally.add("strangers answered");
    } else if (plain && plain->status == c.status && plain->body.empty()) {
        // The fixed statuses require an empty body, which keeps a 403 for a wrong token apart from
        // the 403 that carries the camera permission text.
        return tally.add("strangers answered");
    }
    tally.fail("stranger got " + bytes->substr(0, 60) + " instead of " + c.status);
}

// A crowd of local processes that connect and say nothing (or half a line): the helper closes each
// within its request-line deadline, the oldest sooner when more crowd in than it lets wait.
void silentStrangers() {
    std::vector<int> crowd;
    for (int i = uniform(20, 300); i > 0; --i) {
        const int fd = connectHelper();
        // Stops adding to the crowd, but the connections already made are still checked and closed
        // below.
        if (fd < 0) break;
        // About one in four sends the beginning of a valid request with the real token, so an
        // unfinished line is held to the same deadline as silence.
        if (uniform(0, 3) == 0) sendAll(fd, "GET /" + token + "/str");
        crowd.push_back(fd);
    }
    // Taken in the order they connected. The 8 s start anew for each socket when its turn comes,
    // by which time the later ones have already been open for longer.
    for (const int fd : crowd) {
        const auto bytes = readToEnd(fd, 8s);
        close(fd);
        if (!bytes) tally.fail("a silent stranger was not closed within 8 s");
        else if (!bytes->empty()) tally.fail("a silent stranger got an answer: " + bytes->substr(0, 40));
        else tally.add("silent strangers closed");
    }
}

// Each client kind in its own thread, over and over until told to stop.
std::vector<std::thread> startClients() {
    std::vector<std::thread> threads;
    auto loop = [](std::function<void()> body, int pauseLow, int pauseHigh) {
        // Captures by value, because the threads go on running after startClients has returned and
        // its locals are gone.
        return std::thread([body, pauseLow, pauseHigh] {
            // Looked at between rounds, so a join waits for the round in progress, which for a
            // burst can last as long as answerLimit.
            while (!stopClients) {
                body();
                std::this_thread::sleep_for(between(pauseLow, pauseHigh));
            }
        });
    };
    for (int i = 0; i < 3; ++i) threads.push_back(loop([] { watch(anyDevice(), Viewer::reads); }, 0, 300));
    threads.push_back(loop([] { watch(anyDevice(), Viewer::stalls); }, 0, 500));
    threads.push_back(loop(halfClose, 100, 600));
    threads.push_back(loop(burst, 1000, 3000));
    threads.push_back(loop(stranger, 20, 150));
    threads.push_back(loop(silentStrangers, 500, 2000));
    return threads;
}

// ---- the parent's side ----

class Parent {
public:
    // Owns neither argument: the helper must outlive this object, and main closes the control
    // descriptor.
    Parent(ChildProcess& helper, int control) : helper_(helper), control_(control) {}

    bool alive() {
        // Remembers the exit, so that it is reported once and the child is not waited for again.
        // Main's thread is the one caller, hence no lock.
        if (exited_) return false;
        if (const auto status = helper_.waitExit(0ms)) {
            exited_ = true;
            tally.fail("the helper exited during the run (status " + std::to_string(*status) + ")");
            return false;
        }
        return true;
    }
    // One JSON object per line. A short write is recorded as a failure and not continued.
    void command(const json& c) {
        const std::string line = c.dump() + "\n";
        if (write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) tally.fail("control FIFO write");
    }
    // Called on each turn of chaos(), about every 50 ms. The peak is printed for information; no
    // check depends on it.
    void sample() { peak_ = std::max(peak_, residentBytes(helper_.pid())); }
    long peak() const { return peak_; }

    // Hot-plug and permission flips until `until`; everything plugged and granted at the end.
    void chaos(Clock::time_point until) {
        auto nextUnplug = Clock::now() + between(2000, 4000);
        auto nextDeny = Clock::now() + between(4000, 8000);
        // The id of the one device that is out, and the time it goes back in. A single slot means
        // that at most one device is unplugged at a time.
        std::optional<std::pair<std::string, Clock::time_point>> unplugged;
        const auto never = Clock::time_point::max();
        // grantAt is when to send the grant, steadyAt when to tell World about it. `never` marks
        // that nothing is pending, and a new denial waits until both are back to it.
        auto grantAt = never, steadyAt = never;  // a flip under way
        for (;;) {
            const auto now = Clock::now();
            // Once the time is up, a pending replug or grant falls due immediately and no new
            // unplug or denial begins.
            const bool over = now >= until;
            if (!alive()) return;
            sample();
            if (unplugged && (over || now >= unplugged->second)) {
                const auto& wanted = *std::find_if(specs.begin(), specs.end(), [&](auto& s) { return s.id == unplugged->first; });
                // Recorded before the command goes out. If the devices event came first,
                // unplugRequested would still be set, the event would be ignored and the device
                // might stay absent in World.
                world.plugging(wanted.id);
                command({{"cmd", "plug"},
                         {"device", {{"id", wanted.id}, {"width", wanted.width}, {"height", wanted.height}, {"fps", wanted.fps}}}});
                tally.add("replugs");
                unplugged.reset();
                nextUnplug = now + between(1000, 3000);
            } else if (!unplugged && !over && now >= nextUnplug) {
                const std::string id = anyDevice().id;
                world.unplugging(id);
                command({{"cmd", "unplug"}, {"id", id}});
                tally.add("unplugs");
                unplugged = {id, now + between(1000, 2500)};
            }
            if (grantAt != never && (over || now >= grantAt)) {
                command({{"cmd", "permission"}, {"status", "granted"}});
                grantAt = never;
                // World keeps the permission as denied for this second, so a refusal sent before
                // the helper has handled the grant is still excused. Denied at 10 s and granted at
                // 11.5 s, it counts as granted from 12.5 s.
                steadyAt = now + 1s;  // the simulator reads its FIFO on its own thread
                nextDeny = now + between(4000, 8000);
            } else if (grantAt == never && steadyAt == never && !over && now >= nextDeny) {
                world.permission(false);
                command({{"cmd", "permission"}, {"status", "denied"}});
                tally.add("permission flips");
                grantAt = now + between(1000, 2000);
            }
            if (steadyAt != never && now >= steadyAt) {
                world.permission(true);
                steadyAt = never;
            }
            // Waits for the pending second as well, so the return may come about 1 s after
            // `until`, with World and the commands sent in agreement.
            if (over && !unplugged && grantAt == never && steadyAt == never) return;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Waits until every capture has closed and all is plugged, then a little more.
    bool settle() {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (!alive()) return false;
            if (!world.anyCaptureOpen() && world.allPresent()) {
                std::this_thread::sleep_for(1500ms);
                // Looked at a second time, because a capture may have opened again during the
                // pause; then the wait goes on.
                if (!world.anyCaptureOpen()) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        // Also reached when a device never came back into the devices list. The failure is
        // recorded here, so callers need not look at the result.
        tally.fail("captures still open 30 s after the last client left");
        return false;
    }

private:
    ChildProcess& helper_;
    int control_;
    bool exited_ = false;
    long peak_ = 0;
};

// Runs the hot-plugging on the calling thread while the clients work on theirs. When it returns
// each client has been joined and has closed its connections, which settle() needs before captures
// can close.
void runLoad(Parent& parent, double seconds) {
    stopClients = false;
    auto clients = startClients();
    parent.chaos(Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    stopClients = true;
    for (auto& t : clients) t.join();
}

double mib(long bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
    double seconds = 120;
    std::string program = "build/tavimo-pavisto-sim";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (arg == "--program" && i + 1 < argc) program = argv[++i];
        else {
            std::fprintf(stderr, "usage: soak [--seconds N] [--program PATH]\n");
            return 2;
        }
    }
    // Without this, writing a command to the FIFO after the helper has died would kill the soak.
    // Now write returns an error, and command() records it.
    signal(SIGPIPE, SIG_IGN);

    char directory[] = "/tmp/pavisto-soak-XXXXXX";
    if (!mkdtemp(directory)) return std::perror("mkdtemp"), 2;
    const std::string fifo = std::string(directory) + "/control";
    // Has to exist before the helper starts, because its path is part of the configuration passed
    // in the environment.
    if (mkfifo(fifo.c_str(), 0600) != 0) return std::perror("mkfifo"), 2;
    json devices = json::array();
    for (const auto& s : specs) devices.push_back({{"id", s.id}, {"width", s.width}, {"height", s.height}, {"fps", s.fps}});
    ChildProcess::Options options;
    options.program = program;
    options.environment = {{"PAVISTO_SIM", json{{"devices", devices}, {"control", fifo}}.dump()}};
    ChildProcess helper(std::move(options));

    // Events: read for the whole run, so that the helper never blocks on a full pipe.
    std::atomic<bool> outputEnded{false};
    std::mutex startMutex;
    std::optional<json> ready;
    std::thread events([&] {
        // Holds the unfinished rest of a line, since a read can end anywhere in an event.
        std::string pending;
        char chunk[65536];
        for (;;) {
            ssize_t n = read(helper.outputFd(), chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
                // Told not to throw, the parser returns a discarded value for bad input. That is
                // no object, so it is reported and skipped like valid JSON of another kind.
                json e = json::parse(pending.substr(0, lf), nullptr, false);
                if (!e.is_object()) tally.fail("not one JSON object: " + pending.substr(0, lf));
                pending.erase(0, lf + 1);
                if (!e.is_object()) continue;
                if (e.value("event", "") == "ready") {
                    std::lock_guard lock(startMutex);
                    ready = e;
                }
                world.event(e, [](const std::string& what) { tally.fail(what); });
            }
        }
        outputEnded = true;
    });
    // Filled by the thread below after standard error has ended, and read by main after joining
    // it, so it needs no lock.
    std::vector<std::string> diagnostics;
    std::thread errors([&] {
        std::string pending;
        char chunk[4096];
        for (ssize_t n; (n = read(helper.errorFd(), chunk, sizeof chunk)) > 0;) pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t at = 0, lf; (lf = pending.find('\n', at)) != std::string::npos; at = lf + 1)
            diagnostics.push_back(pending.substr(at, lf - at));
    });

    const auto startWait = Clock::now() + 10s;
    while (Clock::now() < startWait && world.events()["devices"] == 0) std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(startMutex);
        if (!ready || world.events()["devices"] == 0) {
            // Ends the helper too: its standard input closes with this process.
            std::fprintf(stderr, "soak: the helper did not start\n");
            // Leaves without running destructors: both reader threads are still joinable, and
            // destroying one would call std::terminate.
            _exit(1);
        }
        port = (*ready)["port"].get<int>();
        token = (*ready)["token"].get<std::string>();
    }
    // Opening a FIFO for writing blocks until someone has it open for reading, so this waits for
    // the simulator's reader.
    int control = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    Parent parent(helper, control);

    // Taken before the first client connects. This descriptor count is the reference for both
    // later ones, while memory is compared with the value after warm-up.
    const long fdStart = openDescriptors(helper.pid());
    const long rssStart = residentBytes(helper.pid());
    // 120 s gives 20 s of warm-up and 100 s of measured load; 12 s gives 5 s and 7 s, because a
    // sixth would be just 2 s.
    const double warmup = std::max(5.0, seconds / 6);
    std::printf("soak: %s, %.0f s (warm-up %.0f s), devices", program.c_str(), seconds, warmup);
    for (const auto& s : specs) std::printf(" %s %dx%d@%d", s.id.c_str(), s.width, s.height, s.fps);
    std::printf("\n");
    std::fflush(stdout);

    runLoad(parent, warmup);
    parent.settle();
    const long rssWarm = residentBytes(helper.pid());
    const long fdWarm = openDescriptors(helper.pid());
    const long partsWarm = tally.get("parts");

    runLoad(parent, seconds - warmup);
    parent.settle();
    const long rssEnd = residentBytes(helper.pid());
    const long fdEnd = openDescriptors(helper.pid());
    // Must be settled before standard input is closed below, since the exit that follows is
    // expected and must not count as a crash. The end of the output counts as not running too.
    const bool aliveAtEnd = parent.alive() && !outputEnded;

    // The end of standard input ends the helper at once with status 0.
    helper.closeInput();
    const auto closedAt = Clock::now();
    // A helper still running after 5 s gives -1, which the status check below reports.
    const int status = helper.waitExit(5s).value_or(-1);
    const double exitSeconds = secondsSince(closedAt);
    close(control);
    // The readers stop when the helper's pipes end, which its exit brings about, so they are
    // joined after the wait.
    events.join();
    errors.join();
    std::filesystem::remove_all(directory);

    if (!aliveAtEnd) tally.fail("the helper was not running at the end of the run");
    // Waiting up to 5 s but allowing 1 s lets a slow exit be reported with its real duration.
    if (status != 0 || exitSeconds > 1.0)
        tally.fail("closing standard input: status " + std::to_string(status) + " after " + std::to_string(exitSeconds) + " s");
    // Compared exactly, without a tolerance: a single descriptor left open at either idle point
    // fails the run.
    if (fdWarm != fdStart || fdEnd != fdStart)
        tally.fail("descriptors: " + std::to_string(fdStart) + " at start, " + std::to_string(fdWarm) + " after warm-up, " +
                   std::to_string(fdEnd) + " at the end");
    // Growth alone counts. From 60 MiB after warm-up, 67.9 MiB at the end passes and 68.5 MiB
    // fails; a lower value passes.
    if (rssEnd - rssWarm > memoryTolerance)
        tally.fail("resident memory grew by " + std::to_string(mib(rssEnd - rssWarm)) + " MiB after warm-up");
    // Catches a run in which the other checks pass because no picture was delivered any more.
    if (tally.get("parts") == partsWarm) tally.fail("no stream part delivered after warm-up");

    // A copy, so that looking up names that never occurred adds zero entries here and not to the
    // tally.
    auto c = tally.counts;
    std::printf("connections served      %ld\n", c["connections"]);
    std::printf("stream parts delivered  %ld\n", c["parts"]);
    std::printf("streams                 %ld left by their viewer, %ld closed by unplug, %ld stalled viewers\n",
                c["streams left by the viewer"], c["streams closed by unplug"], c["stalled viewers"]);
    // Prints the outcomes whose names are built at run time or vary from run to run. "snapshot
    // bursts" does not match the prefix "snapshots" and has its own line below.
    for (const auto& [name, n] : c)
        if (name.rfind("streams refused", 0) == 0 || name.rfind("snapshots", 0) == 0)
            std::printf("%-23s %ld\n", name.c_str(), n);
    std::printf("snapshot bursts         %ld\n", c["snapshot bursts"]);
    std::printf("half-closed peers       %ld closed by the helper\n", c["half-closed peers closed"]);
    std::printf("strangers               %ld answered, %ld closed without answer, %ld silent ones closed\n",
                c["strangers answered"], c["strangers closed without answer"], c["silent strangers closed"]);
    std::printf("hot-plug                %ld unplugs, %ld replugs; %ld permission flips\n", c["unplugs"], c["replugs"],
                c["permission flips"]);
    auto states = world.states();
    std::printf("state events            %ld starting, %ld live, %ld waiting, %ld stopped\n", states["starting"],
                states["live"], states["waiting"], states["stopped"]);
    std::printf("resident memory         %.1f MiB at start, %.1f MiB after warm-up, %.1f MiB at the end "
                "(%+.1f MiB, tolerance %.0f MiB), peak sampled %.1f MiB\n",
                mib(rssStart), mib(rssWarm), mib(rssEnd), mib(rssEnd - rssWarm), mib(memoryTolerance), mib(parent.peak()));
    std::printf("descriptors             %ld at start, %ld after warm-up, %ld at the end\n", fdStart, fdWarm, fdEnd);
    std::printf("end of standard input   exit status %d after %.3f s\n", status, exitSeconds);
    std::printf("diagnostics             %zu line(s)%s%s\n", diagnostics.size(), diagnostics.empty() ? "" : ", first: ",
                diagnostics.empty() ? "" : diagnostics[0].c_str());
    if (!tally.failures.empty()) {
        std::printf("FAILED: %zu check(s)\n", tally.failures.size());
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
