"""What the benchmark drivers share: building through CMakePresets.json (this tree's and a baseline
commit's), a private desktop session, how busy the machine is, a process's CPU time, patient waits,
and a Motion-JPEG stream's parts counted as they arrive.

Standard library only: bench/vm_cameras.py imports it inside the virtual machine too, where the
tree is read-only.
"""

import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The preset every benchmark builds with, and where it builds (CMakePresets.json).
RELEASE = "release"
RELEASE_DIR = "build-release"
PATIENCE = 30.0
LENGTH = re.compile(rb"Content-Length: *(\d+)\r\n", re.I)


def log(*what):
    print(*what, file=sys.stderr, flush=True)


def at_root():
    """Drivers run from the top of the tree, wherever they are started from."""
    os.chdir(ROOT)


def quietly(*command, cwd=None):
    """Runs one build step out of sight; if it fails, shows what it said and ends the driver."""
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode:
        sys.stderr.write(done.stdout)
        sys.exit(done.returncode)


def run(command, **options):
    """Runs one step of a measurement; if it fails, ends the driver with its status."""
    done = subprocess.run(command, **options)
    if done.returncode:
        sys.exit(done.returncode)
    return done


def build(preset, *targets, settings=(), cwd=None):
    """Configures with one of CMakePresets.json's presets and builds the targets, two jobs at a time
    so that a shared machine stays usable."""
    quietly("cmake", "--preset", preset, *settings, cwd=cwd)
    quietly("cmake", "--build", "--preset", preset, "-j", "2", "--target", *targets, cwd=cwd)



def desktop_session(cameras, env, log_to=subprocess.DEVNULL):
    """A private PipeWire session (scripts/desktop-session) with the cameras given as its --camera
    arguments: the environment that reaches it, made from env, and how to end it."""
    command = ["scripts/desktop-session"]
    for camera in cameras:
        command += ["--camera", camera]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log_to, text=True)
    env = {k: v for k, v in env.items() if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR")}
    for line in process.stdout:
        if line.strip() == "ready":
            break
        name, _, value = line.rstrip("\n").partition("=")
        env[name] = value
    else:
        process.wait()
        raise RuntimeError("no PipeWire session (run scripts/desktop-session by hand to see why)")

    def end():
        process.stdin.close()
        process.wait()
    return env, end

@contextlib.contextmanager
def baseline_helper(commit):
    """The simulator build of an earlier commit, built in Release beside this tree: yields its
    path, and removes its checkout afterwards. It is configured with this tree's presets, so
    both builds share their flags whether or not the commit had any."""
    scratch = tempfile.mkdtemp()
    tree = os.path.join(scratch, "before")
    try:
        quietly("git", "worktree", "add", "--detach", tree, commit)
        shutil.copy(os.path.join(ROOT, "CMakePresets.json"), tree)
        build(RELEASE, "tavimo-pavisto-sim", settings=("-DBUILD_TESTING=OFF", "-DPAVISTO_BENCH=OFF"), cwd=tree)
        yield os.path.join(tree, RELEASE_DIR, "tavimo-pavisto-sim")
    finally:
        subprocess.run(["git", "worktree", "remove", "--force", tree],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


def short(commit):
    return subprocess.run(["git", "rev-parse", "--short", commit], capture_output=True, text=True,
                          check=True).stdout.strip()


def load():
    """The load average over 1, 5 and 15 minutes."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cores():
    """The cores this process may use, as nproc counts them."""
    return len(os.sched_getaffinity(0))


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # Fields after the command name: utime and stime are the 14th and 15th of the line.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_ms(figure):
    """A Google Benchmark figure's CPU time in milliseconds, whatever its unit."""
    return figure["cpu_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[figure["time_unit"]]


def best_runs(benchmarks, by=cpu_ms):
    """Google Benchmark's figures (its JSON's "benchmarks"): each benchmark's best repetition, the
    one with the least `by`, under its run name."""
    best = {}
    for figure in benchmarks:
        if figure.get("run_type") != "iteration":
            continue
        name = figure["run_name"]
        if name not in best or by(figure) < by(best[name]):
            best[name] = figure
    return best


def wait_for(what, done, every=0.05):
    deadline = time.monotonic() + PATIENCE
    while not done():
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {what} within {PATIENCE:.0f} s")
        time.sleep(every)


class Helper:
    """The helper run as its parent runs it, its events gathered on a thread of their own as they
    come, each with the time it was read."""

    def __init__(self, program, env=None, stderr=subprocess.DEVNULL):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        env=env)
        self.events = []  # (time read, event)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.events.append((time.monotonic(), json.loads(line)))

    def first(self, kind, since=0):
        """The first event of `kind` from the `since`th on, or None."""
        for _, event in self.events[since:]:
            if event["event"] == kind:
                return event
        return None

    def ready(self):
        wait_for("the helper's ready event", lambda: self.first("ready"))
        return self.first("ready")

    def say(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def end(self):
        """Ends the helper as its parent does: the end of its input."""
        self.process.stdin.close()
        self.process.wait()


class Parts:
    """Counts whole parts of a multipart stream read as fast as it arrives, and their bytes, on a
    thread of its own. read(n) gives the stream's next bytes, nothing at its end."""

    def __init__(self, read):
        self.read, self.parts, self.bytes = read, 0, 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        buffer, skip = b"", 0
        try:
            while chunk := self.read(1 << 20):
                if skip:
                    taken = min(skip, len(chunk))
                    skip -= taken
                    chunk = chunk[taken:]
                    if skip:
                        continue
                    self.parts += 1
                buffer += chunk
                while (head := LENGTH.search(buffer)) and (end := buffer.find(b"\r\n\r\n", head.end() - 2)) >= 0:
                    size = int(head.group(1))
                    self.bytes += size
                    body = end + 4 + size
                    if body > len(buffer):
                        skip = body - len(buffer)
                        buffer = b""
                        break
                    self.parts += 1
                    buffer = buffer[body:]
                else:
                    buffer = buffer[-256:]
        except OSError:
            pass


class Viewer(Parts):
    """One viewer over loopback: asks for TARGET on PORT and counts the stream's parts."""

    def __init__(self, port, target):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.socket.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        super().__init__(self.socket.recv)

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
