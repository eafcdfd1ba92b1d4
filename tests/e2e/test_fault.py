"""A fault inside the run: the fault report on the console and in the crash log, the prompt, status 1."""

import subprocess
import threading
import time

import pytest

from support import harness
from support.harness import DONE, PROMPT, TIMESTAMP, crash_entries

FAULTS = {
    "fault-exception": "injected fault for testing",
    "fault-segv": "runtime error: invalid memory address (SIGSEGV)",
}


@pytest.mark.parametrize("version", sorted(FAULTS))
def test_fault_report(server, publish, run_updater, expected, version):
    publish({}, version=version)
    result = run_updater("fault")
    description = FAULTS[version]

    assert result.status == 1, result.describe()
    lines = result.lines
    remote = lines.index(f"Remote game version: {version}")
    assert lines[remote + 1] == f"Panic: {description}", result.describe()
    assert lines[remote + 2].startswith("Stack: "), result.describe()
    # A readable trace: frames with the run's function names, then the bare prompt.
    stack = "\n".join(lines[remote + 2:-1])
    assert "norv::run" in stack, result.describe()
    assert lines[-1] == PROMPT
    assert "Update failed" not in result.text

    entries = crash_entries(result.crash_log)
    assert len(entries) == 1, result.crash_log
    stamp, text = entries[0]
    assert TIMESTAMP.fullmatch(stamp)
    assert text.startswith(f"Panic: {description}\nStack: "), text
    assert "norv::run" in text


def test_fault_waits_for_enter(server, publish, run_updater):
    publish({}, version="fault-exception")
    result = run_updater("fault", stdin=b"\n")
    assert result.status == 1
    assert result.lines[-1] == PROMPT


def test_fault_during_the_download_lets_the_next_updater_run(server, publish, game, installed, settings):
    """The first updater faults on a download worker and then waits for Enter, its input left open:
    an updater started meanwhile goes ahead, and nothing of the first run prints after its report."""
    exe, env = installed
    fault_exe = harness.install_executable(settings.bin_dir / "norv-updater-e2e-fault", game, "norv-fault")
    files = {f"data/f{i}.bin": bytes([i]) * 3000 for i in range(8)}
    publish(files, chunk_size=1000, version="1.2.0-fault-in-download")
    # Later chunks trickle, so that the download is still going when the fault comes.
    server.fault("chunks/*", slow=0.05, slow_piece=200)
    first = subprocess.Popen([str(fault_exe)], cwd=str(game), env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    screen = OutputReader(first.stdout)
    try:
        assert screen.wait_for(PROMPT.encode(), 60), screen.text()
        server.clear_faults()
        second = subprocess.run([str(exe)], cwd=str(game), env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        assert second.returncode == 0, second.stdout.decode()
        assert second.stdout.decode().splitlines()[-1] == DONE
        assert {p: (game / p).read_bytes() for p in files} == files
        time.sleep(1.5)  # a progress line that was still to come would show by now
    finally:
        first.stdin.close()
        first.wait(timeout=30)
        screen.join()
    assert first.returncode == 1
    lines = screen.text().split("\n")
    panic = next(i for i, line in enumerate(lines) if line.startswith("Panic: "))
    assert lines[panic] == "Panic: runtime error: invalid memory address (SIGSEGV)", screen.text()
    assert lines[panic + 1].startswith("Stack: "), screen.text()
    # Only the report's stack frames and the prompt follow.
    assert lines[-1] == PROMPT, screen.text()
    assert not any(line.startswith(("Downloading", "update:", "Update")) for line in lines[panic:]), screen.text()


class OutputReader:
    """Collects a pipe's bytes on a thread of its own while the program runs."""

    def __init__(self, pipe):
        self._pipe, self._data, self._lock = pipe, b"", threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        while chunk := self._pipe.read1(65536):
            with self._lock:
                self._data += chunk

    def wait_for(self, text: bytes, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if text in self._data:
                    return True
            time.sleep(0.02)
        return False

    def text(self) -> str:
        with self._lock:
            return self._data.decode("utf-8", "replace")

    def join(self) -> None:
        self._thread.join(10)
