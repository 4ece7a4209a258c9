#!/usr/bin/env python3
"""tavimo-pavisto against real USB cameras made inside the virtual machine that tests/vm/run boots: a
gadgetfs device on the dummy USB controller, whose host side the uvcvideo driver enumerates like any
webcam. The helper's id for a camera must be udev's own /dev/v4l name for its node, with udev's daemon
running and with the daemon gone and its database cleared: the by-id name for a camera with a serial
number, the by-path name for one without.

    tests/vm/run python3 tests/vm/usb_camera_test.py BUILD_DIR [CASE...]
"""

import errno
import glob
import os
import select
import struct
import sys
import threading
import time

from kit import PATIENCE, Helper, check, settle, sh, start_udev, stop_udev, udev_running
import kit

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
MODULES = ["dummy_hcd", "gadgetfs", "uvcvideo"]
# Spaces and characters that udev replaces in names, so that the id shows the same spelling.
MANUFACTURER = "Acme Video/Labs"
PRODUCT = "Test Cam (HD)"
SERIAL = "SN 0042/A"
WIDTH, HEIGHT, INTERVAL = 640, 480, 333333  # one YUYV frame size at 30 frames/s


# --- the camera: a USB device made by gadgetfs on the dummy controller ---------------------------
# The kernel's UVC gadget function streams only over an isochronous endpoint, which dummy_hcd does
# not have, so it cannot bind there. Under gadgetfs this program is the device's firmware instead:
# it hands the kernel its descriptors (a camera that streams over a bulk endpoint, which the UVC
# class allows) and answers what the host asks on the control endpoint.

def descriptor(kind, *fields, layout):
    body = struct.pack("<" + layout, *fields)
    return struct.pack("<BB", len(body) + 2, kind) + body


CS_INTERFACE = 0x24
YUY2 = b"YUY2" + bytes.fromhex("00001000800000aa00389b71")


def configuration(bulk_packet):
    """The camera's configuration: an interface association, the video control interface (camera
    input terminal to streaming output terminal), and the video streaming interface with one YUYV
    format, one frame size and a bulk endpoint."""
    # Camera input terminal 1 with no controls; output terminal 2, USB streaming, fed by 1.
    terminals = (descriptor(CS_INTERFACE, 0x02, 1, 0x0201, 0, 0, 0, 0, 0, 3, 0, 0, 0, layout="BBHBBHHHB3B")
                 + descriptor(CS_INTERFACE, 0x03, 2, 0x0101, 0, 1, 0, layout="BBHBBB"))
    control_header_size = 13
    control = (descriptor(4, 0, 0, 0, 0x0E, 0x01, 0, 0, layout="7B")  # interface 0: video control
               # UVC 1.00, the class descriptors' length, a 48 MHz clock, streaming interface 1
               + descriptor(CS_INTERFACE, 0x01, 0x0100, control_header_size + len(terminals), 48000000, 1, 1,
                            layout="BHHIBB")
               + terminals)
    frame_size = WIDTH * HEIGHT * 2
    bit_rate = frame_size * 8 * 30
    formats = (descriptor(CS_INTERFACE, 0x04, 1, 1, YUY2, 16, 1, 0, 0, 0, 0, layout="BBB16sBBBBBB")
               + descriptor(CS_INTERFACE, 0x05, 1, 0, WIDTH, HEIGHT, bit_rate, bit_rate, frame_size, INTERVAL, 1,
                            INTERVAL, layout="BBBHHIIIIBI")
               + descriptor(CS_INTERFACE, 0x0D, 1, 1, 4, layout="4B"))  # BT.709 colours, SMPTE 170M matrix
    streaming_header_size = 14
    streaming = (descriptor(4, 1, 0, 1, 0x0E, 0x02, 0, 0, layout="7B")  # interface 1: video streaming
                 # one format, endpoint 0x81, fed by output terminal 2, no still images or triggers
                 + descriptor(CS_INTERFACE, 0x01, 1, streaming_header_size + len(formats), 0x81, 0, 2, 0, 0, 0, 1, 0,
                              layout="BBHBBBBBBBB")
                 + formats
                 + descriptor(5, 0x81, 0x02, bulk_packet, 0, layout="BBHB"))
    association = descriptor(0x0B, 0, 2, 0x0E, 0x03, 0, 0, layout="6B")  # interfaces 0 and 1 make one camera
    rest = association + control + streaming
    return descriptor(2, 9 + len(rest), 2, 1, 0, 0x80, 250, layout="HBBBBB") + rest


def device_descriptor(serial):
    """USB 2.0, a device of interface associations, 64-byte control packets, pid.codes' test ids,
    strings 1 to 3."""
    return descriptor(1, 0x0200, 0xEF, 0x02, 0x01, 64, 0x1209, 0x0001, 0x0100, 1, 2, 3 if serial else 0, 1,
                      layout="HBBBBHHHBBBB")


GADGETFS = "/run/gadgetfs"
EP0 = f"{GADGETFS}/dummy_udc"  # gadgetfs names the control endpoint's file after the controller
# struct usb_gadgetfs_event: a setup packet, then the event's type.
EVENT = struct.Struct("<BBHHHI")
SETUP = 3
GET_STATUS, GET_DESCRIPTOR, STRING = 0x00, 0x06, 0x03
GET_INFO, GET_LEN, GET_DEF = 0x86, 0x85, 0x87
PROBE, COMMIT = 1, 2
STREAMING_INTERFACE = 1


class Camera:
    """The device connected while it lives: its descriptors given to gadgetfs, its control requests
    answered, and uvcvideo's capture node there. Closing unplugs it."""

    def __init__(self, serial):
        self.strings = {1: MANUFACTURER, 2: PRODUCT, **({3: serial} if serial else {})}
        self.requests = 0
        self.errors = []
        self.done = threading.Event()
        self.fd = os.open(EP0, os.O_RDWR)
        self.thread = None
        try:
            # Full speed, then high speed, then the device; connecting follows at once.
            descriptors = configuration(64) + configuration(512) + device_descriptor(serial)
            os.write(self.fd, struct.pack("<I", 0) + descriptors)
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()
            self.node = wait_for(camera_node, "uvcvideo capture node")
            settle()
        except BaseException:
            self.close()
            raise

    def _serve(self):
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        while not self.done.is_set():
            if not poll.poll(100):
                continue
            try:
                events = os.read(self.fd, EVENT.size * 8)
            except OSError:
                continue
            for at in range(0, len(events), EVENT.size):
                *setup, kind = EVENT.unpack_from(events, at)
                if kind == SETUP:
                    self._answer(*setup)

    def _answer(self, request_type, request, value, index, length):
        self.requests += 1
        try:
            if not request_type & 0x80:
                os.read(self.fd, length)  # takes a SET's data, or acknowledges one without
            elif (answer := self._reply(request_type, request, value, index)) is not None:
                os.write(self.fd, answer[:length])
            else:
                os.read(self.fd, 1)  # reading during an IN request stalls it
        except OSError as error:
            if error.errno != errno.EL2HLT:  # what a stall reads as
                self.errors.append(f"request {request_type:02x} {request:02x} {value:04x}: {error}")

    def _reply(self, request_type, request, value, index):
        kind = request_type & 0x60
        if kind == 0 and request == GET_DESCRIPTOR and value >> 8 == STRING:
            number = value & 0xFF
            if number == 0:
                return descriptor(STRING, 0x0409, layout="H")  # US English only
            if number in self.strings:
                text = self.strings[number].encode("utf-16-le")
                return struct.pack("<BB", len(text) + 2, STRING) + text
            return None
        if kind == 0 and request == GET_STATUS:
            return b"\0\0"
        if kind == 0x20 and index & 0xFF == STREAMING_INTERFACE and value >> 8 in (PROBE, COMMIT):
            if request == GET_DEF:
                # Stalled, as many webcams do, so that uvcvideo's probe sends no SET_CUR: a SET's
                # data completes on the dummy bus before this program has read the request, so the
                # host's next request can overtake it, and gadgetfs then loses that one.
                return None
            if request == GET_INFO:
                return b"\x03"  # GET and SET supported
            if request == GET_LEN:
                return struct.pack("<H", 26)
            # Format 1, frame 1, its interval, the frame's size, the bulk transfer size; the
            # fields of later UVC versions stay zero.
            control = struct.pack("<HBBIHHHHHII", 0, 1, 1, INTERVAL, 0, 0, 0, 0, 0, WIDTH * HEIGHT * 2,
                                  WIDTH * HEIGHT * 2)
            return control.ljust(48, b"\0")
        return None  # no controls: uvcvideo keeps its defaults

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.fd is None:
            return
        self.done.set()
        if self.thread:
            self.thread.join()
        os.close(self.fd)
        self.fd = None
        # The node goes once the kernel has seen the device leave.
        deadline = time.monotonic() + PATIENCE
        while camera_node() and time.monotonic() < deadline:
            time.sleep(0.1)
        settle()


def video_nodes():
    """{node: real sysfs path} of every video4linux device."""
    return {f"/dev/{name}": os.path.realpath(f"/sys/class/video4linux/{name}")
            for name in os.listdir("/sys/class/video4linux")}


def wait_for(find, what):
    deadline = time.monotonic() + PATIENCE
    while not (found := find()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {what} within {PATIENCE:.0f} s; the kernel said:\n{dmesg_tail()}")
        time.sleep(0.1)
    return found


def camera_node():
    """uvcvideo's capture node on the dummy host (index 0; index 1 is its metadata node)."""
    for node, path in video_nodes().items():
        try:
            if "/dummy_hcd." in path and open(f"{path}/index").read().strip() == "0":
                return node
        except OSError:
            pass  # going away as we look
    return None


def dmesg_tail():
    return "\n".join(sh("dmesg", check_status=False).splitlines()[-25:])


# --- udev's names for the node --------------------------------------------------------------------

def link_names(directory, node):
    """The names of the links in `directory` that lead to `node`."""
    return sorted(name for name in (os.listdir(directory) if os.path.isdir(directory) else [])
                  if os.path.realpath(f"{directory}/{name}") == node)


def udev_properties(node):
    return dict(line.split("=", 1) for line in sh(f"udevadm info -q property -n {node}").splitlines() if "=" in line)


def clear_udev_database():
    for entry in glob.glob("/run/udev/data/*"):
        os.remove(entry)


def listed_by_new_helper():
    helper = Helper(HELPER)
    try:
        return helper.devices
    finally:
        helper.close()


def names(camera):
    """udev's by-id and by-path names for the camera's node, and its by-id name made from udev's
    properties as 60-persistent-v4l.rules makes it."""
    node = camera.node
    properties = udev_properties(node)
    index = open(f"/sys/class/video4linux/{os.path.basename(node)}/index").read().strip()
    by_id, by_path = link_names("/dev/v4l/by-id", node), link_names("/dev/v4l/by-path", node)
    print(f"      {node}: by-id {by_id}, by-path {by_path}; the host made {camera.requests} requests",
          flush=True)
    check(not camera.errors, f"the camera answered every request: {camera.errors}")
    return by_id, by_path, f"{properties.get('ID_BUS')}-{properties.get('ID_SERIAL')}-video-index{index}"


# --- the case -------------------------------------------------------------------------------------

def case_ids_are_udev_names():
    print("      -- with udev's daemon: a camera with a serial number, then one without")
    with Camera(SERIAL) as camera:
        by_id, by_path, from_properties = names(camera)
        check(by_id == [from_properties], f"udev's by-id link is $env{{ID_BUS}}-$env{{ID_SERIAL}}-video-index"
                                          f"$attr{{index}}: {from_properties}")
        serial_id = by_id[0] if len(by_id) == 1 else None
        devices = listed_by_new_helper()
        check(serial_id and devices == [serial_id], f"listed alone, under its by-id name: {devices}")
    camera = Camera(None)
    try:
        # udev gives this one a by-id link too, from manufacturer and product alone, which every
        # camera of the model shares; the id is the by-path name.
        by_id, by_path, _ = names(camera)
        usb_device = os.path.dirname(os.path.dirname(os.path.dirname(video_nodes()[camera.node])))
        check(not os.path.exists(f"{usb_device}/serial"), f"the kernel knows no serial number for {usb_device}")
        path_id = by_path[0] if len(by_path) == 1 else None
        devices = listed_by_new_helper()
        check(path_id and devices == [path_id], f"without a serial number, under its by-path name: {devices}")

        print("      -- udev's daemon stopped and its database cleared")
        stop_udev()
        clear_udev_database()
        check(not udev_running() and not os.listdir("/run/udev/data"), "no daemon, no database")
        helper = Helper(HELPER)
        try:
            check(helper.devices == [path_id], f"a new helper lists the camera without a serial number under the "
                                               f"same id: {helper.devices}")
            camera.close()
            devices = helper.expect_devices()
            check(devices == [], f"unplugged, a list without it: {devices}")
            with Camera(SERIAL):
                devices = [d["id"] for d in helper.expect(lambda e: e["event"] == "devices" and e["devices"],
                                                          "a list with the camera")["devices"]]
                check(devices == [serial_id], f"the camera with a serial number, plugged in, is announced under "
                                              f"the same id: {devices}")
                devices = listed_by_new_helper()
                check(devices == [serial_id], f"and a new helper lists it under the same id: {devices}")
        finally:
            helper.close()
    finally:
        camera.close()
        if not udev_running():
            start_udev()


CASES = [case_ids_are_udev_names]


def prepare():
    sh("modprobe -a " + " ".join(MODULES))
    if not os.path.ismount(GADGETFS):
        os.makedirs(GADGETFS, exist_ok=True)
        sh(f"mount -t gadgetfs gadgetfs {GADGETFS}")
    settle()


def recover():
    pass  # every camera is unplugged as its block ends


def finish():
    sh(f"umount {GADGETFS}", check_status=False)
    sh("rmmod " + " ".join(reversed(MODULES)), check_status=False)


if __name__ == "__main__":
    prepare()
    sys.exit(kit.run(CASES, sys.argv[2:], [HELPER], recover, finish))
