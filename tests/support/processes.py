"""Stopping a process that a test or the bench started, by its process id."""

from __future__ import annotations

import os
import signal
import time


def stop_pid(pid: int, first: int = signal.SIGTERM, wait_s: float = 10.0) -> None:
    """Sends `first` to `pid` and waits up to `wait_s` seconds for it to end; then kills it."""
    try:
        os.kill(pid, first)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
