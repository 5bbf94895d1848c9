"""DLLs dropped beside the launcher under the names of its imports that are not Known DLLs, as
any program of the player's could drop them (tests/wine/planted.c): the launcher must load none.

Wine takes its own builtin DLLs whatever lies beside a program; told to prefer native ones
("n,b"), its loader looks where Windows looks, beside the executable first, unless the program
keeps the search to the system folder (whose entries are Wine's builtins again)."""
import os
import subprocess

NAMES = ("bcrypt.dll", "CRYPT32.dll", "IPHLPAPI.DLL", "secur32.dll")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "planted.c")


def plant(folder):
    """Builds the planted DLL into folder under each of the names."""
    for name in NAMES:
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-shared", "-O2", "-o", os.path.join(folder, name), SOURCE],
                       check=True)


def overrides():
    """WINEDLLOVERRIDES for a run in which a DLL beside the program would be taken."""
    native = ",".join(os.path.splitext(name)[0].lower() for name in NAMES) + "=n,b"
    return ";".join(filter(None, [os.environ.get("WINEDLLOVERRIDES", ""), native]))


def loaded(folder):
    """The planted DLLs that a process loaded."""
    return sorted(name for name in NAMES if os.path.exists(os.path.join(folder, name + ".loaded")))
