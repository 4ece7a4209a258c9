#!/usr/bin/env python3
"""tavimo-pavisto against the kernel's virtual video driver (vivid), run as root inside the virtual
machine that tests/vm/run boots: discovery, ids, the colours of every converted pixel format, the
chosen mode and its rate, unplugging and replugging with and without udev's daemon, the driver's
own faults, camera permission, and the end of input while a real device streams.

    tests/vm/run python3 tests/vm/vivid_test.py BUILD_DIR [CASE...]
"""

import json
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
CAPTURE_CHECK = os.path.join(BUILD, "tests", "vm", "vm_capture_check")
# Everything is slow under emulation; these bound waits for what must happen, never pace a check.
PATIENCE = 20.0
# How long nothing more may arrive before a burst of events counts as over: longer than the wait
# for udev's copy of a kernel event.
QUIET = 3.0
# vivid's nodes: video capture only, or the full default set (capture, output, VBI, radio, SDR,
# metadata, touch).
CAPTURE_ONLY = "node_types=0x1"
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]

failures = []


def check(condition, message):
    print(("ok    " if condition else "FAIL  ") + message, flush=True)
    if not condition:
        failures.append(message)
    return condition


def sh(command, check_status=True):
    done = subprocess.run(command, shell=True, capture_output=True, text=True, timeout=120)
    if check_status and done.returncode != 0:
        raise RuntimeError(f"{command}: status {done.returncode}: {done.stderr.strip()}")
    return done.stdout


# --- the machine: udev's daemon and the driver ------------------------------------------------

def udev_running():
    return subprocess.run(["pgrep", "-x", "systemd-udevd"], capture_output=True).returncode == 0


def start_udev():
    if not udev_running():
        sh("/lib/systemd/systemd-udevd --daemon")
    sh("udevadm trigger --action=add && udevadm settle")


def stop_udev():
    sh("udevadm control --exit")
    deadline = time.monotonic() + PATIENCE
    while udev_running() and time.monotonic() < deadline:
        time.sleep(0.1)


def settle():
    if udev_running():
        sh("udevadm settle")


def load_vivid(*parameters):
    sh("modprobe vivid " + " ".join(parameters))
    settle()


def unload_vivid():
    deadline = time.monotonic() + PATIENCE
    while subprocess.run(["rmmod", "vivid"], capture_output=True).returncode != 0:
        if not os.path.exists("/sys/module/vivid"):
            break
        if time.monotonic() > deadline:
            raise RuntimeError("vivid stays in use")
        time.sleep(0.2)
    settle()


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


# --- the helper, as its parent runs it --------------------------------------------------------

class Helper:
    def __init__(self, user=None):
        command = [HELPER]
        if user:
            command = ["setpriv", *user, "--"] + command
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.diagnostics = []
        threading.Thread(target=self._read_events, daemon=True).start()
        threading.Thread(target=self._read_diagnostics, daemon=True).start()
        # The first permission and ready events come in either order; the first list follows ready.
        first = {}
        while len(first) < 2:
            event = self.expect(lambda e: e["event"] in ("permission", "ready"), "permission and ready events")
            first[event["event"]] = event
        self.permission = first["permission"]["status"]
        self.port, self.token = first["ready"]["port"], first["ready"]["token"]
        self.devices = self.expect_devices()

    def _read_events(self):
        for line in self.process.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def _read_diagnostics(self):
        for line in self.process.stderr:
            self.diagnostics.append(line.decode(errors="replace").rstrip())

    def expect(self, matches, what, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {what} within {timeout:.0f} s")
            if event is None:
                raise AssertionError(f"the helper ended before {what}")
            if matches(event):
                return event

    def expect_devices(self, timeout=PATIENCE):
        event = self.expect(lambda e: e["event"] == "devices", "devices event", timeout)
        return [device["id"] for device in event["devices"]]

    def drain(self, quiet=QUIET):
        """The events that arrive until none has come for `quiet` seconds."""
        drained = []
        while True:
            try:
                event = self.events.get(timeout=quiet)
            except queue.Empty:
                return drained
            if event is None:
                return drained
            drained.append(event)

    def list(self):
        self.process.stdin.write(b"list\n")
        self.process.stdin.flush()
        return self.expect_devices()

    def request(self, resource, device):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        target = f"/{self.token}/{resource}?device={urllib.parse.quote(device, safe='')}"
        connection.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        return connection

    def snapshot(self, device):
        connection = self.request("snapshot.png", device)
        answer = b""
        while chunk := connection.recv(1 << 20):
            answer += chunk
        connection.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        return head.split(b"\r\n")[0].decode(), body

    def stream(self, device):
        return Viewer(self.request("stream", device))

    def end_input(self):
        """Closes standard input; returns how long the helper took to end, and its status."""
        start = time.monotonic()
        self.process.stdin.close()
        status = self.process.wait(timeout=PATIENCE)
        return time.monotonic() - start, status

    def close(self):
        if self.process.poll() is None:
            self.end_input()


class Viewer:
    """A stream connection read on a thread of its own: counts the parts as they arrive."""

    def __init__(self, connection):
        self.connection = connection
        self.head = b""
        self.parts = 0
        self.closed = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        received = b""
        try:
            while chunk := self.connection.recv(1 << 16):
                received += chunk
                if not self.head and b"\r\n\r\n" in received:
                    self.head, _, received = received.partition(b"\r\n\r\n")
                with self.lock:
                    self.parts += received.count(b"--frame\r\n")
                received = received[-16:]
        except OSError:
            pass
        self.closed.set()

    def status(self):
        return self.head.split(b"\r\n")[0].decode() if self.head else ""

    def count(self):
        with self.lock:
            return self.parts

    def wait_parts(self, more, timeout=PATIENCE):
        """True once `more` parts beyond the present count have arrived."""
        target = self.count() + more
        deadline = time.monotonic() + timeout
        while self.count() < target and time.monotonic() < deadline and not self.closed.is_set():
            time.sleep(0.05)
        return self.count() >= target

    def close(self):
        self.connection.close()


def png_pixels(png):
    """The pixels of a PNG as (width, rgb24 bytes), decoded by ffmpeg."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                            "-i", "-"], input=png, capture_output=True)
    width, height = (int(v) for v in probe.stdout.decode().strip().split(","))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         input=png, capture_output=True).stdout
    return width, height, raw


def shows_bars(png):
    width, height, raw = png_pixels(png)
    y = height // 2
    for bar, colour in enumerate(BARS):
        x = (2 * bar + 1) * width // 16
        got = tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3])
        if any(abs(a - b) > 12 for a, b in zip(got, colour)):
            return False, f"bar {bar} at ({x},{y}) is {got}, want {colour}"
    return True, f"{width}x{height}"


def state_of(device, state):
    return lambda e: e["event"] == "state" and e["id"] == device and e["state"] == state


def after_removal(helper, device, streaming):
    """Checks what the parent hears once `device` has been unplugged."""
    events = helper.drain()
    lists = [i for i, e in enumerate(events) if e["event"] == "devices"]
    stops = [i for i, e in enumerate(events) if state_of(device, "stopped")(e)]
    if streaming:
        check(len(stops) == 1, f"one stopped event for {device}: {len(stops)}")
        check(bool(stops) and bool(lists) and stops[0] < lists[0], "stopped comes before the new list")
    else:
        check(not stops, "no state event for a device nobody opened")
    check(bool(lists), f"a devices event follows the removal ({len(lists)})")
    check(all(device not in [d["id"] for d in events[i]["devices"]] for i in lists),
          f"no list after the removal names {device}")
    check(device not in helper.list(), "a list asked for afterwards does not name it either")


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
    helper = Helper()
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
    helper = Helper()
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
    helper = Helper()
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
    helper = Helper()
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


def case_driver_faults():
    load_vivid(CAPTURE_ONLY)
    node = capture_nodes()[0]
    helper = Helper()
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
        outsider = Helper(nobody + ["--clear-groups"])
        try:
            check(outsider.permission == "denied", f"a user outside the video group: {outsider.permission}")
            check(len(outsider.devices) == 1, f"still sees the device beside the refusal: {outsider.devices}")
            viewer = outsider.stream(outsider.devices[0] if outsider.devices else "x")
            viewer.closed.wait(PATIENCE)
            check(viewer.status() == "HTTP/1.1 403 Forbidden", f"and is refused its picture: {viewer.status()!r}")
        finally:
            outsider.close()
        member = Helper(nobody + [f"--groups={video}"])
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
    helper = Helper()
    try:
        viewer = helper.stream(helper.devices[0])
        check(viewer.wait_parts(5), "streaming from the real device")
        took, status = helper.end_input()
        check(status == 0 and took < 2.0, f"the end of input ends the helper at once: status {status} in {took:.3f} s")
        check(viewer.closed.wait(PATIENCE), "its viewers' connections close with it")
    finally:
        helper.close()
        unload_vivid()


CASES = [case_discovery_full_node_set, case_instances_and_renumbering, case_every_converted_format,
         case_unplug_and_replug_with_udev, case_without_udev_daemon, case_driver_faults, case_permission,
         case_end_of_input_while_streaming]


def main():
    wanted = sys.argv[2:]
    for path in (HELPER, CAPTURE_CHECK):
        if not os.access(path, os.X_OK):
            print(f"FAIL  {path} is not built")
            return 1
    start_udev()
    began = time.monotonic()
    for case in CASES:
        name = case.__name__[len("case_"):]
        if wanted and name not in wanted:
            continue
        print(f"== {name}", flush=True)
        started = time.monotonic()
        try:
            case()
        except Exception as error:  # one case's breakage must not hide the others
            check(False, f"{name}: {type(error).__name__}: {error}")
            sh("rmmod vivid", check_status=False)
            if not udev_running():
                start_udev()
        print(f"   {name}: {time.monotonic() - started:.1f} s", flush=True)
    print(f"{len(failures)} failed" if failures else "all real-driver checks passed",
          f"({time.monotonic() - began:.0f} s)", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
