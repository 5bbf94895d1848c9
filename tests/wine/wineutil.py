"""What the Wine test scripts share: PASS/FAIL lines for tests/wine/run to count, the launcher's
API with its token, and patient reads of the files the launcher writes."""
import json
import time
import urllib.error
import urllib.request

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VESKLauncher"
failures = 0


def report(ok, what, detail=""):
    global failures
    print(f"wine: {'PASS' if ok else 'FAIL'} {what}" + ("" if ok else f" ({detail})"), flush=True)
    failures += 0 if ok else 1
    return ok


def wait_for(what, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.2)
    return what()


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def api(port, token, path, method="GET"):
    """Status and body of a request to the launcher; status 0 when nothing answers."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 headers={"X-Token": token} if token else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return 0, str(e)
