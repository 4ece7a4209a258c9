// The PipeWire backend's own decisions, without a daemon: what a node's properties make of it,
// ids across arrivals and removals, the formats offered and read, and buffers into frames.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/pipewire/camera_list.h"
#include "platform/pipewire/frame_copy.h"
#include "platform/pipewire/node_identity.h"
#include "platform/pipewire/stream_formats.h"
#include "support/camera_patterns.h"

namespace pavisto::platform::pipewire {
namespace {

Properties cameraNode(const std::string& name, const std::string& serial) {
    return {{"media.class", "Video/Source"}, {"media.role", "Camera"}, {"node.name", name},
            {"node.description", name + " camera"}, {"object.serial", serial}};
}

TEST(NodeIdentity, ACameraIsAVideoSourceWithTheCameraRole) {
    EXPECT_TRUE(isCamera(cameraNode("a", "1")));
    Properties screen = cameraNode("a", "1");
    screen.erase("media.role");
    EXPECT_FALSE(isCamera(screen));
    Properties sink = cameraNode("a", "1");
    sink["media.class"] = "Video/Sink";
    EXPECT_FALSE(isCamera(sink));
}

TEST(NodeIdentity, ModelComesFromTheDeviceAsAUsbCameraReads) {
    const Properties node = {{"node.name", "v4l2_input.pci-0000_00_14.0-usb-0_2_1.0"},
                             {"node.description", "BRIO Ultra HD Webcam (V4L2)"}};
    const Properties device = {{"device.vendor.name", "Logitech, Inc."},
                               {"device.product.name", "BRIO Ultra HD Webcam"},
                               {"device.vendor.id", "0x046d"},
                               {"device.product.id", "0x085e"}};
    const DeviceInfo info = describe("id", node, device);
    EXPECT_EQ(info.name, "BRIO Ultra HD Webcam (V4L2)");
    EXPECT_EQ(info.model, "Logitech, Inc. BRIO Ultra HD Webcam (046d:085e)");
}

TEST(NodeIdentity, NamesAndModelsAreNeverEmpty) {
    const DeviceInfo bare = describe("id", {{"node.name", "n"}}, {});
    EXPECT_EQ(bare.name, "n");
    EXPECT_FALSE(bare.model.empty());
}

struct Events {
    int connected = 0;
    std::vector<std::optional<std::string>> gone;
};

CameraList watched(Events& events) {
    CameraList list;
    list.setHandlers([&] { ++events.connected; }, [&](std::optional<std::string> id) { events.gone.push_back(id); });
    return list;
}

TEST(CameraList, ArrivalsAreListedInOrderUnderTheirNodeNames) {
    Events events;
    CameraList list = watched(events);
    list.arrived(40, cameraNode("b", "41"), {});
    list.arrived(42, cameraNode("a", "43"), {});
    const auto devices = list.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "b");
    EXPECT_EQ(devices[1].id, "a");
    EXPECT_EQ(devices[0].name, "b camera");
    EXPECT_EQ(events.connected, 2);
    EXPECT_EQ(list.find("a")->serial, "43");
}

TEST(CameraList, RemovalReportsTheIdOnceAndOnlyForCameras) {
    Events events;
    CameraList list = watched(events);
    list.arrived(40, cameraNode("b", "41"), {});
    list.removed(99);
    EXPECT_TRUE(events.gone.empty());
    list.removed(40);
    list.removed(40);
    ASSERT_EQ(events.gone.size(), 1u);
    EXPECT_EQ(events.gone[0], "b");
    EXPECT_TRUE(list.devices().empty());
}

TEST(CameraList, ASharedNameGetsTheSerialAndAnAttachedIdNeverChanges) {
    Events events;
    CameraList list = watched(events);
    list.arrived(40, cameraNode("twin", "41"), {});
    list.arrived(42, cameraNode("twin", "43"), {});
    EXPECT_EQ(list.devices()[1].id, "twin#43");
    list.removed(40);
    EXPECT_EQ(list.devices()[0].id, "twin#43");
    // The name is free again: a camera coming back gets it.
    list.arrived(44, cameraNode("twin", "45"), {});
    EXPECT_EQ(list.devices()[1].id, "twin");
}

TEST(CameraList, ADaemonGoneIsEveryCameraUnplugged) {
    Events events;
    CameraList list = watched(events);
    list.arrived(40, cameraNode("a", "41"), {});
    list.arrived(42, cameraNode("b", "43"), {});
    list.removeAll();
    EXPECT_EQ(events.gone, (std::vector<std::optional<std::string>>{"a", "b"}));
    EXPECT_TRUE(list.devices().empty());
}

TEST(CameraList, ARepeatedArrivalIsNotANewCamera) {
    Events events;
    CameraList list = watched(events);
    list.arrived(40, cameraNode("b", "41"), {});
    list.arrived(40, cameraNode("b", "41"), {});
    EXPECT_EQ(list.devices().size(), 1u);
    EXPECT_EQ(events.connected, 1);
}

TEST(CameraList, ANodeWithoutANameIsListedUnderItsSerial) {
    Events events;
    CameraList list = watched(events);
    Properties node = cameraNode("", "77");
    node.erase("node.name");
    list.arrived(40, node, {});
    EXPECT_EQ(list.devices()[0].id, "pipewire-node-77");
}

TEST(StreamFormats, RawFormatsComeBeforeMotionJpeg) {
    std::uint8_t room[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    const auto params = enumFormats(builder);
    ASSERT_EQ(params.size(), 9u);
    std::uint32_t type = 0, subtype = 0;
    ASSERT_GE(spa_format_parse(params.front(), &type, &subtype), 0);
    EXPECT_EQ(subtype, SPA_MEDIA_SUBTYPE_raw);
    ASSERT_GE(spa_format_parse(params.back(), &type, &subtype), 0);
    EXPECT_EQ(subtype, SPA_MEDIA_SUBTYPE_mjpg);
}

const spa_pod* rawFormat(spa_pod_builder& builder, spa_video_format format, std::uint32_t width, std::uint32_t height) {
    spa_video_info_raw info{};
    info.format = format;
    info.size = {width, height};
    info.framerate = {30, 1};
    return spa_format_video_raw_build(&builder, SPA_PARAM_Format, &info);
}

TEST(StreamFormats, NegotiatedFormatsMapToFrameFormats) {
    std::uint8_t room[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    const auto nv12 = parseFormat(rawFormat(builder, SPA_VIDEO_FORMAT_NV12, 640, 480));
    ASSERT_TRUE(nv12);
    EXPECT_EQ(nv12->format, PixelFormat::nv12);
    EXPECT_EQ(nv12->width, 640);
    EXPECT_EQ(nv12->height, 480);
    EXPECT_FALSE(parseFormat(rawFormat(builder, SPA_VIDEO_FORMAT_GRAY8, 640, 480)));

    spa_video_info_mjpg mjpg{};
    mjpg.size = {1280, 720};
    const auto jpeg = parseFormat(spa_format_video_mjpg_build(&builder, SPA_PARAM_Format, &mjpg));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->format, PixelFormat::jpeg);
    EXPECT_FALSE(parseFormat(nullptr));
}

// A buffer as the stream hands it over: each block's bytes, with their chunks.
struct FakeBuffer {
    explicit FakeBuffer(std::vector<std::vector<std::uint8_t>> blocks, std::int32_t stride) : bytes(std::move(blocks)) {
        chunks.resize(bytes.size());
        datas.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            chunks[i] = {0, static_cast<std::uint32_t>(bytes[i].size()), i == 0 ? stride : 0, 0};
            datas[i].type = SPA_DATA_MemPtr;
            datas[i].maxsize = static_cast<std::uint32_t>(bytes[i].size());
            datas[i].data = bytes[i].data();
            datas[i].chunk = &chunks[i];
        }
        buffer.n_datas = static_cast<std::uint32_t>(datas.size());
        buffer.datas = datas.data();
    }
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<spa_chunk> chunks;
    std::vector<spa_data> datas;
    spa_buffer buffer{};
};

// A raw picture, which never reaches the JPEG reader.
FramePtr copyRaw(const Negotiated& format, const spa_buffer& buffer) {
    CameraJpegReader jpegs;
    return copyFrame(format, buffer, {}, jpegs);
}

TEST(FrameCopy, PackedPicturesKeepTheirStride) {
    FakeBuffer packed({std::vector<std::uint8_t>(40 * 3, 7)}, 40);  // 4x3 YUYV, rows padded to 40
    const auto frame = copyRaw({PixelFormat::yuyv, 4, 3}, packed.buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->stride, 40u);
    EXPECT_EQ(frame->data.get()[39], 7);
    // The copy is the frame's own.
    packed.bytes[0][0] = 1;
    EXPECT_EQ(frame->data.get()[0], 7);
}

TEST(FrameCopy, ASmallBlockIsNoPicture) {
    FakeBuffer cut({std::vector<std::uint8_t>(8192)}, 0);
    EXPECT_FALSE(copyRaw({PixelFormat::yuyv, 640, 480}, cut.buffer));
}

TEST(FrameCopy, PlanesInOneBlockFollowEachOther) {
    std::vector<std::uint8_t> block(4 * 4 + 2 * 2 * 2);  // 4x4 I420: Y, then U, then V
    std::memset(block.data(), 1, 16);
    std::memset(block.data() + 16, 2, 4);
    std::memset(block.data() + 20, 3, 4);
    FakeBuffer planar({block}, 4);
    const auto frame = copyRaw({PixelFormat::i420, 4, 4}, planar.buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->chromaStride, 2u);
    EXPECT_EQ(frame->chroma[0][0], 2);
    EXPECT_EQ(frame->chroma[1][3], 3);
}

TEST(FrameCopy, PlanesInBlocksOfTheirOwn) {
    FakeBuffer planar({std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>(8, 2)}, 4);  // 4x4 NV12
    planar.chunks[1].stride = 4;
    const auto frame = copyRaw({PixelFormat::nv12, 4, 4}, planar.buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->chroma[0][7], 2);
    EXPECT_TRUE(wellFormed(*frame));
}

TEST(FrameCopy, CameraJpegsAreDroppedOrMendedAsEveryCameraJpegIs) {
    constexpr int w = 64, h = 48;
    const auto jpeg = v4l2::testing::jpegOf(v4l2::testing::colourBars(w, h), w, h);
    auto cut = jpeg;
    cut.resize(jpeg.size() / 2);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool delivered;
    };
    const Case cases[] = {
        {"whole JPEG", jpeg, true},
        {"JPEG cut in half", cut, false},
        {"JPEG of another size than negotiated", v4l2::testing::jpegOf(v4l2::testing::colourBars(w, h + 8), w, h + 8),
         false},
        {"JPEG without its Huffman tables", v4l2::testing::withoutHuffmanTables(jpeg), true},
        {"no JPEG at all", {1, 2, 3, 4, 5}, false},
    };
    CameraJpegReader jpegs;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeBuffer buffer({row.bytes}, 0);
        const auto frame = copyFrame({PixelFormat::jpeg, w, h}, buffer.buffer, {}, jpegs);
        ASSERT_EQ(frame != nullptr, row.delivered);
        if (!frame) continue;
        // The whole file, with the tables a browser needs before its scan, and it decodes.
        EXPECT_EQ(std::vector<std::uint8_t>(frame->data.get(), frame->data.get() + frame->size), jpeg);
        tjhandle decoder = tjInitDecompress();
        std::vector<std::uint8_t> pixels(4u * w * h);
        EXPECT_EQ(tjDecompress2(decoder, frame->data.get(), frame->size, pixels.data(), w, 4 * w, h, TJPF_BGRA, 0), 0)
            << tjGetErrorStr2(decoder);
        tjDestroy(decoder);
        // The copy is the frame's own.
        EXPECT_NE(frame->data.get(), buffer.bytes[0].data());
    }
}

}  // namespace
}  // namespace pavisto::platform::pipewire
