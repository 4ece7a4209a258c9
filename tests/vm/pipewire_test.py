#!/usr/bin/env python3
"""tavimo-pavisto on PipeWire over real kernel drivers, run as root inside the virtual machine that
tests/vm/run boots: a desktop session (a session bus, pipewire, wireplumber) whose session manager
makes its own camera nodes through udev for the video nodes of vivid, v4l2loopback and a USB camera
made as usb_camera_test.py makes it. A kernel camera keeps the id it has on V4L2, through unplugging
and replugging, shows the picture it shows there, and serves two helpers at once.

    tests/vm/run python3 tests/vm/pipewire_test.py BUILD_DIR [CASE...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from kit import PATIENCE, Helper, check, pixels_of, settle, sh, state_of, unload
import kit
import usb_camera_test as usb
from vivid_test import BARS, bar_colours, bars_shown, bind, capture_nodes, show_bars, unbind

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
# Two vivid instances under one platform device, and a loopback node announcing both directions,
# which the session manager offers as a camera without a writer.
LOOPBACK_NR = 42
VIVID = ["platform-vivid.0-video-index0-platform:vivid-000", "platform-vivid.0-video-index0-platform:vivid-001"]
LOOPBACK = f"/devices/virtual/video4linux/video{LOOPBACK_NR}"
IDS = sorted(VIVID + [LOOPBACK])
# udev's by-id name for usb_camera_test's camera with a serial number.
USB_CAMERA = "usb-Acme_Video_Labs_Test_Cam__HD__SN_0042_A-video-index0"
THROUGH_PIPEWIRE = "[pavisto] cameras through PipeWire"
THROUGH_V4L2 = "[pavisto] cameras through V4L2"
RED = [(255, 0, 0)] * len(BARS)


# --- the desktop session ----------------------------------------------------------------------

class Session:
    """A session bus, pipewire and wireplumber in a runtime folder of their own; wireplumber watches
    udev and makes a camera node for each kernel video node that captures."""

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="session-")
        os.chmod(self.runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY")}
        # The host's file system, home included, is read-only here: state goes to the runtime folder.
        self.env = dict(env, XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.runtime}/bus",
                        **{f"XDG_{kind}_HOME": f"{self.runtime}/{kind.lower()}" for kind in ("STATE", "CONFIG", "DATA",
                                                                                           "CACHE")})
        # wireplumber 0.4 ends (status 70) where logind's folders are missing; nothing runs logind here.
        self.made = [d for d in ("/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users")
                     if not os.path.isdir(d)]
        for d in self.made:
            os.makedirs(d)
        self.processes = []
        try:
            self._start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 f"--address={self.env['DBUS_SESSION_BUS_ADDRESS']}"], "bus")
            self._start("pipewire", ["pipewire"], "pipewire-0")
            self._start("wireplumber", ["wireplumber"])
            # Every change to the graph, line by line, to see afterwards what was linked to what.
            self._start("graph", ["stdbuf", "-oL", "pw-mon", "-N"])
        except BaseException:
            self.close()
            raise

    def _start(self, name, command, socket_name=None):
        with open(f"{self.runtime}/{name}.log", "w") as log:
            self.processes.append(subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                                   stderr=subprocess.STDOUT))
        if socket_name:
            self._wait(lambda: os.path.exists(f"{self.runtime}/{socket_name}"), name)

    def _wait(self, condition, what):
        deadline = time.monotonic() + PATIENCE
        while not condition():
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{process.args[0]} ended with {process.returncode}:\n{self.logs()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {what} within {PATIENCE:.0f} s:\n{self.logs()}")
            time.sleep(0.1)

    def logs(self):
        text = []
        for name in ("dbus", "pipewire", "wireplumber"):
            try:
                with open(f"{self.runtime}/{name}.log") as f:
                    text.append(f"--- {name}\n" + "".join(f.readlines()[-15:]))
            except OSError:
                pass
        return "\n".join(text)

    def _graph(self):
        """The graph as pw-mon told it so far: the nodes there now, {id: properties and "state"}, and
        the links ever made into a stream from a node other than the one it targets."""
        with open(f"{self.runtime}/graph.log") as f:
            changes = re.split(r"^(?=added:|changed:|removed:)", f.read(), flags=re.M)
        nodes, foreign = {}, []
        for change in changes:
            if not (head := re.match(r"(\w+):\s+id: (\d+)", change)):
                continue
            kind, object_id = head.group(1), int(head.group(2))
            props = dict(re.findall(r'^\s+(\S+) = "(.*)"$', change, re.M))
            object_type = re.search(r"^\s+type: PipeWire:Interface:(\w+)", change, re.M)
            object_type = object_type.group(1) if object_type else None
            if kind == "removed":
                nodes.pop(object_id, None)
            elif object_type == "Node":
                node = nodes.setdefault(object_id, {})
                node.update(props)
                if state := re.search(r'^\*?\s+state: "(\w+)"', change, re.M):
                    node["state"] = state.group(1)
            elif kind == "added" and object_type == "Link":
                source = nodes.get(int(re.search(r"output-node-id: (\d+)", change).group(1)), {})
                sink = nodes.get(int(re.search(r"input-node-id: (\d+)", change).group(1)), {})
                if "target.object" in sink and sink["target.object"] != source.get("object.serial"):
                    foreign.append(f"{source.get('object.path') or source.get('node.name')} (serial "
                                   f"{source.get('object.serial')}) linked to {sink.get('node.name')} which targets "
                                   f"serial {sink['target.object']}")
        return nodes, foreign

    def foreign_links(self):
        return self._graph()[1]

    def await_let_go(self, device_node):
        """Waits until pipewire has closed `device_node` (its camera node suspended), which the
        session manager does a few seconds after the node's last link went."""
        def suspended():
            nodes = self._graph()[0].values()
            return all(n.get("state") == "suspended" for n in nodes if n.get("object.path") == f"v4l2:{device_node}")

        self._wait(suspended, f"pipewire letting go of {device_node}")

    def cameras(self):
        """The session's camera nodes: {kernel node: node.name}."""
        listing = subprocess.run(["pw-cli", "ls", "Node"], env=self.env, capture_output=True, text=True,
                                 timeout=PATIENCE).stdout
        found = {}
        for node in re.split(r"\n\s*id \d+, type ", listing):
            props = dict(re.findall(r'^\s*(\S+) = "(.*)"$', node, re.M))
            if props.get("media.class") == "Video/Source" and props.get("object.path", "").startswith("v4l2:"):
                found[props["object.path"][len("v4l2:"):]] = props.get("node.name")
        return found

    def await_cameras(self, count):
        """The camera nodes once there are `count` of them."""
        found = {}

        def counted():
            nonlocal found
            found = self.cameras()
            return len(found) == count

        self._wait(counted, f"{count} camera nodes (there are {len(found)})")
        return found

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        shutil.rmtree(self.runtime, ignore_errors=True)
        for d in reversed(self.made):
            os.rmdir(d)
        self.made = []


# --- the machine: the drivers and the session, made once for every case -------------------------

session = None


def machine():
    global session
    if session is None:
        sh("modprobe vivid n_devs=2 node_types=0x1,0x1")
        sh(f"modprobe v4l2loopback devices=1 video_nr={LOOPBACK_NR} exclusive_caps=0")
        settle()
        started = time.monotonic()
        session = Session()
        nodes = session.await_cameras(len(IDS))
        print(f"      the session manager's camera nodes after {time.monotonic() - started:.1f} s: {nodes}",
              flush=True)
    return session


def on_pipewire():
    return Helper(HELPER, env=machine().env)


def on_v4l2():
    # A remote nobody listens on: the helper finds no daemon and takes V4L2.
    return Helper(HELPER, env=dict(machine().env, PIPEWIRE_REMOTE="nobody-listens"))


def backend(helper):
    """The line the helper writes on standard error at start."""
    deadline = time.monotonic() + PATIENCE
    while not helper.diagnostics and time.monotonic() < deadline:
        time.sleep(0.05)
    return helper.diagnostics[0] if helper.diagnostics else None


def vivid_bound():
    return os.path.exists("/sys/bus/platform/drivers/vivid/vivid.0")


def events_until(helper, matches, what):
    """Every event up to and including the first that `matches`."""
    seen = []

    def record(event):
        seen.append(event)
        return matches(event)

    helper.expect(record, what)
    return seen


def lists_in(events):
    return [sorted(d["id"] for d in e["devices"]) for e in events if e["event"] == "devices"]


def listing(ids):
    return lambda e: e["event"] == "devices" and sorted(d["id"] for d in e["devices"]) == sorted(ids)


# --- the cases --------------------------------------------------------------------------------

def case_same_ids_as_v4l2():
    session = machine()
    # The USB camera is plugged in for this case only: nothing here streams from it.
    usb.prepare()
    try:
        with usb.Camera(usb.SERIAL):
            session.await_cameras(len(IDS) + 1)
            helpers = [on_v4l2(), on_pipewire()]
            try:
                v4l2, pipewire = helpers
                check(backend(v4l2) == THROUGH_V4L2,
                      f"where no daemon answers the helper takes V4L2: {backend(v4l2)!r}")
                check(backend(pipewire) == THROUGH_PIPEWIRE,
                      f"with the session manager's camera nodes it takes PipeWire: {backend(pipewire)!r}")
                check(sorted(v4l2.devices) == sorted(IDS + [USB_CAMERA]),
                      f"V4L2 lists both vivid instances, the loopback node and the USB camera: {v4l2.devices}")
                check(sorted(pipewire.devices) == sorted(v4l2.devices),
                      f"PipeWire lists the same cameras under the same ids, once each: {pipewire.devices}")
                check(v4l2.list() == v4l2.devices and pipewire.list() == pipewire.devices,
                      "and lists them so when asked")
            finally:
                for helper in helpers:
                    helper.close()
        session.await_cameras(len(IDS))
    finally:
        usb.finish()


def case_colours_as_on_v4l2():
    session = machine()
    device, node = VIVID[0], capture_nodes()[0]
    show_bars(node)
    seen = {}
    # V4L2 first, on a node pipewire does not hold.
    waited = time.monotonic()
    session.await_let_go(node)
    print(f"      pipewire let go of {node} after {time.monotonic() - waited:.1f} s", flush=True)
    for name, start in (("V4L2", on_v4l2), ("PipeWire", on_pipewire)):
        helper = start()
        try:
            viewer = helper.stream(device, keep=1)
            try:
                live = helper.expect(state_of(device, "live"), "live state")
            except AssertionError as error:
                raise AssertionError(f"{name}: {error}; the helper said {helper.diagnostics}") from None
            check(viewer.wait_parts(1), f"{name}: the stream delivers a part")
            status, png = helper.snapshot(device)
            check(status == "HTTP/1.1 200 OK", f"{name}: snapshot answered: {status}")
            seen[name] = ((live["width"], live["height"]), png, viewer.kept[0] if viewer.kept else b"")
            viewer.close()
        finally:
            helper.close()
    (size, *_), (pw_size, *_) = seen["V4L2"], seen["PipeWire"]
    check(pw_size == size, f"PipeWire opens the camera at the mode V4L2 does: {pw_size}, V4L2 {size}")
    decoded = pixels_of([picture for name in ("V4L2", "PipeWire") for picture in seen[name][1:]])
    for what, theirs, ours in zip(("snapshot", "stream part"), decoded[:2], decoded[2:]):
        good, detail = bars_shown(ours)
        check(good, f"a PipeWire {what} shows vivid's colour bars: {detail}")
        good, detail = bars_shown(theirs)
        check(good, f"as the V4L2 {what} does: {detail}")
        check(ours[:2] == theirs[:2], f"at the same size: {ours[:2]}, V4L2 {theirs[:2]}")
        ours, theirs = bar_colours(ours), bar_colours(theirs)
        check(all(abs(a - b) <= 2 for p, q in zip(ours, theirs) for a, b in zip(p, q)),
              f"in the colours V4L2's {what} has: {ours}, V4L2 {theirs}")


def case_unplug_and_replug():
    session = machine()
    helper = on_pipewire()
    try:
        check(sorted(helper.devices) == IDS, f"listed at start: {helper.devices}")
        # Unplugged while one instance streams, then the other, then while idle. A node open when
        # its device goes stays open in pipewire, so each replug after a streamed one brings new
        # node numbers.
        for streamed in [*VIVID, None]:
            print(f"      -- unplugged {'while ' + streamed + ' streams' if streamed else 'while idle'}; "
                  f"nodes {capture_nodes()}, the session's {sorted(session.cameras().values())}", flush=True)
            viewer = helper.stream(streamed) if streamed else None
            if viewer:
                check(viewer.wait_parts(3), "streaming before the unplug")
            unbind()
            events = events_until(helper, listing([LOOPBACK]), "a list without vivid's cameras")
            lists = lists_in(events)
            if viewer:
                check(viewer.closed.wait(PATIENCE), "the viewer's connection is closed")
                stops = [i for i, e in enumerate(events) if state_of(streamed, "stopped")(e)]
                without = [i for i, e in enumerate(events) if e["event"] == "devices" and
                           streamed not in [d["id"] for d in e["devices"]]]
                check(len(stops) == 1 and stops[0] < without[0],
                      f"stopped, then a list without it: {[e['event'] for e in events]}")
            else:
                check(not any(e["event"] == "state" for e in events), f"no state event: {events}")
            check(all(set(ids) <= set(IDS) for ids in lists), f"no other id on the way: {lists}")

            bind()
            # The session manager may make a device's nodes, drop them and make them again at once:
            # however many lists that takes, they name the cameras by their ids and end with all.
            events = events_until(helper, listing(IDS), "a list with vivid's cameras again") + helper.drain(1.5)
            lists = lists_in(events)
            check(all(set(ids) <= set(IDS) for ids in lists) and lists[-1] == IDS,
                  f"plugged back in, they are announced under the ids they had: {lists}")
        # The session manager moves a stream whose camera went to whichever camera it likes best,
        # unless the stream forbids it.
        foreign = session.foreign_links()
        check(not foreign, f"no other camera was ever linked to the helper's stream: {foreign}")
        check(sorted(helper.list()) == IDS, "a list asked for names them all")

        # Each id is still its own instance: one shows colour bars, the other solid red.
        nodes = capture_nodes()
        show_bars(nodes[0])
        sh(f"v4l2-ctl -d {nodes[1]} -c test_pattern=7 -c osd_text_mode=2")
        snapshots = [helper.snapshot(device) for device in VIVID]
        statuses = [status for status, _ in snapshots]
        check(statuses == ["HTTP/1.1 200 OK"] * 2, f"both snapshots answered: {statuses}")
        decoded = pixels_of([png for _, png in snapshots])
        for device, picture, want, what in zip(VIVID, decoded, (BARS, RED), ("colour bars", "red")):
            good, detail = bars_shown(picture, want)
            check(good, f"{device} shows its own instance's {what}: {detail}")
    finally:
        helper.close()


def case_two_helpers_share_a_camera():
    machine()
    helpers = [on_pipewire(), on_pipewire()]
    try:
        viewers = [helper.stream(VIVID[0]) for helper in helpers]
        for which, viewer in zip(("first", "second"), viewers):
            check(viewer.wait_parts(5), f"the {which} helper streams the camera while the other does: "
                                        f"{viewer.count()} parts")
        viewers[0].close()
        check(viewers[1].wait_parts(5), "the second keeps streaming once the first has left")
        viewers[1].close()
    finally:
        for helper in helpers:
            helper.close()


CASES = [case_same_ids_as_v4l2, case_colours_as_on_v4l2, case_unplug_and_replug, case_two_helpers_share_a_camera]


def recover():
    if not vivid_bound() and os.path.exists("/sys/module/vivid"):
        bind()


def finish():
    global session
    if session:
        session.close()  # pipewire holds nodes that went while open until it ends
        session = None
    unload("v4l2loopback")
    unload("vivid")


if __name__ == "__main__":
    sys.exit(kit.run(CASES, sys.argv[2:], [HELPER], recover, finish))
