"""The "16BITCOLOR" compatibility layer for zGate.exe, read back with Wine's reg.exe."""

from __future__ import annotations

from dataclasses import dataclass

from support import harness
from wine import LAYERS_KEY

VALUE = r"C:\game\zGate.exe"


@dataclass
class Row:
    name: str
    before: tuple[str, str] | None      # (type, data) set before the run; None: no value
    after: tuple[str, str] | None       # what reg query shows afterwards
    line: str | None                    # the line printed for it; None: no line


ROWS = [
    Row("no value", None, ("REG_SZ", "16BITCOLOR"), "Applied 16BITCOLOR to zGate.exe."),
    Row("not a string", ("REG_DWORD", "7"), ("REG_SZ", "16BITCOLOR"), "Applied 16BITCOLOR to zGate.exe."),
    Row("already there", ("REG_SZ", "~ 16BITCOLOR"), ("REG_SZ", "~ 16BITCOLOR"),
        "zGate.exe compatibility already includes 16BITCOLOR"),
    Row("inside a longer word", ("REG_SZ", "X16BITCOLORS"), ("REG_SZ", "X16BITCOLORS"),
        "zGate.exe compatibility already includes 16BITCOLOR"),
    Row("only spaces", ("REG_SZ", "   "), ("REG_SZ", "16BITCOLOR"), "Applied 16BITCOLOR to zGate.exe (append)."),
    Row("other words kept", ("REG_SZ", "~ RUNASADMIN "), ("REG_SZ", "~ RUNASADMIN  16BITCOLOR"),
        "Applied 16BITCOLOR to zGate.exe (append)."),
    Row("small letters do not count", ("REG_SZ", "16bitcolor"), ("REG_SZ", "16bitcolor 16BITCOLOR"),
        "Applied 16BITCOLOR to zGate.exe (append)."),
    Row("expandable string", ("REG_EXPAND_SZ", "WINXPSP3"), ("REG_SZ", "WINXPSP3 16BITCOLOR"),
        "Applied 16BITCOLOR to zGate.exe (append)."),
]

LINES = {row.line for row in ROWS}


def test_each_kind_of_existing_value(server, publish, run_updater, prefix, game):
    publish({"zGate.exe": b"MZ login"}, version="1.2.0")
    (game / "zGate.exe").write_bytes(b"MZ login")  # up to date: only the layer step acts
    for row in ROWS:
        prefix.reg_delete(LAYERS_KEY, VALUE)
        if row.before is not None:
            prefix.reg_add(LAYERS_KEY, VALUE, row.before[1], kind=row.before[0])

        result = run_updater()

        assert result.status == 0, f"{row.name}:\n{result.describe()}"
        printed = [line for line in result.lines if line in LINES]
        assert printed == [row.line], row.name
        assert result.lines[-1] == harness.DONE, row.name
        assert prefix.reg_query(LAYERS_KEY, VALUE) == row.after, row.name


def test_second_run_writes_nothing_more(server, publish, run_updater, prefix, game):
    publish({"zGate.exe": b"MZ login"}, version="1.2.0")
    prefix.reg_delete(LAYERS_KEY, VALUE)
    first = run_updater()
    second = run_updater()
    assert "Applied 16BITCOLOR to zGate.exe." in first.lines
    assert "zGate.exe compatibility already includes 16BITCOLOR" in second.lines
    assert prefix.reg_query(LAYERS_KEY, VALUE) == ("REG_SZ", "16BITCOLOR")


def test_without_zgate_the_registry_is_left_alone(server, publish, run_updater, prefix, game):
    publish({"a.txt": b"A"}, version="1.2.0")
    prefix.reg_delete(LAYERS_KEY, VALUE)
    result = run_updater()
    assert result.status == 0, result.describe()
    assert not [line for line in result.lines if "16BITCOLOR" in line]
    assert prefix.reg_query(LAYERS_KEY, VALUE) is None


def test_failed_run_leaves_the_registry_alone(server, run_updater, prefix, game):
    (game / "zGate.exe").write_bytes(b"MZ login")
    prefix.reg_delete(LAYERS_KEY, VALUE)
    result = run_updater()
    assert result.status == 1
    assert prefix.reg_query(LAYERS_KEY, VALUE) is None
