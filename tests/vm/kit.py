"""What the real-driver tests share inside the virtual machine: checks and their tally, udev's daemon,
the helper run as its parent runs it, stream viewers, decoding pictures with ffmpeg, and the case
runner.
"""

import json
import os
import queue
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

# Everything is slow under emulation; these bound waits for what must happen, never pace a check.
PATIENCE = 20.0
# How long nothing more may arrive before a burst of events counts as over: longer than the wait
# for udev's copy of a kernel event.
QUIET = 3.0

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


# --- udev's daemon ----------------------------------------------------------------------------

def udev_running():
    return subprocess.run(["pgrep", "-x", "systemd-udevd"], capture_output=True).returncode == 0


def start_udev(trigger=True):
    """Starts the daemon; `trigger` has it go over every device, which its database may lack."""
    if not udev_running():
        sh("/lib/systemd/systemd-udevd --daemon")
    if trigger:
        sh("udevadm trigger --action=add && udevadm settle")


def stop_udev():
    sh("udevadm control --exit")
    deadline = time.monotonic() + PATIENCE
    while udev_running() and time.monotonic() < deadline:
        time.sleep(0.1)


def settle():
    if udev_running():
        sh("udevadm settle")


def unload(module):
    """rmmod, again while the module is still in use."""
    deadline = time.monotonic() + PATIENCE
    while subprocess.run(["rmmod", module], capture_output=True).returncode != 0:
        if not os.path.exists(f"/sys/module/{module}"):
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"{module} stays in use")
        time.sleep(0.2)
    settle()


# --- the helper, as its parent runs it --------------------------------------------------------

class Helper:
    def __init__(self, program, user=None, env=None):
        command = [program]
        if user:
            command = ["setpriv", *user, "--"] + command
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.events = queue.Queue()
        self.diagnostics = []
        threading.Thread(target=self._read_events, daemon=True).start()
        threading.Thread(target=self._read_diagnostics, daemon=True).start()
        # The first permission and ready events come in either order; the first list follows ready,
        # possibly before permission.
        first = {}
        while len(first) < 3:
            event = self.expect(lambda e: e["event"] in ("permission", "ready") or
                                (e["event"] == "devices" and "ready" in first),
                                "permission, ready and devices events")
            first.setdefault(event["event"], event)
        self.permission = first["permission"]["status"]
        self.port, self.token = first["ready"]["port"], first["ready"]["token"]
        self.devices = [device["id"] for device in first["devices"]["devices"]]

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

    def stream(self, device, keep=0):
        return Viewer(self.request("stream", device), keep)

    def end_input(self):
        """Closes standard input; returns how long the helper took to end, and its status."""
        start = time.monotonic()
        self.process.stdin.close()
        status = self.process.wait(timeout=PATIENCE)
        return time.monotonic() - start, status

    def close(self):
        if self.process.poll() is None:
            try:
                self.end_input()
            except subprocess.TimeoutExpired:
                # A helper that will not end must not hold devices the next case needs.
                self.process.kill()
                self.process.wait()


BOUNDARY = b"--frame\r\n"
PART_HEAD = re.compile(rb"Content-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n")


class Viewer:
    """A stream connection read on a thread of its own: counts the parts as they arrive, and keeps
    the first `keep` of them whole."""

    def __init__(self, connection, keep=0):
        self.connection = connection
        self.head = b""
        self.parts = 0
        self.kept = []
        self.keep = keep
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
                if len(self.kept) < self.keep:
                    received = self._take_parts(received)
                    continue
                with self.lock:
                    self.parts += received.count(BOUNDARY)
                # Short of a whole boundary: one cut by the read is counted once it completes,
                # one already counted never again.
                received = received[-(len(BOUNDARY) - 1):]
        except OSError:
            pass
        self.closed.set()

    def _take_parts(self, received):
        while len(self.kept) < self.keep and (head := PART_HEAD.search(received)):
            end = head.end() + int(head.group(1))
            if len(received) < end:
                break
            with self.lock:
                self.kept.append(received[head.end():end])
                self.parts += 1
            received = received[end:]
        return received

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
        # Closing alone would wait for the reading thread's recv, which a stream with no frames
        # never ends: the peer would see no end of the connection.
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


# --- pictures ---------------------------------------------------------------------------------

DHT = 0xC4  # a Huffman table segment


def jpeg_segments(jpeg):
    """A JPEG's marker segments before its first SOS, as (marker, bytes), and the rest from SOS on."""
    if jpeg[:2] != b"\xff\xd8":
        raise ValueError("no SOI marker")
    segments, at = [], 2
    while True:
        if at + 4 > len(jpeg):
            raise ValueError("no SOS marker")
        while jpeg[at + 1] == 0xFF and at + 5 < len(jpeg):  # fill bytes
            at += 1
        if jpeg[at] != 0xFF:
            raise ValueError(f"no marker at {at}")
        marker = jpeg[at + 1]
        if marker == 0xDA:
            return segments, jpeg[at:]
        length = int.from_bytes(jpeg[at + 2:at + 4], "big")
        segments.append((marker, jpeg[at:at + 2 + length]))
        at += 2 + length


def without_dht(jpeg):
    """The JPEG with its Huffman tables left out, as a camera that relies on the standard ones sends it."""
    segments, rest = jpeg_segments(jpeg)
    return b"\xff\xd8" + b"".join(segment for marker, segment in segments if marker != DHT) + rest


def has_dht(jpeg):
    return any(marker == DHT for marker, _ in jpeg_segments(jpeg)[0])


def jpeg_size(jpeg):
    segments, _ = jpeg_segments(jpeg)
    for marker, segment in segments:
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):  # a start of frame
            return int.from_bytes(segment[7:9], "big"), int.from_bytes(segment[5:7], "big")
    raise ValueError("no SOF marker")


PNG = b"\x89PNG\r\n\x1a\n"


def image_size(image):
    if image.startswith(PNG):
        return int.from_bytes(image[16:20], "big"), int.from_bytes(image[20:24], "big")
    return jpeg_size(image)


def pixels_of(images):
    """The pixels of PNGs and JPEGs, each as (width, height, rgb24 bytes), decoded by one ffmpeg:
    under emulation starting it costs more than decoding."""
    work = tempfile.mkdtemp()
    try:
        command = ["ffmpeg", "-v", "error", "-nostdin"]
        for i, image in enumerate(images):
            with open(f"{work}/{i}.{'png' if image.startswith(PNG) else 'jpg'}", "wb") as f:
                f.write(image)
            command += ["-i", f.name]
        for i in range(len(images)):
            command += ["-map", f"{i}:v", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", f"{work}/{i}.rgb"]
        subprocess.run(command, check=True, timeout=120)
        decoded = []
        for i, image in enumerate(images):
            width, height = image_size(image)
            with open(f"{work}/{i}.rgb", "rb") as f:
                raw = f.read()
            if len(raw) != width * height * 3:
                raise ValueError(f"ffmpeg decoded {len(raw)} bytes of a {width}x{height} picture")
            decoded.append((width, height, raw))
        return decoded
    finally:
        shutil.rmtree(work)


def pixels_in_batches(images):
    """As pixels_of, with the pictures of one kind and size handed to ffmpeg one after another as
    one input: under emulation each input it opens costs most of a second."""
    batches = {}
    for i, image in enumerate(images):
        batches.setdefault((image.startswith(PNG), image_size(image)), []).append(i)
    work = tempfile.mkdtemp()
    try:
        command = ["ffmpeg", "-v", "error", "-nostdin"]
        for n, ((png, _), members) in enumerate(batches.items()):
            with open(f"{work}/{n}.in", "wb") as f:
                f.write(b"".join(images[i] for i in members))
            command += ["-f", "png_pipe" if png else "jpeg_pipe", "-i", f.name]
        for n in range(len(batches)):
            command += ["-map", f"{n}:v", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24",
                        f"{work}/{n}.rgb"]
        subprocess.run(command, check=True, timeout=120)
        decoded = [None] * len(images)
        for n, ((_, (width, height)), members) in enumerate(batches.items()):
            with open(f"{work}/{n}.rgb", "rb") as f:
                raw = f.read()
            size = width * height * 3
            if len(raw) != size * len(members):
                raise ValueError(f"ffmpeg decoded {len(raw)} bytes of {len(members)} {width}x{height} pictures")
            for k, i in enumerate(members):
                decoded[i] = (width, height, raw[k * size:(k + 1) * size])
        return decoded
    finally:
        shutil.rmtree(work)



class LaterPictures:
    """(what, PNG or JPEG, size) for every picture the cases got, decoded together after the last
    case: under emulation starting ffmpeg costs more than decoding. `judge(pixels, size)` says
    (good, detail) of each; `shows` is what a good one does."""

    def __init__(self, judge, shows):
        self.judge, self.shows, self.pictures = judge, shows, []

    def add(self, what, image, size):
        self.pictures.append((what, image, size))

    def check_all(self):
        if not self.pictures:
            return
        print("== pictures", flush=True)
        try:
            decoded = pixels_in_batches([image for _, image, _ in self.pictures])
        except (subprocess.CalledProcessError, ValueError):
            decoded = [None] * len(self.pictures)  # one at a time, to name the one that does not decode
        for (what, image, size), pixels in zip(self.pictures, decoded):
            try:
                good, detail = self.judge(pixels or pixels_of([image])[0], size)
            except (subprocess.CalledProcessError, ValueError) as error:
                good, detail = False, f"ffmpeg cannot decode it: {error}"
            check(good, f"{what} {self.shows}: {detail}")

def pixels(image):
    return pixels_of([image])[0]


# --- the parent's view of a removal -----------------------------------------------------------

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


# --- running cases ----------------------------------------------------------------------------

def run(cases, wanted, programs, recover, finish=None):
    """Runs the cases named in `wanted` (all when empty); `recover` puts the machine back after a
    case that broke off, `finish` runs after the last. Returns the exit status."""
    for path in programs:
        if not os.access(path, os.X_OK):
            print(f"FAIL  {path} is not built")
            return 1
    if not udev_running():
        start_udev()
    began = time.monotonic()
    for case in cases:
        name = case.__name__[len("case_"):]
        if wanted and name not in wanted:
            continue
        print(f"== {name}", flush=True)
        started = time.monotonic()
        try:
            case()
        except Exception as error:  # one case's breakage must not hide the others
            check(False, f"{name}: {type(error).__name__}: {error}")
            recover()
            if not udev_running():
                start_udev()
        print(f"   {name}: {time.monotonic() - started:.1f} s", flush=True)
    if finish:
        try:
            finish()
        except Exception as error:
            check(False, f"{type(error).__name__}: {error}")
    print(f"{len(failures)} failed" if failures else "all real-driver checks passed",
          f"({time.monotonic() - began:.0f} s)", flush=True)
    return 1 if failures else 0
