#!/usr/bin/env python3
"""tavimo-pavisto against the kernel's virtual video driver (vivid), run as root inside the virtual
machine that tests/vm/run boots: discovery, ids, the colours of every converted pixel format, the
chosen mode and its rate, unplugging and replugging with and without udev's daemon, the driver's
own faults, camera permission, and the end of input while a real device streams.

    tests/vm/run python3 tests/vm/vivid_test.py BUILD_DIR [CASE...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from kit import PATIENCE, Helper, after_removal, check, pixels, settle, sh, start_udev, state_of, stop_udev, unload
import kit

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
CAPTURE_CHECK = os.path.join(BUILD, "tests", "vm", "vm_capture_check")
# vivid's nodes: video capture only, or the full default set (capture, output, VBI, radio, SDR,
# metadata, touch).
CAPTURE_ONLY = "node_types=0x1"
# A loopback node beside vivid's, for an id with no bus path. Announcing both directions, it is
# listed without a writer, which spares starting ffmpeg.
LOOPBACK_NR = 42
LOOPBACK = f"/devices/virtual/video4linux/video{LOOPBACK_NR}"
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


# --- the machine: the driver ------------------------------------------------------------------

def load_vivid(*parameters):
    sh("modprobe vivid " + " ".join(parameters))
    settle()


def unload_vivid():
    unload("vivid")


def unbind():
    sh("echo vivid.0 > /sys/bus/platform/drivers/vivid/unbind")


def bind():
    sh("echo vivid.0 > /sys/bus/platform/drivers/vivid/bind")
    settle()


def capture_nodes():
    """The vivid video capture nodes, by instance number: {0: "/dev/video3", ...}."""
    nodes = {}
    for name in os.listdir("/sys/class/video4linux"):
        with open(f"/sys/class/video4linux/{name}/name") as f:
            match = re.fullmatch(r"vivid-(\d+)-vid-cap", f.read().strip())
        if match:
            nodes[int(match.group(1))] = "/dev/" + name
    return nodes


def show_bars(node):
    # 100% colour bars without the driver's text overlay.
    sh(f"v4l2-ctl -d {node} -c test_pattern=1 -c osd_text_mode=2")


def press(node, control):
    sh(f"v4l2-ctl -d {node} -c {control}=1")


def expected_mode(node):
    """What the README promises: the largest size at 30 frames/s or more, over the formats the
    helper converts."""
    converted = {"XR24", "AR24", "BGR4", "RGB3", "BGR3", "YUYV", "UYVY", "NV12", "YU12", "MJPG", "JPEG"}
    listing = sh(f"v4l2-ctl -d {node} --list-formats-ext")
    best, fourcc, size = None, None, None
    for line in listing.splitlines():
        if m := re.search(r"\[\d+\]: '(\S+)\s*'", line):
            fourcc = m.group(1)
        elif m := re.search(r"Size: Discrete (\d+)x(\d+)", line):
            size = (int(m.group(1)), int(m.group(2)))
        elif (m := re.search(r"\(([\d.]+) fps\)", line)) and fourcc in converted and float(m.group(1)) >= 29.9:
            if best is None or size[0] * size[1] > best[0] * best[1]:
                best = size
    return best


def bar_colours(decoded):
    """The colour in the middle of each of the eight bars, halfway down a decoded picture."""
    width, height, raw = decoded
    y = height // 2
    return [tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3])
            for x in ((2 * bar + 1) * width // 16 for bar in range(len(BARS)))]


def bars_shown(decoded, want=BARS):
    """Whether a decoded picture shows `want` bar by bar, within 12 levels."""
    for bar, (got, colour) in enumerate(zip(bar_colours(decoded), want)):
        if any(abs(a - b) > 12 for a, b in zip(got, colour)):
            return False, f"bar {bar} is {got}, want {colour}"
    return True, f"{decoded[0]}x{decoded[1]}"


def shows_bars(png):
    return bars_shown(pixels(png))


def replug_and_stream(helper, device, how):
    """Binds the driver again: `device` is listed under its id and streams."""
    bind()
    check(helper.expect_devices() == [device], f"plugged back in, {how}")
    helper.drain()
    again = helper.stream(device)
    check(again.wait_parts(5), "and it streams again")
    again.close()
    helper.expect(state_of(device, "stopped"), "stopped once its viewer left")
    helper.drain()


# --- the cases --------------------------------------------------------------------------------

def case_discovery_full_node_set():
    load_vivid()  # every node type vivid has
    node = capture_nodes()[0]
    show_bars(node)
    helper = Helper(HELPER)
    try:
        check(helper.permission == "granted", f"root may open the nodes: {helper.permission}")
        check(helper.devices == ["platform-vivid.0-video-index0"],
              f"only the video capture node is listed: {helper.devices}")
        device = helper.devices[0]

        viewer = helper.stream(device)
        live = helper.expect(state_of(device, "live"), "live state")
        want = expected_mode(node)
        check((live["width"], live["height"]) == want,
              f"the chosen mode is the largest at 30 frames/s or more: {live['width']}x{live['height']}, want {want}")
        status, png = helper.snapshot(device)
        check(status == "HTTP/1.1 200 OK", f"snapshot answered: {status}")
        good, detail = shows_bars(png)
        check(good, f"the snapshot shows the driver's colour bars: {detail}")
        check(viewer.wait_parts(10), f"the stream delivers parts: {viewer.count()}")
        start, counted = time.monotonic(), viewer.count()
        time.sleep(3)
        rate = (viewer.count() - counted) / (time.monotonic() - start)
        check(rate >= 4, f"the stream keeps going under emulation: {rate:.1f} parts/s")
        viewer.close()

        touch = helper.request("stream", "platform-vivid.0-video-index9")
        answer = touch.recv(4096)
        check(answer.startswith(b"HTTP/1.1 404"), f"the touch node is no device: {answer[:40]!r}")
        touch.close()
        helper.expect(state_of(device, "stopped"), "stopped state once the viewer left")
        helper.drain()

        # Unbinding and binding again: one list each, not one per node the driver registers.
        unbind()
        settle()
        events = helper.drain()
        check([e["devices"] for e in events if e["event"] == "devices"] == [[]],
              f"one empty list after unbinding: {events}")
        bind()
        events = helper.drain()
        lists = [[d["id"] for d in e["devices"]] for e in events if e["event"] == "devices"]
        check(lists == [[device]], f"one list after binding, under the same id: {lists}")
    finally:
        helper.close()
        unload_vivid()


def case_instances_and_renumbering():
    load_vivid("n_devs=2", "node_types=0x1,0x1", "vid_cap_nr=2,5")
    helper = Helper(HELPER)
    try:
        ids = helper.devices
        check(len(ids) == 2 and ids[0] != ids[1], f"two instances, two ids: {ids}")
        nodes = capture_nodes()
        for node in nodes.values():
            show_bars(node)
        viewers = [helper.stream(device) for device in ids]
        for device, viewer in zip(ids, viewers):
            check(viewer.wait_parts(10), f"{device} streams while the other does: {viewer.count()} parts")
        for viewer in viewers:
            viewer.close()
        for device in ids:
            helper.expect(state_of(device, "stopped"), f"{device} stopped")
        helper.drain()

        # The same instances come back on each other's node numbers.
        unload_vivid()
        helper.drain()
        load_vivid("n_devs=2", "node_types=0x1,0x1", "vid_cap_nr=5,2")
        helper.drain()
        swapped = capture_nodes()
        check(swapped[0] == nodes[1] and swapped[1] == nodes[0], f"node numbers shifted: {nodes} -> {swapped}")
        check(sorted(helper.list()) == sorted(ids), "the ids are the same after renumbering")

        unbind()
        settle()
        helper.drain()
        bind()
        helper.drain()
        check(sorted(helper.list()) == sorted(ids), "and after unbinding and binding")
    finally:
        helper.close()
        unload_vivid()


def case_every_converted_format():
    # One single-planar and one multi-planar instance.
    load_vivid("n_devs=2", "multiplanar=1,2", "node_types=0x1,0x1")
    try:
        for instance, node in sorted(capture_nodes().items()):
            show_bars(node)
            done = subprocess.run([CAPTURE_CHECK, node, "1"], capture_output=True, text=True, timeout=300)
            planes = "multi-planar" if instance == 1 else "single-planar"
            for line in done.stdout.splitlines():
                print(f"      {planes} {line}")
                if m := re.search(r"negotiated ([\d.]+)/s measured ([\d.]+)/s", line):
                    negotiated, measured = float(m.group(1)), float(m.group(2))
                    check(negotiated == 0 or measured >= 0.7 * negotiated,
                          f"{planes} {line.split()[1]}: frames come at the negotiated rate")
            check(done.returncode == 0, f"{planes}: every converted format shows the right colours "
                                        f"{done.stderr.strip()}")
            check(len(done.stdout.splitlines()) >= 9, f"{planes}: vivid offers the nine formats the backend converts")
    finally:
        unload_vivid()


def case_unplug_and_replug_with_udev():
    load_vivid(CAPTURE_ONLY)
    helper = Helper(HELPER)
    try:
        device = helper.devices[0]
        for hold_udev in (False, True):
            what = "udev held back, so the capture meets ENODEV first" if hold_udev else "udev running"
            print(f"      -- unplugged while streaming, {what}")
            viewer = helper.stream(device)
            check(viewer.wait_parts(5), "streaming before the unplug")
            if hold_udev:
                sh("udevadm control --stop-exec-queue")
            unbind()
            check(viewer.closed.wait(PATIENCE), "the viewer's connection is closed")
            if hold_udev:
                time.sleep(1)
                sh("udevadm control --start-exec-queue")
            settle()
            after_removal(helper, device, streaming=True)
            replug_and_stream(helper, device, "it is listed again")

        print("      -- unplugged while idle")
        unbind()
        settle()
        after_removal(helper, device, streaming=False)
        bind()
        helper.drain()
    finally:
        helper.close()
        unload_vivid()


def case_without_udev_daemon():
    stop_udev()
    helper = Helper(HELPER)
    try:
        check(helper.devices == [], f"nothing listed before the driver loads: {helper.devices}")
        load_vivid("node_types=0x1,0x1", "n_devs=1")
        devices = helper.expect_devices()
        check(len(devices) == 1, f"the driver's arrival is announced from the kernel's events: {devices}")
        if not devices:
            return
        device = devices[0]
        helper.drain()
        viewer = helper.stream(device)
        check(viewer.wait_parts(5), "it streams")
        unbind()
        check(viewer.closed.wait(PATIENCE), "the viewer's connection is closed on unplugging")
        after_removal(helper, device, streaming=True)
        replug_and_stream(helper, device, "it is announced and listed under its id")
        unbind()
        after_removal(helper, device, streaming=False)
    finally:
        helper.close()
        unload_vivid()
        start_udev()


def drain_all(helpers):
    """Each helper's events until none has come for a while, waited for side by side."""
    drained = [None] * len(helpers)

    def drain(i):
        drained[i] = helpers[i].drain()

    threads = [threading.Thread(target=drain, args=(i,)) for i in range(len(helpers))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return drained


def lists_in(events):
    return [sorted(d["id"] for d in e["devices"]) for e in events if e["event"] == "devices"]


def udev_database():
    try:
        return sorted(os.listdir("/run/udev/data"))
    except FileNotFoundError:
        return []


def udev_facts():
    """What udev made of each capture node and the loopback node, shown beside the ids it gave."""
    facts = []
    for node in [*capture_nodes().values(), f"/dev/video{LOOPBACK_NR}"]:
        info = sh(f"udevadm info --query=all --name={node}", check_status=False)
        facts.append(" | ".join(line for line in info.splitlines() if line[:2] in ("P:", "S:")
                                or "ID_PATH=" in line or "ID_SERIAL" in line))
    return facts


def case_ids_independent_of_udev():
    # A system udev never ran on: no daemon, no database, no links.
    stop_udev()
    sh("rm -rf /run/udev /dev/v4l")
    helpers = []
    named = False
    try:
        # vivid's two instances share one platform device, vivid.0: their ids need its bus location.
        sh("modprobe vivid n_devs=2 node_types=0x1,0x1")
        sh(f"modprobe v4l2loopback devices=1 video_nr={LOOPBACK_NR} exclusive_caps=0")
        check(not kit.udev_running() and not udev_database(), f"no udev daemon, no database: {udev_database()}")
        helpers.append(Helper(HELPER))
        ids = sorted(helpers[0].devices)
        print(f"      ids without udev: {ids}", flush=True)
        check(len(set(ids)) == 3 and LOOPBACK in ids, f"both vivid instances and the loopback node are listed: {ids}")

        print("      -- udev's daemon starts and names the nodes")
        start_udev()
        named = True
        for fact in udev_facts():
            print(f"      {fact}")
        lists = lists_in(helpers[0].drain())
        check(all(set(listed) <= set(ids) for listed in lists), f"the daemon's events bring no other id: {lists}")
        check(all(listed == ids for listed in lists), f"and leave no device out: {lists}")
        listed = sorted(helpers[0].list())
        check(listed == ids, f"a list asked for afterwards has the same ids: {listed}")
        helpers.append(Helper(HELPER))
        under_udev = sorted(helpers[1].devices)
        print(f"      ids under udev: {under_udev}", flush=True)
        check(under_udev == ids, f"a helper started under udev gets the same ids: {under_udev}")
        check(under_udev == sorted(["platform-vivid.0-video-index0-platform:vivid-000",
                                    "platform-vivid.0-video-index0-platform:vivid-001", LOOPBACK]),
              f"under udev the ids are udev's by-path name with the bus location, and the loopback node's sysfs "
              f"path: {under_udev}")

        print("      -- vivid.0 unbound and bound again")
        others = [i for i in ids if "vivid" not in i]
        unbind()
        settle()
        for which, events in zip(("first", "second"), drain_all(helpers)):
            lists = lists_in(events)
            check(lists and all(listed == others for listed in lists),
                  f"the {which} helper lists the loopback node under its id once vivid's nodes go: {lists}")
        bind()
        for which, events in zip(("first", "second"), drain_all(helpers)):
            lists = lists_in(events)
            check(all(set(listed) <= set(ids) for listed in lists) and lists[-1:] == [ids],
                  f"the {which} helper announces the nodes under their listed ids: {lists}")
            # Two capture nodes came: a list for each at most, each add applied once.
            check(1 <= len(lists) <= 2, f"one list per node that came at most: {len(lists)}")

        print("      -- udev's daemon exits")
        stop_udev()
        for which, helper in zip(("first", "second"), helpers):
            listed = sorted(helper.list())
            check(listed == ids, f"the {which} helper lists the same ids: {listed}")
        helpers.append(Helper(HELPER))
        after = sorted(helpers[2].devices)
        check(after == ids, f"a helper started after the daemon exited gets the same ids: {after}")
    finally:
        for helper in helpers:
            helper.close()
        # Once the daemon has named everything its database stays whole; it sees the modules go.
        start_udev(trigger=not named)
        unload("v4l2loopback")
        unload_vivid()


def case_driver_faults():
    load_vivid(CAPTURE_ONLY)
    node = capture_nodes()[0]
    helper = Helper(HELPER)
    try:
        device = helper.devices[0]
        print("      -- a fatal streaming error: the stream starts over by itself")
        viewer = helper.stream(device)
        check(viewer.wait_parts(5), "streaming")
        press(node, "inject_fatal_streaming_error")
        check(viewer.wait_parts(10), "parts keep coming after the error")
        print("      -- a buffer marked as damaged is skipped")
        press(node, "inject_v4l2_buf_flag_error")
        check(viewer.wait_parts(10), "parts keep coming after a damaged buffer")

        print("      -- the driver's disconnect: every call fails with ENODEV until the node is closed")
        press(node, "disconnect")
        check(viewer.closed.wait(PATIENCE), "the viewer's connection is closed")
        helper.expect(state_of(device, "stopped"), "stopped state")
        helper.expect_devices()
        helper.drain()
        again = helper.stream(device)
        check(again.wait_parts(5), "once let go of, the node comes back and streams")
        again.close()
        helper.expect(state_of(device, "stopped"), "stopped once its viewer left")

        print("      -- starting the stream fails once")
        press(node, "inject_vidioc_streamon_error")
        refused = helper.stream(device)
        check(refused.closed.wait(PATIENCE) and refused.status() == "HTTP/1.1 404 Not Found",
              f"that request is answered 404: {refused.status()!r}")
        retried = helper.stream(device)
        check(retried.wait_parts(5), "the next request streams")
        retried.close()
        helper.drain()
        check(any("cannot add" in line for line in helper.diagnostics),
              f"the failed opening was reported: {helper.diagnostics}")
    finally:
        helper.close()
        unload_vivid()


def case_permission():
    load_vivid(CAPTURE_ONLY)
    video = sh("getent group video").split(":")[2]
    nobody = ["--reuid=65534", "--regid=65534"]
    try:
        outsider = Helper(HELPER, nobody + ["--clear-groups"])
        try:
            check(outsider.permission == "denied", f"a user outside the video group: {outsider.permission}")
            check(len(outsider.devices) == 1, f"still sees the device beside the refusal: {outsider.devices}")
            viewer = outsider.stream(outsider.devices[0] if outsider.devices else "x")
            viewer.closed.wait(PATIENCE)
            check(viewer.status() == "HTTP/1.1 403 Forbidden", f"and is refused its picture: {viewer.status()!r}")
        finally:
            outsider.close()
        member = Helper(HELPER, nobody + [f"--groups={video}"])
        try:
            check(member.permission == "granted", f"a member of the video group: {member.permission}")
            viewer = member.stream(member.devices[0] if member.devices else "x")
            check(viewer.wait_parts(5), "streams")
            viewer.close()
        finally:
            member.close()
    finally:
        unload_vivid()


def case_end_of_input_while_streaming():
    load_vivid(CAPTURE_ONLY)
    helper = Helper(HELPER)
    try:
        viewer = helper.stream(helper.devices[0])
        check(viewer.wait_parts(5), "streaming from the real device")
        took, status = helper.end_input()
        check(status == 0 and took < 2.0, f"the end of input ends the helper at once: status {status} in {took:.3f} s")
        check(viewer.closed.wait(PATIENCE), "its viewers' connections close with it")
    finally:
        helper.close()
        unload_vivid()


# --- colours as the camera means them -------------------------------------------------------------
# Combinations of vivid's colorspace, Y'CbCr encoding and quantization controls: each matrix in
# each range through the colorspace's defaults, and each encoding and range set outright, also
# against a colorspace whose default differs. (vivid has no JPEG colorspace among its items.)
COMBINATIONS = [("sRGB", "Default", "Default"), ("sRGB", "Default", "Full Range"),
                ("Rec. 709", "Default", "Default"), ("Rec. 709", "Default", "Full Range"),
                ("BT.2020", "Default", "Default"), ("BT.2020", "Default", "Full Range"),
                ("sRGB", "Rec. 709", "Limited Range"), ("BT.2020", "ITU-R 601", "Default"),
                ("SMPTE 170M", "BT.2020", "Full Range")]
# The controls' menu items, and V4L2's numbers for what the driver reports (videodev2.h).
COLORSPACE_ITEMS = {"SMPTE 170M": 0, "Rec. 709": 1, "sRGB": 2, "BT.2020": 4}
COLORSPACES = {"SMPTE 170M": 1, "SMPTE 240M": 2, "Rec. 709": 3, "JPEG": 7, "sRGB": 8, "opRGB": 9, "BT.2020": 10,
               "DCI-P3": 12}
ENCODINGS = {"Default": 0, "ITU-R 601": 1, "Rec. 709": 2, "BT.2020": 6}
QUANTIZATIONS = {"Default": 0, "Full Range": 1, "Limited Range": 2}
# Luma weights (Kr, Kb) of each Y'CbCr encoding.
WEIGHTS = {1: (0.299, 0.114), 2: (0.2126, 0.0722), 6: (0.2627, 0.0593)}
MATRIX_NAMES = {1: "BT.601", 2: "BT.709", 6: "BT.2020"}
# A bar's colour in a snapshot and in a stream part, against its Y'CbCr decoded exactly: rounding
# on the way, and the stream JPEG's quantisation at the middle of a flat bar.
COLOUR_TOLERANCE = 3


def kernel_defaults(colorspace, encoding, quantization):
    """The encoding and quantization a Y'CbCr format has when the driver says "default", as
    videodev2.h's V4L2_MAP_YCBCR_ENC_DEFAULT and V4L2_MAP_QUANTIZATION_DEFAULT derive them."""
    if encoding == 0:
        encoding = {3: 2, 12: 2, 10: 6, 2: 8}.get(colorspace, 1)
    if quantization == 0:
        quantization = 1 if colorspace == 7 else 2
    return encoding, quantization


def rgb_of(y, cb, cr, encoding, quantization):
    """R'G'B' (0-255, rounded) of Y'CbCr samples, by the encoding's equations: Y' = Kr R' + Kg G' +
    Kb B', Pb = (B' - Y') / 2(1 - Kb), Pr = (R' - Y') / 2(1 - Kr), in limited range (Y' 16-235,
    Cb and Cr 16-240) or full range (0-255, Cb and Cr around 128)."""
    kr, kb = WEIGHTS[encoding]
    if quantization == 2:
        luma, pb, pr = (y - 16) / 219, (cb - 128) / 224, (cr - 128) / 224
    else:
        luma, pb, pr = y / 255, (cb - 128) / 255, (cr - 128) / 255
    r = luma + 2 * (1 - kr) * pr
    b = luma + 2 * (1 - kb) * pb
    g = (luma - kr * r - kb * b) / (1 - kr - kb)
    return tuple(min(255, max(0, round(255 * v))) for v in (r, g, b))


def samples(raw, fourcc, width, height, stride, chroma_stride, x, y):
    """The Y', Cb and Cr samples at (x, y) of a raw frame: packed YUYV or UYVY rows, or a Y plane
    followed by one plane of Cb, Cr pairs (NV12) or by Cb and Cr planes (YU12), at half size."""
    if fourcc in ("YUYV", "UYVY"):
        pair = y * stride + x // 2 * 4
        at = {"YUYV": (0, 1, 3), "UYVY": (1, 0, 2)}[fourcc]
        return raw[pair + at[0] + 2 * (x % 2)], raw[pair + at[1]], raw[pair + at[2]]
    chroma = stride * height + y // 2 * chroma_stride
    if fourcc == "NV12":
        return raw[y * stride + x], raw[chroma + x // 2 * 2], raw[chroma + x // 2 * 2 + 1]
    planes = chroma_stride * ((height + 1) // 2)
    return raw[y * stride + x], raw[chroma + x // 2], raw[chroma + planes + x // 2]


def bar_centres(width, height):
    return [((2 * bar + 1) * width // 16, y) for y in (height // 4, height // 2, height * 3 // 4) for bar in range(8)]


def meant(raw, fourcc, width, height, stride, chroma_stride, fields):
    """The colour the camera means at each bar centre, with the driver's colorspace, encoding and
    quantization (kernel defaults applied)."""
    encoding, quantization = kernel_defaults(*fields)
    return [rgb_of(*samples(raw, fourcc, width, height, stride, chroma_stride, x, y), encoding, quantization)
            for x, y in bar_centres(width, height)]


def off_by(picture, width, channels, wanted):
    """The largest difference of any channel at the bar centres from what the camera means."""
    worst = 0
    for (x, y), colour in zip(bar_centres(width, len(picture) // (width * channels)), wanted):
        got = picture[(y * width + x) * channels:(y * width + x) * channels + 3]
        worst = max(worst, *(abs(a - b) for a, b in zip(got, colour)))
    return worst


def reported_fields(text):
    """The colorspace, Y'CbCr encoding and quantization in `v4l2-ctl --get-fmt-video`'s report,
    as V4L2's numbers; "Default (maps to ...)" is default."""
    def field(label, names):
        name = re.search(rf"{label}\s*: (.+)", text).group(1).strip()
        return 0 if name.startswith("Default") else names[name]
    return field("Colorspace", COLORSPACES), field("YCbCr/HSV Encoding", ENCODINGS), field("Quantization",
                                                                                        QUANTIZATIONS)


def describe(fields):
    encoding, quantization = kernel_defaults(*fields)
    return f"{MATRIX_NAMES[encoding]} {'full' if quantization == 1 else 'video'} range"


def case_colours_as_the_camera_means_them():
    count = len(COMBINATIONS)
    load_vivid(f"n_devs={count}", "node_types=" + ",".join(["0x1"] * count))
    work = tempfile.mkdtemp()
    helper = None
    try:
        nodes = capture_nodes()
        width, height = expected_mode(nodes[0])
        wanted, names = {}, {}
        for instance, (colorspace, encoding, quantization) in enumerate(COMBINATIONS):
            # The camera's own frame in the helper's mode, and what the driver says of it.
            report = sh(f"v4l2-ctl -d {nodes[instance]} -c test_pattern=1 -c osd_text_mode=2 "
                        f"-c colorspace={COLORSPACE_ITEMS[colorspace]} -c y_cbcr_encoding={ENCODINGS[encoding]} "
                        f"-c quantization={QUANTIZATIONS[quantization]} "
                        f"--set-fmt-video=width={width},height={height},pixelformat=YUYV --get-fmt-video "
                        f"--stream-mmap --stream-count=1 --stream-to={work}/{instance}.yuyv")
            fields = reported_fields(report)
            with open(f"{work}/{instance}.yuyv", "rb") as f:
                wanted[instance] = meant(f.read(), "YUYV", width, height, width * 2, 0, fields)
            names[instance] = f"{colorspace}/{encoding}/{quantization} ({describe(fields)})"

        print("      -- every Y'CbCr format through the backend's own stream", flush=True)
        for instance in range(count):
            directory = f"{work}/{instance}"
            os.makedirs(directory)
            done = subprocess.run([CAPTURE_CHECK, "--pictures", directory, nodes[instance]], capture_output=True,
                                  text=True, timeout=120)
            if done.returncode != 0:
                check(False, f"{names[instance]}: every format streams: "
                             + "; ".join(done.stdout.splitlines() + done.stderr.splitlines()))
                continue
            deviations = []
            for fourcc in sorted(f[:-4] for f in os.listdir(directory) if f.endswith(".txt")):
                with open(f"{directory}/{fourcc}.txt") as f:
                    w, h, stride, chroma_stride, *fields = (int(v) for v in f.read().split())
                with open(f"{directory}/{fourcc}.raw", "rb") as f:
                    colours = meant(f.read(), fourcc, w, h, stride, chroma_stride, fields)
                with open(f"{directory}/{fourcc}.rgba", "rb") as f:
                    snapshot = off_by(f.read(), w, 4, colours)
                with open(f"{directory}/{fourcc}.jpeg.rgba", "rb") as f:
                    part = off_by(f.read(), w, 4, colours)
                deviations.append((fourcc, snapshot, part))
            check(len(deviations) >= 4 and all(max(d[1:]) <= COLOUR_TOLERANCE for d in deviations),
                  f"{names[instance]}: off by at most (pixels, stream JPEG) "
                  + ", ".join(f"{fourcc} {snapshot}, {part}" for fourcc, snapshot, part in deviations))

        print("      -- the helper's snapshot and stream part of each", flush=True)
        helper = Helper(HELPER)
        devices = {int(device[-3:]): device for device in helper.devices}
        pictures = []
        for instance in range(count):
            viewer = helper.stream(devices[instance], keep=1)
            ok = viewer.wait_parts(1)
            viewer.close()
            status, png = helper.snapshot(devices[instance])
            if check(ok and status == "HTTP/1.1 200 OK", f"{names[instance]}: a part and a snapshot"):
                pictures += [(instance, "snapshot", png), (instance, "stream part", viewer.kept[0])]
        for (instance, what, _), (w, h, rgb) in zip(pictures, kit.pixels_in_batches([p for _, _, p in pictures])):
            worst = off_by(rgb, w, 3, wanted[instance])
            check((w, h) == (width, height) and worst <= COLOUR_TOLERANCE,
                  f"{names[instance]}: the helper's {what} is off by {worst} at most")
    finally:
        if helper:
            helper.close()
        shutil.rmtree(work, ignore_errors=True)
        unload_vivid()


CASES = [case_discovery_full_node_set, case_instances_and_renumbering, case_every_converted_format,
         case_unplug_and_replug_with_udev, case_without_udev_daemon, case_ids_independent_of_udev, case_driver_faults,
         case_permission, case_end_of_input_while_streaming, case_colours_as_the_camera_means_them]


def recover():
    sh("rmmod vivid", check_status=False)


if __name__ == "__main__":
    sys.exit(kit.run(CASES, sys.argv[2:], [HELPER, CAPTURE_CHECK], recover))
