#!/usr/bin/env python3
"""Smoke test of "VESK Launcher.exe" under Wine, against a stand-in game server on loopback.

Starts the launcher portable with --nowindow, waits for ui.json, reads /api/state with the token,
runs a connectivity check: the direct route must reach the game server over UDP and HTTP, and so
must three proxy nodes through probe cores (the Windows build of the stand-in routing core,
fakecore.exe beside EXE, downloaded from loopback as the core archive); a fourth node ends the
nodes' shared core, so every node gets a core of its own, all started at once. Counts the
processes that 100 state polls start (Wine's +process trace; none may start), quits through
/api/quit and expects exit status 0 with no routing core left running; the portable copy must
have installed nothing. Prints one PASS/FAIL line per step; the exit status is the number of
failed steps.

Usage: smoke.py WINE EXE DATA_DIR
"""
import hashlib
import http.server
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

from wineutil import UNINSTALL_KEY, api, read_json, read_text, report, wait_for
import wineutil

WINE, EXE, DATA = sys.argv[1:4]
CORE_EXE = "sing-box.exe"
NODES = ["n1", "n2", "n3"]
# A node whose core exits before it opens a port: it ends the shared core of all nodes.
BROKEN = "broken"
BROKEN_EXIT = "FATAL start outbound/socks[proxy]: the stand-in ends this core"


def serve_files(port, files):
    """Serves the bodies of files (path -> (content type, bytes)) on 127.0.0.1:port (0: any free
    port) and 404 for every other path; returns the server."""

    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            kind, body = files.get(self.path, ("application/json", b"{}"))
            self.send_response(200 if self.path in files else 404)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Files)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def core_archive():
    """The stand-in core packed as the routing core's release is: the executable in one inner
    folder of a zip."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(os.path.join(os.path.dirname(EXE), "fakecore.exe"), "sing-box-windows-amd64/" + CORE_EXE)
    return out.getvalue()


def running_cores():
    """The routing core processes alive in this test's Wine prefix, as "pid command line". Wine 8's
    tasklist is a stub; the process list shows a Windows program's command line as its own, and
    its environment names the prefix."""
    prefix = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode()
    cores = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        if args[0].lower().endswith(CORE_EXE.encode()) and prefix in environ:
            cores.append(f"{pid} {b' '.join(args).decode('utf-8', 'replace').strip()}")
    return cores


class GameServer:
    """Answers the "getinfo" query over UDP and serves /info.json over HTTP on the same port."""

    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.port = self.udp.getsockname()[1]
        self.http = serve_files(self.port, {"/info.json": ("application/json",
                                                           b'{"server":"Vesk stand-in","vars":{}}')})
        threading.Thread(target=self.answer, daemon=True).start()

    def answer(self):
        while True:
            data, peer = self.udp.recvfrom(2048)
            if data.startswith(b"\xff\xff\xff\xffgetinfo"):
                self.udp.sendto(b"\xff\xff\xff\xffinfoResponse\n\\hostname\\Vesk\\clients\\3", peer)


def main():
    game = GameServer()
    archive = core_archive()
    downloads = serve_files(0, {"/core.zip": ("application/zip", archive)})
    os.makedirs(DATA, exist_ok=True)
    # Everything outside reached on loopback: the game server, the core archive, three nodes that
    # the stand-in core carries straight to their targets, and dead ends for the rest.
    config = {
        "server": {"address": "127.0.0.1", "port": game.port},
        "update": {"base": "http://127.0.0.1:1"},
        "site": {"base": "http://127.0.0.1:1", "fallback": "http://127.0.0.1:1"},
        "core": {"version": "1.14.3", "sha256": hashlib.sha256(archive).hexdigest(),
                 "urls": [f"http://127.0.0.1:{downloads.server_port}/core.zip"]},
        "check": {"targets": [{"group": "Vesk", "name": "Игровой сервер",
                               "url": "http://{address}:{port}/info.json", "required": True}],
                  "pingSamples": 2},
        "warp": {"enabled": False},
        "nodes": [{"id": node, "name": f"Узел {node}", "region": "EU",
                   "outbound": {"type": "socks", "server": "127.0.0.1", "server_port": 1}} for node in NODES]
                 + [{"id": BROKEN, "name": "Сломанный узел", "region": "EU",
                     "outbound": {"type": "socks", "server": "127.0.0.1", "server_port": 1,
                                  "fakecore": {"exit": BROKEN_EXIT}}}],
    }
    with open(os.path.join(DATA, "config.cache.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    # Only the check this test starts runs, so its core starts can be counted.
    with open(os.path.join(DATA, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"autoCheck": False}, f)

    app = tempfile.mkdtemp(prefix="vesk-app-")
    exe = os.path.join(app, "VESK Launcher.exe")
    shutil.copy(EXE, exe)
    open(os.path.join(app, "portable.txt"), "w").close()  # no installation into the prefix
    # Wine traces every process start of the launcher (CreateProcessInternalW) to its stderr.
    trace_path = os.path.join(app, "process-trace.log")
    trace = open(trace_path, "wb")
    proc = subprocess.Popen(["timeout", "150", WINE, exe, "--nowindow"], cwd=app,
                            env=dict(os.environ, WINEDEBUG="+process"),
                            stdout=subprocess.DEVNULL, stderr=trace)
    try:
        ui_path = os.path.join(DATA, "run", "ui.json")
        ui = wait_for(lambda: read_json(ui_path) or proc.poll() is not None, 60)
        ui = ui if isinstance(ui, dict) else None
        log = read_text(os.path.join(DATA, "logs", "launcher.log"))
        report("==== VESK Launcher " in log and "(windows/amd64) exe=" in log,
               "the launcher writes its log banner", log[:300])
        if not report(ui is not None, "ui.json appears", f"exit {proc.poll()}"):
            return
        port, token = ui["port"], ui["token"]

        status, body = api(port, token, "/api/state")
        state = json.loads(body) if status == 200 else {}
        report(status == 200 and state.get("server", {}).get("port") == game.port,
               "GET /api/state answers with the configured server", f"{status} {body[:200]}")
        status, _ = api(port, None, "/api/state")
        report(status in (401, 403), "a request without the token is refused", str(status))

        api(port, token, "/api/check", "POST")
        check = {}
        deadline = time.time() + 60
        while time.time() < deadline:
            status, body = api(port, token, "/api/check")
            check = json.loads(body) if status == 200 else {}
            if check.get("done") and not check.get("running"):
                break
            time.sleep(0.5)
        results = {r.get("id"): r for r in (check.get("results") or [])}
        direct = results.get("direct", {})
        report(direct.get("ok") is True and direct.get("udp") is True,
               "a check finds the game server on the direct route", json.dumps(check, ensure_ascii=False)[:400])
        # The shared core ends at once, and the four nodes' own cores start side by side while
        # each node writes its probe configuration through a temporary twin: a core holding
        # another's file open would fail that node's write.
        nodes = [results.get(n, {}) for n in NODES]
        report(all(r.get("ok") is True and r.get("udp") is True for r in nodes),
               "three nodes pass through probe cores of their own", json.dumps(nodes, ensure_ascii=False)[:600])
        # HTTP through a probe core: libcurl dials the core itself (Winsock refuses a second
        # connect on a socket handed over connected).
        report(all(r.get("targets") and all(t.get("ok") for t in r["targets"]) and not r.get("warn") for r in nodes),
               "each node reaches its targets through its core", json.dumps(nodes, ensure_ascii=False)[:600])
        broken = results.get(BROKEN, {})
        report(broken.get("ok") is False and BROKEN_EXIT in broken.get("error", ""),
               "the node whose core exits fails with the core's words", json.dumps(broken, ensure_ascii=False))
        with open(trace_path, "rb") as f:
            core_starts = sum(1 for line in f if b"CreateProcessInternalW" in line and CORE_EXE.encode() in line)
        probes = [n for n in os.listdir(os.path.join(DATA, "run")) if n.startswith("probe-")]
        # The shared core, one core per node, and the broken node's core once more on a fresh
        # port (an exit before the port opens may be a port taken in between).
        report(core_starts == 1 + len(NODES) + 2 and not probes,
               "the shared core, then one core per node, each gone with its folder",
               f"{core_starts} core starts, folders left {probes}")

        # The page polls the state every 0.5-1.5 s for as long as it is open; a poll starts no
        # process, not even when the game is found nowhere and the registry is looked at.
        def starts():
            with open(trace_path, "rb") as f:
                return f.read().count(b"CreateProcessInternalW")
        before = starts()
        answered = sum(api(port, token, "/api/state")[0] == 200 for _ in range(100))
        time.sleep(1)
        report(answered == 100 and starts() == before, "100 state polls start no process",
               f"{answered} answered, {starts() - before} processes started")

        status, _ = api(port, token, "/api/quit", "POST")
        report(status == 200, "POST /api/quit is accepted", str(status))
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = "still running"
        report(code == 0, "the launcher exits with status 0", str(code))
        cores = running_cores()
        report(not cores, "no routing core runs after the launcher quits", "; ".join(cores))

        # A portable copy leaves no trace of an installation: no install folder, no shortcuts,
        # no uninstall entry.
        installed = os.path.join(os.path.dirname(DATA), "Programs", "VESK Launcher")
        entry = subprocess.run([WINE, "reg", "query", UNINSTALL_KEY], capture_output=True)
        marker = [n for n in os.listdir(DATA) if n.startswith("shortcuts.")]
        report(not os.path.exists(installed) and entry.returncode != 0 and not marker,
               "a portable copy installs nothing",
               f"install folder {os.path.exists(installed)}, reg query {entry.returncode}, markers {marker}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        trace.close()
        downloads.shutdown()
        shutil.rmtree(app, ignore_errors=True)


if __name__ == "__main__":
    main()
    sys.exit(min(wineutil.failures, 100))
