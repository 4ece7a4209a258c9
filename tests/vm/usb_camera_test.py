#!/usr/bin/env python3
"""tavimo-pavisto against a real USB camera made inside the virtual machine that tests/vm/run boots:
the kernel's UVC gadget function, configured through configfs, on the dummy USB controller, whose host
side the uvcvideo driver enumerates like any webcam. The helper's id for it must be udev's own
/dev/v4l name for the node, with udev's daemon running and with the daemon gone and its database
cleared: the by-id name for a camera with a serial number, the by-path name for one without.

    tests/vm/run python3 tests/vm/usb_camera_test.py BUILD_DIR [CASE...]
"""

import fcntl
import glob
import os
import select
import struct
import subprocess
import sys
import threading
import time

from kit import PATIENCE, Helper, check, settle, sh, start_udev, stop_udev, udev_running
import kit

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
MODULES = ["dummy_hcd", "libcomposite", "usb_f_uvc", "uvcvideo"]
CONFIGFS = "/sys/kernel/config"
GADGET = f"{CONFIGFS}/usb_gadget/camera"
UDC = "dummy_udc.0"
# Spaces and characters that udev replaces in names, so that the id shows the same spelling.
MANUFACTURER = "Acme Video/Labs"
PRODUCT = "Test Cam (HD)"
SERIAL = "SN 0042/A"
WIDTH, HEIGHT, INTERVAL = 640, 480, 333333  # one YUYV frame size at 30 frames/s


# --- the camera: a UVC gadget on the dummy controller -------------------------------------------

def write(path, value):
    with open(path, "w") as f:
        f.write(str(value))


def make_gadget(serial):
    """The gadget's configfs tree, in the order the kernel's UVC gadget documentation gives: control
    header linked into the full and super speed classes, one uncompressed (YUYV) format with one
    frame, a streaming header linking it, linked into every speed class."""
    os.makedirs(f"{GADGET}/strings/0x409")
    write(f"{GADGET}/idVendor", "0x1209")
    write(f"{GADGET}/idProduct", "0x0001")
    write(f"{GADGET}/bcdDevice", "0x0100")
    write(f"{GADGET}/bcdUSB", "0x0200")
    write(f"{GADGET}/strings/0x409/manufacturer", MANUFACTURER)
    write(f"{GADGET}/strings/0x409/product", PRODUCT)
    if serial:
        write(f"{GADGET}/strings/0x409/serialnumber", serial)
    os.makedirs(f"{GADGET}/configs/c.1/strings/0x409")
    write(f"{GADGET}/configs/c.1/strings/0x409/configuration", "Camera")
    function = f"{GADGET}/functions/uvc.0"
    os.mkdir(function)
    os.mkdir(f"{function}/control/header/h")
    for speed in ("fs", "ss"):
        os.symlink(f"{function}/control/header/h", f"{function}/control/class/{speed}/h")
    frame = f"{function}/streaming/uncompressed/u/{HEIGHT}p"
    os.makedirs(frame)
    write(f"{frame}/wWidth", WIDTH)
    write(f"{frame}/wHeight", HEIGHT)
    write(f"{frame}/dwMaxVideoFrameBufferSize", WIDTH * HEIGHT * 2)
    write(f"{frame}/dwDefaultFrameInterval", INTERVAL)
    write(f"{frame}/dwFrameInterval", INTERVAL)
    os.mkdir(f"{function}/streaming/header/h")
    os.symlink(f"{function}/streaming/uncompressed/u", f"{function}/streaming/header/h/u")
    for speed in ("fs", "hs", "ss"):
        os.symlink(f"{function}/streaming/header/h", f"{function}/streaming/class/{speed}/h")
    os.symlink(function, f"{GADGET}/configs/c.1/uvc.0")
    write(f"{GADGET}/UDC", UDC)


def remove_gadget():
    """Takes the tree down in the reverse order; configfs refuses to remove what is still linked."""
    if not os.path.isdir(GADGET):
        return
    if open(f"{GADGET}/UDC").read().strip():
        write(f"{GADGET}/UDC", "\n")
    function = f"{GADGET}/functions/uvc.0"
    links = [f"{GADGET}/configs/c.1/uvc.0", *glob.glob(f"{function}/streaming/class/*/h"),
             f"{function}/streaming/header/h/u", *glob.glob(f"{function}/control/class/*/h")]
    for link in links:
        if os.path.islink(link):
            os.unlink(link)
    for directory in [f"{GADGET}/configs/c.1/strings/0x409", f"{GADGET}/configs/c.1",
                      f"{function}/streaming/header/h", f"{function}/streaming/uncompressed/u/{HEIGHT}p",
                      f"{function}/streaming/uncompressed/u", f"{function}/control/header/h", function,
                      f"{GADGET}/strings/0x409", GADGET]:
        if os.path.isdir(directory):
            os.rmdir(directory)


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


def gadget_node():
    return next((node for node, path in video_nodes().items() if f"/{UDC}/" in path), None)


def camera_node():
    """uvcvideo's capture node on the dummy host (index 0; index 1 is its metadata node)."""
    for node, path in video_nodes().items():
        if "/dummy_hcd." in path and open(f"{path}/index").read().strip() == "0":
            return node
    return None


def dmesg_tail():
    return "\n".join(sh("dmesg", check_status=False).splitlines()[-25:])


# The gadget's userspace side, from linux/usb/g_uvc.h and linux/videodev2.h.
VIDIOC_SUBSCRIBE_EVENT = 0x4020565A
VIDIOC_DQEVENT = 0x80885659
UVCIOC_SEND_RESPONSE = 0x40405501
UVC_EVENT_SETUP, UVC_EVENT_DATA = 0x08000004, 0x08000005
GET_INFO = 0x86
PROBE, COMMIT = 1, 2


class Responder:
    """What a camera's firmware does for uvcvideo's probe: answers the streaming interface's probe
    and commit requests, takes what the host sets, and stalls every other class request (uvcvideo
    then keeps its defaults). The gadget connects to the bus only once a program listens for
    requests, and disconnects when it stops: starting and stopping this plugs and unplugs."""

    def __init__(self, node, streaming_interface):
        self.streaming = streaming_interface
        self.fd = os.open(node, os.O_RDWR | os.O_NONBLOCK)
        self.requests = []
        for event in (UVC_EVENT_DATA, UVC_EVENT_SETUP):  # SETUP last: subscribing to it connects
            fcntl.ioctl(self.fd, VIDIOC_SUBSCRIBE_EVENT, struct.pack("<8I", event, 0, 0, 0, 0, 0, 0, 0))
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        poll = select.poll()
        poll.register(self.fd, select.POLLPRI)
        event = bytearray(136)
        while not self.done.is_set():
            if not poll.poll(100):
                continue
            try:
                fcntl.ioctl(self.fd, VIDIOC_DQEVENT, event)
            except OSError:
                continue
            if struct.unpack_from("<I", event, 0)[0] == UVC_EVENT_SETUP:
                self._answer(*struct.unpack_from("<BBHHH", event, 8))

    def _answer(self, request_type, request, value, index, length):
        selector, interface = value >> 8, index & 0xFF
        self.requests.append((request_type, request, selector, interface))
        if not request_type & 0x80:
            self._send(length, b"")  # a SET: take its data
        elif interface == self.streaming and selector in (PROBE, COMMIT):
            if request == GET_INFO:
                self._send(1, b"\x03")  # GET and SET supported
            else:
                # Format 1, frame 1, its interval, the frame's size, the endpoint's packet size;
                # the fields of later UVC versions stay zero.
                control = struct.pack("<HBBIHHHHHII", 0, 1, 1, INTERVAL, 0, 0, 0, 0, 0, WIDTH * HEIGHT * 2, 1024)
                self._send(length, control.ljust(48, b"\0")[:length])
        else:
            self._send(-1, b"")  # stall

    def _send(self, length, data):
        try:
            fcntl.ioctl(self.fd, UVCIOC_SEND_RESPONSE, struct.pack("<i60s", length, data))
        except OSError as error:
            print(f"      responder: {error}", flush=True)

    def stop(self):
        self.done.set()
        self.thread.join()
        os.close(self.fd)


class Camera:
    """The gadget made and bound, its responder started, and uvcvideo's capture node there."""

    def __init__(self, serial):
        remove_gadget()
        make_gadget(serial)
        self.responder = None
        try:
            gadget = wait_for(gadget_node, "gadget video node")
            interface = int(open(f"{GADGET}/functions/uvc.0/streaming/bInterfaceNumber").read())
            self.responder = Responder(gadget, interface)
            self.node = wait_for(camera_node, "uvcvideo capture node")
            settle()
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.responder:
            self.responder.stop()
            self.responder = None
        remove_gadget()
        settle()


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


def listed():
    helper = Helper(HELPER)
    try:
        return helper.devices
    finally:
        helper.close()


def same_id_without_udev(expected):
    """A freshly started helper, with udev's daemon stopped and its database gone, lists `expected`."""
    stop_udev()
    try:
        clear_udev_database()
        check(not udev_running() and not os.listdir("/run/udev/data"), "udev's daemon stopped, its database empty")
        devices = listed()
        check(devices == [expected], f"without udev's daemon and database, the same id: {devices}")
    finally:
        start_udev()


# --- the cases ------------------------------------------------------------------------------------

def case_serial_number_gives_by_id_name():
    camera = Camera(SERIAL)
    try:
        node = camera.node
        properties = udev_properties(node)
        by_id = link_names("/dev/v4l/by-id", node)
        index = open(f"/sys/class/video4linux/{os.path.basename(node)}/index").read().strip()
        from_properties = f"{properties.get('ID_BUS')}-{properties.get('ID_SERIAL')}-video-index{index}"
        print(f"      {node}: ID_SERIAL={properties.get('ID_SERIAL')}, by-id {by_id}, "
              f"by-path {link_names('/dev/v4l/by-path', node)}", flush=True)
        check(by_id == [from_properties], f"udev's by-id link is ID_BUS-ID_SERIAL-video-index: {by_id}")
        devices = listed()
        check(devices == by_id, f"with udev's daemon, the helper lists the camera alone, under its by-id name: "
                                f"{devices}")
        same_id_without_udev(by_id[0] if by_id else None)
        check(len(camera.responder.requests) > 0, f"uvcvideo asked the camera {len(camera.responder.requests)} "
                                                  f"requests")
    finally:
        camera.close()


def case_no_serial_number_gives_by_path_name():
    camera = Camera(None)
    try:
        node = camera.node
        by_path = link_names("/dev/v4l/by-path", node)
        # udev's by-id name for it is vendor and product alone, which two such cameras share.
        usb_device = os.path.dirname(os.path.dirname(os.path.dirname(video_nodes()[node])))
        print(f"      {node}: serial attribute {'present' if os.path.exists(f'{usb_device}/serial') else 'absent'}, "
              f"by-id {link_names('/dev/v4l/by-id', node)}, by-path {by_path}", flush=True)
        check(len(by_path) == 1, f"udev made one by-path link for the node: {by_path}")
        devices = listed()
        check(devices == by_path, f"with udev's daemon, the helper lists the camera alone, under its by-path name: "
                                  f"{devices}")
        same_id_without_udev(by_path[0] if by_path else None)
    finally:
        camera.close()


CASES = [case_serial_number_gives_by_id_name, case_no_serial_number_gives_by_path_name]


def prepare():
    sh("modprobe -a " + " ".join(MODULES))
    if not os.path.isdir(f"{CONFIGFS}/usb_gadget"):
        sh(f"mount -t configfs configfs {CONFIGFS}")
    settle()


def recover():
    remove_gadget()


def finish():
    remove_gadget()
    sh("rmmod " + " ".join(reversed(MODULES)), check_status=False)


if __name__ == "__main__":
    prepare()
    sys.exit(kit.run(CASES, sys.argv[2:], [HELPER], recover, finish))
