"""Acts as the helper's parent: starts it, reads its events, opens its streams and a snapshot."""

import html
import json
import os
import signal
import subprocess
import sys
import threading
import urllib.parse
import urllib.request

SCENARIO = {
    "devices": [
        {"id": "sim-0", "name": "Simulated Screen", "model": "Simulator1,1",
         "width": 1179, "height": 2556, "fps": 30},
        {"id": "sim-1", "name": "Simulated Tablet", "model": "Simulator2,1",
         "width": 2048, "height": 1536, "fps": 30},
    ],
}


def describe(event):
    kind = event.get("event")
    if kind == "ready":
        return f"ready       listening on 127.0.0.1:{event['port']} (token {event['token'][:8]}…)"
    if kind == "devices":
        names = ", ".join(f"{d['id']} ({d['name']}, {d['model']})" for d in event["devices"]) or "none"
        return f"devices     {names}"
    if kind == "permission":
        return f"permission  camera access {event['status']}"
    if kind == "state":
        size = f" {event['width']}x{event['height']}" if event["width"] else ""
        return f"state       {event['id']}: {event['state']}{size}"
    return f"event       {json.dumps(event)}"


def write_page(out_dir, base, devices):
    tiles = "\n".join(
        f'<figure><img src="{html.escape(base)}/stream?device={html.escape(urllib.parse.quote(d["id"]))}">'
        f'<figcaption>{html.escape(d["name"])} ({html.escape(d["id"])})</figcaption></figure>'
        for d in devices)
    page = os.path.join(out_dir, "index.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write("<!doctype html><meta charset=utf-8><title>tavimo-pavisto demo</title>\n"
                "<style>body{background:#222;color:#eee;font:14px sans-serif;display:flex;gap:16px}"
                "img{max-height:80vh;max-width:45vw;display:block}</style>\n" + tiles + "\n")
    return page


def save_snapshot(out_dir, base, device):
    path = os.path.join(out_dir, f"snapshot-{device['id']}.png")
    url = f"{base}/snapshot.png?device={urllib.parse.quote(device['id'])}"
    with urllib.request.urlopen(url, timeout=10) as answer, open(path, "wb") as f:
        f.write(answer.read())
    return path


def main():
    program, out_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    env = dict(os.environ, PAVISTO_SIM=json.dumps(SCENARIO))
    helper = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                              start_new_session=True)  # Ctrl-C is for us, not for the helper
    signal.signal(signal.SIGINT, lambda *_: helper.stdin.close())
    print(f"started {program} (pid {helper.pid}); Ctrl-C closes its standard input\n", flush=True)

    ready = None
    shown = False
    for raw in helper.stdout:
        event = json.loads(raw)
        print(describe(event), flush=True)
        if event["event"] == "ready":
            ready = event
        if event["event"] == "devices" and ready and not shown and event["devices"]:
            shown = True
            base = f"http://127.0.0.1:{ready['port']}/{ready['token']}"
            devices = event["devices"]
            page = write_page(out_dir, base, devices)
            print(f"\nstream      {base}/stream?device={urllib.parse.quote(devices[0]['id'])}")
            print(f"page        file://{page}  (every device side by side)")
            threading.Thread(target=lambda: print(
                f"snapshot    {save_snapshot(out_dir, base, devices[0])}\n", flush=True), daemon=True).start()
    status = helper.wait()
    print(f"\nhelper exited with status {status}")


if __name__ == "__main__":
    main()
