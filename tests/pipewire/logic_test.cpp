// The PipeWire backend's own decisions, without a daemon: what a node's properties make of it,
// ids across arrivals and removals, the formats offered and read, and buffers into frames.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/device_roster.h"
#include "platform/pipewire/frame_reader.h"
#include "platform/pipewire/node_identity.h"
#include "platform/pipewire/stream_formats.h"
#include "support/camera_patterns.h"

namespace pavisto::platform::pipewire {
namespace {

// A node that isCamera accepts, so that each test can take one property away or change it and see
// the answer turn. Neither the class nor the role depends on the arguments.
Properties cameraNode(const std::string& name, const std::string& serial) {
    return {{"media.class", "Video/Source"}, {"media.role", "Camera"}, {"node.name", name},
            {"node.description", name + " camera"}, {"object.serial", serial}};
}

// Both properties count: the copy without a role is refused though it is still a Video/Source, and
// the sink is refused though it still has the Camera role.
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
    const Properties node = {{"node.name", "libcamera_input.usb-0000_00_14.0-2"},
                             {"node.description", "BRIO Ultra HD Webcam"}};
    // The ids carry the "0x" prefix here and lose it in the model, so "0x046d" and "0x085e" come
    // out as "(046d:085e)".
    const Properties device = {{"device.vendor.name", "Logitech, Inc."},
                               {"device.product.name", "BRIO Ultra HD Webcam"},
                               {"device.vendor.id", "0x046d"},
                               {"device.product.id", "0x085e"}};
    // The null last argument means there is no sysfs lookup, so the identity is built from the two
    // property sets alone. The serial "7" goes unused because the node has a name.
    const NodeIdentity identity = identify(node, device, "7", nullptr);
    EXPECT_EQ(identity.id, "libcamera_input.usb-0000_00_14.0-2");
    EXPECT_EQ(identity.name, "BRIO Ultra HD Webcam");
    EXPECT_EQ(identity.model, "Logitech, Inc. BRIO Ultra HD Webcam (046d:085e)");
}

// The fallbacks, from best to last: the name is the description, else node.name, else the id.
// Without node.name the id is made from the serial, so serial "77" gives "pipewire-node-77" and
// two unnamed nodes with different serials stay apart.
TEST(NodeIdentity, NamesAndModelsAreNeverEmpty) {
    const NodeIdentity named = identify({{"node.name", "n"}}, {}, "7", nullptr);
    EXPECT_EQ(named.id, "n");
    EXPECT_EQ(named.name, "n");
    // Without a device or a description there is nothing to build a model from, so only its not
    // being empty is checked, not its wording.
    EXPECT_FALSE(named.model.empty());
    const NodeIdentity bare = identify({}, {}, "77", nullptr);
    EXPECT_EQ(bare.id, "pipewire-node-77");
    EXPECT_EQ(bare.name, "pipewire-node-77");
}

// Nodes name themselves as they please; what they say reaches every devices event.
TEST(NodeIdentity, NamesModelsAndIdsAreRepairedToText) {
    // Three ways for UTF-8 to be broken: bytes that can never occur in it (ff fe), a lead byte
    // followed by a plain character (c3 then a bracket), and a three-byte sequence that ends after
    // two (e2 82).
    const NodeIdentity identity = identify({{"node.name", "cam\xff\xfe"}, {"node.description", "Bad \xc3(name"}},
                                           {{"device.vendor.name", "\xe2\x82"}, {"device.product.name", "Cam"}}, "7",
                                           nullptr);
    for (const std::string& text : {identity.id, identity.name, identity.model}) {
        // The text is put between quotes unescaped, so this fails on invalid UTF-8 and also on a
        // stray quote, backslash or control character.
        EXPECT_TRUE(nlohmann::json::accept("\"" + text + "\"")) << text;
        // With its default settings dump() throws on invalid UTF-8, which is how a bad name would
        // show up when an event is written out.
        EXPECT_NO_THROW(nlohmann::json(text).dump()) << text;
    }
    // Repair replaces or drops only what is broken; the readable start of the name stays, so the
    // id can still be recognised.
    EXPECT_TRUE(identity.id.starts_with("cam"));
}

// What wireplumber publishes of the kernel's cameras (pipewire 0.3.65, wireplumber 0.4.13), and
// what sysfs says of them where it can be read.
Properties v4l2Node(const std::string& devnode, const std::string& busInfo) {
    // The node name, description and card are the same for each devnode. Two such nodes differ
    // only in their path and bus info, so node.name alone could not tell them apart.
    return {{"media.class", "Video/Source"},         {"media.role", "Camera"},
            {"node.name", "v4l2_input.platform-vivid.0"}, {"node.description", "vivid (V4L2)"},
            {"api.v4l2.path", devnode},               {"api.v4l2.cap.bus_info", busInfo},
            {"api.v4l2.cap.card", "vivid"},           {"api.v4l2.cap.driver", "vivid"}};
}
// The sysfs path is published without its "/sys" mount point, which identify puts in front before
// it asks for the device. No vendor or ids are given, so the model is just "vivid".
Properties vividDevice(const std::string& node) {
    return {{"device.api", "v4l2"},
            {"device.bus-path", "platform-vivid.0"},
            {"device.sysfs.path", "/devices/platform/vivid.0/video4linux/" + node},
            {"device.product.name", "vivid"}};
}
// What a sysfs lookup returns for a vivid camera. The USB fields stay empty, which leads to the
// by-path name: ancestor "vivid.0" on the platform bus and index "0" give
// "platform-vivid.0-video-index0".
UdevDevice vividInSysfs(const std::string& node) {
    UdevDevice device;
    device.syspath = "/sys/devices/platform/vivid.0/video4linux/" + node;
    device.devpath = "/devices/platform/vivid.0/video4linux/" + node;
    device.sysname = node;
    device.devnode = "/dev/" + node;
    device.index = "0";
    device.ancestors = {{"platform", "", "vivid.0"}, {"", "", "platform"}};
    return device;
}

// The same camera has the same id whichever backend lists it: udev's by-id name where the USB
// hardware has a serial number, else its by-path name, else its sysfs path; from sysfs where it
// can be read, else from what the session manager publishes of it.
TEST(NodeIdentity, AKernelCameraIsNamedAsTheV4l2BackendNamesIt) {
    UdevDevice usb;
    usb.syspath = "/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/video4linux/video2";
    // Cuts off the four characters of "/sys", leaving the path in the form that udev calls devpath
    // and the session manager publishes.
    usb.devpath = usb.syspath.substr(4);
    usb.sysname = "video2";
    usb.index = "0";
    // Ancestors run from the nearest outwards: the interface, the camera itself, the root hub,
    // then the controller. The camera and the hub are both "usb_device", so the order decides
    // which one is the camera.
    usb.ancestors = {{"usb", "usb_interface", "1-1:1.0"}, {"usb", "usb_device", "1-1"}, {"usb", "usb_device", "usb1"},
                     {"platform", "", "dummy_hcd.0"}};
    // Blanks, slashes and brackets are there on purpose: each becomes an underscore in the id.
    // "Test Cam (HD)" turns into "Test_Cam__HD_", and joining the serial with one more underscore
    // gives the double one before "SN_0042_A".
    usb.usbManufacturer = "Acme Video/Labs";
    usb.usbProduct = "Test Cam (HD)";
    usb.usbSerial = "SN 0042/A";
    usb.usbVendorId = "1209";
    usb.usbProductId = "0001";
    Properties usbNode = v4l2Node("/dev/video2", "usb-dummy_hcd.0-1");
    usbNode["api.v4l2.cap.card"] = "Test Cam (HD)";
    usbNode["api.v4l2.cap.driver"] = "uvcvideo";
    // The published ids differ from those in sysfs, so the model shows which source was used:
    // "(1209:0001)" when sysfs was read, "(120:000)" when it was hidden.
    const Properties usbDevice = {{"device.bus", "usb"},
                                  {"device.bus-path", "platform-dummy_hcd.0-usb-0:1:1.0"},
                                  {"device.serial", "Acme_Video_Labs_Test_Cam__HD__SN_0042_A"},
                                  {"device.sysfs.path", usb.devpath},
                                  {"device.vendor.id", "0x120"},
                                  {"device.product.id", "0x000"}};
    const Properties loopbackNode = v4l2Node("/dev/video42", "platform:v4l2loopback-000");
    // This bus path is a whole sysfs path rather than a by-path name. The id expected for it is
    // therefore the device's sysfs path, with no "-video-index0" added.
    const Properties loopbackDevice = {{"device.bus-path", "/sys/devices/virtual/video4linux/video42"},
                                       {"device.sysfs.path", "/devices/virtual/video4linux/video42"}};
    // One row per camera and per view of it. An empty `sysfs` is a lookup that finds nothing, so
    // pairs of rows with the same properties show what changes when sysfs cannot be read.
    const struct {
        const char* what;
        Properties node, device;
        std::optional<UdevDevice> sysfs;
        std::string id, name, model, busInfo, sysname;
    } rows[] = {
        {"vivid, sysfs read", v4l2Node("/dev/video1", "platform:vivid-001"), vividDevice("video1"), vividInSysfs("video1"),
         "platform-vivid.0-video-index0", "vivid", "vivid", "platform:vivid-001", "video1"},
        {"vivid, sysfs hidden", v4l2Node("/dev/video1", "platform:vivid-001"), vividDevice("video1"), std::nullopt,
         "platform-vivid.0-video-index0", "vivid", "vivid", "platform:vivid-001", "video1"},
        {"USB with a serial number, sysfs read", usbNode, usbDevice, usb,
         "usb-Acme_Video_Labs_Test_Cam__HD__SN_0042_A-video-index0", "Test Cam (HD)",
         "Acme Video/Labs Test Cam (HD) (1209:0001)", "usb-dummy_hcd.0-1", "video2"},
        {"USB, sysfs hidden: by its path", usbNode, usbDevice, std::nullopt,
         "platform-dummy_hcd.0-usb-0:1:1.0-video-index0", "Test Cam (HD)", "(120:000)", "usb-dummy_hcd.0-1", "video2"},
        {"a virtual node, sysfs hidden", loopbackNode, loopbackDevice, std::nullopt,
         "/devices/virtual/video4linux/video42", "vivid", "vivid", "platform:v4l2loopback-000", "video42"},
        // wireplumber recreating a camera drops its device first: the node alone, found in sysfs by
        // its name.
        {"the node without its device", v4l2Node("/dev/video1", "platform:vivid-001"), {}, vividInSysfs("video1"),
         "platform-vivid.0-video-index0", "vivid", "vivid", "platform:vivid-001", "video1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string asked;
        // The lookup notes the path it was asked for and answers from the row, so both the
        // question and the use made of the answer can be checked without a real sysfs.
        const NodeIdentity identity = identify(row.node, row.device, "39", [&](const std::string& syspath) {
            asked = syspath;
            return row.sysfs;
        });
        // The device's own sysfs path is asked for when it is published. Otherwise the node's
        // device name leads to the class directory: "/dev/video1" gives
        // "/sys/class/video4linux/video1". The question is asked in the hidden rows too, where the
        // answer is empty.
        EXPECT_EQ(asked, row.device.contains("device.sysfs.path") ? "/sys" + row.device.at("device.sysfs.path")
                                                                  : "/sys/class/video4linux/" + row.sysname);
        EXPECT_EQ(identity.id, row.id);
        EXPECT_EQ(identity.name, row.name);
        EXPECT_EQ(identity.model, row.model);
        EXPECT_EQ(identity.busInfo, row.busInfo);
        EXPECT_EQ(identity.sysname, row.sysname);
    }
}

// A node as the backend lists it.
DeviceRoster::Listing listing(std::uint32_t global, const Properties& node, const Properties& device = {}) {
    // Derived from the global id but never equal to it: global 38 has serial "39". Different
    // globals therefore give different serials, which is what keeps listings apart in the roster.
    const std::string serial = std::to_string(global + 1);
    const NodeIdentity identity = identify(node, device, serial, nullptr);
    return {{serial, identity.id, identity.busInfo, identity.sysname}, identity.name, identity.model};
}

// vivid's two instances share their bus path: found together, both get their bus location, as
// V4L2 names them; unplugged and plugged back one at a time, each gets the id it had. (How ids
// are kept and reported is the seam's roster's, tests/platform.)
TEST(NodeIdentity, KernelCamerasOfOneIdAreToldApartAsV4l2TellsThem) {
    int connected = 0;
    DeviceRoster cameras;
    // Only the first handler matters here; it counts how often the roster reports cameras as
    // connected.
    cameras.setHandlers([&] { ++connected; }, [](std::optional<std::string>) {});
    // Both go into one call. Added one by one, the first would be listed before its twin was
    // known, and there would be two reports instead of one.
    cameras.add({listing(38, v4l2Node("/dev/video0", "platform:vivid-000"), vividDevice("video0")),
                 listing(40, v4l2Node("/dev/video1", "platform:vivid-001"), vividDevice("video1"))});
    // The id both would have had, then a hyphen and the bus info, which is the one part that
    // differs: "platform:vivid-000" against "platform:vivid-001".
    const std::vector<std::string> together = {"platform-vivid.0-video-index0-platform:vivid-000",
                                               "platform-vivid.0-video-index0-platform:vivid-001"};
    // Ids in the order the roster lists its cameras, read afresh on each call.
    auto ids = [&] {
        std::vector<std::string> found;
        for (const DeviceInfo& device : cameras.devices()) found.push_back(device.id);
        return found;
    };
    EXPECT_EQ(ids(), together);
    EXPECT_EQ(connected, 1) << "cameras that came together are one plug";
    for (int round = 0; round < 5; ++round) {
        cameras.removeAll();
        // Each round uses new globals, 50 and 52, then 54 and 56, up to 66 and 68. The serials are
        // new as well, so an id that comes back cannot have been found by serial.
        const std::uint32_t global = 50 + 4 * round;
        // This camera arrives while its twin is away, so nothing clashes at that moment. It must
        // still get the longer id it was given before, not the short one.
        cameras.add({listing(global + 2, v4l2Node("/dev/video1", "platform:vivid-001"), vividDevice("video1"))});
        cameras.add({listing(global, v4l2Node("/dev/video0", "platform:vivid-000"), vividDevice("video0"))});
        // The list follows arrival, and video1 was added first, hence the reversed order.
        EXPECT_EQ(ids(), (std::vector<std::string>{together[1], together[0]})) << "round " << round;
    }
}

TEST(StreamFormats, RawFormatsComeBeforeMotionJpeg) {
    std::uint8_t room[4096];
    // The builder writes into `room`, and the parameters it returns point into that array, so
    // `room` has to outlive them and be large enough for all nine.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    const auto params = enumFormats(builder);
    ASSERT_EQ(params.size(), 9u);
    std::uint32_t type = 0, subtype = 0;
    // spa_format_parse returns a negative value on failure. The check comes first so that a
    // subtype left at 0 is not compared as if it had been read.
    ASSERT_GE(spa_format_parse(params.front(), &type, &subtype), 0);
    EXPECT_EQ(subtype, SPA_MEDIA_SUBTYPE_raw);
    ASSERT_GE(spa_format_parse(params.back(), &type, &subtype), 0);
    EXPECT_EQ(subtype, SPA_MEDIA_SUBTYPE_mjpg);
}

// A fixed format such as a stream is told once negotiation is done. The result lies in the
// builder's memory and is valid only as long as that is.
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
    // Grey is a valid SPA format but no frame format stands for it, so parsing yields nothing
    // rather than a wrong layout.
    EXPECT_FALSE(parseFormat(rawFormat(builder, SPA_VIDEO_FORMAT_GRAY8, 640, 480)));

    // Only the size is filled in: a Motion-JPEG format has to be read even when no frame rate
    // comes with it.
    spa_video_info_mjpg mjpg{};
    mjpg.size = {1280, 720};
    const auto jpeg = parseFormat(spa_format_video_mjpg_build(&builder, SPA_PARAM_Format, &mjpg));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->format, PixelFormat::jpeg);
    // A null parameter yields nothing and is not dereferenced.
    EXPECT_FALSE(parseFormat(nullptr));
}

// One property's value as a node offers it: fixed (SPA_CHOICE_None) or a choice among `values`.
using Value = std::function<void(spa_pod_builder&)>;

// The returned function owns copies of its values, so it can be kept in a table and run later on
// any builder. SPA reads a choice by position: the default comes first, then minimum and maximum
// for a range, a step after those, or the alternatives for an enumeration.
template <typename T>
Value offered(std::uint32_t choice, std::vector<T> values, void (*add)(spa_pod_builder*, const T&)) {
    return [=](spa_pod_builder& b) {
        spa_pod_frame frame;
        // A fixed value is written bare. Anything else is wrapped in a choice, which must be
        // popped after its values so that its size is filled in.
        if (choice != SPA_CHOICE_None) spa_pod_builder_push_choice(&b, &frame, choice, 0);
        for (const T& value : values) add(&b, value);
        if (choice != SPA_CHOICE_None) spa_pod_builder_pop(&b, &frame);
    };
}

Value ids(std::uint32_t choice, std::vector<std::uint32_t> values) {
    // T is named outright because it cannot be deduced from a lambda. With T known, the lambda,
    // which captures nothing, converts to the function pointer that `offered` takes.
    return offered<std::uint32_t>(choice, std::move(values), [](spa_pod_builder* b, const std::uint32_t& v) { spa_pod_builder_id(b, v); });
}
Value sizes(std::uint32_t choice, std::vector<spa_rectangle> values) {
    return offered<spa_rectangle>(choice, std::move(values),
                                  [](spa_pod_builder* b, const spa_rectangle& v) { spa_pod_builder_rectangle(b, v.width, v.height); });
}
Value rates(std::uint32_t choice, std::vector<spa_fraction> values) {
    return offered<spa_fraction>(choice, std::move(values),
                                 [](spa_pod_builder* b, const spa_fraction& v) { spa_pod_builder_fraction(b, v.num, v.denom); });
}

// An EnumFormat parameter as a node enumerates it; a property without a value is left out.
const spa_pod* nodeOffer(spa_pod_builder& b, std::uint32_t subtype, const Value& format, const Value& size,
                         const Value& rate) {
    // The frame remembers where the object began; the properties that follow belong to it until it
    // is popped.
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, subtype);
    const std::pair<std::uint32_t, const Value*> props[] = {
        {SPA_FORMAT_VIDEO_format, &format}, {SPA_FORMAT_VIDEO_size, &size}, {SPA_FORMAT_VIDEO_framerate, &rate}};
    for (const auto& [key, value] : props) {
        // A row passes nullptr for a property it leaves out, which makes an empty function. The
        // key must then be skipped as well, since a key without a value would spoil the object.
        if (!*value) continue;
        spa_pod_builder_prop(&b, key, 0);
        (*value)(b);
    }
    // Popping closes the object and returns its start in the builder's buffer, or null if the
    // buffer was too small, which callers check.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

using enum PixelFormat;
constexpr std::uint32_t raw = SPA_MEDIA_SUBTYPE_raw, mjpg = SPA_MEDIA_SUBTYPE_mjpg, none = SPA_CHOICE_None,
                        enumerated = SPA_CHOICE_Enum, range = SPA_CHOICE_Range, step = SPA_CHOICE_Step;

// A rate of 0 becomes 0/0, the form of a mode that names no rate, while 30 becomes 30/1. Rates
// that are not whole are written out as a CameraMode instead.
CameraMode at(PixelFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
    return {format, width, height, rate, rate ? 1u : 0u};
}

// One offer and the modes it must yield. The comparison is of whole vectors, so the order of
// `modes` counts too.
struct OfferCase {
    const char* name;
    std::uint32_t subtype;
    Value format, size, rate;
    std::vector<CameraMode> modes;
};

TEST(NodeOffers, EachOfferBecomesTheModesItAllows) {
    // A single fixed value of each kind. Most rows vary one or two properties and take these for
    // the rest, so a failure points at what was varied.
    const Value yuy2 = ids(none, {SPA_VIDEO_FORMAT_YUY2});
    const Value vga = sizes(none, {{640, 480}});
    const Value thirty = rates(none, {{30, 1}});
    // Choices repeat their default, so NV12 twice still gives one mode. In the first range, up to
    // 1600x1080, 1920x1080 is too wide and 1600x1200 too tall, so the list starts at 1280x960.
    // With steps of 16x8 from 16x16, 800x600 fits (49 and 73 steps), 320x180 does not (164 is no
    // multiple of 8), and 1024x768 is above the maximum of 720.
    const OfferCase cases[] = {
        {"fixed values as they are", raw, yuy2, vga, thirty, {at(yuyv, 640, 480, 30)}},
        {"a format of each kind a frame holds, the others left out", raw,
         ids(enumerated, {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_GRAY8, SPA_VIDEO_FORMAT_BGRx}),
         vga, thirty, {at(nv12, 640, 480, 30), at(bgrx, 640, 480, 30)}},
        {"ranges by the common sizes in them, at thirty where they can", raw, yuy2,
         sizes(range, {{640, 480}, {16, 16}, {1600, 1080}}), rates(range, {{15, 1}, {1, 1}, {60, 1}}),
         {at(yuyv, 1280, 960, 30), at(yuyv, 1280, 720, 30), at(yuyv, 1024, 768, 30), at(yuyv, 800, 600, 30),
          at(yuyv, 640, 480, 30), at(yuyv, 640, 360, 30), at(yuyv, 320, 240, 30), at(yuyv, 320, 180, 30),
          at(yuyv, 160, 120, 30)}},
        {"steps by the common sizes on them", raw, yuy2, sizes(step, {{640, 480}, {16, 16}, {1280, 720}, {16, 8}}),
         thirty,
         {at(yuyv, 1280, 720, 30), at(yuyv, 800, 600, 30), at(yuyv, 640, 480, 30), at(yuyv, 640, 360, 30),
          at(yuyv, 320, 240, 30), at(yuyv, 160, 120, 30)}},
        // What SPA's own test source offers: it could never give its largest.
        {"a range without real bounds: never its largest", raw, yuy2,
         sizes(range, {{320, 240}, {1, 1}, {2147483647, 2147483647}}), rates(range, {{25, 1}, {0, 1}, {2147483647, 1}}),
         {at(yuyv, 1920, 1080, 30), at(yuyv, 1600, 1200, 30), at(yuyv, 1280, 960, 30), at(yuyv, 1280, 720, 30),
          at(yuyv, 1024, 768, 30), at(yuyv, 800, 600, 30), at(yuyv, 640, 480, 30), at(yuyv, 640, 360, 30),
          at(yuyv, 320, 240, 30), at(yuyv, 320, 180, 30), at(yuyv, 160, 120, 30)}},
        {"a range above every common size: its size nearest 1920x1080, its rate nearest 30", raw, yuy2,
         sizes(range, {{3840, 2160}, {2560, 1440}, {4096, 2160}}), rates(range, {{120, 1}, {60, 1}, {120, 1}}),
         {at(yuyv, 2560, 1440, 60)}},
        {"enumerated sizes and rates, each with each", mjpg, nullptr,
         sizes(enumerated, {{1280, 720}, {1280, 720}, {640, 480}}), rates(enumerated, {{30, 1}, {30, 1}, {15, 1}}),
         {at(jpeg, 1280, 720, 30), at(jpeg, 1280, 720, 15), at(jpeg, 640, 480, 30), at(jpeg, 640, 480, 15)}},
        {"NTSC's rate as it is given", raw, yuy2, vga, rates(none, {{30000, 1001}}),
         {CameraMode{yuyv, 640, 480, 30000, 1001}}},
        {"no rate named: a mode without one", raw, yuy2, vga, nullptr, {at(yuyv, 640, 480, 0)}},
        {"a rate of nothing per second names none", raw, yuy2, vga, rates(none, {{0, 1}}), {at(yuyv, 640, 480, 0)}},
        {"no size: nothing", raw, yuy2, nullptr, thirty, {}},
        {"a raw offer without a format: nothing", raw, nullptr, vga, thirty, {}},
        {"an encoding a frame cannot hold: nothing", SPA_MEDIA_SUBTYPE_h264, nullptr, vga, thirty, {}},
    };
    for (const auto& row : cases) {
        // Each row gets a new buffer and builder, so no offer depends on what an earlier one
        // wrote.
        std::uint8_t room[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
        const spa_pod* param = nodeOffer(builder, row.subtype, row.format, row.size, row.rate);
        ASSERT_TRUE(param) << row.name;
        EXPECT_EQ(offeredModes(param), row.modes) << row.name;
    }
    EXPECT_TRUE(offeredModes(nullptr).empty());
}

// The object has a property under the key of a format's media type, but its own type is Props.
// Reading it must give no modes rather than take it for a format.
TEST(NodeOffers, OnlyFormatObjectsAreRead) {
    std::uint8_t room[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    spa_pod_frame object;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    const auto* props = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
    EXPECT_TRUE(offeredModes(props).empty());
}

// `most` is the largest number of modes the result may hold, and `order` is the whole result
// expected.
struct OrderCase {
    const char* name;
    std::vector<CameraMode> offered;
    std::size_t most;
    std::vector<CameraMode> order;
};

// Reaching thirty frames a second outweighs size: 640x480 at 30 goes before 1920x1080 at 15. The
// limit is applied after sorting, so of three modes offered smallest first and a limit of 2, it is
// 320x240 that is dropped.
TEST(NodeOffers, TheOfferIsTheNodesModesBestFirstEachOnce) {
    const OrderCase cases[] = {
        {"the largest at thirty, then the rest by the seam's rule",
         {at(yuyv, 640, 480, 30), at(yuyv, 1280, 720, 30), at(yuyv, 1920, 1080, 15)}, 8,
         {at(yuyv, 1280, 720, 30), at(yuyv, 640, 480, 30), at(yuyv, 1920, 1080, 15)}},
        {"raw before Motion-JPEG at one mode",
         {at(jpeg, 1920, 1080, 30), at(nv12, 1920, 1080, 30), at(yuyv, 1920, 1080, 5)}, 8,
         {at(nv12, 1920, 1080, 30), at(jpeg, 1920, 1080, 30), at(yuyv, 1920, 1080, 5)}},
        {"a mode two offers allow is offered once",
         {at(yuyv, 640, 480, 30), at(jpeg, 640, 480, 30), at(yuyv, 640, 480, 30)}, 8,
         {at(yuyv, 640, 480, 30), at(jpeg, 640, 480, 30)}},
        {"no more than asked for, the best kept",
         {at(yuyv, 320, 240, 30), at(yuyv, 640, 480, 30), at(yuyv, 1280, 720, 30)}, 2,
         {at(yuyv, 1280, 720, 30), at(yuyv, 640, 480, 30)}},
        {"nothing offered: nothing", {}, 8, {}},
    };
    for (const auto& row : cases) EXPECT_EQ(offerOrder(row.offered, row.most), row.order) << row.name;
}

TEST(NodeOffers, EachModeIsOfferedFixedInTheGivenOrderYCbCrInVideoRangeFirst) {
    const std::vector<CameraMode> modes = {at(yuyv, 1280, 720, 30), at(jpeg, 1920, 1080, 30),
                                           CameraMode{bgrx, 640, 480, 30000, 1001}, at(i420, 320, 240, 0)};
    // `videoRange` says whether the parameter must ask for the 16 to 235 range; false means that
    // it must not name that range.
    struct Expected {
        CameraMode mode;
        bool videoRange;
    };
    // The YCbCr modes, yuyv and i420, are each offered twice, first in video range and then
    // without it. JPEG and BGRx are offered once, so four modes make 2 + 1 + 1 + 2 = 6 parameters.
    const Expected expected[] = {{modes[0], true}, {modes[0], false}, {modes[1], false},
                                 {modes[2], false}, {modes[3], true},  {modes[3], false}};
    std::uint8_t room[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
    const auto params = modeFormats(builder, modes);
    ASSERT_EQ(params.size(), std::size(expected));
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Read back through offeredModes, each parameter must give exactly the mode it was made
        // from, including 30000/1001 and the mode without a rate.
        EXPECT_EQ(offeredModes(params[i]), std::vector<CameraMode>{expected[i].mode}) << i;
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(params[i]), prop) {
            // For a plain value this reports SPA_CHOICE_None. Any other answer would leave the
            // node something to pick, and the order of the modes would no longer settle the
            // result.
            std::uint32_t count = 0, choice = 0;
            spa_pod_get_values(&prop->value, &count, &choice);
            EXPECT_EQ(choice, SPA_CHOICE_None) << i << ": property " << prop->key << " leaves a choice";
        }
        const spa_pod_prop* range = spa_pod_find_prop(params[i], nullptr, SPA_FORMAT_VIDEO_colorRange);
        std::uint32_t id = 0;
        // A missing property, one that is not an id and one with another range all count as false.
        // `id` is looked at only after it was read successfully.
        EXPECT_EQ(range && spa_pod_get_id(&range->value, &id) >= 0 && id == SPA_VIDEO_COLOR_RANGE_16_235,
                  expected[i].videoRange)
            << i;
    }
    std::uint32_t type = 0, subtype = 0;
    // Index 2 is the JPEG mode, after the two parameters of the yuyv mode.
    ASSERT_GE(spa_format_parse(params[2], &type, &subtype), 0);
    EXPECT_EQ(subtype, SPA_MEDIA_SUBTYPE_mjpg);
    // Index 5 is the last i420 parameter. Its mode has no rate, so the property must be absent
    // rather than present as 0/0.
    EXPECT_FALSE(spa_pod_find_prop(params[5], nullptr, SPA_FORMAT_VIDEO_framerate)) << "a rate where none was named";
}

TEST(StreamFormats, TheNegotiatedRangeAndMatrixAreRead) {
    struct Case {
        spa_video_color_range spaRange;
        spa_video_color_matrix spaMatrix;
        ColourRange range;
        ColourMatrix matrix;
    };
    // An unknown range is taken as video and an unknown matrix as BT.601. SMPTE 240M has no value
    // of its own in the result and is read as BT.709.
    const Case cases[] = {
        {SPA_VIDEO_COLOR_RANGE_UNKNOWN, SPA_VIDEO_COLOR_MATRIX_UNKNOWN, ColourRange::video, ColourMatrix::bt601},
        {SPA_VIDEO_COLOR_RANGE_16_235, SPA_VIDEO_COLOR_MATRIX_BT601, ColourRange::video, ColourMatrix::bt601},
        {SPA_VIDEO_COLOR_RANGE_0_255, SPA_VIDEO_COLOR_MATRIX_BT709, ColourRange::full, ColourMatrix::bt709},
        {SPA_VIDEO_COLOR_RANGE_16_235, SPA_VIDEO_COLOR_MATRIX_BT2020, ColourRange::video, ColourMatrix::bt2020},
        {SPA_VIDEO_COLOR_RANGE_16_235, SPA_VIDEO_COLOR_MATRIX_SMPTE240M, ColourRange::video, ColourMatrix::bt709},
    };
    for (const Case& row : cases) {
        std::uint8_t room[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(room, sizeof room);
        spa_video_info_raw info{};
        info.format = SPA_VIDEO_FORMAT_YUY2;
        info.size = {640, 480};
        info.framerate = {30, 1};
        info.color_range = row.spaRange;
        info.color_matrix = row.spaMatrix;
        const auto negotiated = parseFormat(spa_format_video_raw_build(&builder, SPA_PARAM_Format, &info));
        ASSERT_TRUE(negotiated);
        EXPECT_EQ(negotiated->range, row.range) << row.spaRange;
        EXPECT_EQ(negotiated->matrix, row.matrix) << row.spaMatrix;
    }
}

// A buffer as the stream hands it over: each block's bytes, with their chunks.
struct FakeBuffer {
    // `buffer` points into the three vectors of this same object, so they are sized before any
    // address is taken and must not grow later. A copy of the object would still point at the
    // original's memory.
    explicit FakeBuffer(std::vector<std::vector<std::uint8_t>> blocks, std::int32_t stride) : bytes(std::move(blocks)) {
        chunks.resize(bytes.size());
        datas.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The chunk's fields are offset, size, stride and flags. Only the first block gets the
            // stride; a test with more blocks sets the others itself.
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
    // Zeroed, so it has no metadata until a test attaches some.
    spa_buffer buffer{};
};

// A raw picture, which never reaches the JPEG reader.
FramePtr copyRaw(const Negotiated& format, const spa_buffer& buffer) {
    // The reader ends with this function while the frame lives on, so the frame's bytes must not
    // depend on the reader still being there.
    FrameReader reader;
    return reader.read(format, buffer, {});
}

TEST(FrameCopy, PackedPicturesKeepTheirStride) {
    // Four YUYV pixels take 8 bytes, so 32 bytes of each 40-byte row are padding.
    FakeBuffer packed({std::vector<std::uint8_t>(40 * 3, 7)}, 40);  // 4x3 YUYV, rows padded to 40
    const auto frame = copyRaw({PixelFormat::yuyv, 4, 3}, packed.buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->stride, 40u);
    // Byte 39 is the last padding byte of the first row, so rows are copied whole, matching the
    // stride the frame reports.
    EXPECT_EQ(frame->data.get()[39], 7);
    // The copy is the frame's own.
    packed.bytes[0][0] = 1;
    EXPECT_EQ(frame->data.get()[0], 7);
}

TEST(FrameCopy, ASmallBlockIsNoPicture) {
    // A 640x480 YUYV picture needs 640 * 2 * 480 = 614400 bytes. With 8192 there is no frame at
    // all, not a partly filled one.
    FakeBuffer cut({std::vector<std::uint8_t>(8192)}, 0);
    EXPECT_FALSE(copyRaw({PixelFormat::yuyv, 640, 480}, cut.buffer));
}

TEST(FrameCopy, PlanesInOneBlockFollowEachOther) {
    // 16 bytes of Y, then 4 each of U and V, 24 in all. Each plane gets its own value so that a
    // wrong offset shows.
    std::vector<std::uint8_t> block(4 * 4 + 2 * 2 * 2);  // 4x4 I420: Y, then U, then V
    std::memset(block.data(), 1, 16);
    std::memset(block.data() + 16, 2, 4);
    std::memset(block.data() + 20, 3, 4);
    FakeBuffer planar({block}, 4);
    const auto frame = copyRaw({PixelFormat::i420, 4, 4}, planar.buffer);
    ASSERT_TRUE(frame);
    // The block gives one stride, for Y. The chroma planes are half as wide, so theirs is derived
    // from it: 4 / 2 = 2.
    EXPECT_EQ(frame->chromaStride, 2u);
    EXPECT_EQ(frame->chroma[0][0], 2);
    // The last byte of V, offset 23 of the block, which shows that V starts after U and is copied
    // to its end.
    EXPECT_EQ(frame->chroma[1][3], 3);
}

TEST(FrameCopy, PlanesInBlocksOfTheirOwn) {
    FakeBuffer planar({std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>(8, 2)}, 4);  // 4x4 NV12
    // FakeBuffer leaves later blocks at stride 0. The interleaved chroma of NV12 has rows as long
    // as those of Y, so it gets 4 too.
    planar.chunks[1].stride = 4;
    const auto frame = copyRaw({PixelFormat::nv12, 4, 4}, planar.buffer);
    ASSERT_TRUE(frame);
    // The last of the 4 * 2 interleaved chroma bytes, so the second block was copied whole.
    EXPECT_EQ(frame->chroma[0][7], 2);
    EXPECT_TRUE(wellFormed(*frame));
}

// Copies go into a few buffers of the stream's, each written again only once no frame holds it.
TEST(FrameCopy, ABufferIsReusedOnlyOnceItsFrameIsGone) {
    // One reader for all three reads, since the buffers being reused belong to it.
    FrameReader reader;
    FakeBuffer picture({std::vector<std::uint8_t>(8 * 2, 5)}, 8);  // 4x2 YUYV
    const Negotiated format{PixelFormat::yuyv, 4, 2};
    FramePtr held = reader.read(format, picture.buffer, {});
    ASSERT_TRUE(held);
    const std::uint8_t* first = held->data.get();
    // The same length as before, so the vector keeps its memory and the buffer's data pointer
    // stays valid while the picture changes.
    picture.bytes[0].assign(16, 6);
    FramePtr next = reader.read(format, picture.buffer, {});
    ASSERT_TRUE(next);
    // The first frame is still held, so the second picture has to go elsewhere, and the first
    // keeps its old pixels.
    EXPECT_NE(next->data.get(), first);
    EXPECT_EQ(held->data.get()[0], 5);
    // Once both frames are let go, their buffers can be written again, and the next read is
    // expected to take the first one.
    held.reset();
    next.reset();
    EXPECT_EQ(reader.read(format, picture.buffer, {})->data.get(), first);
}

// The node's time stamp counts where it reads as the monotonic clock's and is recent; a missing,
// future or stale one (a producer with a clock of its own) leaves the arrival time.
TEST(FrameCopy, APictureIsMadeWhenTheNodeStampedIt) {
    // A fixed moment instead of the real clock, so that limits can be tested to the millisecond.
    const std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    // Time stamps in the header are nanoseconds counted from the clock's epoch, so the moments in
    // the table are converted to that.
    const auto ns = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::optional<std::int64_t> pts;
        std::chrono::steady_clock::time_point made;
    };
    // The limit of 500 ms is inclusive: a stamp exactly that old is used, and one of 501 ms is
    // not. A single millisecond in the future is already refused, and 0 means that a header is
    // there but holds no stamp.
    const Case cases[] = {
        {"no header", std::nullopt, now},
        {"stamped 40 ms ago", ns(now - milliseconds(40)), now - milliseconds(40)},
        {"stamped 500 ms ago", ns(now - milliseconds(500)), now - milliseconds(500)},
        {"stamped 501 ms ago", ns(now - milliseconds(501)), now},
        {"stamped in the future", ns(now + milliseconds(1)), now},
        {"no stamp", 0, now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBuffer picture({std::vector<std::uint8_t>(16)}, 8);
        spa_meta_header header{};
        spa_meta meta{SPA_META_Header, sizeof header, &header};
        // The metadata is attached only when the row has a value, so "no header" and a header with
        // stamp 0 are tested as different cases. `meta` points at `header`, so setting the stamp
        // afterwards still counts.
        if (c.pts) {
            header.pts = *c.pts;
            picture.buffer.n_metas = 1;
            picture.buffer.metas = &meta;
        }
        EXPECT_EQ(madeAt(picture.buffer, now), c.made);
    }
}

TEST(FrameCopy, CameraJpegsAreDroppedOrMendedAsEveryCameraJpegIs) {
    constexpr int w = 64, h = 48;
    const auto jpeg = v4l2::testing::jpegOf(v4l2::testing::colourBars(w, h), w, h);
    auto cut = jpeg;
    // The start of the file is intact but its end is missing, so looking at the header alone would
    // not be enough to refuse it.
    cut.resize(jpeg.size() / 2);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool delivered;
    };
    // The third file is sound but 64x56 where 64x48 was negotiated, so it is dropped. The one
    // without Huffman tables is mended and delivered.
    const Case cases[] = {
        {"whole JPEG", jpeg, true},
        {"JPEG cut in half", cut, false},
        {"JPEG of another size than negotiated", v4l2::testing::jpegOf(v4l2::testing::colourBars(w, h + 8), w, h + 8),
         false},
        {"JPEG without its Huffman tables", v4l2::testing::withoutHuffmanTables(jpeg), true},
        {"no JPEG at all", {1, 2, 3, 4, 5}, false},
    };
    // One reader goes through all the rows in turn, so a refused picture must not spoil the ones
    // that come after it.
    FrameReader reader;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeBuffer buffer({row.bytes}, 0);
        const auto frame = reader.read({PixelFormat::jpeg, w, h}, buffer.buffer, {});
        // This stops the test on a mismatch, so below it a missing frame can only be one that was
        // meant to be dropped.
        ASSERT_EQ(frame != nullptr, row.delivered);
        if (!frame) continue;
        // The whole file, with the tables a browser needs before its scan, and it decodes.
        EXPECT_EQ(std::vector<std::uint8_t>(frame->data.get(), frame->data.get() + frame->size), jpeg);
        tjhandle decoder = tjInitDecompress();
        // Four bytes for each BGRA pixel, 4 * 64 * 48 = 12288, with rows of 4 * w = 256 bytes as
        // the decoder is told.
        std::vector<std::uint8_t> pixels(4u * w * h);
        // The decoder returns 0 on success. A failure here does not end the test, so the handle is
        // still destroyed below.
        EXPECT_EQ(tjDecompress2(decoder, frame->data.get(), frame->size, pixels.data(), w, 4 * w, h, TJPF_BGRA, 0), 0)
            << tjGetErrorStr2(decoder);
        tjDestroy(decoder);
        // The copy is the frame's own.
        EXPECT_NE(frame->data.get(), buffer.bytes[0].data());
    }
}

}  // namespace
}  // namespace pavisto::platform::pipewire
