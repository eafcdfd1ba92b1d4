"""Two updaters in one game folder (players double-click): one update at a time, the other waits,
and no game file is ever missing or half-written for a program that looks at the folder meanwhile."""

from __future__ import annotations

import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import harness
from support.harness import DONE, UP_TO_DATE

CHUNK = 4096
WAITING = b"Another update is running; waiting for it to finish..."
h2_only = pytest.mark.parametrize("server", ["h2"], indirect=True)


def blob(seed: str, size: int) -> bytes:
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += f"{seed}/{counter:08d}|".encode()
        counter += 1
    return bytes(out[:size])


def releases() -> tuple[dict[str, bytes], dict[str, bytes]]:
    old = {f"data/f{i}.bin": blob(f"old{i}", 6 * CHUNK + i) for i in range(6)}
    new = {f"data/f{i}.bin": blob(f"new{i}", 5 * CHUNK + 3 * i) for i in range(6)}
    new["data/added.bin"] = blob("added", 3 * CHUNK)
    return old, new


def write_game(game: Path, files: dict[str, bytes]) -> None:
    for path, data in files.items():
        (game / path).parent.mkdir(parents=True, exist_ok=True)
        (game / path).write_bytes(data)


def game_files(game: Path) -> dict[str, bytes]:
    return {p.relative_to(game).as_posix(): p.read_bytes() for p in sorted(game.rglob("*"))
            if p.is_file() and p.name not in (harness.EXE_NAME, harness.CRASH_LOG)}


class Watcher:
    """Looks at the game files over and over while updaters run: each must be the old or the new
    content whenever it is read (a file that is new in the release may be absent until it lands)."""

    def __init__(self, game: Path, old: dict[str, bytes], new: dict[str, bytes]):
        self.game, self.old, self.new = game, old, new
        self.problems: list[str] = []
        self.looks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            for path, new in self.new.items():
                try:
                    data = (self.game / path).read_bytes()
                except FileNotFoundError:
                    if path in self.old:
                        self.problems.append(f"{path} missing")
                    continue
                if data != new and data != self.old.get(path):
                    self.problems.append(f"{path} is neither old nor new ({len(data)} bytes)")
            self.looks += 1

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(10)


def start(exe: Path, game: Path, env: dict) -> subprocess.Popen:
    return subprocess.Popen([str(exe)], cwd=str(game), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc: subprocess.Popen, timeout: float = 120) -> harness.ProgramOutput:
    out, err = proc.communicate(timeout=timeout)
    return harness.ProgramOutput(status=proc.returncode, stdout=out, stderr=err)


@h2_only
@pytest.mark.parametrize("second_after", ["at-once", "mid-download"])
def test_two_updaters_in_one_folder_both_succeed(server, publish, game, installed, second_after):
    exe, env = installed
    old, new = releases()
    write_game(game, old)
    rel = publish(new, chunk_size=CHUNK)
    # Slow chunks keep the first updater busy long enough for the second to meet it.
    server.fault("chunks/*", slow=0.02, slow_piece=1024)
    watcher = Watcher(game, old, new)
    try:
        first = start(exe, game, env)
        if second_after == "mid-download":
            deadline = time.monotonic() + 30
            while server.count("chunks/*") < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
        second = start(exe, game, env)
        results = [finish(first), finish(second)]
    finally:
        watcher.stop()

    for result in results:
        assert result.status == 0, result.describe()
        assert result.lines[-1] == DONE, result.describe()
        assert result.stderr == b""
        # On a pipe the wait shows nothing: the output is the usual lines only.
        assert WAITING not in result.stdout
    assert game_files(game) == new
    assert watcher.problems == [] and watcher.looks > 0
    # One of them did the work; the other found it done.
    assert sorted(UP_TO_DATE in r.lines for r in results) == [False, True]
    assert server.count("chunks/*") == len(rel.chunks)


@h2_only
def test_lock_of_a_killed_updater_does_not_block_the_next(server, publish, game, installed, run_updater):
    exe, env = installed
    old, new = releases()
    write_game(game, old)
    publish(new, chunk_size=CHUNK)
    server.fault("chunks/*", slow=0.05, slow_piece=512)
    proc = start(exe, game, env)
    try:
        deadline = time.monotonic() + 30
        while server.count("chunks/*") < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert proc.poll() is None, "the updater ended before it could be killed"
    finally:
        proc.kill()
        proc.communicate(timeout=10)
    server.clear_faults()
    started = time.monotonic()
    result = run_updater(timeout=30)
    assert result.status == 0, result.describe()
    assert time.monotonic() - started < 20
    assert game_files(game) == new


@h2_only
def test_an_updater_that_waited_installs_the_newest_release(server, publish, game, installed):
    exe, env = installed
    old, new = releases()
    newest = {path: blob(f"newest-{path}", len(data) + 11) for path, data in new.items()}
    write_game(game, old)
    publish(new, chunk_size=CHUNK, version="1.2.0")
    # The first updater holds the folder while its manifest takes its time to come.
    server.fault("manifest-1.2.0.json", delay=2)
    first = start(exe, game, env)
    deadline = time.monotonic() + 30
    while server.count("manifest-1.2.0.json") < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    second = start(exe, game, env)
    time.sleep(0.5)  # time enough for the second to read the index, were it not waiting
    publish(newest, chunk_size=CHUNK, version="1.3.0")
    results = [finish(first), finish(second)]

    for result in results:
        assert result.status == 0, result.describe()
        assert result.lines[-1] == DONE, result.describe()
    assert "Remote game version: 1.2.0" in results[0].lines, results[0].describe()
    assert "Remote game version: 1.3.0" in results[1].lines, results[1].describe()
    assert game_files(game) == newest
    # The waiting one asked for nothing until the first was done.
    assert server.count("manifest-1.2.0.json") == 1
