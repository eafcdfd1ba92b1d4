"""Windows host services that need a desktop or a fault: message boxes under Xvfb, the fault handler."""

from __future__ import annotations

import re
import subprocess
import time

import pytest

from support import harness


@pytest.fixture
def desktop(prefix, display):
    """The prefix with its desktop on the Xvfb display (its programs then show their windows)."""
    prefix.kill()
    prefix.keep_alive(env={"DISPLAY": display})
    return display


def find_window(prefix, display: str, title: str, timeout: float) -> str | None:
    """The X window id of the top-level window named exactly `title`, waiting up to `timeout` s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"],
                               env={**prefix.env(), "DISPLAY": display}, capture_output=True, timeout=30)
        ids = found.stdout.split()
        if ids:
            return ids[-1].decode()
        time.sleep(0.2)
    return None


def press_enter(prefix, display: str, window: str) -> None:
    subprocess.run(["xdotool", "key", "--window", window, "Return"], env={**prefix.env(), "DISPLAY": display},
                   check=True, timeout=30)


def run_until_box_closed(prefix, display: str, exe, title: str, while_shown):
    """Starts `exe`, waits for its message box titled `title`, calls `while_shown(running)`, closes the
    box with Enter and returns the program's result."""
    running = prefix.start([prefix.windows_path(exe)], env={"DISPLAY": display})
    try:
        window = find_window(prefix, display, title, timeout=90)
        assert window is not None, f"no box {title!r}; output so far:\n{running.output().decode('utf-8', 'replace')}"
        while_shown(running)
        press_enter(prefix, display, window)
        return running.finish(timeout=60)
    finally:
        if running.proc.poll() is None:
            running.proc.kill()


def test_done_line_comes_only_after_the_box_is_closed(server, publish, prefix, settings, game, desktop):
    from conftest import install_updater
    publish({"a.txt": b"A"}, version="1.2.0")

    def while_shown(running):
        time.sleep(1)  # anything printed after the box appeared would have arrived by now
        assert harness.DONE.encode() not in running.output()
        assert running.proc.poll() is None, "the updater did not wait for the box"

    result = run_until_box_closed(prefix, desktop, install_updater(settings, "wine", game), "NORV Updater",
                                  while_shown)
    assert result.status == 0, result.describe()
    assert result.lines[-1] == harness.DONE
    assert (game / "a.txt").read_bytes() == b"A"


def test_fault_box_then_prompt(server, publish, prefix, settings, game, desktop):
    from conftest import install_updater
    publish({"a.txt": b"A"}, version="fault-exception")

    def while_shown(running):
        assert b"Panic: " in running.output()
        assert harness.PROMPT.encode() not in running.output()

    result = run_until_box_closed(prefix, desktop, install_updater(settings, "wine-faults", game), "Updater Error",
                                  while_shown)
    assert result.status == 1, result.describe()
    assert result.stdout.endswith(harness.PROMPT.encode())


def run_probe(prefix, settings, mode: str):
    helper = prefix.drive_c / "fault_probe.exe"
    helper.write_bytes((settings.bin_dir / "fault_probe.exe").read_bytes())
    return prefix.run([prefix.windows_path(helper), mode], timeout=60)


@pytest.mark.parametrize("mode, description, innermost", [
    ("segv", "runtime error: invalid memory address (access violation writing 0x0)", "probeWriteThroughNull"),
    ("divide", "runtime error: integer divide by zero", "probeDivide"),
    ("raise", "runtime error: invalid memory address (SIGSEGV)", None),
])
def test_fault_handler_reports_faults(prefix, settings, mode, description, innermost):
    result = run_probe(prefix, settings, mode)
    assert result.status == 1, result.describe()
    text = result.text
    assert text.startswith(f"FAULT {description}\nSTACK\n"), text
    frames = text.split("STACK\n", 1)[1].split("END\n", 1)[0].splitlines()
    if innermost:
        # Unwound from the faulting instruction itself.
        assert innermost in frames[0], frames
    assert any(re.search(r" main\+0x[0-9a-f]+ \(fault_probe\.exe\)$", f) for f in frames), frames


def test_stack_trace_without_a_fault(prefix, settings):
    result = run_probe(prefix, settings, "trace")
    assert result.status == 0, result.describe()
    frames = result.text.splitlines()
    assert "probeTrace" in frames[0], frames
    assert "captureStackTrace" not in result.text
