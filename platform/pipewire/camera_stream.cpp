#include "platform/pipewire/camera_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/pipewire/frame_copy.h"
#include "platform/pipewire/node_formats.h"

namespace pavisto::platform::pipewire {
namespace {

// The node's best modes offered one by one, so negotiation falls back in our order; a camera's
// few good ones come well within this.
constexpr std::size_t mostModesOffered = 32;

}  // namespace

struct CameraStream::Hook {
    spa_hook listener{};
    pw_stream_events events{};
};

CameraStream::CameraStream(std::shared_ptr<Connection> connection, std::string serial)
    : connection_(std::move(connection)), serial_(std::move(serial)), hook_(std::make_unique<Hook>()) {
    hook_->events.version = PW_VERSION_STREAM_EVENTS;
    hook_->events.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
        onStateChanged(data, old, state, error);
    };
    hook_->events.param_changed = &CameraStream::onParamChanged;
    hook_->events.process = &CameraStream::onProcess;
}

CameraStream::~CameraStream() { disconnect(); }

bool CameraStream::connect(std::chrono::milliseconds limit) {
    Connection::Lock lock(*connection_);
    if (stream_) return negotiated_.has_value();
    if (connection_->broken()) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    // The node's own modes ranked as a V4L2 camera's are, so a camera is opened at the same mode
    // whichever backend reads it; the open offer where they cannot be read.
    std::vector<std::uint8_t> room(16384);
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room.data(), static_cast<std::uint32_t>(room.size()));
    std::vector<const spa_pod*> params;
    if (const auto modes = nodeModes(*connection_, serial_, until))
        params = modeFormats(builder, offerOrder(*modes, mostModesOffered));
    if (params.empty()) params = enumFormats(builder);

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial_.c_str(),
                                             nullptr);
    stream_ = pw_stream_new(connection_->core(), "pavisto-camera", props);
    if (!stream_) return false;
    pw_stream_add_listener(stream_, &hook_->listener, &hook_->events, this);

    failed_ = false;
    // Without AUTOCONNECT nothing links the stream to its target.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params.data(),
                          static_cast<std::uint32_t>(params.size())) < 0)
        return false;
    while (!negotiated_ && !failed_ && !connection_->broken())
        if (!connection_->waitUntil(until)) break;
    return negotiated_.has_value() && !failed_;
}

bool CameraStream::connected() {
    Connection::Lock lock(*connection_);
    return negotiated_.has_value();
}

std::optional<Negotiated> CameraStream::format() {
    Connection::Lock lock(*connection_);
    return negotiated_;
}

void CameraStream::deliver(Sink sink) {
    Connection::Lock lock(*connection_);
    sink_ = std::move(sink);
}

void CameraStream::disconnect() {
    Connection::Lock lock(*connection_);
    sink_ = nullptr;
    if (!stream_) return;
    spa_hook_remove(&hook_->listener);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    negotiated_.reset();
}

void CameraStream::onStateChanged(void* data, int, int state, const char*) {
    auto* self = static_cast<CameraStream*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        self->failed_ = true;
        self->connection_->signal();
    }
}

void CameraStream::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CameraStream*>(data);
    if (id != SPA_PARAM_Format) return;
    // A null format is the link going away; the frames stop with it.
    self->negotiated_ = parseFormat(param);
    if (param && !self->negotiated_) self->failed_ = true;
    if (self->negotiated_) {
        // Without our say the buffers may be the stream's small default, too small for a picture.
        std::uint8_t room[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
        // And a header on each buffer, for the time the camera made its picture.
        const spa_pod* params[] = {bufferParam(builder, *self->negotiated_), headerParam(builder)};
        if (params[0] && params[1]) pw_stream_update_params(self->stream_, params, 2);
    }
    self->connection_->signal();
}

void CameraStream::onProcess(void* data) {
    auto* self = static_cast<CameraStream*>(data);
    // Only the newest picture matters: older ones waiting behind it go straight back, so a slow
    // reader never falls behind the camera.
    pw_buffer* buffer = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
        if (buffer) pw_stream_queue_buffer(self->stream_, buffer);
        buffer = next;
    }
    if (!buffer) return;
    FramePtr frame;
    if (self->sink_ && self->negotiated_ && buffer->buffer)
        frame = copyFrame(*self->negotiated_, *buffer->buffer,
                          madeAt(*buffer->buffer, std::chrono::steady_clock::now()), self->jpegs_, self->buffers_);
    pw_stream_queue_buffer(self->stream_, buffer);
    if (frame) self->sink_(std::move(frame));
}

}  // namespace pavisto::platform::pipewire
