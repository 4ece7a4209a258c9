// Which nodes discovery lists, under which ids, names and models; the camera permission.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/udev_names.h"
#include "rig.h"
#include "base/utf8.h"

namespace pavisto::platform::v4l2::testing {
namespace {

// Checks what device discovery reports for made-up nodes: whether they are listed, their ids,
// names and models, and the permission that follows from opening them. Most tests pair a udev
// description with a FakeNode, plug both into a Rig and ask the platform for its devices. Several
// ask the same platform again after nodes have moved, so what it remembers from earlier listings
// is under test too. The identity tests instead call `deviceId`, `deviceModel` and `deviceName`
// directly, without a rig.
FakeNode camera(std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) {
    FakeNode node;
    node.deviceCaps = caps;
    node.modes = {{V4L2_PIX_FMT_YUYV, 640, 480, {{1, 30}}}};
    return node;
}

// Keeps the order of the listing, which the comparisons of whole id lists depend on.
std::vector<std::string> idsOf(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

TEST(Discovery, ListsStreamingCaptureNodesOnly) {
    struct Row {
        const char* what;
        std::uint32_t caps;
        bool listed;
    };
    // Every row has the same udev description, which claims capture, so the node's own capability
    // bits decide. Capture and streaming are both required, and the touch flag rules a node out
    // even when it has both.
    const Row rows[] = {
        {"single-planar capture", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, true},
        {"multi-planar capture", V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING, true},
        {"the metadata node of a camera", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, false},
        {"a loopback node before anything feeds it", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, false},
        {"capture through read() only", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, false},
        {"a radio tuner", V4L2_CAP_RADIO | V4L2_CAP_TUNER, false},
        {"a touch sensor", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_TOUCH, false},
    };
    for (const auto& row : rows) {
        Rig rig;
        rig.plug(usbNode("video0", "0", "SN1"), camera(row.caps));
        EXPECT_EQ(rig.platform->devices().size(), row.listed ? 1u : 0u) << row.what;
    }
}

TEST(Discovery, ACameraWithItsMetadataNodeIsOneDevice) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), camera());
    // udev's properties call this node a capture node as well; its metadata capability is what
    // keeps it out of the list.
    rig.plug(usbNode("video1", "1", "SN1"), camera(V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING));
    const auto devices = rig.platform->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "usb-046d_Logitech_BRIO_SN1-video-index0");
    // The name is the one the node itself reports, not udev's "Logitech BRIO", while the model is
    // put together from udev's database strings and the hex ids.
    EXPECT_EQ(devices[0].name, "Fake Camera");
    EXPECT_EQ(devices[0].model, "Logitech, Inc. BRIO Ultra HD Webcam (046d:085e)");
}

TEST(Discovery, IdsSurviveRenumberingAndReplugging) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), camera());
    // Without a serial number the id has to rest on the port, so this camera must return to port
    // 1-3 below to be recognised.
    rig.plug(usbNode("video2", "0", "", "1-3"), camera());  // no serial number
    const auto before = rig.platform->devices();
    ASSERT_EQ(before.size(), 2u);

    // Both unplugged and plugged back in the other order, into the same ports: new node numbers.
    rig.udev->devices.clear();
    rig.io.removeNode("/dev/video0");
    rig.io.removeNode("/dev/video2");
    rig.plug(usbNode("video4", "0", "", "1-3"), camera());
    rig.plug(usbNode("video6", "0", "SN1"), camera());
    const auto after = rig.platform->devices();
    ASSERT_EQ(after.size(), 2u);
    // The list follows the order of plugging, so the camera with the serial number has moved from
    // the first place to the second.
    EXPECT_EQ(after[1].id, before[0].id);
    EXPECT_EQ(after[0].id, before[1].id);

    // The camera with a serial number keeps its id in another port too.
    rig.udev->devices.pop_back();
    rig.plug(usbNode("video8", "0", "SN1", "1-4"), camera());
    // The port changed from 1-2 to 1-4 and the node from video6 to video8. Neither is part of an
    // id that is built on a serial number.
    EXPECT_EQ(rig.platform->devices()[1].id, before[0].id);
}

TEST(Discovery, SeveralNodesAndIdenticalCamerasGetDistinctIds) {
    Rig rig;
    rig.plug(usbNode("video0", "0", "SN1"), camera());
    // Shares the serial number with video0, so only the index at the end of the id, 2 instead of
    // 0, separates them.
    rig.plug(usbNode("video2", "2", "SN1"), camera());       // a second capture node of one device
    rig.plug(usbNode("video4", "0", "", "1-3"), camera());   // two identical cameras without serial
    rig.plug(usbNode("video6", "0", "", "1-4"), camera());
    // Serial number and index both equal those of video0, so the plain ids would be identical and
    // something further has to tell the two apart.
    UdevDevice copycat = usbNode("video8", "0", "SN1", "1-5");  // claims another's serial number
    rig.plug(copycat, camera());
    const auto ids = idsOf(rig.platform->devices());
    ASSERT_EQ(ids.size(), 5u);
    // Compares each pair once: five ids make ten comparisons.
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
}

// A node of a driver that is not on a bus of its own (one platform device, several instances).
UdevDevice platformNode(const std::string& sysname) {
    // Every node made here has the same parent, path and index. Only the bus info that a test
    // gives the matching FakeNode distinguishes one instance from another.
    UdevDevice device;
    device.sysname = sysname;
    device.devnode = "/dev/" + sysname;
    device.devpath = "/devices/platform/vivid.0/video4linux/" + sysname;
    device.syspath = "/sys" + device.devpath;
    device.index = "0";
    device.ancestors = {{"platform", "", "vivid.0"}, {"", "", "platform"}};
    device.properties = {{"ID_PATH", "platform-vivid.0"}, {"ID_V4L_CAPABILITIES", ":capture:"}};
    return device;
}

TEST(Discovery, InstancesUnderOneParentKeepTheirIdsWhenNodesAreRenumbered) {
    auto instance = [](const std::string& busInfo) {
        FakeNode node = camera();
        node.busInfo = busInfo;
        return node;
    };
    Rig rig;
    rig.plug(platformNode("video0"), instance("platform:vivid-000"));
    rig.plug(platformNode("video1"), instance("platform:vivid-001"));
    const auto before = idsOf(rig.platform->devices());
    // Both instances are new in the same listing, and both carry their bus info as a suffix, the
    // first one too. If one had the plain id, it would depend on which node number came first.
    EXPECT_EQ(before, (std::vector<std::string>{"platform-vivid.0-video-index0-platform:vivid-000",
                                                "platform-vivid.0-video-index0-platform:vivid-001"}));

    // Bound again the other way round: the second instance now has the first node number.
    rig.udev->devices.clear();
    rig.io.removeNode("/dev/video0");
    rig.io.removeNode("/dev/video1");
    rig.plug(platformNode("video0"), instance("platform:vivid-001"));
    rig.plug(platformNode("video1"), instance("platform:vivid-000"));
    // Each id follows the bus info to its new node number, so the same two ids come back in
    // swapped order.
    EXPECT_EQ(idsOf(rig.platform->devices()), (std::vector<std::string>{before[1], before[0]}));
}

TEST(Identity, IdsFromSysfsInTheFormOfUdevsNames) {
    // Starts from one complete USB camera and applies a single change, so that each row shows what
    // that change does to the id.
    auto usb = [](std::function<void(UdevDevice&)> change) {
        UdevDevice device = usbNode("video3", "0", "SN1");
        change(device);
        return device;
    };
    const UdevDevice pciCard = [] {
        UdevDevice device;
        device.sysname = "video1";
        device.index = "0";
        device.devpath = "/devices/pci0000:00/0000:00:1c.0/0000:02:00.0/video4linux/video1";
        // Ancestors run from the nearest outwards: the card at 02:00.0 comes before the bridge at
        // 1c.0, and the id takes the nearest one.
        device.ancestors = {{"pci", "", "0000:02:00.0"}, {"pci", "", "0000:00:1c.0"}, {"", "", "pci0000:00"}};
        return device;
    }();
    // Has no ancestors and no USB strings, which leaves its sysfs path as the only thing to make
    // an id from.
    UdevDevice loopback;
    loopback.sysname = "video10";
    loopback.devpath = "/devices/virtual/video4linux/video10";
    loopback.index = "0";

    struct Row {
        const char* what;
        UdevDevice device;
        std::string id;
    };
    // A usable serial number gives an id of maker, product and serial. Otherwise the id describes
    // the port, or the parent device when there is no USB. A serial number that is not ASCII is
    // rejected, although a product name that is not ASCII stays in the id.
    const Row rows[] = {
        {"a USB camera with a serial number", usb([](UdevDevice&) {}), "usb-046d_Logitech_BRIO_SN1-video-index0"},
        {"the same without udev's daemon", usb([](UdevDevice& d) { d.properties.clear(); }),
         "usb-046d_Logitech_BRIO_SN1-video-index0"},
        {"udev's database saying otherwise changes nothing",
         usb([](UdevDevice& d) { d.properties["ID_SERIAL"] = "x", d.properties["ID_PATH"] = "y"; }),
         "usb-046d_Logitech_BRIO_SN1-video-index0"},
        {"its second capture node", usb([](UdevDevice& d) { d.index = "2"; }), "usb-046d_Logitech_BRIO_SN1-video-index2"},
        {"strings as the hardware spells them",
         usb([](UdevDevice& d) {
             // Outer blanks go, a run of blanks inside becomes one underscore, and so does each
             // character that is not allowed: this turns into "Acme_Corp_Inc.". In the product,
             // "#" stays while " (" becomes two underscores.
             d.usbManufacturer = "  Acme \t Corp/Inc. ";
             d.usbProduct = "Cam\xC3\xA9ra #2 (HD)";
             d.usbSerial = " 12 34 ";
         }),
         "usb-Acme_Corp_Inc._Cam\xC3\xA9ra_#2__HD__12_34-video-index0"},
        {"no strings: the hex ids", usb([](UdevDevice& d) { d.usbProduct.clear(); }), "usb-046d_085e_SN1-video-index0"},
        {"no serial number: the port", usb([](UdevDevice& d) { d.usbSerial.clear(); }),
         "pci-0000:00:14.0-usb-0:2:1.0-video-index0"},
        {"a serial number with a comma is none", usb([](UdevDevice& d) { d.usbSerial = "A,B"; }),
         "pci-0000:00:14.0-usb-0:2:1.0-video-index0"},
        {"nor is one that is not ASCII", usb([](UdevDevice& d) { d.usbSerial = "\xC3\xA9"; }),
         "pci-0000:00:14.0-usb-0:2:1.0-video-index0"},
        {"behind a hub", usb([](UdevDevice& d) {
             d.usbSerial.clear();
             // The interface 3-1.4:1.0 becomes 0:1.4:1.0: the bus number 3 is replaced by 0, while
             // the path through the hub, 1.4, is kept. The hub and the root hub add nothing of
             // their own, and the PCI controller goes in front.
             d.ancestors = {{"usb", "usb_interface", "3-1.4:1.0"}, {"usb", "usb_device", "3-1.4"},
                            {"usb", "usb_device", "3-1"},         {"usb", "usb_device", "usb3"},
                            {"pci", "", "0000:00:0d.0"},          {"", "", "pci0000:00"}};
         }),
         "pci-0000:00:0d.0-usb-0:1.4:1.0-video-index0"},
        {"a PCI card behind a bridge", pciCard, "pci-0000:02:00.0-video-index0"},
        {"a platform device", usb([](UdevDevice& d) {
             d.ancestors = {{"platform", "", "vivid.0"}, {"", "", "platform"}};
             // Without a serial number the USB strings cannot supply the id, so it has to come
             // from the platform parent.
             d.usbSerial.clear();
         }),
         "platform-vivid.0-video-index0"},
        {"a virtual node: its sysfs path", loopback, "/devices/virtual/video4linux/video10"},
    };
    // `deviceId` sees one description and no other devices, so it returns the plain id. Suffixes
    // against duplicates appear only in the listings of the platform.
    for (const Row& row : rows) EXPECT_EQ(deviceId(row.device), row.id) << row.what;
}

TEST(Discovery, AnAttachedNodeKeepsItsIdWhateverArrivesBesideIt) {
    auto at = [](const std::string& busInfo) {
        FakeNode node = camera();
        node.busInfo = busInfo;
        return node;
    };
    Rig rig;
    const UdevDevice original = usbNode("video0", "0", "SN1", "1-2");
    const UdevDevice copycat = usbNode("video2", "0", "SN1", "1-5");  // the same serial number
    rig.plug(original, at("usb-0000:00:14.0-2"));
    const std::string plain = "usb-046d_Logitech_BRIO_SN1-video-index0";
    // The suffix is the bus info of the newcomer, so it names the port and not the order of
    // arrival.
    const std::string suffixed = plain + "-usb-0000:00:14.0-5";
    // This listing matters for what follows: the first camera is given the plain id while it is
    // alone, and must keep it once the copycat arrives.
    EXPECT_EQ(idsOf(rig.platform->devices()), std::vector<std::string>{plain});

    rig.plug(copycat, at("usb-0000:00:14.0-5"));
    EXPECT_EQ(idsOf(rig.platform->devices()), (std::vector<std::string>{plain, suffixed}));

    // The first one leaves: the newcomer keeps its suffix, and the first gets its id back.
    rig.udev->devices = {copycat};
    EXPECT_EQ(idsOf(rig.platform->devices()), std::vector<std::string>{suffixed});
    // Back under another node number, but with the same bus info as before, by which it can be
    // recognised.
    rig.plug(usbNode("video4", "0", "SN1", "1-2"), at("usb-0000:00:14.0-2"));
    EXPECT_EQ(idsOf(rig.platform->devices()), (std::vector<std::string>{suffixed, plain}));

    // Both leave and come back in the other order: each gets its own id back.
    rig.udev->devices.clear();
    // With this empty listing the platform sees that both cameras are gone. The ids expected below
    // therefore have to come from what it remembers, not from nodes that are still attached.
    EXPECT_TRUE(rig.platform->devices().empty());
    rig.plug(usbNode("video6", "0", "SN1", "1-5"), at("usb-0000:00:14.0-5"));
    // The plain id is not in use at this moment, yet the copycat must not take it: it had the
    // suffixed one before.
    EXPECT_EQ(idsOf(rig.platform->devices()), std::vector<std::string>{suffixed});
    rig.plug(usbNode("video8", "0", "SN1", "1-2"), at("usb-0000:00:14.0-2"));
    EXPECT_EQ(idsOf(rig.platform->devices()), (std::vector<std::string>{suffixed, plain}));
}

TEST(Identity, NamesAndModelsAreReadableValidAndNeverEmpty) {
    UdevDevice database = usbNode("video0", "0", "SN1");
    UdevDevice encoded = database;
    encoded.properties.erase("ID_VENDOR_FROM_DATABASE");
    encoded.properties.erase("ID_MODEL_FROM_DATABASE");
    encoded.properties["ID_VENDOR_ENC"] = "Acme\\x20Corp";
    // The escape for 0xff decodes to a byte that is not valid UTF-8, so the model shows the
    // replacement character in its place. The two escaped spaces at the end are trimmed.
    encoded.properties["ID_MODEL_ENC"] = "Cam\\x20\\xff\\x20Pro\\x20\\x20";
    UdevDevice sysfsOnly;
    sysfsOnly.usbVendorId = "1234";
    sysfsOnly.usbProductId = "abcd";
    sysfsOnly.usbManufacturer = "  Maker ";
    sysfsOnly.usbProduct = "Grabber";
    UdevDevice idsOnly;
    idsOnly.usbVendorId = "1234";
    idsOnly.usbProductId = "abcd";
    UdevDevice nothing;

    struct Row {
        const UdevDevice* device;
        const char* driver;
        std::string model;
    };
    // Each device knows less than the one before, which walks through the fallbacks: database
    // names, udev's encoded strings, sysfs strings, bare hex ids, the driver's name and finally a
    // fixed text.
    const Row rows[] = {
        {&database, "uvcvideo", "Logitech, Inc. BRIO Ultra HD Webcam (046d:085e)"},
        {&encoded, "uvcvideo", "Acme Corp Cam \xEF\xBF\xBD Pro (046d:085e)"},
        {&sysfsOnly, "uvcvideo", "Maker Grabber (1234:abcd)"},
        {&idsOnly, "uvcvideo", "1234:abcd"},
        {&nothing, "v4l2 loopback", "v4l2 loopback"},
        {&nothing, "", "V4L2 device"},
    };
    for (const auto& row : rows) EXPECT_EQ(deviceModel(*row.device, row.driver), row.model);

    const std::string fullCard(32, 'x');  // a card name that fills its field, without a NUL
    // In the third row 0xC3 opens a two-byte character, but "(" cannot continue it. Only the 0xC3
    // is replaced, and the bracket survives.
    const std::pair<std::string, std::string> names[] = {
        {"USB Video: USB Video", "USB Video: USB Video"},
        {"  HD Webcam \n", "HD Webcam"},
        {"Cam\xC3(", "Cam\xEF\xBF\xBD("},
        {"", "Logitech BRIO"},  // udev's record of the card name
    };
    for (const auto& [card, name] : names) EXPECT_EQ(deviceName(card, database), name);
    // With no card name and no record in udev, the name falls back to the node's sysname, as for
    // video7 below, and to this fixed text when even that is empty.
    EXPECT_EQ(deviceName("", nothing), "Video device");
    UdevDevice bare;
    bare.sysname = "video7";
    EXPECT_EQ(deviceName("", bare), "video7");
}

TEST(Discovery, ACardNameFillingItsWholeFieldIsReadSafely) {
    Rig rig;
    FakeNode node = camera();
    // Of these 41 bytes only the first 32 fit, so the invalid last byte is cut off as well.
    node.card = std::string(40, 'C') + "\xFF";  // longer than the 32-byte field: cut, no terminator
    rig.plug(usbNode("video0", "0", "SN1"), node);
    const auto devices = rig.platform->devices();
    ASSERT_EQ(devices.size(), 1u);
    // Exactly 32 characters: reading must stop at the end of the field, since no NUL marks it.
    EXPECT_EQ(devices[0].name, std::string(32, 'C'));
    EXPECT_EQ(validUtf8(devices[0].id), devices[0].id);
}

TEST(Discovery, WaitsForUdevToFinishANewNodeWhenTheDaemonRuns) {
    for (bool daemon : {true, false}) {
        Rig rig;
        rig.udev->daemon = daemon;
        UdevDevice fresh = usbNode("video0", "0", "SN1");
        // While the daemon runs, an unfinished node is held back, because its properties may still
        // arrive. Without the daemon it would stay unfinished for good, so waiting would hide the
        // camera forever.
        fresh.initialized = false;
        if (!daemon) fresh.properties.clear();  // without the daemon nothing is ever filled in
        rig.plug(fresh, camera());
        EXPECT_EQ(rig.platform->devices().size(), daemon ? 0u : 1u) << daemon;
    }
}

TEST(Permission, GrantedUnlessANodeRefusesUs) {
    struct Row {
        const char* what;
        std::vector<int> openErrors;  // one node each
        int status;
    };
    // A zero lets the node open. EACCES and EPERM count as refusals, and one refusing node is
    // enough to deny access even if others open. ENODEV says nothing about permission, so it does
    // not count.
    const Row rows[] = {
        {"no video nodes at all", {}, authorized},
        {"every node opens", {0, 0}, authorized},
        {"one node is not ours to open", {0, EACCES}, denied},
        {"a node refuses by policy", {EPERM}, denied},
        {"a node that is merely gone", {ENODEV}, authorized},
    };
    for (const auto& row : rows) {
        Rig rig;
        for (std::size_t i = 0; i < row.openErrors.size(); ++i) {
            FakeNode node = camera();
            node.openError = row.openErrors[i];
            // Names go up in steps of two, video0 and then video2, and each node has its own
            // serial number, so the nodes count as separate cameras.
            rig.plug(usbNode("video" + std::to_string(2 * i), "0", "SN" + std::to_string(i)), node);
        }
        EXPECT_EQ(rig.platform->authorizationStatus(), row.status) << row.what;
        // Stays empty unless the callback runs inside `requestAccess`, which tells a missing
        // answer from a refusal.
        std::optional<bool> answer;
        rig.platform->requestAccess([&](bool granted) { answer = granted; });
        ASSERT_TRUE(answer.has_value()) << row.what << ": the answer must come at once";
        EXPECT_EQ(*answer, row.status == authorized) << row.what;
        // Asking for permission opens nodes to try them, and each one that opened must be closed
        // again.
        EXPECT_EQ(rig.io.openDescriptors(), 0) << row.what;
    }
}

TEST(Permission, ARefusedCameraIsListedAndItsOpeningSaysWhy) {
    Rig rig;
    FakeNode node = camera();
    node.openError = EACCES;
    rig.plug(usbNode("video0", "0", "SN1"), node);
    // udev ran v4l_id as root and knows what the node is, though we may not open it.
    const auto devices = rig.platform->devices();
    ASSERT_EQ(devices.size(), 1u);
    // The card name cannot be read from a node that will not open, so the name comes from udev's
    // record.
    EXPECT_EQ(devices[0].name, "Logitech BRIO");
    const InputResult input = rig.platform->makeInput(devices[0]);
    // Making the input succeeds despite the refusal. The error only shows on opening, as the
    // system's text for EACCES.
    ASSERT_TRUE(input.input);
    EXPECT_EQ(input.input->open(), std::strerror(EACCES));
    EXPECT_EQ(rig.platform->allowScreenCaptureDevices(), 0);

    // udev says a touch sensor captures too; its node name tells it apart.
    FakeNode sensor = camera();
    sensor.openError = EACCES;
    rig.plug(usbNode("v4l-touch0", "9", "SN1"), sensor);
    EXPECT_EQ(rig.platform->devices().size(), 1u);
}

}  // namespace
}  // namespace pavisto::platform::v4l2::testing
