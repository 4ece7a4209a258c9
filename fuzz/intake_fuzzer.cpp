// Request intake and routing on arbitrary peers: up to four connections accepted on one App
// over the simulated platform, fed the segments the input spells, with sends completed as they
// come (or only when the input says so), frames and housekeeping ticks on demand.
//
// Input: the first byte picks the camera permission (low three bits) and whether sends complete
// by themselves (bit 3 clear) or only on an 'S' step. The rest is bytes for the current
// connection; the byte 0x1F starts a step, and every step but 'L' and 0x1F ends the segment:
//   |  end of segment        E  end of segment and of the peer's input    X  segment, then an error
//   0-3 switch to that connection (accepted on first use)                  F  transport failure
//   S  complete the oldest send       G / D  answer the access question    L  append 4096 'a'
//   f  one 64x48 frame to every open capture, 40 ms later                  T  housekeeping, 1 s later
//   0x1F 0x1F is a literal 0x1F; any other step does nothing.
//
// Checked besides crashes and leaks: nothing is sent before a CR LF arrived; giving up on a head
// sends nothing and closes; no receive for the head once it holds more than 16384 bytes; a
// connection gets at most one plain response, well formed and from the known table, or a stream
// head followed only by stream parts; the program closes each connection at most once; after
// teardown every connection is closed and nothing holds it any more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "capture/tunables.h"
#include "platform/sim/sim_platform.h"
#include "fuzz_connection.h"
#include "base/utf8.h"
#include "http/request_head.h"
#include "http/request_target.h"
#include "http/wire.h"
#include "app/app.h"
#include "app/listening.h"
#include "support/frames.h"
#include "support/manual_clock.h"

namespace {

using namespace pavisto;
using fuzz::FuzzConnection;
namespace sim = platform::sim;

constexpr char stepMarker = '\x1f';
constexpr std::size_t maxConnections = 4;
constexpr std::size_t fillerBytes = 4096;
constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef";

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void require(bool holds, const char* what) {
    if (!holds) violated(what);
}

struct Mode {
    int permission;
    sim::AccessAnswer access;
    bool devices;
};

constexpr Mode modes[8] = {
    {platform::notDetermined, sim::AccessAnswer::grant, true},
    {platform::notDetermined, sim::AccessAnswer::deny, true},
    {platform::notDetermined, sim::AccessAnswer::wait, true},
    {platform::authorized, sim::AccessAnswer::grant, true},
    {platform::denied, sim::AccessAnswer::grant, true},
    {platform::restricted, sim::AccessAnswer::grant, true},
    {7, sim::AccessAnswer::grant, true},
    {platform::authorized, sim::AccessAnswer::grant, false},
};

// What intake must do with the bytes delivered so far, worked out independently.
struct HeadModel {
    enum class Phase { reading, routed, gaveUp };
    Phase phase = Phase::reading;
    std::size_t headSize = 0;

    void take(std::string_view delivered, bool isComplete, bool error) {
        if (phase != Phase::reading) return;
        headSize = delivered.size();
        if (delivered.find("\r\n") != std::string_view::npos)
            phase = Phase::routed;
        else if (isComplete || error || headSize > headLimit)
            phase = Phase::gaveUp;
    }
};

// What the raw request line alone settles about its answer, without parsing the target.
struct LineFacts {
    bool notGet = false;         // fewer than two words, or a first word other than GET: 400
    bool underPrefix = false;    // the target starts with "/" token "/" literally: never 403 empty
    bool knownResource = false;  // ... followed by stream or snapshot.png, then the end, '?' or '#'

    explicit LineFacts(std::string_view line) {
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at < line.size() && words.size() < 2;) {
            const auto start = line.find_first_not_of(' ', at);
            if (start == std::string_view::npos) break;
            const auto end = std::min(line.find(' ', start), line.size());
            words.push_back(line.substr(start, end - start));
            at = end;
        }
        notGet = words.size() < 2 || words[0] != "GET";
        if (notGet) return;
        std::string_view target = words[1];
        const std::string prefix = std::string("/") + token + "/";
        underPrefix = target.starts_with(prefix);
        if (!underPrefix) return;
        target.remove_prefix(prefix.size());
        for (std::string_view name : {std::string_view("stream"), std::string_view("snapshot.png")}) {
            if (target.starts_with(name) &&
                (target.size() == name.size() || target[name.size()] == '?' || target[name.size()] == '#'))
                knownResource = true;
        }
    }
};

struct Peer {
    std::shared_ptr<FuzzConnection> connection;
    HeadModel model;
    bool decidedWhenRouted = false;  // the permission was decided when the line was routed
    bool owesAnswer = false;         // routed while it was decided: answered, streamed or parked once work has run
    std::optional<LineFacts> facts;  // once routed
    bool asksForSnapshot = false;    // routed, and the server reads a snapshot request in it
};

struct PlainResponse {
    std::string_view status;
    std::string_view type;
    std::string_view body;
};

bool known(const PlainResponse& r) {
    const bool text = r.type == "text/plain";
    if (r.status == "400 Bad Request") return text && r.body.empty();
    if (r.status == "403 Forbidden") return text && (r.body.empty() || r.body == "camera access not granted");
    if (r.status == "404 Not Found") return text && (r.body.empty() || r.body == "device not connected");
    if (r.status == "503 Service Unavailable")
        return text && (r.body == "no frame yet" || r.body == "no frame \xe2\x80\x94 is the device unlocked?");
    if (r.status == "500 Internal Server Error") return text && r.body == "could not encode";
    if (r.status == "200 OK") return r.type == "image/png" && r.body.starts_with("\x89PNG\r\n\x1a\n");
    return false;
}

// Parses a response in the one layout plainResponse writes; nothing when it is not one.
bool parsePlain(std::string_view bytes, PlainResponse& out) {
    auto field = [&](std::string_view prefix, std::string_view& value) {
        if (!bytes.starts_with(prefix)) return false;
        bytes.remove_prefix(prefix.size());
        const auto end = bytes.find("\r\n");
        if (end == std::string_view::npos) return false;
        value = bytes.substr(0, end);
        bytes.remove_prefix(end + 2);
        return true;
    };
    std::string_view length;
    if (!field("HTTP/1.1 ", out.status) || !field("Content-Type: ", out.type) || !field("Content-Length: ", length))
        return false;
    if (!bytes.starts_with("Cache-Control: no-store\r\nConnection: close\r\n\r\n")) return false;
    bytes.remove_prefix(std::string_view("Cache-Control: no-store\r\nConnection: close\r\n\r\n").size());
    if (length.empty() || length.size() > 9 || length.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    if (std::stoul(std::string(length)) != bytes.size()) violated("Content-Length differs from the body size");
    out.body = bytes;
    return true;
}

bool isStreamPart(std::string_view bytes) {
    constexpr std::string_view head = "Content-Type: image/jpeg\r\nContent-Length: ";
    constexpr std::string_view tail = "\r\n--frame\r\n";
    if (!bytes.starts_with(head) || !bytes.ends_with(tail)) return false;
    bytes.remove_prefix(head.size());
    bytes.remove_suffix(tail.size());
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end == 0 || end > 9) return false;
    const std::string_view length = bytes.substr(0, end);
    if (length.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::string_view jpeg = bytes.substr(end + 4);
    return std::stoul(std::string(length)) == jpeg.size() && jpeg.starts_with("\xff\xd8");
}

int devNull() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

class Harness {
public:
    Harness(std::uint8_t config)
        : mode_(modes[config & 7]), autoComplete_((config & 8) == 0), platform_(work_.get_executor(), scenario()),
          process_(work_, events_, platform_, clock_, work_.get_executor(), work_.get_executor(), work_.get_executor(), token) {
        // Frames come only from the input, so a run never depends on the frame threads' timing.
        for (const auto& device : scenario().devices) platform_.setPaused(device.id, true);
        work_.poll();
        work_.restart();
    }

    void run(std::string_view input) {
        select(0);
        std::string segment;
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (input[i] != stepMarker || i + 1 == input.size()) {
                segment.push_back(input[i]);
                continue;
            }
            const char step = input[++i];
            if (step == stepMarker) {
                segment.push_back(stepMarker);
                continue;
            }
            if (step == 'L') {
                segment.append(fillerBytes, 'a');
                continue;
            }
            // Every other step ends the segment before it, and the peer's input too for 'E' and 'X'.
            flush(segment, step == 'E', step == 'X');
            settle();
            switch (step) {
            case '0': case '1': case '2': case '3': select(static_cast<std::size_t>(step - '0')); break;
            case 'F': current().connection->fail(); break;
            case 'S': current().connection->completeSend(); break;
            case 'G':
                everAuthorized_ = true;
                platform_.answerAccess(true);
                break;
            case 'D': platform_.answerAccess(false); break;
            case 'f': frame(); break;
            case 'T': tick(); break;
            default: break;
            }
            settle();
        }
        flush(segment, false, false);
        settle();
        teardown();
    }

private:
    static sim::Scenario scenarioFor(const Mode& mode) {
        sim::Scenario scenario;
        scenario.devices.clear();
        if (mode.devices) {
            scenario.devices.push_back({"sim-0", "Simulated Screen", "Simulator1,1", 64, 48, 1});
            scenario.devices.push_back({"sim-1", "Second Screen", "Simulator2,1", 48, 64, 1});
        }
        scenario.permission = mode.permission;
        scenario.access = mode.access;
        return scenario;
    }
    sim::Scenario scenario() const { return scenarioFor(mode_); }

    Peer& current() { return peers_[current_]; }

    void select(std::size_t index) {
        while (peers_.size() <= index && peers_.size() < maxConnections) {
            auto connection = std::make_shared<FuzzConnection>(work_, violated);
            peers_.push_back(Peer{.connection = connection});
            process_.server.serve(connection);
            require(connection->starts == 1, "connection not started once");
            require(connection->receiving(), "no receive issued on accept");
        }
        current_ = std::min(index, peers_.size() - 1);
    }

    void flush(std::string& segment, bool isComplete, bool error) {
        if (!segment.empty() || isComplete || error)
            current().connection->inbound.push_back({std::move(segment), isComplete, error});
        segment.clear();
    }

    void frame() {
        clock_.current += std::chrono::milliseconds(40);
        const auto picture = testing::solidFrame(64, 48);
        auto captures = process_.captures.all();
        for (auto& [id, capture] : captures) capture->captureOutput(picture);
    }

    void tick() {
        clock_.current += std::chrono::seconds(1);
        process_.captures.tick(clock_.now());
    }

    bool decided() {
        const int status = platform_.authorizationStatus();
        return status != platform::notDetermined;
    }

    // Runs everything the last step set going, checking after every delivery.
    void settle() {
        for (int round = 0; round < 100000; ++round) {
            bool progress = false;
            for (auto& peer : peers_) {
                while (true) {
                    const bool wasReading = peer.model.phase == HeadModel::Phase::reading;
                    const bool decidedBefore = decided();
                    if (!peer.connection->deliverOne()) break;
                    progress = true;
                    if (wasReading) {
                        peer.model.take(peer.connection->delivered, peer.connection->lastComplete,
                                        peer.connection->lastError);
                        afterHeadDelivery(peer, decidedBefore);
                    } else if (peer.model.phase == HeadModel::Phase::routed) {
                        afterDrainDelivery(peer);
                    }
                    check(peer);
                }
                if (autoComplete_)
                    while (peer.connection->completeSend()) {
                        progress = true;
                        check(peer);
                    }
            }
            if (work_.poll() > 0) progress = true;
            work_.restart();
            for (auto& peer : peers_) check(peer);
            if (progress) continue;
            // A decided permission answers or streams by the time work has nothing left; only a
            // snapshot may wait for a frame, and teardown checks that it is answered in the end.
            for (const auto& peer : peers_) {
                if (owesAnswerNow(peer))
                    require(!peer.connection->sent.empty() || peer.asksForSnapshot, "a routed request left unanswered");
            }
            return;
        }
        violated("the harness never settled");
    }

    void afterHeadDelivery(Peer& peer, bool decidedBefore) {
        auto& connection = *peer.connection;
        switch (peer.model.phase) {
        case HeadModel::Phase::reading:
            require(connection.cancels == 0, "closed before the head was decided");
            require(connection.receiving() || connection.broken(), "stopped reading before the head was decided");
            require(connection.sent.empty(), "sent before a request line");
            break;
        case HeadModel::Phase::routed: {
            peer.decidedWhenRouted = decidedBefore;
            const std::string_view line = std::string_view(connection.delivered).substr(0, connection.delivered.find("\r\n"));
            peer.facts.emplace(line);
            const RequestTarget target = parseRequestLine(validUtf8(line), token);
            peer.asksForSnapshot = !target.refusal && target.resource == Resource::snapshot;
            peer.owesAnswer = decidedBefore && !connection.failed;
            require(connection.receiving() || connection.broken(), "no drain after routing");
            break;
        }
        case HeadModel::Phase::gaveUp:
            require(connection.sent.empty(), "an answer to a request without a line");
            require(connection.cancels == 1 || connection.failed, "gave up without closing");
            break;
        }
    }

    // Draining ends with the peer's input or an error, and closes the client at once.
    static void afterDrainDelivery(const Peer& peer) {
        const auto& connection = *peer.connection;
        if (connection.lastComplete || connection.lastError)
            require(connection.cancels == 1 || connection.failed, "the end of input left the client open");
        else
            require(connection.receiving() || connection.broken(), "draining stopped early");
    }

    static bool owesAnswerNow(const Peer& peer) {
        const auto& connection = *peer.connection;
        return peer.owesAnswer && !connection.failed && connection.cancels == 0;
    }

    void check(const Peer& peer) {
        const auto& connection = *peer.connection;
        require(connection.cancels <= 1, "a connection cancelled twice");
        if (peer.model.phase != HeadModel::Phase::routed) {
            require(connection.sent.empty(), "sent without a routed request line");
            if (peer.model.phase == HeadModel::Phase::reading && connection.receiving())
                require(peer.model.headSize <= headLimit, "reading on past the head limit");
            return;
        }
        if (connection.sent.empty()) return;
        const std::string& first = connection.sent.front().bytes;
        const LineFacts& facts = *peer.facts;
        if (first == streamHead) {
            require(!facts.notGet, "a stream for a request that is not a GET with a target");
            require(mode_.devices, "a stream without devices");
            require(everAuthorized_, "streamed without camera access");
            require(!connection.sent.front().afterCancel, "a stream head after close");
            for (std::size_t i = 1; i < connection.sent.size(); ++i) {
                require(isStreamPart(connection.sent[i].bytes), "a stream followed by something else than parts");
                require(!connection.sent[i].afterCancel, "a stream part after close");
            }
            return;
        }
        // A shared body (a snapshot's PNG) follows its head in a send of its own.
        std::string whole;
        for (const auto& sent : connection.sent) whole += sent.bytes;
        PlainResponse response;
        require(parsePlain(whole, response), "a response that is neither a stream head nor a plain answer");
        require(known(response), "a plain answer outside the known table");
        require(connection.sent.size() <= 2, "more than one response on a connection");
        if (facts.notGet) require(response.status == "400 Bad Request", "not a GET with a target, yet not 400");
        if (facts.underPrefix)
            require(response.status != "403 Forbidden" || !response.body.empty(), "the token refused under its prefix");
        if (facts.knownResource)
            require(response.status != "404 Not Found" || !response.body.empty(), "a known resource not found");
        if (response.status == "200 OK" || response.body == "device not connected")
            require(everAuthorized_, "served without camera access");
    }

    void teardown() {
        // Every waiting access question is answered, every capture dropped, every peer leaves.
        platform_.answerAccess(false);
        settle();
        // Every snapshot still waiting for a frame is told none came.
        clock_.current += snapshotWaitLimit;
        process_.captures.tick(clock_.now());
        settle();
        for (const auto& peer : peers_)
            if (owesAnswerNow(peer)) require(!peer.connection->sent.empty(), "a waiting snapshot never answered");
        std::vector<std::string> ids;
        for (const auto& [id, capture] : process_.captures.all()) ids.push_back(id);
        for (const auto& id : ids) process_.captures.drop(id);
        for (auto& peer : peers_) peer.connection->peerLeaves();
        autoComplete_ = true;
        settle();
        require(process_.captures.all().empty(), "a capture survived teardown");
        static const bool trace = std::getenv("PAVISTO_FUZZ_TRACE") != nullptr;
        for (auto& peer : peers_) {
            const auto& connection = *peer.connection;
            if (trace) describe(peer);
            require(connection.cancels == 1 || connection.failed, "a connection left open");
            require(!connection.receiving() && !connection.sending(), "work left on a connection");
            require(peer.connection.use_count() == 1, "a connection still held after teardown");
        }
    }

    // For reading what one input did (PAVISTO_FUZZ_TRACE set): each connection's sends, shortened.
    static void describe(const Peer& peer) {
        const auto& connection = *peer.connection;
        std::fprintf(stderr, "connection: %zu bytes in, phase %d, %zu sends, %d cancels%s\n", connection.delivered.size(),
                     static_cast<int>(peer.model.phase), connection.sent.size(), connection.cancels,
                     connection.failed ? ", failed" : "");
        for (const auto& sent : connection.sent) {
            const auto line = sent.bytes.substr(0, sent.bytes.find("\r\n"));
            std::fprintf(stderr, "  sent %zu bytes: %s\n", sent.bytes.size(), line.c_str());
        }
    }

    const Mode mode_;
    bool autoComplete_;
    boost::asio::io_context work_;
    EventChannel events_{devNull(), devNull()};
    testing::ManualClock clock_;
    sim::SimPlatform platform_;
    App process_;
    std::vector<Peer> peers_;
    std::size_t current_ = 0;
    bool everAuthorized_ = mode_.permission == platform::authorized ||
                           (mode_.permission == platform::notDetermined && mode_.access == sim::AccessAnswer::grant);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Harness harness(data[0]);
    harness.run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
