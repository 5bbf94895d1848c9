#!/usr/bin/env python3
"""Smoke test of "VESK Launcher.exe" under Wine, against a stand-in game server on loopback.

Starts the launcher portable with --nowindow, waits for ui.json, reads /api/state with the token,
runs a connectivity check (the direct route must reach the game server over UDP and HTTP),
counts the processes that 100 state polls start (Wine's +process trace; none may start),
quits through /api/quit and expects exit status 0; the portable copy must have installed nothing.
Prints one PASS/FAIL line per step; the exit status is the number of failed steps.

Usage: smoke.py WINE EXE DATA_DIR
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from wineutil import UNINSTALL_KEY, api, read_json, read_text, report, wait_for
import wineutil

WINE, EXE, DATA = sys.argv[1:4]


class GameServer:
    """Answers the "getinfo" query over UDP and serves /info.json over HTTP on the same port."""

    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.port = self.udp.getsockname()[1]

        class Info(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b'{"server":"Vesk stand-in","vars":{}}' if self.path == "/info.json" else b"{}"
                self.send_response(200 if self.path == "/info.json" else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Info)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        threading.Thread(target=self.answer, daemon=True).start()

    def answer(self):
        while True:
            data, peer = self.udp.recvfrom(2048)
            if data.startswith(b"\xff\xff\xff\xffgetinfo"):
                self.udp.sendto(b"\xff\xff\xff\xffinfoResponse\n\\hostname\\Vesk\\clients\\3", peer)


def main():
    game = GameServer()
    os.makedirs(DATA, exist_ok=True)
    # Everything outside reached on loopback: the game server, and dead ends for the rest.
    config = {
        "server": {"address": "127.0.0.1", "port": game.port},
        "update": {"base": "http://127.0.0.1:1"},
        "site": {"base": "http://127.0.0.1:1", "fallback": "http://127.0.0.1:1"},
        "core": {"urls": ["http://127.0.0.1:1/core.zip"]},
        "check": {"targets": [{"group": "Vesk", "name": "Игровой сервер",
                               "url": "http://{address}:{port}/info.json", "required": True}],
                  "pingSamples": 2},
        "warp": {"enabled": False},
        "nodes": [],
    }
    with open(os.path.join(DATA, "config.cache.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)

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
        direct = next((r for r in (check.get("results") or []) if r.get("id") == "direct"), {})
        report(direct.get("ok") is True and direct.get("udp") is True,
               "a check finds the game server on the direct route", json.dumps(check, ensure_ascii=False)[:400])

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
        shutil.rmtree(app, ignore_errors=True)


if __name__ == "__main__":
    main()
    sys.exit(min(wineutil.failures, 100))
