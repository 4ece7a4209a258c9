#!/usr/bin/env python3
"""The Debian package as CPack builds it, unpacked into a scratch root with dpkg -x: the helper and
the clone tool installed there each run once, as the desktop application would run them.

    package_test.py BUILD_DIR CPACK
"""

import json
import os
import select
import subprocess
import sys
import tempfile
import time

INSTALLED = "usr/libexec/tavimo"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def build_package(build, cpack, scratch):
    out = os.path.join(scratch, "package")
    subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                   check=True, stdout=subprocess.DEVNULL)
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    if len(debs) != 1:
        fail("expected one .deb, found %s" % debs)
    return os.path.join(out, debs[0])


def events_until_ready(helper, seconds=20):
    """The start-up events by kind; permission, ready and devices come in any order but devices after ready."""
    seen = {}
    pending = b""
    deadline = time.monotonic() + seconds
    while len(seen) < 3:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([helper.stdout], [], [], left)[0]:
            fail("start-up events so far: %s" % sorted(seen))
        chunk = os.read(helper.stdout.fileno(), 65536)
        if not chunk:
            fail("the helper closed its standard output; events so far: %s" % sorted(seen))
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            event = json.loads(line)
            seen[event["event"]] = event
    return seen


def run_helper(root):
    program = os.path.join(root, INSTALLED, "tavimo-pavisto")
    helper = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        events = events_until_ready(helper)
        if events["permission"]["status"] not in ("granted", "denied"):
            fail("permission %s" % events["permission"])
        if not isinstance(events["ready"]["port"], int) or len(events["ready"]["token"]) != 48:
            fail("ready %s" % events["ready"])
        if not isinstance(events["devices"]["devices"], list):
            fail("devices %s" % events["devices"])
        helper.stdin.close()  # the end of input ends it
        status = helper.wait(timeout=10)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()
    if status != 0:
        fail("the installed helper ended with status %d: %s" % (status, helper.stderr.read()))
    print("installed tavimo-pavisto: %s, port %d, %d device(s), exit status 0"
          % (events["permission"]["status"], events["ready"]["port"], len(events["devices"]["devices"])))


def run_clone_tool(root, scratch):
    program = os.path.join(root, INSTALLED, "tavimo-clonefile")
    src = os.path.join(scratch, "original")
    dst = os.path.join(scratch, "clone")
    with open(src, "wb") as f:
        f.write(b"cloned bytes\n")
    run = subprocess.run([program, src, dst], stdin=subprocess.DEVNULL, capture_output=True)
    if run.returncode == 0:
        with open(dst, "rb") as f:
            if f.read() != b"cloned bytes\n" or run.stderr:
                fail("the clone differs from its source, or the tool said something")
        print("installed tavimo-clonefile: cloned")
    elif run.returncode == 1:
        # Most file systems cannot share data blocks; the tool says so and leaves nothing.
        line = run.stderr.decode()
        if not line.startswith("clonefile(%s, %s) failed: " % (src, dst)) or line.count("\n") != 1:
            fail("unexpected failure line %r" % line)
        if os.path.lexists(dst):
            fail("a failed clone left something at its destination")
        print("installed tavimo-clonefile: %s" % line.strip())
    else:
        fail("the installed clone tool ended with status %d: %r" % (run.returncode, run.stderr))


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    build, cpack = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="pavisto-package-") as scratch:
        deb = build_package(build, cpack, scratch)
        fields = subprocess.run(["dpkg-deb", "--field", deb, "Package", "Architecture", "Depends"],
                                check=True, capture_output=True, text=True).stdout
        print(os.path.basename(deb))
        print(fields.strip())
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        installed = sorted(os.listdir(os.path.join(root, INSTALLED)))
        if installed != ["tavimo-clonefile", "tavimo-pavisto"]:
            fail("installed programs: %s" % installed)
        run_helper(root)
        run_clone_tool(root, scratch)


if __name__ == "__main__":
    main()
