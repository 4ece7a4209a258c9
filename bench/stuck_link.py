#!/usr/bin/env python3
"""How the helper answers while a camera cannot be linked. In a private session
(scripts/desktop-session) with two test cameras, tavimo-pavisto-pipewire streams the first to a
viewer; then the session manager is stopped (SIGSTOP), so nothing links a new stream, and a viewer
asks for the second camera, whose opening now waits on the daemon. Meanwhile `list` is sent
LISTS times, 0.2 s apart, each timed from the write to its `devices` event, and the first camera's
parts are counted. The session manager is let go (SIGCONT) at the end.

Prints `list`'s median and largest answer time, the first camera's parts a second while the second
one is stuck, and whether the stuck request has been answered by then. Builds in Release in
build-release/ (the release preset).

  bench/stuck_link.py [LISTS]        (default 20)
"""

import argparse
import os
import select
import signal
import socket
import statistics
import sys
import time

import benchkit
from benchkit import PATIENCE, Helper, Viewer, log, wait_for


def measure(program, env, lists):
    helper = Helper(program, env)
    manager = int(env["DESKTOP_SESSION_MANAGER_PID"])
    viewers = []
    try:
        ready = helper.ready()

        # The cameras reach the registry in their own time: ask until both are listed.
        ids = {}

        def both_listed():
            since = len(helper.events)
            helper.say("list")
            time.sleep(0.2)
            listed = helper.first("devices", since)
            ids.update({device["name"]: device["id"] for device in listed["devices"]} if listed else {})
            return {"Streaming", "Stuck"} <= ids.keys()
        wait_for("both cameras listed", both_listed)
        prefix = f"/{ready['token']}/stream?device="

        streaming = Viewer(ready["port"], prefix + ids["Streaming"])
        viewers.append(streaming)
        wait_for("the first camera's parts", lambda: streaming.parts >= 10)

        os.kill(manager, signal.SIGSTOP)
        try:
            stuck = socket.create_connection(("127.0.0.1", ready["port"]), timeout=PATIENCE)
            stuck.sendall(f"GET {prefix + ids['Stuck']} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            time.sleep(0.2)
            parts0, t0 = streaming.parts, time.monotonic()
            answers = []
            for _ in range(lists):
                since = len(helper.events)
                asked = time.monotonic()
                helper.say("list")
                wait_for("the list's answer", lambda: helper.first("devices", since), every=0.0005)
                answered = next(t for t, event in helper.events[since:] if event["event"] == "devices")
                answers.append(1000 * (answered - asked))
                time.sleep(0.2)
            rate = (streaming.parts - parts0) / (time.monotonic() - t0)
            stuck_answered = bool(select.select([stuck], [], [], 0)[0])
            stuck.close()
        finally:
            os.kill(manager, signal.SIGCONT)
    finally:
        for viewer in viewers:
            viewer.close()
        helper.end()
    return answers, rate, stuck_answered


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("lists", nargs="?", type=int, default=20, help="lists sent while stuck (default 20)")
    args = parser.parse_args()
    benchkit.at_root()
    build = benchkit.RELEASE_DIR
    benchkit.build(benchkit.RELEASE, "tavimo-pavisto-pipewire", "pipewire_test_camera")
    os.environ["PIPEWIRE_TEST_CAMERA"] = f"{os.getcwd()}/{build}/tests/pipewire/pipewire_test_camera"

    log(f"load average before: {benchkit.load()} on {os.cpu_count()} cores")
    env, end = benchkit.desktop_session(["Streaming", "Stuck"], os.environ)
    try:
        answers, rate, stuck_answered = measure(f"{build}/tavimo-pavisto-pipewire", env, args.lists)
    finally:
        end()
    print(f"list answered while a camera is stuck: median {statistics.median(answers):.1f} ms, "
          f"largest {max(answers):.1f} ms (of {len(answers)})")
    print(f"the other camera meanwhile: {rate:.1f} parts/s")
    print(f"the stuck camera's request answered by then: {'yes' if stuck_answered else 'no (still opening)'}")
    log(f"load average after: {benchkit.load()} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
