"""Running the updater executable and what its console output should look like."""

from __future__ import annotations

import os
import pty
import re
import resource
import select
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from support.environment import NETWORK_VARIABLES, TEMP_VARIABLES, clean_environment

NOTICE = [
    "本版本為内部測試版本，僅管理員帳戶可下載，部分素材可能涉及侵權，僅供內部測試使用，請勿外傳或用於商業用途。",
    "如透過非官方管道獲取此版本，請立即刪除，並下載正式版本。",
    "NORV Updater(内部使用)",
]
PROMPT = "Press Enter to exit..."
DONE = "Update done ✓"
UP_TO_DATE = "Already up to date (game data)."
CRASH_LOG = "updater_crash.log"
EXE_NAME = "norv-updater"
# RFC 3339 at whole seconds: Z, or a numeric offset.
TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})")


@dataclass
class Settings:
    """What the build gave a suite through its environment: NORV_E2E_* for the end-to-end and
    publisher suites, NORV_WINE_* for the Wine suite."""
    bin_dir: Path
    key: Path
    pubkey: str
    port: int
    display_host: str
    prefix: str = "NORV_E2E"  # of the variables these came from

    @staticmethod
    def from_environment(prefix: str = "NORV_E2E",
                         runner: str = "ctest (ctest --test-dir <build> -L e2e)") -> "Settings":
        """Reads <prefix>_BIN_DIR, _KEY, _PORT (required), _PUBKEY and _DISPLAY_HOST; raises
        RuntimeError naming the missing ones and `runner`, the way to run the suite that sets them."""
        names = [f"{prefix}_{n}" for n in ("BIN_DIR", "KEY", "PORT")]
        missing = [n for n in names if not os.environ.get(n)]
        if missing:
            raise RuntimeError(f"{', '.join(missing)} not set: run the suite through {runner}")

        def value(name: str, default: str | None = None) -> str | None:
            return os.environ.get(f"{prefix}_{name}", default)

        return Settings(bin_dir=Path(value("BIN_DIR")), key=Path(value("KEY")), pubkey=value("PUBKEY", ""),
                        port=int(value("PORT")), display_host=value("DISPLAY_HOST", "patch.norv.example"),
                        prefix=prefix)


@dataclass
class ProgramOutput:
    """What a finished program left on the console."""
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def text(self) -> str:
        return self.stdout.decode("utf-8")

    @property
    def lines(self) -> list[str]:
        """Output split at line feeds; a last piece without a line end (the prompt) is kept."""
        parts = self.text.split("\n")
        return parts[:-1] if parts[-1] == "" else parts

    def describe(self) -> str:
        return (f"exit status {self.status}\n--- stdout ---\n{self.stdout.decode('utf-8', 'replace')}\n"
                f"--- stderr ---\n{self.stderr.decode('utf-8', 'replace')}")


@dataclass
class RunResult(ProgramOutput):
    crash_log: bytes | None   # content of updater_crash.log in the game folder; None when absent
    game: Path
    temp_root: Path           # $TMPDIR/norv-updater
    peak_kib: int | None = None  # peak resident memory, when run under a measuring wrapper

    @property
    def after_banner(self) -> list[str]:
        """The lines after the banner's empty line."""
        lines = self.lines
        return lines[lines.index("") + 1:] if "" in lines else []

    @property
    def cache_dir(self) -> Path:
        return self.temp_root / "cache" / "chunks"

    @property
    def stage_dir(self) -> Path:
        return self.temp_root / "staging"


def banner(temp_root: Path, display_host: str, version: str | None = "1.0.3") -> list[str]:
    """The lines the updater prints before its first request, the empty line included."""
    lines = NOTICE + [f"Base : {display_host}", f"Temp : {temp_root}"]
    if version:
        lines.append(f"This updater version: {version}")
    return lines + [""]


class Expected:
    """What the updater prints, for a run whose work areas are below `temp_root`."""

    def __init__(self, settings: Settings, temp_root: Path | str):
        self.settings = settings
        self.temp_root = temp_root
        self.base = f"https://127.0.0.1:{settings.port}/client"

    def url(self, name: str) -> str:
        return f"{self.base}/{name}"

    def banner(self, version: str | None = "1.0.3") -> list[str]:
        return banner(self.temp_root, self.settings.display_host, version)

    def failure(self, message: str) -> list[str]:
        """The last two pieces of output after a failure: the failure line, then the bare prompt."""
        return [f"Update failed: {message}", PROMPT]


def crash_entries(log: bytes) -> list[tuple[str, str]]:
    """Splits a crash log into (timestamp, message) entries; asserts the entry format."""
    text = log.decode("utf-8")
    assert text.endswith("\n\n"), f"crash log does not end with an empty line: {text!r}"
    entries = []
    for block in text[:-2].split("\n\n"):
        stamp, _, message = block.partition("\n")
        assert TIMESTAMP.fullmatch(stamp), f"bad timestamp line {stamp!r} in {text!r}"
        entries.append((stamp, message))
    return entries


def install_executable(exe: Path, game: Path, name: str = EXE_NAME,
                       build_hint: str = "ninja norv-e2e-updaters") -> Path:
    """Puts `exe` into `game` as `name` (the updater's); returns its path there. A hard link where the
    file system allows one: hundreds of tests each hold an updater of 15-40 MB, and copies of it were
    most of what a test run wrote to disk. Nothing writes to an installed updater (an update that
    lists it renames a new file over the name), and an earlier one at the name is removed first.
    Raises FileNotFoundError, saying how to build it (`build_hint`), when `exe` is missing."""
    if not exe.is_file():
        raise FileNotFoundError(f"{exe} is missing: build it first ({build_hint})")
    game.mkdir(parents=True, exist_ok=True)
    target = game / name
    target.unlink(missing_ok=True)  # never write through a link that an earlier install made
    try:
        os.link(exe, target)
    except OSError:
        shutil.copy2(exe, target)
    return target


def updater_environment(temp: Path, ca_file: Path, env: dict | None = None) -> dict:
    """The environment an updater runs with: TMPDIR=`temp`, the test CA, no inherited proxy, trust or
    temporary-folder variables; `env` adds variables (a value of None removes one)."""
    return clean_environment(NETWORK_VARIABLES | TEMP_VARIABLES,
                             {"TMPDIR": str(temp), "SSL_CERT_FILE": str(ca_file), "LANG": "C.UTF-8", **(env or {})})


class TerminalRun:
    """A program started with its standard output on a pseudo-terminal, as a player's console."""

    def __init__(self, command: list[str], cwd: Path, env: dict):
        master, slave = pty.openpty()
        self._master = master
        self.proc = subprocess.Popen(command, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL, stdout=slave,
                                     stderr=subprocess.PIPE, close_fds=True)
        os.close(slave)
        self.screen = b""  # every byte written to the terminal so far

    def _read(self, wait: float) -> bool:
        ready, _, _ = select.select([self._master], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(self._master, 65536)
        except OSError:  # the program has closed its end
            data = b""
        self.screen += data
        return bool(data)

    def wait_for(self, text: bytes, timeout: float) -> bool:
        """Reads until `text` has appeared on the screen; False at the deadline or the program's end."""
        deadline = time.monotonic() + timeout
        while text not in self.screen:
            if time.monotonic() > deadline or not self._read(0.05):
                return text in self.screen
        return True

    def finish(self, timeout: float) -> int:
        """Reads to the program's end and returns its exit status (killing it at the deadline)."""
        deadline = time.monotonic() + timeout
        while self._read(0.05):
            if time.monotonic() > deadline:
                self.proc.kill()
                break
        status = self.proc.wait(timeout=10)
        os.close(self._master)
        return status


def run_executable(exe: Path, game: Path, temp: Path, ca_file: Path, *, env: dict | None = None,
                   stdin: bytes | None = None, cwd: Path | None = None, timeout: float = 60.0,
                   measure_memory: bool = False, address_space_kib: int | None = None) -> RunResult:
    """Copies `exe` into `game` and runs it with TMPDIR=`temp`, killing it after `timeout` s.

    It runs in `game` unless `cwd` says otherwise; stdin is /dev/null unless `stdin` gives its bytes.
    Proxy and trust variables are never inherited; `env` adds variables (a value of None removes one).
    With `measure_memory` it runs under /usr/bin/time, and the result's peak_kib is its peak
    resident memory. With `address_space_kib` its virtual memory is limited to that (as `ulimit -v`).
    Raises subprocess.TimeoutExpired (after killing the process) when the deadline passes.
    """
    target = install_executable(exe, game)
    temp.mkdir(parents=True, exist_ok=True)
    full_env = updater_environment(temp, ca_file, env)
    feed = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
    command = [str(target)]
    peak_file = temp.parent / f"{temp.name}.peak-kib"
    if measure_memory:
        command = ["/usr/bin/time", "-f", "%M", "-o", str(peak_file)] + command
    if address_space_kib is not None:
        limit = address_space_kib * 1024
        feed["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    proc = subprocess.run(command, cwd=str(cwd or game), env=full_env, capture_output=True,
                          timeout=timeout, **feed)
    log = game / CRASH_LOG
    return RunResult(status=proc.returncode, stdout=proc.stdout, stderr=proc.stderr,
                     crash_log=log.read_bytes() if log.is_file() else None, game=game,
                     temp_root=temp / "norv-updater",
                     peak_kib=int(peak_file.read_text().split()[-1]) if measure_memory else None)


def expected_failure_text(banner_lines: list[str], message: str, before=()) -> str:
    """Whole stdout of a failed run: banner, `before` lines, failure line, prompt without line end."""
    return "\n".join(list(banner_lines) + list(before) + [f"Update failed: {message}", PROMPT])


def assert_failed(result: RunResult, banner_lines: list[str], message: str, before=()) -> None:
    """Exit status 1, exactly this output, and one crash-log entry with the same text."""
    assert (result.status, result.text) == (1, expected_failure_text(banner_lines, message, before)), \
        result.describe()
    assert result.crash_log is not None, "no crash log written"
    assert [m for _, m in crash_entries(result.crash_log)] == [f"Update failed: {message}"]


def failure_message(result: RunResult) -> str:
    """The message of a failed run's "Update failed:" line (asserts the failure shape)."""
    assert result.status == 1, result.describe()
    assert result.text.endswith("\n" + PROMPT), result.describe()
    last = result.lines[-2]
    assert last.startswith("Update failed: "), result.describe()
    return last[len("Update failed: "):]


def fifo_feeder(path: Path, data: bytes | None) -> threading.Thread:
    """A thread (not started) that opens the FIFO at `path` for writing, which waits for a reader,
    writes `data` (if any) and closes it."""
    def feed():
        with open(path, "wb") as fifo:
            if data:
                fifo.write(data)
    return threading.Thread(target=feed, daemon=True)


def erased_before(screen: str, transient: str, later: str) -> bool:
    """`transient` was shown on the terminal's `screen`, and blanked out before `later` was printed."""
    shown = screen.index(transient)
    erase = screen.index("\r" + " " * len(transient) + "\r", shown)
    return erase < screen.index(later, shown)


def transient_line_while_held(terminal: TerminalRun, prefix: str, held: threading.Thread,
                              timeout: float) -> tuple[int, str, str]:
    """Waits until a line that starts with `prefix` shows on `terminal`, starts `held` (which lets the
    program go on) and reads to the program's end: (its exit status, the whole screen, that line as
    first shown)."""
    assert terminal.wait_for(prefix.encode(), timeout=timeout), terminal.screen
    held.start()
    status = terminal.finish(timeout=timeout)
    screen = terminal.screen.decode()
    return status, screen, screen[screen.index(prefix):].split("\r")[0]
