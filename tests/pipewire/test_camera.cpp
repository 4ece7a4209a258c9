// A camera node for the PipeWire tests, as a webcam's would be: a Video/Source node with the camera
// role that drives its own graph at its frame rate, offers one format, and serves every consumer
// that comes, one after the other or several at once. GStreamer's provider (pipewiresink
// mode=provide) stops for good once a consumer leaves while holding its buffers, which no real
// camera does.
//
// usage: pipewire_test_camera NAME [FORMAT [WIDTHxHEIGHT [RATE]]]
//   FORMAT: YUY2, UYVY, NV12, I420, RGB, BGR, BGRx, BGRA or MJPG; defaults: YUY2 1280x720 30
// Each frame shows colour bars with a white block that moves a step per frame. The node lives until
// the process is ended (SIGTERM or SIGINT).

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/buffers.h>
#include <spa/buffer/meta.h>
#include <turbojpeg.h>
#include <time.h>

namespace {

struct Camera {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    std::string format;
    int width = 0, height = 0, rate = 0;
    std::vector<std::uint8_t> picture;  // BGRx
    std::uint64_t frames = 0;
    tjhandle jpeg = nullptr;
};

constexpr std::size_t room = 4096;

bool raw(const std::string& format) { return format != "MJPG"; }

std::size_t frameBytes(const Camera& c) {
    const auto pixels = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    if (c.format == "MJPG") return tjBufSize(c.width, c.height, TJSAMP_422);
    if (c.format == "YUY2" || c.format == "UYVY") return 4 * ((static_cast<std::size_t>(c.width) + 1) / 2) * c.height;
    if (c.format == "NV12" || c.format == "I420") return pixels + 2 * ((c.width + 1) / 2) * ((c.height + 1) / 2);
    if (c.format == "RGB" || c.format == "BGR") return 3 * pixels;
    return 4 * pixels;
}

int stride(const Camera& c) {
    if (c.format == "YUY2" || c.format == "UYVY") return 4 * ((c.width + 1) / 2);
    if (c.format == "NV12" || c.format == "I420") return c.width;
    if (c.format == "RGB" || c.format == "BGR") return 3 * c.width;
    return 4 * c.width;
}

void paint(Camera& c) {
    static constexpr std::uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x101010};
    const int block = std::max(8, c.width / 16);
    const int at = static_cast<int>((c.frames * 8) % static_cast<std::uint64_t>(std::max(1, c.width - block)));
    for (int y = 0; y < c.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(c.picture.data() + static_cast<std::size_t>(y) * 4 * c.width);
        for (int x = 0; x < c.width; ++x) {
            const bool white = y < block && x >= at && x < at + block;
            row[x] = 0xFF000000 | (white ? 0xFFFFFF : bars[x * 8 / c.width]);
        }
    }
}

// Fills `out` with the frame in the offered format; the bytes used.
std::size_t fill(Camera& c, std::uint8_t* out, std::size_t size) {
    paint(c);
    const std::uint8_t* bgrx = c.picture.data();
    const int in = 4 * c.width, w = c.width, h = c.height, s = stride(c);
    if (c.format == "MJPG") {
        unsigned long length = size;
        if (tjCompress2(c.jpeg, bgrx, w, in, h, TJPF_BGRX, &out, &length, TJSAMP_422, 85, TJFLAG_NOREALLOC) != 0) return 0;
        return length;
    }
    const std::size_t needed = frameBytes(c);
    if (size < needed) return 0;
    std::uint8_t* chroma = out + static_cast<std::size_t>(s) * h;
    const int chromaRows = (h + 1) / 2, half = (w + 1) / 2;
    if (c.format == "YUY2") libyuv::ARGBToYUY2(bgrx, in, out, s, w, h);
    else if (c.format == "UYVY") libyuv::ARGBToUYVY(bgrx, in, out, s, w, h);
    else if (c.format == "NV12") libyuv::ARGBToNV12(bgrx, in, out, s, chroma, 2 * half, w, h);
    else if (c.format == "I420")
        libyuv::ARGBToI420(bgrx, in, out, s, chroma, half, chroma + static_cast<std::size_t>(half) * chromaRows, half, w, h);
    else if (c.format == "RGB") libyuv::ARGBToRAW(bgrx, in, out, s, w, h);
    else if (c.format == "BGR") libyuv::ARGBToRGB24(bgrx, in, out, s, w, h);
    else std::memcpy(out, bgrx, needed);
    return needed;
}

const spa_pod* formatParam(spa_pod_builder& b, const Camera& c) {
    static const std::map<std::string, spa_video_format> formats = {
        {"YUY2", SPA_VIDEO_FORMAT_YUY2}, {"UYVY", SPA_VIDEO_FORMAT_UYVY}, {"NV12", SPA_VIDEO_FORMAT_NV12},
        {"I420", SPA_VIDEO_FORMAT_I420}, {"RGB", SPA_VIDEO_FORMAT_RGB},   {"BGR", SPA_VIDEO_FORMAT_BGR},
        {"BGRx", SPA_VIDEO_FORMAT_BGRx}, {"BGRA", SPA_VIDEO_FORMAT_BGRA},
    };
    const spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height));
    const spa_fraction rate = SPA_FRACTION(static_cast<std::uint32_t>(c.rate), 1);
    if (!raw(c.format)) {
        spa_video_info_mjpg info{};
        info.size = size;
        info.framerate = rate;
        return spa_format_video_mjpg_build(&b, SPA_PARAM_EnumFormat, &info);
    }
    spa_video_info_raw info{};
    info.format = formats.at(c.format);
    info.size = size;
    info.framerate = rate;
    return spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* c = static_cast<Camera*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    std::uint8_t buffer[room];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(frameBytes(*c))),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(raw(c->format) ? stride(*c) : 0), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // A header on each buffer for the time the picture was made, as a V4L2 camera's node stamps it.
    const auto* header = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    const spa_pod* params[] = {buffers, header};
    pw_stream_update_params(c->stream, params, 2);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* c = static_cast<Camera*>(data);
    // Frames are made only while somebody watches, at the camera's own pace.
    timespec first{}, interval{};
    if (state == PW_STREAM_STATE_STREAMING) {
        first.tv_nsec = 1;
        interval.tv_sec = c->rate == 1 ? 1 : 0;
        interval.tv_nsec = c->rate == 1 ? 0 : 1'000'000'000L / c->rate;
    }
    pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->timer, &first, &interval, false);
}

void onProcess(void* data) {
    auto* c = static_cast<Camera*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(c->stream);
    // Every buffer is with a consumer: this frame is dropped, as a camera drops it.
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    if (!d.data) {
        pw_stream_queue_buffer(c->stream, buffer);
        return;
    }
    timespec made{};
    clock_gettime(CLOCK_MONOTONIC, &made);
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header))))
        header->pts = SPA_TIMESPEC_TO_NSEC(&made);
    const std::size_t used = fill(*c, static_cast<std::uint8_t*>(d.data), d.maxsize);
    ++c->frames;
    d.chunk->offset = 0;
    d.chunk->size = static_cast<std::uint32_t>(used);
    d.chunk->stride = raw(c->format) ? stride(*c) : 0;
    pw_stream_queue_buffer(c->stream, buffer);
}

void onTimer(void* data, std::uint64_t) {
    auto* c = static_cast<Camera*>(data);
    pw_stream_trigger_process(c->stream);
}

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Camera*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: %s NAME [FORMAT [WIDTHxHEIGHT [RATE]]]\n", argv[0]);
        return 2;
    }
    Camera c;
    const std::string name = argv[1];
    c.format = argc > 2 ? argv[2] : "YUY2";
    const std::string size = argc > 3 ? argv[3] : "1280x720";
    c.rate = argc > 4 ? std::atoi(argv[4]) : 30;
    if (std::sscanf(size.c_str(), "%dx%d", &c.width, &c.height) != 2 || c.width < 2 || c.height < 2 || c.rate < 1 ||
        (c.format != "MJPG" && c.format != "YUY2" && c.format != "UYVY" && c.format != "NV12" && c.format != "I420" &&
         c.format != "RGB" && c.format != "BGR" && c.format != "BGRx" && c.format != "BGRA")) {
        std::fprintf(stderr, "pipewire_test_camera: bad format, size or rate\n");
        return 2;
    }
    c.picture.resize(static_cast<std::size_t>(c.width) * c.height * 4);
    c.jpeg = tjInitCompress();

    pw_init(&argc, &argv);
    c.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(c.loop);
    pw_loop_add_signal(loop, SIGINT, onSignal, &c);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &c);
    c.timer = pw_loop_add_timer(loop, onTimer, &c);

    // Without a serial the node has no stable name of its own: one from the name, as a device's
    // would come from its hardware.
    std::string node = "test-camera.";
    for (char ch : name) node += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                                             PW_KEY_NODE_NAME, node.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
                                             PW_KEY_DEVICE_PRODUCT_NAME, name.c_str(), PW_KEY_DEVICE_VENDOR_NAME, "Test",
                                             nullptr);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        return e;
    }();
    c.stream = pw_stream_new_simple(loop, "pipewire_test_camera", props, &events, &c);
    std::uint8_t buffer[room];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {formatParam(b, c)};
    // A driver, as a camera is: the graph runs at its pace.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (!c.stream || pw_stream_connect(c.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        std::fprintf(stderr, "pipewire_test_camera: no PipeWire daemon took the node\n");
        return 1;
    }
    pw_main_loop_run(c.loop);
    pw_stream_destroy(c.stream);
    pw_main_loop_destroy(c.loop);
    tjDestroy(c.jpeg);
    pw_deinit();
    return 0;
}
