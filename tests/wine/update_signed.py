#!/usr/bin/env python3
"""Self-update of a signed "VESK Launcher.exe" under Wine: it installs only its own publisher's
releases.

A portable launcher signed with the tests' throwaway publisher certificate runs against a stand-in
update server on loopback that offers one release at a time, each a copy of the launcher from
SIGNED (tests/wine/run makes them with the release tool). Offered at start, then through the
page's API: an unsigned copy, one changed after signing, one signed by another publisher and one
signed with a renewed certificate of the same publisher that has a new key are each refused with
the error state, and the running executable stays; then a copy signed with the same certificate,
and one with a new certificate for the same key, are each installed and the launcher restarts in
them. The server offers a release until its file is downloaded, so a
restarted launcher finds nothing newer. Prints one PASS/FAIL line per step; the exit status is the
number of failed steps.

Usage: update_signed.py WINE DATA_DIR SIGNED (WINEPREFIX set; SIGNED: the folder of signed copies)
"""
import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading

from wineutil import api, read_json, read_text, report, wait_for
import wineutil

WINE, DATA, SIGNED = sys.argv[1:4]


class UpdateServer:
    """Serves latest.json for the offered release and its file; 404 while nothing is offered."""

    def __init__(self):
        self.offer = None  # (version, file name, bytes)
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    offer = server.offer
                    if offer and self.path == "/" + offer[1]:
                        server.offer = None
                body = None
                if offer and self.path == "/latest.json":
                    body = json.dumps({"version": offer[0], "file": offer[1], "size": len(offer[2]),
                                       "sha256": hashlib.sha256(offer[2]).hexdigest()}).encode()
                elif offer and self.path == "/" + offer[1]:
                    body = offer[2]
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def offer_copy(self, version, copy):
        with open(os.path.join(SIGNED, copy), "rb") as f:
            data = f.read()
        with self.lock:
            self.offer = (version, f"vesk-launcher-{version}.exe", data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def update_state(ui):
    status, body = api(ui["port"], ui["token"], "/api/state")
    return json.loads(body).get("update", {}) if status == 200 else {}


def main():
    os.makedirs(DATA, exist_ok=True)
    server = UpdateServer()
    dead = "http://127.0.0.1:1"
    config = {"server": {"address": "127.0.0.1", "port": 1}, "update": {"base": f"http://127.0.0.1:{server.port}"},
              "site": {"base": dead, "fallback": dead}, "core": {"urls": [dead + "/core.zip"]},
              "check": {"targets": []}, "warp": {"enabled": False}, "nodes": []}
    with open(os.path.join(DATA, "config.cache.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    with open(os.path.join(DATA, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"autoCheck": False}, f)

    app = os.path.join(os.environ["WINEPREFIX"], "drive_c", "vesk-signed")
    os.makedirs(app, exist_ok=True)
    open(os.path.join(app, "portable.txt"), "w").close()
    exe = os.path.join(app, "VESK Launcher.exe")
    with open(exe, "wb") as f:
        f.write(read_bytes(os.path.join(SIGNED, "running.exe")))
    ui_path = os.path.join(DATA, "run", "ui.json")
    if os.path.exists(ui_path):
        os.remove(ui_path)
    # A restarted launcher opens its window; with no browser in the prefix that would reach the
    # host's default browser through winebrowser.
    env = dict(os.environ, WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";winebrowser.exe=d")

    # Offered at start: the start-up check installs at once, so the refusal comes from there.
    server.offer_copy("2.0.1", "unsigned.exe")
    proc = subprocess.Popen([WINE, exe, "--nowindow"], cwd=app, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ui = None
    try:
        ui = wait_for(lambda: read_json(ui_path), 60)
        if not report(ui is not None, "the signed launcher starts", f"exit {proc.poll()}"):
            return
        refusals = [("2.0.1", "unsigned.exe", "подпись новой версии не принята: файл не подписан"),
                    ("2.0.2", "changed.exe", "подпись новой версии не принята: файл изменён после подписи"),
                    ("2.0.3", "other.exe", "новая версия подписана другим издателем"),
                    ("2.0.4", "renewed.exe", "новая версия подписана другим сертификатом")]
        for version, copy, refusal in refusals:
            if version != "2.0.1":
                server.offer_copy(version, copy)
                api(ui["port"], ui["token"], "/api/update?action=check", "POST")
                wait_for(lambda: update_state(ui).get("latest") == version, 30)
                api(ui["port"], ui["token"], "/api/update?action=apply", "POST")
            state = wait_for(lambda: (u := update_state(ui)).get("state") == "error" and u.get("latest") == version
                             and u, 60) or update_state(ui)
            staged = [n for n in os.listdir(app) if n.startswith("update-")]
            report(refusal in state.get("error", "") and read_bytes(exe) == read_bytes(os.path.join(SIGNED, "running.exe"))
                   and not staged and proc.poll() is None,
                   f"{copy}: refused with the error, the running launcher stays",
                   f"{json.dumps(state, ensure_ascii=False)}, left {staged}, exit {proc.poll()}")

        for version, copy in (("2.0.5", "same.exe"), ("2.0.6", "reissued.exe")):
            server.offer_copy(version, copy)
            api(ui["port"], ui["token"], "/api/update?action=check", "POST")
            wait_for(lambda: update_state(ui).get("latest") == version, 30)
            api(ui["port"], ui["token"], "/api/update?action=apply", "POST")
            new_ui = wait_for(lambda: (u := read_json(ui_path)) and u["pid"] != ui["pid"] and u, 60)
            installed = read_bytes(exe) == read_bytes(os.path.join(SIGNED, copy))
            log = [line for line in read_text(os.path.join(DATA, "logs", "launcher.log")).splitlines()
                   if f"update: установлена {version}" in line]
            report(bool(new_ui) and installed and log, f"{copy}: installed, and the launcher restarts in it",
                   f"ui.json {new_ui}, replaced {installed}, state {json.dumps(update_state(ui), ensure_ascii=False)}")
            if not new_ui:
                return
            ui = new_ui
            # The restarted launcher's own check at start finds nothing offered; only then is the
            # next release offered, so that only the page's request installs it.
            wait_for(lambda: update_state(ui).get("state") not in (None, "idle", "checking"), 30)
    finally:
        if ui:
            api(ui["port"], ui["token"], "/api/quit", "POST")
            report(wait_for(lambda: not os.path.exists(ui_path), 30), "the last launcher quits through /api/quit")
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        server.http.shutdown()


if __name__ == "__main__":
    main()
    sys.exit(min(wineutil.failures, 100))
