/*
 * Publishes a PipeWire video source that offers raw YUY2 at several sizes and fills its buffers
 * with one constant byte. The constructor builds one format offer per size, connects the stream
 * and waits for the daemon. PipeWire then calls back: onParamChanged records the chosen format and
 * answers with buffer requirements, and onProcess uses the recorded width and height to fill
 * frames. Construction and destruction touch the stream under the connection's lock.
 */
#include "mode_camera.h"

#include <algorithm>
#include <cstring>

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace pavisto::testing {

// PipeWire keeps pointers to both members after registration, so they live on the heap and must
// outlast the stream.
struct ModeCamera::Hook {
    spa_hook listener{};
    pw_stream_events events{};
};

ModeCamera::ModeCamera(const std::string& name, std::vector<OfferedSize> sizes, RangeOffer ranges)
    : connection_(platform::pipewire::DaemonConnection::open()), hook_(std::make_unique<Hook>()) {
    if (!connection_) return;
    hook_->events.version = PW_VERSION_STREAM_EVENTS;
    hook_->events.param_changed = &ModeCamera::onParamChanged;
    hook_->events.process = &ModeCamera::onProcess;
    platform::pipewire::DaemonConnection::Lock lock(*connection_);
    const std::string nodeName = "test-camera." + name;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                                             PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             name.c_str(), nullptr);
    // The stream takes ownership of props, so nothing here frees them, even when creation fails.
    stream_ = pw_stream_new(connection_->core(), "pavisto-test-camera", props);
    if (!stream_) return;
    pw_stream_add_listener(stream_, &hook_->listener, &hook_->events, this);
    // The finished pods stay in this array and params only points into it, so it must live until
    // the connect call.
    std::uint8_t room[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    std::vector<const spa_pod*> params;
    for (const OfferedSize& size : sizes) {
        const spa_rectangle extent{size.width, size.height};
        const spa_fraction rate{size.rate, 1};
        spa_pod_frame object, choice;
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2),
                            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&extent),
                            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
        if (ranges != RangeOffer::unnamed) {
            // Full range the default, as a node whose camera gives either might have it.
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_colorRange, 0);
            spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
            spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_RANGE_0_255);
            // An Enum choice lists its default first, then the alternatives, hence the repeat:
            // fullOrVideo gives full as default with {full, video} to pick from, fullOnly gives
            // {full}.
            spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_RANGE_0_255);
            if (ranges == RangeOffer::fullOrVideo) spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_RANGE_16_235);
            spa_pod_builder_pop(&builder, &choice);
        }
        params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object)));
    }
    // Mapping lets onProcess write through block.data even when the memory is a file descriptor.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params.data(),
                          static_cast<std::uint32_t>(params.size())) < 0 ||
        !connection_->sync(std::chrono::seconds(2))) {
        // Unlink the hook while the stream whose listener list holds it still exists. Clearing
        // stream_ afterwards makes ok() false and stops the destructor from destroying it twice.
        spa_hook_remove(&hook_->listener);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
}

ModeCamera::~ModeCamera() {
    if (!connection_) return;
    // This local lock is released before the members are destroyed, so hook_ and connection_
    // outlive the stream.
    platform::pipewire::DaemonConnection::Lock lock(*connection_);
    if (!stream_) return;
    spa_hook_remove(&hook_->listener);
    pw_stream_destroy(stream_);
}

void ModeCamera::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<ModeCamera*>(data);
    spa_video_info_raw info{};
    // A null param means the format was cleared; the last size and range are then kept.
    if (id != SPA_PARAM_Format || !param || spa_format_video_raw_parse(param, &info) < 0) return;
    self->width_ = info.size.width;
    self->height_ = info.size.height;
    self->range_ = info.color_range;
    std::uint8_t room[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    // YUY2 takes two bytes per pixel: 640x480 needs 614400 bytes with a stride of 1280.
    const auto bytes = static_cast<std::int32_t>(2 * self->width_ * self->height_);
    const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_size, SPA_POD_Int(bytes), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<std::int32_t>(2 * self->width_)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(self->stream_, &buffers, 1);
}

void ModeCamera::onProcess(void* data) {
    auto* self = static_cast<ModeCamera*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (!buffer) return;
    spa_data& block = buffer->buffer->datas[0];
    const std::uint32_t bytes = 2 * self->width_ * self->height_;
    if (block.data && block.maxsize >= bytes) {
        // With luma and both chroma samples at 128, the picture is mid grey.
        std::memset(block.data, 0x80, bytes);
        block.chunk->offset = 0;
        block.chunk->size = bytes;
        block.chunk->stride = static_cast<std::int32_t>(2 * self->width_);
    } else if (block.chunk) {
        // An unmapped or too small block goes out marked empty.
        block.chunk->size = 0;
    }
    // Filled or empty, the buffer goes back, or the stream would run out of buffers to dequeue.
    pw_stream_queue_buffer(self->stream_, buffer);
}

}  // namespace pavisto::testing
