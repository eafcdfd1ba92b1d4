"""The work areas under the temporary folder: what a run sweeps there, and that it never follows a
link out of them (on Linux the default temporary folder is shared by every user)."""

from __future__ import annotations

import os
import time

import pytest

from support.harness import DONE

h2_only = pytest.mark.parametrize("server", ["h2"], indirect=True)


@h2_only
@pytest.mark.parametrize("plant", ["link-out", "links-to-itself"])
def test_sweeps_never_follow_a_link(server, publish, run_updater, game, temp, tmp_path, plant):
    publish({"a.bin": b"new content"}, chunk_size=4)
    (game / "a.bin").write_bytes(b"old")
    stage = temp / "norv-updater" / "staging"
    stage.mkdir(parents=True)
    (stage / "left.00000000.part").write_bytes(b"a staging file of ours")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "someone.part").write_bytes(b"not the updater's")
    if plant == "link-out":
        os.symlink(elsewhere, stage / "away")
        os.symlink(elsewhere / "someone.part", stage / "file.part")
    else:
        os.symlink(".", stage / "self")
        os.symlink(".", stage / "again")
    started = time.monotonic()
    result = run_updater(timeout=30)
    assert result.status == 0, result.describe()
    assert result.lines[-1] == DONE
    assert time.monotonic() - started < 20
    assert (game / "a.bin").read_bytes() == b"new content"
    assert (elsewhere / "someone.part").read_bytes() == b"not the updater's"
    assert not (stage / "left.00000000.part").exists()
