"""What a player watching the console sees and a log does not: lines shown only on a terminal,
rewritten in place and erased before the next line. On a pipe the output is the usual lines only."""

from __future__ import annotations

import fcntl
import os
import subprocess

import pytest

from support import harness

WAITING = "Another update is running; waiting for it to finish..."


def test_waiting_updater_says_so_on_a_terminal(server, publish, game, installed):
    exe, env = installed
    publish({"a.txt": b"new"})
    (game / "a.txt").write_bytes(b"old")
    with open(exe, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # as a running updater in this folder holds it
        terminal = harness.TerminalRun([str(exe)], game, env)
        try:
            assert terminal.wait_for(WAITING.encode(), timeout=30), terminal.screen
            assert (game / "a.txt").read_bytes() == b"old"
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
        status = terminal.finish(timeout=60)
    assert status == 0, terminal.screen
    assert harness.erased_before(terminal.screen.decode(), WAITING, "update: a.txt")
    assert (game / "a.txt").read_bytes() == b"new"


@pytest.mark.parametrize("on_terminal", [True, False], ids=["terminal", "pipe"])
def test_file_check_shows_its_progress_on_a_terminal_only(server, publish, game, installed, on_terminal):
    exe, env = installed
    files = {"a.bin": b"A" * 5000, "slow.bin": b"new content"}
    publish(files)
    (game / "a.bin").write_bytes(files["a.bin"])
    # A FIFO stands for a file that takes long to read: the check waits on it until fed.
    os.mkfifo(game / "slow.bin")
    feeder = harness.fifo_feeder(game / "slow.bin", b"old content")
    if on_terminal:
        status, screen, line = harness.transient_line_while_held(
            harness.TerminalRun([str(exe)], game, env), "Checking files: 1/2 (", feeder, timeout=60)
        assert status == 0, screen
        assert line.endswith("B/s)"), line
        assert harness.erased_before(screen, line, "update: slow.bin")
    else:
        proc = subprocess.Popen([str(exe)], cwd=str(game), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        feeder.start()
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, out.decode()
        assert b"Checking files" not in out and b"\r" not in out and err == b""
    feeder.join(10)
    assert (game / "slow.bin").read_bytes() == b"new content"
