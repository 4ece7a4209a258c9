#include "platform/pipewire/node_stream.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/pipewire/frame_reader.h"
#include "platform/pipewire/node_modes.h"

namespace pavisto::platform::pipewire {
namespace {

// The node's best modes offered one by one, so negotiation falls back in our order; a camera's
// few good ones come well within this.
constexpr std::size_t mostModesOffered = 32;
// Buffers a stream keeps for the node to fill while frames hold others: fewer, and the camera
// waits for a buffer and loses pictures.
constexpr std::size_t buffersKept = 4;

// Where `address` lies in the file mapped there: what libpipewire's memory pool counts a
// mapping's place in its block by.
std::optional<std::uint64_t> offsetInFile(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0, to = 0;
        unsigned long long offset = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %llx", &from, &to, &offset) == 3 && at >= from &&
            at < to)
            return offset + (at - from);
    }
    return std::nullopt;
}

// One of the stream's buffers, from its arrival to the last frame over it.
struct Slot {
    explicit Slot(std::shared_ptr<DaemonConnection> connection) : connection(std::move(connection)) {}
    // The last holder may be any thread: the memory pool is the loop's.
    ~Slot() {
        DaemonConnection::Lock lock(*connection);
        for (pw_memmap* pin : pins) pw_memmap_free(pin);
    }

    const std::shared_ptr<DaemonConnection> connection;
    pw_buffer* buffer = nullptr;  // while the stream has it
    // A hold on the mapping of each block, so that it stays mapped while a frame shows it.
    std::vector<pw_memmap*> pins;
    bool lendable = false;               // every block held so
    bool lent = false;                   // loop thread, or under the lock
    std::atomic<bool> returned = false;  // set by the last holder, from any thread
};

}  // namespace

struct NodeStream::Core : std::enable_shared_from_this<Core> {
    Core(std::shared_ptr<DaemonConnection> connection, std::string serial)
        : connection(std::move(connection)), serial(std::move(serial)) {
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            static_cast<Core*>(data)->stateChanged(state);
        };
        events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<Core*>(data)->paramChanged(id, param);
        };
        events.add_buffer = [](void* data, pw_buffer* buffer) { static_cast<Core*>(data)->added(buffer); };
        events.remove_buffer = [](void* data, pw_buffer* buffer) { static_cast<Core*>(data)->removed(buffer); };
        events.process = [](void* data) { static_cast<Core*>(data)->process(); };
        DaemonConnection::Lock lock(*this->connection);
        returns = pw_loop_add_event(
            pw_thread_loop_get_loop(this->connection->loop()),
            [](void* data, std::uint64_t) { static_cast<Core*>(data)->takeBack(); }, this);
    }
    // The last holder, a frame or the camera's session, lets go: on any thread.
    ~Core() {
        DaemonConnection::Lock lock(*connection);
        destroy();
        if (returns) pw_loop_destroy_source(pw_thread_loop_get_loop(connection->loop()), returns);
    }

    // With the lock held.
    bool connect(std::chrono::milliseconds limit);
    void destroy();
    // Loop thread.
    void stateChanged(int state);
    void paramChanged(std::uint32_t id, const spa_pod* param);
    void added(pw_buffer* buffer);
    void removed(pw_buffer* buffer);
    void process();
    // Queues again the buffers frames have let go of; lets go of the node once closing and none
    // is lent.
    void takeBack();
    // A frame over the slot's buffer that gives it back when it goes; null when it would leave
    // the node too few to fill, or the buffer is not ours to lend.
    FramePtr lend(const std::shared_ptr<Slot>& slot, std::chrono::steady_clock::time_point capturedAt);

    const std::shared_ptr<DaemonConnection> connection;
    const std::string serial;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_events events{};
    spa_source* returns = nullptr;  // signalled by a frame letting go of its buffer
    // Loop thread, or under the lock.
    std::optional<Negotiated> negotiated;
    bool failed = false;
    bool closing = false;
    Sink sink;
    std::vector<std::shared_ptr<Slot>> slots;
    FrameReader reader;
};

bool NodeStream::Core::connect(std::chrono::milliseconds limit) {
    if (stream) return negotiated.has_value();
    if (connection->broken()) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    // The node's own modes ranked as a V4L2 camera's are, so a camera is opened at the same mode
    // whichever backend reads it; the open offer where they cannot be read.
    std::vector<std::uint8_t> room(16384);
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room.data(), static_cast<std::uint32_t>(room.size()));
    std::vector<const spa_pod*> params;
    if (const auto modes = nodeModes(*connection, serial, until))
        params = modeFormats(builder, offerOrder(*modes, mostModesOffered));
    if (params.empty()) params = enumFormats(builder);

    // Its own camera or none: a session manager would otherwise link the stream to another camera
    // when this one goes, or is gone before the link is made.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial.c_str(),
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    stream = pw_stream_new(connection->core(), "pavisto-camera", props);
    if (!stream) return false;
    pw_stream_add_listener(stream, &listener, &events, this);

    failed = false;
    // Without AUTOCONNECT nothing links the stream to its target.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params.data(),
                          static_cast<std::uint32_t>(params.size())) < 0)
        return false;
    while (!negotiated && !failed && !connection->broken())
        if (!connection->waitUntil(until)) break;
    return negotiated.has_value() && !failed;
}

void NodeStream::Core::destroy() {
    sink = nullptr;
    if (!stream) return;
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
    stream = nullptr;
    slots.clear();
    negotiated.reset();
}

void NodeStream::Core::stateChanged(int state) {
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        failed = true;
        connection->signal();
    }
}

void NodeStream::Core::paramChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format) return;
    // A null format is the link going away; the frames stop with it.
    negotiated = parseFormat(param);
    if (param && !negotiated) failed = true;
    if (negotiated) {
        // Without our say the buffers may be the stream's small default, too small for a picture.
        std::uint8_t room[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
        // And a header on each buffer, for the time the camera made its picture.
        const spa_pod* params[] = {bufferParam(builder, *negotiated), headerParam(builder)};
        if (params[0] && params[1]) pw_stream_update_params(stream, params, 2);
    }
    connection->signal();
}

void NodeStream::Core::added(pw_buffer* buffer) {
    auto slot = std::make_shared<Slot>(connection);
    slot->buffer = buffer;
    slot->lendable = buffer->buffer && buffer->buffer->n_datas > 0;
    pw_mempool* pool = pw_core_get_mempool(connection->core());
    for (std::uint32_t i = 0; slot->lendable && i < buffer->buffer->n_datas; ++i) {
        const spa_data& data = buffer->buffer->datas[i];
        // The daemon's memory, mapped for the stream by libpipewire: held mapped for as long as a
        // frame over it lives, whatever becomes of the stream's buffers meanwhile.
        pw_memblock* block = data.type == SPA_DATA_MemPtr && data.data ? pw_mempool_find_ptr(pool, data.data) : nullptr;
        const auto offset = block ? offsetInFile(data.data) : std::nullopt;
        pw_memmap* pin = offset ? pw_memblock_map(block, PW_MEMMAP_FLAG_READ, static_cast<std::uint32_t>(*offset),
                                                  data.maxsize, nullptr)
                                : nullptr;
        if (pin)
            slot->pins.push_back(pin);
        else
            slot->lendable = false;
    }
    slots.push_back(std::move(slot));
}

void NodeStream::Core::removed(pw_buffer* buffer) {
    // A frame that holds it keeps its mapping; its return finds no slot to queue again.
    std::erase_if(slots, [&](const std::shared_ptr<Slot>& slot) { return slot->buffer == buffer; });
}

FramePtr NodeStream::Core::lend(const std::shared_ptr<Slot>& slot, std::chrono::steady_clock::time_point capturedAt) {
    if (!slot->lendable || negotiated->format == PixelFormat::jpeg) return nullptr;
    std::size_t lent = 0;
    for (const auto& each : slots) lent += each->lent;
    if (slots.size() < lent + 1 + buffersKept) return nullptr;
    // Held by the frame: the stream, and the slot with its hold on the memory. The last holder
    // hands the buffer back to the loop thread, from wherever it lets go.
    struct Lease {
        std::shared_ptr<Core> core;
        std::shared_ptr<Slot> slot;
        bool lent = false;
        ~Lease() {
            if (!lent) return;
            slot->returned = true;
            pw_loop_signal_event(pw_thread_loop_get_loop(core->connection->loop()), core->returns);
        }
    };
    auto lease = std::make_shared<Lease>(Lease{shared_from_this(), slot});
    FramePtr frame = FrameReader::lend(*negotiated, *slot->buffer->buffer, capturedAt, lease);
    if (frame) slot->lent = lease->lent = true;
    return frame;
}

void NodeStream::Core::process() {
    // Only the newest picture matters: older ones waiting behind it go straight back, so a slow
    // reader never falls behind the camera.
    pw_buffer* buffer = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
        if (buffer) pw_stream_queue_buffer(stream, buffer);
        buffer = next;
    }
    if (!buffer) return;
    if (!sink || !negotiated || !buffer->buffer) {
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    const auto capturedAt = madeAt(*buffer->buffer, std::chrono::steady_clock::now());
    FramePtr frame;
    for (const auto& slot : slots) {
        if (slot->buffer != buffer) continue;
        frame = lend(slot, capturedAt);
        break;
    }
    if (!frame) {
        frame = reader.read(*negotiated, *buffer->buffer, capturedAt);
        pw_stream_queue_buffer(stream, buffer);
    }
    if (frame) sink(std::move(frame));
}

void NodeStream::Core::takeBack() {
    for (const auto& slot : slots) {
        if (slot->lent && slot->returned.exchange(false)) {
            slot->lent = false;
            if (stream) pw_stream_queue_buffer(stream, slot->buffer);
        }
    }
    if (!closing) return;
    for (const auto& slot : slots)
        if (slot->lent) return;
    destroy();
}

NodeStream::NodeStream(std::shared_ptr<DaemonConnection> connection, std::string serial)
    : core_(std::make_shared<Core>(std::move(connection), std::move(serial))) {}

NodeStream::~NodeStream() { disconnect(); }

bool NodeStream::connect(std::chrono::milliseconds limit) {
    DaemonConnection::Lock lock(*core_->connection);
    return core_->connect(limit);
}

bool NodeStream::connected() {
    DaemonConnection::Lock lock(*core_->connection);
    return core_->negotiated.has_value();
}

std::optional<Negotiated> NodeStream::format() {
    DaemonConnection::Lock lock(*core_->connection);
    return core_->negotiated;
}

void NodeStream::deliver(Sink sink) {
    DaemonConnection::Lock lock(*core_->connection);
    core_->sink = std::move(sink);
}

void NodeStream::disconnect() {
    DaemonConnection::Lock lock(*core_->connection);
    core_->sink = nullptr;
    for (const auto& slot : core_->slots) {
        if (slot->lent) {
            // Frames still show the node's buffers: it must not fill them again before they go.
            core_->closing = true;
            return;
        }
    }
    core_->destroy();
}

}  // namespace pavisto::platform::pipewire
