#!/usr/bin/env python3
"""tavimo-pavisto against real USB cameras made inside the virtual machine that tests/vm/run boots: a
gadgetfs device on the dummy USB controller, whose host side the uvcvideo driver enumerates and
streams from like any webcam. The test decides what each camera offers and shows (its descriptors,
colour bars as YUYV or as Motion-JPEG) and build/tests/vm/vm_usb_camera is its firmware: it answers
the host's control requests, settles on a mode and streams it over a bulk endpoint. The helper's id
for a camera must be udev's own /dev/v4l name for its node; the mode the helper picks, the colours,
a camera's own Motion-JPEG forwarded byte for byte, unplugging and replugging while streaming, and
every frame the camera sends reaching a viewer are checked against what the camera did.

    tests/vm/run python3 tests/vm/usb_camera_test.py BUILD_DIR [CASE...]
"""

import functools
import glob
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from kit import (DHT, PATIENCE, Helper, check, has_dht, settle, sh, start_udev, state_of, stop_udev, udev_running,
                 without_dht)
import kit

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
MODULES = ["dummy_hcd", "gadgetfs", "uvcvideo"]
# Spaces and characters that udev replaces in names, so that the id shows the same spelling.
MANUFACTURER = "Acme Video/Labs"
PRODUCT = "Test Cam (HD)"
SERIAL = "SN 0042/A"
DEVICE = "usb-Acme_Video_Labs_Test_Cam__HD__SN_0042_A-video-index0"


# --- the pictures: 100% colour bars --------------------------------------------------------------

BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
# Luma weights (Kr, Kb) of the matrices a camera's colour matching descriptor can name.
BT601, BT709 = (0.299, 0.114), (0.2126, 0.0722)
# A raw camera's bars through the helper's snapshot or its stream JPEG; limited-range levels read
# as full range would miss by 16 to 20, another matrix's by up to 30.
TOLERANCE = 12


def ycbcr(rgb, matrix, video_range):
    """Y'CbCr samples of an R'G'B' colour: video range (Y' 16-235) or full range, as JFIF has them."""
    kr, kb = matrix
    r, g, b = (c / 255 for c in rgb)
    y = kr * r + (1 - kr - kb) * g + kb * b
    pb, pr = (b - y) / (2 * (1 - kb)), (r - y) / (2 * (1 - kr))
    if video_range:
        return round(16 + 219 * y), round(128 + 224 * pb), round(128 + 224 * pr)
    return tuple(min(255, max(0, round(v))) for v in (255 * y, 128 + 255 * pb, 128 + 255 * pr))


@functools.lru_cache(maxsize=None)
def yuyv_bars(width, height, matrix):
    row = b"".join(bytes((y, cb, y, cr)) * (width // 16) for y, cb, cr in
                   (ycbcr(bar, matrix, video_range=True) for bar in BARS))
    return row * height


# The JPEG standard's Huffman tables: the count of codes of each length 1-16, then the symbols.
DC_COUNTS = {0: bytes((0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)),
             1: bytes((0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0))}
DC_SYMBOLS = bytes(range(12))
AC_COUNTS = {0: bytes((0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D)),
             1: bytes((0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77))}
AC_SYMBOLS = {
    0: bytes.fromhex(
        "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a34353637"
        "38393a434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3"
        "a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa"),
    1: bytes.fromhex(
        "000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a262728292a3536"
        "3738393a434445464748494a535455565758595a636465666768696a737475767778797a82838485868788898a92939495969798999a"
        "a2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa"),
}


def huffman_codes(counts, symbols):
    """{symbol: code as a string of bits}, the canonical codes the counts give."""
    codes, code, at = {}, 0, 0
    for length, count in enumerate(counts, 1):
        for _ in range(count):
            codes[symbols[at]] = format(code, f"0{length}b")
            code, at = code + 1, at + 1
        code <<= 1
    return codes


def segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


@functools.lru_cache(maxsize=None)
def jpeg_bars(width, height, step, tables=True):
    """The bars as a baseline JPEG in 4:2:2, as webcams make them: the bars' edges fall on whole
    blocks, so each 8x8 block is one flat colour, its DC coefficient alone, quantised by `step`
    (1, 2 or 4: the same picture in other bytes). JFIF's colours: BT.601 in full range. Without
    `tables` it leaves out its Huffman tables (it uses the standard ones), as many cameras do."""
    dc = [huffman_codes(DC_COUNTS[t], DC_SYMBOLS) for t in (0, 1)]
    end_of_block = [huffman_codes(AC_COUNTS[t], AC_SYMBOLS[t])[0] for t in (0, 1)]

    def block(difference, table):
        size = abs(difference).bit_length()
        extra = format(difference if difference >= 0 else difference + (1 << size) - 1, f"0{size}b") if size else ""
        return dc[table][size] + extra + end_of_block[table]

    levels = [[8 * (v - 128) // step for v in ycbcr(bar, BT601, video_range=False)] for bar in BARS]
    mcus_per_bar = width // 8 // 16  # a unit is 16x8: two luma blocks, one Cb and one Cr

    def mcu_row(previous):
        bits = []
        for bar in range(8):
            for _ in range(mcus_per_bar):
                y, cb, cr = levels[bar]
                bits += [block(y - previous[0], 0), block(0, 0), block(cb - previous[1], 1), block(cr - previous[2], 1)]
                previous = levels[bar]
        return "".join(bits)

    bits = mcu_row([0, 0, 0]) + mcu_row(levels[-1]) * (height // 8 - 1)
    bits += "1" * (-len(bits) % 8)
    scan = int(bits, 2).to_bytes(len(bits) // 8, "big").replace(b"\xff", b"\xff\x00")
    huffman = b"".join(segment(DHT, bytes((kind << 4 | t,)) + counts[t] + symbols)
                       for t in (0, 1) for kind, counts, symbols in ((0, DC_COUNTS, DC_SYMBOLS),
                                                                     (1, AC_COUNTS, AC_SYMBOLS[t])))
    return (b"\xff\xd8"
            + segment(0xDB, b"\x00" + bytes((step,)) * 64 + b"\x01" + bytes((step,)) * 64)
            + segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + bytes((1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1)))
            + (huffman if tables else b"")
            + segment(0xDA, bytes((3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0)))
            + scan + b"\xff\xd9")


def shows_bars(decoded, size):
    """Whether a decoded picture is the bars at `size`, with the detail."""
    width, height, raw = decoded
    if (width, height) != size:
        return False, f"{width}x{height}, want {size[0]}x{size[1]}"
    worst = 0
    for row in (height // 4, height // 2, height * 3 // 4):
        for bar, colour in enumerate(BARS):
            x = (2 * bar + 1) * width // 16
            got = tuple(raw[(row * width + x) * 3:(row * width + x) * 3 + 3])
            worst = max(worst, *(abs(a - b) for a, b in zip(got, colour)))
            if worst > TOLERANCE:
                return False, f"bar {bar} at ({x},{row}) is {got}, want {colour}"
    return True, f"{width}x{height}, off by {worst} at most"


# --- the camera's offer ----------------------------------------------------------------------------

class Format:
    """One format of the camera's, its frame sizes and the rates at each: `kind` "yuyv" or "mjpeg";
    `frames` [(width, height, (rate, ...)), ...], fastest rate first (the default); `matrix` the
    one a colour matching descriptor names, or None for none (uvcvideo then means sRGB, whose
    matrix is BT.601's); Motion-JPEG `tables` or not."""

    def __init__(self, kind, frames, matrix=None, tables=True):
        self.kind, self.frames, self.matrix, self.tables = kind, frames, matrix, tables

    def pictures(self, width, height):
        """The frames the camera sends in turn at a size."""
        if self.kind == "yuyv":
            return [yuyv_bars(width, height, self.matrix or BT601)]
        return [jpeg_bars(width, height, step, self.tables) for step in (1, 2, 4)]

    def buffer_size(self, width, height):
        return width * height * 2 if self.kind == "yuyv" else width * height

    def payload_size(self, width, height):
        """dwMaxPayloadTransferSize: a raw frame in a few large payloads, as few pauses between
        writes as a bulk endpoint allows; a JPEG in payloads of 8 KiB, so that its larger frames
        span several."""
        return 256 * 1024 if self.kind == "yuyv" else 8 * 1024


class Model:
    """What a camera offers, which UVC version its descriptors say, and the mode the helper should
    pick: (kind, width, height, rate)."""

    def __init__(self, formats, picks, uvc=0x0100):
        self.formats, self.picks, self.uvc = formats, picks, uvc

    def indexes(self, kind, width, height, rate):
        """The format and frame index and the frame interval a mode has in the descriptors."""
        for format_index, fmt in enumerate(self.formats, 1):
            for frame_index, (w, h, rates) in enumerate(fmt.frames, 1):
                if (fmt.kind, w, h) == (kind, width, height) and rate in rates:
                    return format_index, frame_index, interval(rate)
        raise ValueError(f"no {kind} {width}x{height} at {rate}/s")

    def offer(self):
        def sizes(fmt):
            return ", ".join(f"{w}x{h} at {'/'.join(map(str, rates))}" for w, h, rates in fmt.frames)
        return "; ".join(f"{fmt.kind} {sizes(fmt)}" + (" (BT.709)" if fmt.matrix == BT709 else "")
                         + ("" if fmt.tables else " without Huffman tables") for fmt in self.formats)


# Cameras as their makers build them, and the mode the helper picks from each: the largest size
# at 30 frames/s or more, then the fastest rate, then the format cheapest to stream (YUYV before
# Motion-JPEG). YUYV at 1280x720 needs 55 MB/s, more than USB 2.0 carries: webcams offer it at 10
# frames/s or less, and the camera that offers it at 30 (as USB 3.0 cameras do) gets fewer across
# the dummy controller, about 19 a second under emulation.
WEBCAM = Model([Format("yuyv", [(640, 480, (30,)), (1280, 720, (10,))]),
                Format("mjpeg", [(640, 480, (30,)), (1280, 720, (30,))])],
               picks=("mjpeg", 1280, 720, 30))
# Each with the pictures whose colours are checked: a raw camera's snapshot and stream part (the
# helper converts both), a Motion-JPEG camera's snapshot (decoded by the helper) and a part given
# Huffman tables. Every Motion-JPEG part is checked byte for byte against the camera's frames.
MODELS = [
    ("a webcam", WEBCAM, ("snapshot",)),
    ("a webcam with Motion-JPEG at VGA only",
     Model([Format("yuyv", [(640, 480, (30,)), (1280, 720, (10,))]), Format("mjpeg", [(640, 480, (30,))])],
           picks=("yuyv", 640, 480, 30)), ("snapshot", "part")),
    ("a raw HD camera in BT.709",
     Model([Format("yuyv", [(640, 480, (30,)), (1280, 720, (30,))], matrix=BT709)], picks=("yuyv", 1280, 720, 30)),
     ("snapshot", "part")),
    ("a UVC 1.1 camera whose Motion-JPEG has no Huffman tables",
     Model([Format("mjpeg", [(640, 480, (30,)), (1280, 720, (30,))], tables=False)], picks=("mjpeg", 1280, 720, 30),
           uvc=0x0110), ("part",)),
    ("a camera at 60 frames/s", Model([Format("mjpeg", [(640, 480, (60, 30))])], picks=("mjpeg", 640, 480, 60)), ()),
]


# --- descriptors -----------------------------------------------------------------------------------

def descriptor(kind, *fields, layout):
    body = struct.pack("<" + layout, *fields)
    return struct.pack("<BB", len(body) + 2, kind) + body


CS_INTERFACE = 0x24
STRING = 0x03
YUY2 = b"YUY2" + bytes.fromhex("00001000800000aa00389b71")
INTERVAL_UNITS = 10_000_000  # frame intervals count 100 ns
# The matrix named in a colour matching descriptor: 1 BT.709, 4 SMPTE 170M (BT.601).
MATRIX_CODES = {BT709: 1, BT601: 4}


def interval(rate):
    return round(INTERVAL_UNITS / rate)


def streaming_formats(model):
    """Each format's descriptor, its frames' and its colour matching descriptor."""
    out = b""
    for index, fmt in enumerate(model.formats, 1):
        if fmt.kind == "yuyv":
            out += descriptor(CS_INTERFACE, 0x04, index, len(fmt.frames), YUY2, 16, 1, 0, 0, 0, 0,
                              layout="BBB16sBBBBBB")
        else:  # fixed-size samples
            out += descriptor(CS_INTERFACE, 0x06, index, len(fmt.frames), 1, 1, 0, 0, 0, 0, layout="9B")
        for frame_index, (width, height, rates) in enumerate(fmt.frames, 1):
            intervals = [interval(rate) for rate in rates]
            bits = fmt.buffer_size(width, height) * 8
            out += descriptor(CS_INTERFACE, 0x05 if fmt.kind == "yuyv" else 0x07, frame_index, 0, width, height,
                              bits * min(rates), bits * max(rates), fmt.buffer_size(width, height), intervals[0],
                              len(intervals), *intervals, layout="BBBHHIIIIB" + "I" * len(intervals))
        if fmt.matrix:  # BT.709 primaries and transfer, the format's matrix
            out += descriptor(CS_INTERFACE, 0x0D, 1, 1, MATRIX_CODES[fmt.matrix], layout="4B")
    return out


def configuration(model, bulk_packet):
    """The camera's configuration: an interface association, the video control interface (camera
    input terminal to streaming output terminal), and the video streaming interface with the
    model's formats and a bulk endpoint."""
    # Camera input terminal 1 with no controls; output terminal 2, USB streaming, fed by 1.
    terminals = (descriptor(CS_INTERFACE, 0x02, 1, 0x0201, 0, 0, 0, 0, 0, 3, 0, 0, 0, layout="BBHBBHHHB3B")
                 + descriptor(CS_INTERFACE, 0x03, 2, 0x0101, 0, 1, 0, layout="BBHBBB"))
    control_header_size = 13
    control = (descriptor(4, 0, 0, 0, 0x0E, 0x01, 0, 0, layout="7B")  # interface 0: video control
               # the UVC version, the class descriptors' length, a 48 MHz clock, streaming interface 1
               + descriptor(CS_INTERFACE, 0x01, model.uvc, control_header_size + len(terminals), 48000000, 1, 1,
                            layout="BHHIBB")
               + terminals)
    formats = streaming_formats(model)
    count = len(model.formats)
    streaming_header_size = 13 + count
    streaming = (descriptor(4, 1, 0, 1, 0x0E, 0x02, 0, 0, layout="7B")  # interface 1: video streaming
                 # the formats, endpoint 0x81, fed by output terminal 2, no still images or triggers,
                 # no per-format controls
                 + descriptor(CS_INTERFACE, 0x01, count, streaming_header_size + len(formats), 0x81, 0, 2, 0, 0, 0, 1,
                              *([0] * count), layout="BBHBBBBBBB" + "B" * count)
                 + formats
                 + descriptor(5, 0x81, 0x02, bulk_packet, 0, layout="BBHB"))
    association = descriptor(0x0B, 0, 2, 0x0E, 0x03, 0, 0, layout="6B")  # interfaces 0 and 1 make one camera
    rest = association + control + streaming
    # gadgetfs answers no more than 256 bytes of a descriptor (the kernel cuts longer requests
    # short), and the host would wait for the rest of a longer configuration for ever.
    assert 9 + len(rest) <= 256, f"a configuration of {9 + len(rest)} bytes"
    return descriptor(2, 9 + len(rest), 2, 1, 0, 0x80, 250, layout="HBBBBB") + rest


def device_descriptor(serial):
    """USB 2.0, a device of interface associations, 64-byte control packets, pid.codes' test ids,
    strings 1 to 3."""
    return descriptor(1, 0x0200, 0xEF, 0x02, 0x01, 64, 0x1209, 0x0001, 0x0100, 1, 2, 3 if serial else 0, 1,
                      layout="HBBBBHHHBBBB")


# --- the camera: a USB device made by gadgetfs on the dummy controller ---------------------------
# The kernel's UVC gadget function streams only over an isochronous endpoint, which dummy_hcd does
# not have, so it cannot bind there. Under gadgetfs a program is the device's firmware instead: it
# hands the kernel the descriptors made here (a camera that streams over a bulk endpoint, which the
# UVC class allows), answers the host's control requests and writes the video. That program is
# build/tests/vm/vm_usb_camera: the host's next control request may follow a SET's data within a
# fraction of a millisecond, and gadgetfs loses data not read by then; Python under emulation is
# too slow for that.

GADGETFS = "/run/gadgetfs"
EP0 = f"{GADGETFS}/dummy_udc"  # gadgetfs names the control endpoint's file after the controller
EP_IN = f"{GADGETFS}/ep1in-bulk"
FIRMWARE = os.path.join(BUILD, "tests", "vm", "vm_usb_camera")
# The processor the firmware's control loop and a streaming helper share (see helper_beside()).
CPU = 0


class Camera:
    """The device connected while it lives: its firmware running, and uvcvideo's capture node
    there. What the host did is kept: the requests it made, the probes it set (`asked`: format,
    frame, interval), the mode the camera settled on when the host committed. Closing unplugs it."""

    def __init__(self, serial=SERIAL, model=WEBCAM):
        self.model = model
        self.requests = 0
        self.errors = []
        self.overtaken = 0
        self.asked = []
        self.committed = None
        self.replies = queue.Queue()
        self.work = tempfile.mkdtemp()
        self.firmware = subprocess.Popen([FIRMWARE, self._describe(serial)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.node = wait_for(camera_node, "uvcvideo capture node")
            settle()
        except BaseException:
            self.close()
            raise

    def _describe(self, serial):
        strings = {1: MANUFACTURER, 2: PRODUCT, **({3: serial} if serial else {})}
        endpoint = struct.pack("<I", 1) + descriptor(5, 0x81, 0x02, 64, 0, layout="BBHB") + descriptor(
            5, 0x81, 0x02, 512, 0, layout="BBHB")
        # Full speed, then high speed, then the device; connecting follows at once.
        device = (struct.pack("<I", 0) + configuration(self.model, 64) + configuration(self.model, 512)
                  + device_descriptor(serial))
        lines = [f"control {EP0}", f"endpoint {EP_IN} {endpoint.hex()}", f"descriptors {device.hex()}",
                 f"string 0 {descriptor(STRING, 0x0409, layout='H').hex()}",  # US English only
                 f"control-size {26 if self.model.uvc < 0x0110 else 34}", f"cpu {CPU}"]
        for number, text in strings.items():
            encoded = text.encode("utf-16-le")
            lines.append(f"string {number} {(struct.pack('<BB', len(encoded) + 2, STRING) + encoded).hex()}")
        for format_index, fmt in enumerate(self.model.formats, 1):
            for frame_index, (width, height, rates) in enumerate(fmt.frames, 1):
                path = f"{self.work}/{format_index}-{frame_index}"
                with open(path, "wb") as f:
                    f.write(b"".join(struct.pack("<I", len(p)) + p for p in fmt.pictures(width, height)))
                lines.append(f"mode {format_index} {frame_index} {fmt.buffer_size(width, height)} "
                             f"{fmt.payload_size(width, height)} {','.join(str(interval(r)) for r in rates)} {path}"
                             + (" numbered" if fmt.kind == "mjpeg" else ""))
        with open(f"{self.work}/camera", "w") as f:
            f.write("\n".join(lines) + "\n")
        return f"{self.work}/camera"

    def _read(self):
        for line in self.firmware.stdout:
            word, *rest = line.split()
            if word == "setup":
                self.requests += 1
            elif word == "probe":
                self.asked.append(tuple(int(v) for v in rest))
            elif word == "commit":
                self.committed = tuple(int(v) for v in rest)
            elif word == "overtaken":
                self.overtaken += 1
            elif word == "sent":
                self.replies.put((int(rest[0]), float(rest[1])))
            elif word == "error":
                self.errors.append(line.strip())

    def mode(self):
        """The committed mode: (kind, width, height, rate), or None."""
        if not self.committed:
            return None
        format_index, frame_index, chosen = self.committed
        fmt = self.model.formats[format_index - 1]
        width, height, _ = fmt.frames[frame_index - 1]
        return fmt.kind, width, height, round(INTERVAL_UNITS / chosen, 2)

    def frames_sent(self):
        """How many frames the host has taken whole since the last commit, and when it took the
        last (time.monotonic())."""
        self.firmware.stdin.write("sent\n")
        self.firmware.stdin.flush()
        return self.replies.get(timeout=PATIENCE)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.firmware.poll() is None:
            self.firmware.stdin.close()
            try:
                self.firmware.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.errors.append("the firmware did not stop")
                self.firmware.kill()
                self.firmware.wait()
        shutil.rmtree(self.work, ignore_errors=True)
        # The node goes once the kernel has seen the device leave.
        deadline = time.monotonic() + PATIENCE
        while camera_node() and time.monotonic() < deadline:
            time.sleep(0.1)
        settle()


def helper_beside():
    """A helper on the processor where the firmware waits at real-time priority for the host's
    control requests. The helper's threads make the requests (they set the mode), and a request's
    data that the firmware has not read by the time the next request comes is lost: there the
    firmware always reads first."""
    everywhere = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {CPU})
    try:
        return Helper(HELPER)
    finally:
        os.sched_setaffinity(0, everywhere)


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


# --- what the parent and a viewer get ---------------------------------------------------------------

pictures = kit.LaterPictures(shows_bars, "shows the bars")


def listed(helper, present):
    """The next list that names the camera (or, `present` false, leaves it out)."""
    return helper.expect(lambda e: e["event"] == "devices" and (DEVICE in [d["id"] for d in e["devices"]]) == present,
                         "a list " + ("with" if present else "without") + " the camera")


def parts_per_second(camera, viewer, seconds):
    """The frames the host took from the camera and the parts the viewer got over `seconds`, and
    the time between the first and the last frame counted."""
    sent, since = camera.frames_sent()
    parts = viewer.count()
    time.sleep(seconds)
    sent_now, now = camera.frames_sent()
    return sent_now - sent, viewer.count() - parts, now - since


def frame_number(jpeg):
    """The number the camera wrote into a Motion-JPEG frame (see vm_usb_camera), or None, and the
    frame without it."""
    if jpeg[2:6] != b"\xff\xfe\x00\x0a" or not jpeg[6:14].isdigit():
        return None, jpeg
    return int(jpeg[6:14]), jpeg[:2] + jpeg[14:]


def the_camera_frames(camera, parts):
    """Whether each Motion-JPEG part is, byte for byte, the frame the camera sent under its number
    (with the standard Huffman tables put in where the camera left them out); with the detail."""
    _, width, height, _ = camera.mode()
    fmt = camera.model.formats[camera.committed[0] - 1]
    frames = fmt.pictures(width, height)
    numbered = [frame_number(part) for part in parts]
    if fmt.tables:
        same = [n is not None and bare == frames[n % len(frames)] for n, bare in numbered]
        return all(same), f"{sum(same)} of {len(parts)} parts are frames the camera sent"
    tables = [has_dht(part) for part in parts]
    same = [n is not None and has_dht(bare) and without_dht(bare) == frames[n % len(frames)] for n, bare in numbered]
    return all(same), (f"{sum(tables)} of {len(parts)} parts carry Huffman tables; without them {sum(same)} are "
                       f"frames the camera sent")


def delivered(camera, viewer, seconds):
    """Of the frames the host takes from the camera over `seconds`, how many reach the viewer, told
    by the numbers the camera wrote into them: (frames, how many arrived, the window's length, the
    numbers of those that did not)."""
    first, since = camera.frames_sent()
    time.sleep(seconds)
    last, now = camera.frames_sent()
    # The last frames' parts are on their way: until a later frame's part arrives.
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        numbers = {frame_number(part)[0] for part in list(viewer.kept)} - {None}
        if numbers and max(numbers) >= last:
            break
        time.sleep(0.05)
    missing = [n for n in range(first, last) if n not in numbers]
    return last - first, last - first - len(missing), now - since, missing


def port_power(on):
    """Switches the power of the dummy controller's only port, as unplugging and plugging the
    cable do."""
    with open(glob.glob("/sys/devices/platform/dummy_hcd.0/usb*/*-0:1.0/usb*-port1/disable")[0], "w") as f:
        f.write("0" if on else "1")


# --- the cases -------------------------------------------------------------------------------------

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


def case_modes_and_colours():
    helper = helper_beside()
    try:
        check(helper.devices == [], f"no camera before the first is plugged in: {helper.devices}")
        for what, model, decoded in MODELS:
            print(f"      -- {what}: {model.offer()}", flush=True)
            with Camera(SERIAL, model) as camera:
                listed(helper, True)
                viewer = helper.stream(DEVICE, keep=10_000)
                live = helper.expect(state_of(DEVICE, "live"), "live state")
                check(viewer.wait_parts(3), f"parts arrive: {viewer.count()}")
                status, png = helper.snapshot(DEVICE)
                check(status == "HTTP/1.1 200 OK", f"snapshot answered: {status}")
                check(model.indexes(*model.picks) in camera.asked,
                      f"the helper asks for {model.picks}, the largest at 30 frames/s or more (format, frame, "
                      f"interval asked: {camera.asked})")
                # What the camera settled on decides what it sends, whatever was asked.
                mode = camera.mode()
                check(mode and (live["width"], live["height"]) == mode[1:3],
                      f"live at {live['width']}x{live['height']}, the size the camera streams: {mode}"
                      + (f" ({camera.overtaken} control requests lost their data)" if camera.overtaken else ""))
                if model.picks[3] > 31:
                    sent, parts, seconds = parts_per_second(camera, viewer, 2)
                    check(sent > 40 * seconds and parts <= 31 * seconds + 1,
                          f"the camera sends {sent / seconds:.1f} frames/s, the viewer gets {parts / seconds:.1f} "
                          f"parts/s, 31 at most")
                viewer.close()
            listed(helper, False)
            check(not camera.errors, f"the camera answered every request: {camera.errors}")
            if not mode or not viewer.kept:
                continue
            if mode[0] == "mjpeg":
                good, detail = the_camera_frames(camera, viewer.kept)
                check(good, f"Motion-JPEG that fits goes out as the camera made it: {detail}")
            if "snapshot" in decoded:
                pictures.add(f"{what}: the snapshot", png, mode[1:3])
            if "part" in decoded:
                pictures.add(f"{what}: a stream part", viewer.kept[-1], mode[1:3])
    finally:
        helper.close()


def case_unplug_and_replug_while_streaming():
    with Camera(SERIAL, WEBCAM) as camera:
        helper = helper_beside()
        try:
            check(helper.devices == [DEVICE], f"the webcam is listed: {helper.devices}")
            viewer = helper.stream(DEVICE, keep=10_000)
            check(viewer.wait_parts(10), f"streaming: {viewer.count()} parts")

            print("      -- every frame reaches the viewer", flush=True)
            # Under emulation on a busy machine the camera may not get its 30 frames a second across
            # in some seconds: of a few windows, the first in which it did counts.
            for _ in range(3):
                sent, arrived, seconds, missing = delivered(camera, viewer, 3)
                print(f"      the camera sent {sent} frames in {seconds:.2f} s ({sent / seconds:.1f}/s), {arrived} "
                      f"reached the viewer ({arrived / seconds:.1f}/s); missing: {missing}", flush=True)
                if sent >= 28 * seconds:
                    break
            check(sent >= 28 * seconds and arrived >= 0.97 * sent,
                  f"at 30 frames/s, {arrived / max(sent, 1):.1%} of the frames reach the viewer")

            print("      -- the port's power cut while streaming", flush=True)
            port_power(False)
            check(viewer.closed.wait(PATIENCE), "the viewer's connection is closed")
            kit.after_removal(helper, DEVICE, streaming=True)

            print("      -- the power back", flush=True)
            port_power(True)
            listed(helper, True)
            again = helper.stream(DEVICE, keep=10_000)
            check(again.wait_parts(5), f"listed again, it streams: {again.count()} parts")
            good, detail = the_camera_frames(camera, again.kept)
            check(good, f"the camera's own frames: {detail}")

            print("      -- the camera stops while streaming", flush=True)
            camera.close()
            check(again.closed.wait(PATIENCE), "the viewer's connection is closed")
            helper.expect(state_of(DEVICE, "stopped"), "stopped state")
            listed(helper, False)
            check(not camera.errors, f"the camera answered every request: {camera.errors}")
        finally:
            helper.close()
            port_power(True)


CASES = [case_ids_are_udev_names, case_modes_and_colours, case_unplug_and_replug_while_streaming]


def prepare():
    sh("modprobe -a " + " ".join(MODULES))
    if not os.path.ismount(GADGETFS):
        os.makedirs(GADGETFS, exist_ok=True)
        sh(f"mount -t gadgetfs gadgetfs {GADGETFS}")
    settle()


def recover():
    pass  # every camera is unplugged as its block ends


def finish():
    pictures.check_all()
    sh(f"umount {GADGETFS}", check_status=False)
    sh("rmmod " + " ".join(reversed(MODULES)), check_status=False)


if __name__ == "__main__":
    prepare()
    sys.exit(kit.run(CASES, sys.argv[2:], [HELPER, FIRMWARE], recover, finish))
