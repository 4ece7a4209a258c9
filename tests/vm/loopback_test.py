#!/usr/bin/env python3
"""tavimo-pavisto against a virtual camera (v4l2loopback) that ffmpeg writes to, run as root inside the
virtual machine that tests/vm/run boots: the colours of YUYV and Motion-JPEG input in snapshots and
stream parts, Motion-JPEG that fits forwarded as the camera made it (with the standard Huffman tables
added where the camera left them out), larger Motion-JPEG scaled down, and the writer stopping and
the module going.

    tests/vm/run python3 tests/vm/loopback_test.py BUILD_DIR [CASE...]
"""

import contextlib
import fcntl
import os
import struct
import subprocess
import sys
import time

from kit import PATIENCE, Helper, after_removal, check, has_dht, jpeg_size, settle, sh, state_of, unload, without_dht
import kit

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
HELPER = os.path.join(BUILD, "tavimo-pavisto")
VIDEO_NR = 42
NODE = f"/dev/video{VIDEO_NR}"
# With udev the node has neither a by-id nor a by-path name: its id is its sysfs path.
DEVICE = f"/devices/virtual/video4linux/video{VIDEO_NR}"
PICTURES = "/tmp/loopback-pictures"
# The known picture: eight solid cells, four to a row, two rows.
CELLS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
         (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
# Two JPEG generations (the camera's and the helper's) and limited-range YUV cost a few steps in the
# middle of a cell; limited-range levels taken for full range cost 16 to 20 (white comes out 235).
TOLERANCE = 12
QUALITIES = (2, 4, 6)  # ffmpeg -q:v: three frames of one picture whose bytes differ
VIDIOC_QUERYCAP = 0x80685600
V4L2_CAP_VIDEO_CAPTURE = 0x1


# --- the pictures the camera sends ------------------------------------------------------------

def make_pictures():
    """The picture at 1280x720 as one YUYV frame and as JPEGs at three qualities, and at 1920x1080
    as one JPEG; the JPEGs are 4:2:2 with the standard Huffman tables, as a webcam makes them, so
    that they still decode once their tables are taken out."""
    os.makedirs(PICTURES, exist_ok=True)
    boxes = ",".join(f"drawbox=x={cell % 4 * 320}:y={cell // 4 * 360}:w=320:h=360:c=0x{r:02X}{g:02X}{b:02X}:t=fill"
                     for cell, (r, g, b) in enumerate(CELLS))
    graph = (f"color=s=1280x720,format=rgb24,{boxes},split={len(QUALITIES) + 2}[yuyv]"
             f"{''.join(f'[q{q}]' for q in QUALITIES)}[big];[big]scale=1920:1080:flags=neighbor[large]")
    jpeg = ["-frames:v", "1", "-c:v", "mjpeg", "-huffman", "default", "-pix_fmt", "yuvj422p", "-f", "mjpeg"]
    command = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-filter_complex", graph,
               "-map", "[yuyv]", "-frames:v", "1", "-pix_fmt", "yuyv422", "-f", "rawvideo", f"{PICTURES}/720.yuyv"]
    for q in QUALITIES:
        command += ["-map", f"[q{q}]", *jpeg, "-q:v", str(q), f"{PICTURES}/720-q{q}.jpg"]
    command += ["-map", "[large]", *jpeg, "-q:v", "3", f"{PICTURES}/1080.jpg"]
    subprocess.run(command, check=True, timeout=120)


def read(name):
    with open(f"{PICTURES}/{name}", "rb") as f:
        return f.read()


def frames_720():
    return [read(f"720-q{q}.jpg") for q in QUALITIES]


def shows_cells(decoded, size):
    width, height, raw = decoded
    if (width, height) != size:
        return False, f"{width}x{height}, want {size[0]}x{size[1]}"
    worst = 0
    for cell, colour in enumerate(CELLS):
        x, y = (2 * (cell % 4) + 1) * width // 8, (2 * (cell // 4) + 1) * height // 4
        got = tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3])
        worst = max(worst, *(abs(a - b) for a, b in zip(got, colour)))
        if worst > TOLERANCE:
            return False, f"cell {cell} at ({x},{y}) is {got}, want {colour}"
    return True, f"{width}x{height}, off by {worst} at most"


pictures = kit.LaterPictures(shows_cells, "shows the picture")


# --- the camera: the module and ffmpeg writing to it ------------------------------------------

def can_capture(node):
    try:
        fd = os.open(node, os.O_RDWR)
    except OSError:
        return False
    try:
        capability = bytearray(104)
        fcntl.ioctl(fd, VIDIOC_QUERYCAP, capability)
        return bool(struct.unpack_from("<I", capability, 88)[0] & V4L2_CAP_VIDEO_CAPTURE)
    except OSError:
        return False
    finally:
        os.close(fd)


class Writer:
    """ffmpeg writing one file to the node in a loop, 30 frames a second."""

    def __init__(self, path, size=None):
        if size:  # one raw YUYV frame
            source = ["-f", "rawvideo", "-pixel_format", "yuyv422", "-video_size", f"{size[0]}x{size[1]}",
                      "-framerate", "30", "-i", path, "-c:v", "rawvideo"]
        else:  # concatenated JPEGs, written as they are
            source = ["-f", "mjpeg", "-framerate", "30", "-i", path, "-c:v", "copy"]
        self.process = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", *source,
                                         "-f", "v4l2", NODE])
        # With exclusive_caps the node turns into a capture device at the first frame written.
        deadline = time.monotonic() + PATIENCE
        while not can_capture(NODE):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"ffmpeg did not start writing to {NODE}")
            time.sleep(0.2)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@contextlib.contextmanager
def camera(path, size=None):
    """The module loaded fresh, ffmpeg writing `path` to it and the helper started: yields both.
    v4l2loopback 0.12 leaves a node that ffmpeg has written to and closed neither an output nor a
    capture device, so each camera gets a module of its own."""
    sh(f"modprobe v4l2loopback devices=1 video_nr={VIDEO_NR} card_label='Loopback Camera' exclusive_caps=1")
    settle()
    writer = helper = None
    try:
        writer = Writer(path, size)
        helper = Helper(HELPER)
        yield helper, writer
    finally:
        try:
            if helper:
                helper.close()
        finally:
            if writer:
                writer.stop()
            unload("v4l2loopback")


def feed_jpegs(name, frames):
    with open(f"{PICTURES}/{name}", "wb") as f:
        f.write(b"".join(frames))
    return f"{PICTURES}/{name}"


def watch(helper, count, size):
    """`count` whole stream parts once the device has gone live at `size`, and a snapshot."""
    viewer = helper.stream(DEVICE, keep=count)
    live = helper.expect(state_of(DEVICE, "live"), "live state")
    check((live["width"], live["height"]) == size, f"live at {live['width']}x{live['height']}")
    check(viewer.wait_parts(count), f"{count} stream parts arrive: {viewer.count()}")
    viewer.close()
    status, png = helper.snapshot(DEVICE)
    check(status == "HTTP/1.1 200 OK", f"snapshot answered: {status}")
    return viewer.kept, png


# --- the cases --------------------------------------------------------------------------------

def case_yuyv_1280x720():
    with camera(f"{PICTURES}/720.yuyv", (1280, 720)) as (helper, _):
        check(helper.devices == [DEVICE], f"the virtual camera is listed under its sysfs path: {helper.devices}")
        parts, png = watch(helper, 2, (1280, 720))
    pictures.add("the YUYV snapshot", png, (1280, 720))
    pictures.add("a YUYV stream part", parts[-1], (1280, 720))


def case_mjpeg_1280x720_forwarded():
    frames = frames_720()
    with camera(feed_jpegs("720.mjpeg", frames)) as (helper, _):
        parts, png = watch(helper, 3, (1280, 720))
    check(all(part in frames for part in parts),
          f"every stream part is a frame exactly as the camera wrote it: sizes {[len(p) for p in parts]}, "
          f"frames {[len(f) for f in frames]}")
    pictures.add("the Motion-JPEG snapshot", png, (1280, 720))
    pictures.add("a Motion-JPEG stream part", parts[-1], (1280, 720))


def case_mjpeg_without_huffman_tables():
    frames = [without_dht(frame) for frame in frames_720()]
    if not check(not any(has_dht(frame) for frame in frames), "the camera's frames carry no Huffman tables"):
        return
    with camera(feed_jpegs("720-no-dht.mjpeg", frames)) as (helper, _):
        parts, png = watch(helper, 3, (1280, 720))
    check(all(has_dht(part) for part in parts), "every stream part carries Huffman tables")
    check(all(without_dht(part) in frames for part in parts),
          "without them every part is a frame exactly as the camera wrote it")
    pictures.add("the snapshot without Huffman tables", png, (1280, 720))
    pictures.add("a part given Huffman tables", parts[-1], (1280, 720))


def case_mjpeg_1920x1080_scaled_then_writer_gone():
    with camera(feed_jpegs("1080.mjpeg", [read("1080.jpg")])) as (helper, writer):
        viewer = helper.stream(DEVICE, keep=2)
        live = helper.expect(state_of(DEVICE, "live"), "live state")
        check((live["width"], live["height"]) == (1920, 1080), f"live at {live['width']}x{live['height']}")
        check(viewer.wait_parts(2), f"2 stream parts arrive: {viewer.count()}")
        parts = viewer.kept

        print("      -- ffmpeg stops, then the module goes")
        writer.stop()
        helper.expect(state_of(DEVICE, "waiting"), "waiting state")
        check(not viewer.closed.is_set(), "the writer stopping reports waiting, and the viewer stays")
        viewer.close()
        # The open node holds the module: it goes once the helper has let go, a little after the
        # last viewer.
        unload("v4l2loopback")
        after_removal(helper, DEVICE, streaming=True)
    check(all(jpeg_size(part) == (1440, 810) for part in parts),
          f"stream parts are scaled to 1440 on the longest edge: {[jpeg_size(p) for p in parts]}")
    pictures.add("a scaled part", parts[-1], (1440, 810))


CASES = [case_yuyv_1280x720, case_mjpeg_1280x720_forwarded, case_mjpeg_without_huffman_tables,
         case_mjpeg_1920x1080_scaled_then_writer_gone]


def recover():
    sh("rmmod v4l2loopback", check_status=False)


if __name__ == "__main__":
    make_pictures()
    sys.exit(kit.run(CASES, sys.argv[2:], [HELPER], recover, pictures.check_all))
