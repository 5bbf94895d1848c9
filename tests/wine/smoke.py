#!/usr/bin/env python3
"""Smoke test of "VESK Launcher.exe" under Wine, against a stand-in game server and real proxy
nodes on loopback.

Starts the launcher portable with --nowindow, waits for ui.json, reads /api/state with the token,
runs a connectivity check: the direct route must reach the game server over UDP and HTTP, and so
must three proxy nodes (socks, shadowsocks 2022, vless with REALITY and xtls-rprx-vision) through
probe cores of the real routing core.
The core is the Windows build of sing-box that scripts/core makes, served from loopback as the
release archive with its SHA-256, so the launcher's own download, digest check and unpack run on
it. Each node is a real sing-box server (the Linux build) on its own loopback address 127.0.1.N,
leaving through its own 127.0.2.N, so the game server sees which node carried each request. A
fourth node, whose object the core refuses, ends the nodes' shared core, so every node gets a
core of its own, all started at once. Counts the processes that 100 state polls start (Wine's
+process trace; none may start), quits through /api/quit and expects exit status 0 with no
routing core left running; the portable copy must have installed nothing, and none of the DLLs
dropped beside it under the names of its imports (tests/wine/planted.py) was loaded. Prints one
PASS/FAIL line per step; the exit status is the number of failed steps.

Usage: smoke.py WINE EXE DATA_DIR CORE_DIR (CORE_DIR: the folder scripts/core prints)
"""
import glob
import hashlib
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

import planted
from wineutil import UNINSTALL_KEY, api, read_json, read_text, report, wait_for
import wineutil

WINE, EXE, DATA, CORE = sys.argv[1:5]
CORE_EXE = "sing-box.exe"
NODE_CORE = os.path.join(CORE, "sing-box")  # the Linux build, for the node servers
# A node object with a member the core does not know: the core refuses the whole configuration,
# so this node ends the shared core of all nodes.
BROKEN = "broken"
BROKEN_COMPLAINT = 'json: unknown field "bogus"'


def serve_files(port, files, seen=None):
    """Serves the bodies of files (path -> (content type, bytes)) on 127.0.0.1:port (0: any free
    port) and 404 for every other path; returns the server. seen(address) is told the source
    address of every request."""

    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if seen:
                seen(self.client_address[0])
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
    """Answers the "getinfo" query over UDP and serves /info.json over HTTP on the same port;
    sources maps each source address to the kinds of request ("udp", "http") seen from it."""

    def __init__(self):
        self.sources = {}
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.port = self.udp.getsockname()[1]
        self.http = serve_files(self.port, {"/info.json": ("application/json",
                                                           b'{"server":"Vesk stand-in","vars":{}}')},
                                lambda address: self.seen(address, "http"))
        threading.Thread(target=self.answer, daemon=True).start()

    def seen(self, address, kind):
        self.sources.setdefault(address, set()).add(kind)

    def answer(self):
        while True:
            data, peer = self.udp.recvfrom(2048)
            if data.startswith(b"\xff\xff\xff\xffgetinfo"):
                self.seen(peer[0], "udp")
                self.udp.sendto(b"\xff\xff\xff\xffinfoResponse\n\\hostname\\Vesk\\clients\\3", peer)


def generate(*args):
    """A key or id made by the core itself (sing-box generate ...)."""
    return subprocess.run([NODE_CORE, "generate", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def free_port(address):
    """A TCP port free on address now; the node server takes it a moment later."""
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def start_nodes(folder, servers):
    """Starts one node server per kind, each a real routing core listening on 127.0.1.N and leaving
    through 127.0.2.N, without waiting for them; adds their processes to servers and returns the
    nodes as the configuration lists them and their egress addresses by node id."""
    ss = {"method": "2022-blake3-aes-128-gcm", "password": generate("rand", "16", "--base64")}
    vision = {"uuid": generate("uuid"), "flow": "xtls-rprx-vision"}
    keys = dict(line.split(": ") for line in generate("reality-keypair").splitlines())
    short_id = generate("rand", "8", "--hex")
    # A REALITY server answers strangers with the handshake of a real TLS 1.3 site: its node
    # server holds one too, an HTTPS inbound with a certificate of its own.
    pem = generate("tls-keypair", "node.test", "-m", "1")
    cut = pem.index("-----BEGIN CERTIFICATE-----")
    for name, part in (("node.key", pem[:cut]), ("node.crt", pem[cut:])):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(part)
    site = {"type": "http", "tag": "site", "listen": "127.0.4.1", "listen_port": free_port("127.0.4.1"),
            "tls": {"enabled": True, "server_name": "node.test", "certificate_path": os.path.join(folder, "node.crt"),
                    "key_path": os.path.join(folder, "node.key")}}
    reality = {"enabled": True, "server_name": "node.test"}
    kinds = [  # id, the server's inbound, its other inbounds, the node's outbound as a community publishes it
        ("socks", {"type": "socks"}, [], {"type": "socks"}),
        ("shadowsocks", {"type": "shadowsocks", **ss}, [], {"type": "shadowsocks", **ss}),
        ("vless", {"type": "vless", "users": [vision],
                   "tls": {**reality, "reality": {"enabled": True, "private_key": keys["PrivateKey"], "short_id": [short_id],
                                                  "handshake": {"server": site["listen"],
                                                                "server_port": site["listen_port"]}}}},
         [site],
         {"type": "vless", **vision,
          "tls": {**reality, "utls": {"enabled": True, "fingerprint": "chrome"},
                  "reality": {"enabled": True, "public_key": keys["PublicKey"], "short_id": short_id}}}),
    ]
    nodes, egress = [], {}
    for n, (node, inbound, others, outbound) in enumerate(kinds, 1):
        address, egress[node] = f"127.0.1.{n}", f"127.0.2.{n}"
        port = free_port(address)
        config = {
            "log": {"level": "info", "timestamp": True},
            "inbounds": [{**inbound, "tag": "in", "listen": address, "listen_port": port}, *others],
            "outbounds": [{"type": "direct", "tag": "egress", "inet4_bind_address": egress[node]}],
            "route": {"final": "egress"},
        }
        path = os.path.join(folder, f"{node}.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        with open(os.path.join(folder, f"{node}.log"), "wb") as log:
            servers.append(subprocess.Popen([NODE_CORE, "run", "-c", path, "--disable-color"],
                                            stdout=log, stderr=log))
        nodes.append({"id": node, "name": f"Узел {node}", "region": "EU",
                      "outbound": {**outbound, "server": address, "server_port": port}})
    return nodes, egress


def serving(node, server):
    """Waits until the node's server listens; false when it exits first."""
    address = node["outbound"]["server"], node["outbound"]["server_port"]
    wait_for(lambda: listens(*address) or server.poll() is not None, 30)
    return server.poll() is None and listens(*address)


def listens(address, port):
    try:
        socket.create_connection((address, port), timeout=2).close()
        return True
    except OSError:
        return False


def node_logs(folder):
    """The node servers' last log lines, for a failure's detail."""
    return "".join(f"\n{name}: {read_text(os.path.join(folder, name))[-400:]}"
                   for name in sorted(os.listdir(folder)) if name.endswith(".log"))


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def main():
    game = GameServer()
    archive_path, = glob.glob(os.path.join(CORE, "sing-box-*-windows-amd64.zip"))
    version = os.path.basename(archive_path).removeprefix("sing-box-").removesuffix("-windows-amd64.zip")
    with open(archive_path, "rb") as f:
        archive = f.read()
    downloads = serve_files(0, {"/core.zip": ("application/zip", archive)})
    folder = tempfile.mkdtemp(prefix="vesk-nodes-")
    servers = []
    try:
        nodes, egress = start_nodes(folder, servers)
        if report(all(serving(node, server) for node, server in zip(nodes, servers)),
                  "the socks, shadowsocks and vless node servers start", node_logs(folder)):
            run_launcher(game, version, archive, downloads.server_port, nodes, egress, folder)
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        downloads.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


def run_launcher(game, version, archive, downloads_port, nodes, egress, folder):
    os.makedirs(DATA, exist_ok=True)
    # Everything outside reached on loopback: the game server, the core archive, the node servers,
    # and dead ends for the rest (DNS servers included: no name is resolved).
    config = {
        "server": {"address": "127.0.0.1", "port": game.port},
        "update": {"base": "http://127.0.0.1:1"},
        "site": {"base": "http://127.0.0.1:1", "fallback": "http://127.0.0.1:1"},
        "core": {"version": version, "sha256": hashlib.sha256(archive).hexdigest(),
                 "urls": [f"http://127.0.0.1:{downloads_port}/core.zip"]},
        "check": {"targets": [{"group": "Vesk", "name": "Игровой сервер",
                               "url": "http://{address}:{port}/info.json", "required": True}],
                  "pingSamples": 2},
        "routing": {"dnsDirect": "127.0.0.1", "dnsProxy": "127.0.0.1"},
        "warp": {"enabled": False},
        "nodes": nodes + [{"id": BROKEN, "name": "Сломанный узел", "region": "EU",
                           "outbound": {**nodes[0]["outbound"], "bogus": 1}}],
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
    planted.plant(app)
    # Wine traces every process start of the launcher (CreateProcessInternalW) to its stderr.
    trace_path = os.path.join(app, "process-trace.log")
    trace = open(trace_path, "wb")
    proc = subprocess.Popen(["timeout", "240", WINE, exe, "--nowindow"], cwd=app,
                            env=dict(os.environ, WINEDEBUG="+process", WINEDLLOVERRIDES=planted.overrides()),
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
        deadline = time.time() + 120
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
        core = read_bytes(os.path.join(DATA, "core", version, CORE_EXE))
        report(core == read_bytes(os.path.join(CORE, CORE_EXE)),
               "the core archive is downloaded, checked and unpacked", f"{len(core)} bytes installed")
        # The shared core ends at once, and the four nodes' own cores start side by side while
        # each node writes its probe configuration through a temporary twin: a core holding
        # another's file open would fail that node's write.
        passed = [results.get(node["id"], {}) for node in nodes]
        report(all(r.get("ok") is True and r.get("udp") is True for r in passed),
               "socks, shadowsocks and vless nodes pass through probe cores of their own",
               json.dumps(passed, ensure_ascii=False)[:600] + node_logs(folder))
        # HTTP through a probe core: libcurl dials the core itself (Winsock refuses a second
        # connect on a socket handed over connected).
        report(all(r.get("targets") and all(t.get("ok") for t in r["targets"]) and not r.get("warn") for r in passed),
               "each node reaches its targets through its core", json.dumps(passed, ensure_ascii=False)[:600])
        # Every node server carried the UDP query and the HTTP requests of its node: they reach the
        # game server from that node's egress address, the direct route's from 127.0.0.1.
        expected = {address: {"udp", "http"} for address in ["127.0.0.1", *egress.values()]}
        report(game.sources == expected, "each node's traffic leaves through its own node server",
               f"sources {game.sources}")
        # The result shows the core's complaint without the path of the file it names; the log
        # keeps the core's words whole.
        broken = results.get(BROKEN, {})
        logged = [line for line in read_text(os.path.join(DATA, "logs", "launcher.log")).splitlines()
                  if f"check: {BROKEN} " in line and BROKEN_COMPLAINT in line]
        report(broken.get("ok") is False and broken.get("error", "").endswith(BROKEN_COMPLAINT) and logged,
               "the node whose object the core refuses fails with the core's words",
               json.dumps(broken, ensure_ascii=False))
        with open(trace_path, "rb") as f:
            core_starts = sum(1 for line in f if b"CreateProcessInternalW" in line and CORE_EXE.encode() in line)
        probes = [n for n in os.listdir(os.path.join(DATA, "run")) if n.startswith("probe-")]
        # The shared core, one core per node, and the broken node's core once more on a fresh
        # port (an exit before the port opens may be a port taken in between).
        report(core_starts == 1 + len(nodes) + 2 and not probes,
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
        report(not planted.loaded(app), "no DLL dropped beside the launcher is loaded",
               f"loaded {planted.loaded(app)}")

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
