"""A move across drives writes the new file beside the old one first. What it leaves behind when the
run is killed is removed by the next run, by the record the run keeps of its copies, and nothing
else: a listed file or a player's file that merely looks like such a copy stays."""

from __future__ import annotations

import os
import signal
import subprocess
import uuid
from pathlib import Path

import pytest

from support import harness
from test_publish_update import random_bytes, run_publish, tree, write_tree

OLD = {
    "music.ogg": random_bytes(300_000, 31),
    "music.ogg.0badc0de.part": b"a listed file that looks like a copy\n",
    "x.pak": random_bytes(200_000, 32),
}
NEW = {**OLD, "music.ogg": random_bytes(350_000, 33), "x.pak": random_bytes(250_000, 34)}
PLAYERS = {"x.pak.cafebabe.part": b"the player's own file\n"}


@pytest.fixture
def other_drive(game):
    """TMPDIR on a tmpfs, so that the work areas lie on another file system than the game."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK) or shm.stat().st_dev == game.stat().st_dev:
        pytest.skip("no tmpfs apart from the game folder's file system")
    folder = shm / f"norv-publish-e2e-{uuid.uuid4().hex}"
    folder.mkdir()
    yield folder
    subprocess.run(["rm", "-rf", "--", str(folder)], check=False)


def publish_both(tmp_path, server, settings, publisher, new_version: str) -> None:
    for version, files in (("1.0.0", OLD), (new_version, NEW)):
        src = tmp_path / f"src-{version}"
        write_tree(src, files)
        run_publish(publisher, "release", "--key", settings.key, "--version", version, "--from", src,
                    "--to", server.root, "--created-at", "2025-06-01T00:00:00Z")


def run_on(exe: Path, game: Path, temp: Path, certs) -> harness.RunResult:
    return harness.run_executable(exe, game, temp, certs.ca, timeout=60)


@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_files_that_look_like_copies_survive_an_update_of_their_neighbour(tmp_path, server, settings, certs,
                                                                           publisher, game, other_drive):
    publish_both(tmp_path, server, settings, publisher, "1.0.1")
    write_tree(game, {**OLD, **PLAYERS})
    result = run_on(settings.bin_dir / "norv-updater-e2e", game, other_drive, certs)
    assert result.status == 0, result.describe()
    assert [line for line in result.lines if line.startswith("update: ")] == ["update: music.ogg", "update: x.pak"]
    assert tree(game, skip={harness.EXE_NAME}) == {**NEW, **PLAYERS}


@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_a_copy_left_by_a_killed_run_is_removed_by_the_next(tmp_path, server, settings, certs, publisher, game,
                                                            other_drive):
    # This version makes the test build of the updater kill itself while it copies into the game.
    publish_both(tmp_path, server, settings, publisher, "1.0.1-kill-in-copy")
    write_tree(game, {**OLD, **PLAYERS})
    killed = run_on(settings.bin_dir / "norv-updater-e2e-fault", game, other_drive, certs)
    assert killed.status == -signal.SIGKILL, killed.describe()
    left = sorted(set(tree(game)) - set(OLD) - set(PLAYERS) - {harness.EXE_NAME})
    assert len(left) == 1 and left[0].startswith("music.ogg.") and left[0].endswith(".part"), left
    assert tree(game, skip={harness.EXE_NAME, left[0]}) == {**OLD, **PLAYERS}  # nothing else changed yet

    result = run_on(settings.bin_dir / "norv-updater-e2e", game, other_drive, certs)
    assert result.status == 0, result.describe()
    assert tree(game, skip={harness.EXE_NAME}) == {**NEW, **PLAYERS}
    # The record is used up by each run: the next one finds the folder up to date and leaves none.
    again = run_on(settings.bin_dir / "norv-updater-e2e", game, other_drive, certs)
    assert harness.UP_TO_DATE in again.lines, again.describe()
    assert not (other_drive / "norv-updater" / "copies.record").exists()
    assert tree(game, skip={harness.EXE_NAME}) == {**NEW, **PLAYERS}
