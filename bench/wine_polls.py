#!/usr/bin/env python3
"""Processes that the Windows build starts per 100 "/api/state" polls, under Wine.

WINEDEBUG=+process traces every CreateProcessInternalW the launcher calls; the calls are counted
over 100 polls after the launcher has come to rest, in a throwaway Wine prefix. Prints one table
row (see bench/bench.h) and, on standard error, the programs that were started.

Usage: wine_polls.py BUILD_WINDOWS_DIR
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
from wineutil import api, read_json, wait_for  # noqa: E402

POLLS = 100
FIGURE = 'processes started per 100 "/api/state" polls (Windows build under Wine)'
CREATE = re.compile(r'CreateProcessInternalW app (\S+) cmdline (.*)')


def row(measured, met=None):
    print(f"| {FIGURE} | {measured} | 0 | {'—' if met is None else 'yes' if met else '**no**'} |", flush=True)


def started(trace_path):
    """The command lines of every process started so far, from the trace."""
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        return [m.group(2) for m in map(CREATE.search, f) if m]


def main():
    build = os.path.abspath(sys.argv[1])
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    exe = os.path.join(build, "VESK Launcher.exe")
    if not os.path.exists(wine) or not os.path.exists(exe):
        row("not measured (no wine64 or no Windows build)")
        return 0
    work = tempfile.mkdtemp(prefix="vesk-bench-wine.")
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    proc = None
    try:
        subprocess.run(["timeout", "180", wine, "wineboot", "-i"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        data = os.path.join(env["WINEPREFIX"], "drive_c", "users", user, "AppData", "Local", "VESK Launcher")
        os.makedirs(data, exist_ok=True)
        # Only loopback: dead ends for the update server and the site, no game server needed.
        dead = "http://127.0.0.1:1"
        config = {"update": {"base": dead}, "site": {"base": dead, "fallback": dead},
                  "core": {"urls": [dead + "/core.zip"]}, "warp": {"enabled": False}, "nodes": []}
        with open(os.path.join(data, "config.cache.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        with open(os.path.join(data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"autoCheck": False}, f)

        app = os.path.join(work, "app")
        os.makedirs(app)
        shutil.copy(exe, app)
        open(os.path.join(app, "portable.txt"), "w").close()
        trace = os.path.join(work, "trace.log")
        with open(trace, "w") as err:
            proc = subprocess.Popen([wine, os.path.join(app, "VESK Launcher.exe"), "--nowindow"], cwd=app,
                                    env=dict(env, WINEDEBUG="+process"), stdout=subprocess.DEVNULL, stderr=err)
        ui = wait_for(lambda: read_json(os.path.join(data, "run", "ui.json")) or proc.poll() is not None, 90)
        if not isinstance(ui, dict):
            row(f"not measured (the launcher did not start: exit {proc.poll()})")
            return 1
        # Rest first: the start-up task and the configuration fetch run in the first seconds.
        time.sleep(6)
        before = len(started(trace))
        failed = 0
        for _ in range(POLLS):
            status, _ = api(ui["port"], ui["token"], "/api/state")
            failed += status != 200
        time.sleep(1)
        during = started(trace)[before:]
        for cmdline, n in collections.Counter(during).most_common():
            print(f"wine_polls: {n} × {cmdline}", file=sys.stderr)
        api(ui["port"], ui["token"], "/api/quit", "POST")
        if failed:
            row(f"{len(during)} ({failed} polls failed)", False)
        else:
            row(str(len(during)), len(during) == 0)
        return 0
    finally:
        if proc and proc.poll() is None:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        subprocess.run(["timeout", "20", os.path.join(os.path.dirname(wine), "wineserver"), "-k"], env=env,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
