"""Wine prefixes for the suite: one prepared per session, copied for every test.

    template = build_template(folder, ca_pem, helpers_dir)    # 6-8 s, once
    prefix = template.copy_to(tmp_path / "prefix")            # well under a second
    result = prefix.run([r"C:\\game\\norv-updater.exe"], timeout=60)
    prefix.reg_query(LAYERS_KEY, r"C:\\game\\zGate.exe")      # ("REG_SZ", "16BITCOLOR")
    prefix.kill()                                              # ends this prefix's wineserver only

Every prefix has its own wineserver; processes started in one prefix see each other's open files,
so a sharing violation between two of them is real. Wine's own program files are hard-linked into
each copy (the suite never writes them); registry files and everything else are copied.
"""

from __future__ import annotations

import os
import re
import select
import shutil
import subprocess
import threading
import time
from pathlib import Path, PureWindowsPath

from support.environment import NETWORK_VARIABLES, clean_environment
from support.harness import ProgramOutput

LAYERS_KEY = r"HKCU\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers"
ENVIRONMENT_KEY = r"HKCU\Environment"
TEMP_DIR = r"C:\temp"

# Variables of the host that must not reach Windows programs or Wine: besides proxies and trust
# stores, a display would make message boxes wait, and Wine's own settings are the prefix's.
_DROPPED = NETWORK_VARIABLES | {"display", "wayland_display", "wineprefix", "winedebug", "winedlloverrides"}


# Program and data files of Wine itself, which nothing in the suite writes: hard-linked into copies.
_SHARED_SUFFIXES = {".dll", ".exe", ".drv", ".sys", ".nls", ".ocx", ".cpl", ".acm", ".ax", ".tlb", ".ds",
                    ".ttf", ".fon", ".com", ".tsp", ".vxd", ".mui", ".msstyles"}


def wine_available() -> str | None:
    """Why the suite cannot run here, or None when wine, wineserver and wineboot are all there."""
    for tool in ("wine", "wineserver", "wineboot"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (apt-get install wine wine64)"
    return None


# A finished Windows program's console output (shared with the Linux suite's runner).
Result = ProgramOutput


class Running:
    """A program started in a prefix, with its standard output collected as it arrives."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(proc.stderr, self._err), daemon=True)]
        for r in self._readers:
            r.start()

    def _pump(self, stream, sink: bytearray) -> None:
        for block in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                sink.extend(block)

    def output(self) -> bytes:
        with self._lock:
            return bytes(self._out)

    def wait_for_output(self, needle: bytes, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.output():
                return True
            if self.proc.poll() is not None:
                return needle in self.output()
            time.sleep(0.05)
        return False

    def finish(self, timeout: float) -> Result:
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise
        for r in self._readers:
            r.join(timeout=10)
        with self._lock:
            return Result(status=status, stdout=bytes(self._out), stderr=bytes(self._err))


class Prefix:
    def __init__(self, path: Path):
        self.path = path
        self._keeper: subprocess.Popen | None = None

    def keep_alive(self, env: dict | None = None, timeout: float = 120.0) -> None:
        """Starts one idle program and waits until it runs, so that Wine's system processes are up
        and stay up between the programs a test starts (otherwise each start pays about 3 s to
        bring them up again, and two programs starting at once in a new prefix wait about 10 s).
        `env` adds variables, e.g. the DISPLAY that the prefix's desktop will use."""
        if self._keeper is not None:
            return
        self._keeper = subprocess.Popen(["wine", "cmd"], env=self.env(env), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # cmd prints its prompt ("C:\>") once it runs.
        seen = b""
        deadline = time.monotonic() + timeout
        while b">" not in seen:
            if time.monotonic() > deadline or self._keeper.poll() is not None:
                raise AssertionError(f"wine cmd did not start in {self.path}: {seen!r}")
            ready, _, _ = select.select([self._keeper.stdout], [], [], 0.5)
            if ready:
                seen += os.read(self._keeper.stdout.fileno(), 4096)

    @property
    def drive_c(self) -> Path:
        return self.path / "drive_c"

    def env(self, extra: dict | None = None) -> dict:
        """The environment of a program in this prefix; `extra` adds variables (None removes one)."""
        return clean_environment(_DROPPED, {"WINEPREFIX": str(self.path), "WINEDEBUG": "-all",
                                            "WINEDLLOVERRIDES": "mscoree,mshtml=", "LANG": "C.UTF-8",
                                            **(extra or {})})

    def windows_path(self, path: Path) -> str:
        """The Windows form of a host path: C:\\... inside drive_c, else Z:\\..."""
        path = Path(path).absolute()
        try:
            rel = path.relative_to(self.drive_c)
            return str(PureWindowsPath("C:\\", *rel.parts))
        except ValueError:
            return "Z:" + str(path).replace("/", "\\")

    def host_path(self, windows: str) -> Path:
        """The host path of C:\\... (only drive C)."""
        p = PureWindowsPath(windows)
        assert p.drive.upper() == "C:", windows
        return self.drive_c.joinpath(*p.parts[1:])

    def start(self, args: list[str], env: dict | None = None, stdin: bytes | None = None,
              cwd: Path | None = None) -> Running:
        proc = subprocess.Popen(["wine", *args], cwd=str(cwd or self.drive_c), env=self.env(env),
                                stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if stdin is not None:
            proc.stdin.write(stdin)
            proc.stdin.close()
        return Running(proc)

    def run(self, args: list[str], env: dict | None = None, stdin: bytes | None = None,
            cwd: Path | None = None, timeout: float = 60.0) -> Result:
        return self.start(args, env=env, stdin=stdin, cwd=cwd).finish(timeout)

    def check(self, args: list[str], timeout: float = 60.0) -> Result:
        result = self.run(args, timeout=timeout)
        assert result.status == 0, f"wine {' '.join(args)} failed:\n{result.describe()}"
        return result

    # The registry, through Wine's reg.exe.
    def reg_add(self, key: str, name: str, data: str, kind: str = "REG_SZ") -> None:
        self.check(["reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"])

    def reg_delete(self, key: str, name: str) -> None:
        self.run(["reg", "delete", key, "/v", name, "/f"])

    def reg_query(self, key: str, name: str) -> tuple[str, str] | None:
        """(type, data) of one value, or None when it does not exist."""
        result = self.run(["reg", "query", key, "/v", name])
        if result.status != 0:
            return None
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            m = re.match(r"^\s+(.*?)\s{4}(REG_\w+)\s{4}(.*)$", line)
            if m and m.group(1) == name:
                return m.group(2), m.group(3)
            m = re.match(r"^\s+(.*?)\s{4}(REG_\w+)\s*$", line)
            if m and m.group(1) == name:
                return m.group(2), ""
        raise AssertionError(f"no value {name!r} in reg query output:\n{result.describe()}")

    def set_temp(self, windows_dir: str) -> None:
        """Makes `windows_dir` the temporary folder of programs started from now on."""
        for name in ("TEMP", "TMP"):
            self.reg_add(ENVIRONMENT_KEY, name, windows_dir)

    def map_drive(self, letter: str, target: Path) -> None:
        link = self.path / "dosdevices" / f"{letter.lower()}:"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)

    def stop_keeper(self) -> None:
        if self._keeper is not None:
            self._keeper.stdin.close()  # cmd ends at the end of its input
            try:
                self._keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._keeper.kill()
                self._keeper.wait(timeout=30)
            self._keeper = None

    def kill(self) -> None:
        """Ends every program of this prefix and its wineserver (only this prefix's)."""
        if self._keeper is not None:
            self._keeper.kill()
            self._keeper.wait(timeout=30)
            self._keeper = None
        subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)

    def wait_idle(self) -> None:
        """Waits until this prefix's wineserver has ended (it has saved the registry then)."""
        subprocess.run(["wineserver", "-w"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def copy_to(self, dest: Path) -> "Prefix":
        def link_or_copy(src, dst):
            if Path(src).suffix.lower() in _SHARED_SUFFIXES:
                os.link(src, dst)
            else:
                shutil.copy2(src, dst)

        shutil.copytree(self.path, dest, symlinks=True, copy_function=link_or_copy)
        return Prefix(dest)


def build_template(folder: Path, ca_pem: Path, helpers: Path) -> Prefix:
    """A new prefix with C:\\temp as the temporary folder and `ca_pem` among the trusted roots."""
    prefix = Prefix(folder)
    env = prefix.env({"WINEARCH": "win64"})
    boot = subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300)
    assert boot.returncode == 0, f"wineboot failed:\n{boot.stderr.decode('utf-8', 'replace')}"
    prefix.wait_idle()
    prefix.keep_alive()
    (prefix.drive_c / "temp").mkdir(exist_ok=True)
    prefix.set_temp(TEMP_DIR)
    shutil.copy2(ca_pem, prefix.drive_c / "test-ca.pem")
    shutil.copy2(helpers / "add_root_cert.exe", prefix.drive_c / "add_root_cert.exe")
    added = prefix.run([r"C:\add_root_cert.exe", r"C:\test-ca.pem"], timeout=60)
    assert added.status == 0 and b"added" in added.stdout, f"cannot trust the test CA:\n{added.describe()}"
    # A clean shutdown, so that the registry is saved and nothing is left half done in the copies.
    prefix.stop_keeper()
    prefix.wait_idle()
    return prefix
