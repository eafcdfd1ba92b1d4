"""A fault inside the run: the fault report on the console and in the crash log, the prompt, status 1."""

import pytest

from support.harness import PROMPT, TIMESTAMP, crash_entries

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
