#!/usr/bin/env python3
"""Installation and uninstall of "VESK Launcher.exe" under Wine, as a player meets them.

A copy started from a download folder installs itself into %LOCALAPPDATA%\\Programs\\VESK Launcher,
writes the uninstall entry, makes the shortcuts (through a stand-in powershell.exe: the test
program, which records its arguments) and hands over to the installed copy, which then runs as
the launcher. A second run from the download folder while it runs replaces it and hands over
again. After /api/quit the installed copy is run with --uninstall: the entry goes and the removal
script names the install folder and the data directory. Prints one PASS/FAIL line per step; the
exit status is the number of failed steps.

Usage: install.py WINE BUILD_DIR DATA_DIR (WINEPREFIX set; DATA_DIR is the prefix's data directory)
"""
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys

from wineutil import UNINSTALL_KEY, api, read_json, read_text, report, wait_for
import wineutil

WINE, BUILD, DATA = sys.argv[1:4]
DRIVE_C = os.path.join(os.environ["WINEPREFIX"], "drive_c")


def windows_path(path):
    """C:\\... for a path inside the prefix's drive_c."""
    return "C:\\" + os.path.relpath(path, DRIVE_C).replace("/", "\\")


def uninstall_entry():
    """The entry's values by name, or None when the key does not exist."""
    out = subprocess.run([WINE, "reg", "query", UNINSTALL_KEY], capture_output=True)
    if out.returncode != 0:
        return None
    values = {}
    for line in out.stdout.decode("utf-8", "replace").splitlines():
        m = re.match(r"^ {4}(\S+) {4}(REG_\w+) {4}(.*)$", line.rstrip("\r"))
        if m:
            values[m.group(1)] = (m.group(2), m.group(3))
    return values


def ps_literals(script):
    """The values of the single-quoted strings of a PowerShell script ('' is one quote)."""
    return [m.replace("''", "'") for m in re.findall(r"'((?:[^']|'')*)'", script)]


def run_copy(exe, args, env):
    """Runs a launcher copy to its end; its exit status, or None when it is still running."""
    proc = subprocess.Popen([WINE, exe, *args], cwd=os.path.dirname(exe), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def main():
    local = os.path.dirname(DATA)
    install_dir = os.path.join(local, "Programs", "VESK Launcher")
    installed = os.path.join(install_dir, "VESK Launcher.exe")
    ui_path = os.path.join(DATA, "run", "ui.json")
    log_path = os.path.join(DATA, "logs", "launcher.log")

    # Everything the launcher reaches out to is a dead end on loopback.
    os.makedirs(DATA, exist_ok=True)
    dead = "http://127.0.0.1:1"
    config = {"server": {"address": "127.0.0.1", "port": 1}, "update": {"base": dead},
              "site": {"base": dead, "fallback": dead}, "core": {"urls": [dead + "/core.zip"]},
              "check": {"targets": []}, "warp": {"enabled": False}, "nodes": []}
    with open(os.path.join(DATA, "config.cache.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)

    # The stand-in powershell.exe on the Wine PATH; the system has none.
    fake = os.path.join(DRIVE_C, "vesk-fake")
    os.makedirs(fake, exist_ok=True)
    shutil.copy(os.path.join(BUILD, "test_platform_windows.exe"), os.path.join(fake, "powershell.exe"))
    args_file = os.path.join(fake, "args.txt")
    env = dict(os.environ, WINEPATH=windows_path(fake), VESK_FAKE_ARGS=windows_path(args_file),
               VESK_FAKE_OUT="", VESK_FAKE_CODE="0")
    # The installed copy opens its window; with no browser in the prefix that would reach the
    # host's default browser through winebrowser.
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";winebrowser.exe=d"

    # A download folder of its own (the prefix's Downloads is a link into $HOME).
    download = os.path.join(DRIVE_C, "Загрузки игрока")
    os.makedirs(download, exist_ok=True)
    downloaded = os.path.join(download, "VESK Launcher.exe")
    shutil.copy(os.path.join(BUILD, "VESK Launcher.exe"), downloaded)
    for stale in (ui_path, args_file):
        if os.path.exists(stale):
            os.remove(stale)

    code = run_copy(downloaded, [], env)
    report(code == 0, "the downloaded copy hands over and exits with status 0", str(code))
    report(os.path.isfile(installed) and filecmp.cmp(downloaded, installed, shallow=False),
           "the installed copy appears in Programs\\VESK Launcher", installed)

    values = uninstall_entry() or {}
    exe = windows_path(installed)
    folder = windows_path(install_dir)
    want = {"DisplayName": ("REG_SZ", "Vesk Launcher"), "Publisher": ("REG_SZ", "Vesk"),  # the build's default
            "UninstallString": ("REG_SZ", f'"{exe}" --uninstall'),
            "DisplayIcon": ("REG_SZ", exe),
            "InstallLocation": ("REG_SZ", folder),
            "NoModify": ("REG_DWORD", "0x1"), "NoRepair": ("REG_DWORD", "0x1")}
    names = {"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "InstallLocation",
             "UninstallString", "URLInfoAbout", "NoModify", "NoRepair"}
    report(set(values) == names and all(values.get(k) == v for k, v in want.items()),
           "the uninstall entry holds its nine values", json.dumps(values, ensure_ascii=False))

    # The recorded command line: the options hold no single quote, so the script's strings are
    # read from the whole line.
    script = read_text(args_file)
    report(exe in ps_literals(script) and "$link.Save()" in script,
           "the shortcut script names the installed copy", script[:300])

    ui = wait_for(lambda: read_json(ui_path), 60)
    if not report(ui is not None, "the installed copy starts and writes ui.json", read_text(log_path)[-400:]):
        return
    status, body = api(ui["port"], ui["token"], "/api/state")
    state = json.loads(body) if status == 200 else {}
    banner = [l for l in read_text(log_path).splitlines() if "==== VESK Launcher " in l]
    report(status == 200 and banner and banner[-1].endswith("exe=" + exe),
           "the installed copy answers /api/state", f"{status} {banner[-1:]}")
    version = state.get("version", "")
    report(bool(version) and os.path.isfile(os.path.join(DATA, f"shortcuts.{version}")),
           "the shortcut marker of this version is written", f"version {version!r}: {os.listdir(DATA)}")

    # Run again from the download folder while the installed launcher runs: it is asked to quit,
    # its executable is set aside and replaced, and the new copy deletes the set-aside file.
    code = run_copy(downloaded, [], env)
    new_ui = wait_for(lambda: (u := read_json(ui_path)) and u["pid"] != ui["pid"] and u, 60)
    report(code == 0 and new_ui and api(ui["port"], ui["token"], "/api/state")[0] == 0
           and wait_for(lambda: os.listdir(install_dir) == ["VESK Launcher.exe"], 20),
           "a second download copy replaces the running launcher and hands over",
           f"exit {code}, ui.json {new_ui}, install folder {os.listdir(install_dir)}")
    ui = new_ui or ui
    installs = [l for l in read_text(log_path).splitlines() if " install: " in l]
    report(len(installs) == 2, "only the downloaded copies install, the installed one never", "\n".join(installs))

    api(ui["port"], ui["token"], "/api/quit", "POST")
    report(wait_for(lambda: not os.path.exists(ui_path) and api(ui["port"], ui["token"], "/api/state")[0] == 0, 30),
           "the installed copy quits through /api/quit")

    os.remove(args_file)
    code = run_copy(installed, ["--uninstall"], env)
    report(code == 0, "--uninstall ends with status 0 (the message box needs no answer headless)", str(code))
    report(uninstall_entry() is None, "the uninstall entry is gone")
    # Started without waiting: the removal script arrives after the copy has ended.
    removal = wait_for(lambda: "Wait-Process" in read_text(args_file) and read_text(args_file), 30) or ""
    literals = ps_literals(removal)
    report(folder in literals and windows_path(DATA) in literals,
           "the removal script names the install folder and the data directory", removal[:300])


if __name__ == "__main__":
    main()
    sys.exit(min(wineutil.failures, 100))
