"""Publish with the real norv-publish, update an older game folder with the real updater over
HTTPS, and compare what is on disk."""

from __future__ import annotations

import os
import random
import re
import stat
import subprocess
import threading
from pathlib import Path

import pytest

from support import harness

MIB = 1024 * 1024


def random_bytes(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)


def write_tree(root: Path, files: dict[str, bytes]) -> None:
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def tree(root: Path, skip=()) -> dict[str, bytes]:
    out = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        if p.is_file() and rel not in skip:
            out[rel] = p.read_bytes()
    return out


def run_publish(exe: Path, *args, check: bool = True, env: dict | None = None) -> subprocess.CompletedProcess:
    proc = subprocess.run([str(exe), *map(str, args)], capture_output=True, timeout=300, stdin=subprocess.DEVNULL,
                          env={**os.environ, **env} if env else None)
    if check:
        assert proc.returncode == 0, f"norv-publish {args[0]} failed ({proc.returncode}):\n" \
                                     f"{proc.stdout.decode()}{proc.stderr.decode()}"
    return proc


BIG = random_bytes(5 * MIB, 1)
OLD = {
    "data/big.pak": BIG,
    "data/same.bin": random_bytes(300_000, 2),
    "data/changed.txt": b"old text\n",
    "data/dropped.txt": b"only in the old release\n",
    "empty.dat": b"",
    "Updater.exe": b"old updater program",
    "_self/helper.dll": b"old helper",
}
NEW = {
    "data/big.pak": BIG[:2 * MIB] + b"an insertion in the middle" + BIG[2 * MIB:],
    "data/same.bin": OLD["data/same.bin"],
    "data/changed.txt": b"new text, longer than before\n",
    "data/sub/added.bin": random_bytes(700_000, 3),
    "empty.dat": b"",
    "Updater.exe": b"new updater program",
    "_self/helper.dll": b"new helper",
    "名前/ファイル.txt": "UTF-8 names travel too\n".encode(),
}


@pytest.fixture
def releases(tmp_path, server, settings, publisher):
    """Both releases published into the server's folder with the suite's signing key."""
    sources = {}
    for version, files in (("1.0.0", OLD), ("1.0.1", NEW)):
        src = tmp_path / f"src-{version}"
        write_tree(src, files)
        sources[version] = src
        run_publish(publisher, "release", "--key", settings.key, "--version", version, "--from", src,
                    "--to", server.root, "--self", "Updater.exe", "--self-version", "1.0.3",
                    "--app-id", "norv-test", "--created-at", "2025-06-01T00:00:00Z")
    return sources


def test_update_makes_the_new_release_byte_identical(releases, game, run_updater, server, settings, publisher,
                                                     expected):
    write_tree(game, OLD)
    result = run_updater()
    assert result.status == 0, result.describe()
    out = result.after_banner
    assert out[:2] == ["Using manifest: manifest-1.0.1.json", "Remote game version: 1.0.1"], result.describe()
    # Files the updater leaves alone: its own program (the self record), the _self folder, and
    # files that the new release no longer lists.
    leave = {"Updater.exe", "_self/helper.dll", "data/dropped.txt"}
    changed = sorted(p for p in NEW if p not in leave and OLD.get(p) != NEW[p])
    assert sorted(line[len("update: "):] for line in out if line.startswith("update: ")) == changed
    on_disk = tree(game, skip={harness.EXE_NAME})
    assert {p: on_disk.get(p) for p in NEW if p not in leave} == {p: NEW[p] for p in NEW if p not in leave}
    assert on_disk["data/dropped.txt"] == OLD["data/dropped.txt"]
    assert on_disk["Updater.exe"] == OLD["Updater.exe"]
    assert on_disk["_self/helper.dll"] == OLD["_self/helper.dll"]

    again = run_updater()
    assert again.status == 0, again.describe()
    assert harness.UP_TO_DATE in again.lines, again.describe()
    assert not any(line.startswith("update: ") for line in again.lines)

    check = run_publish(publisher, "verify", "--pubkey", settings.pubkey, server.root, check=False)
    assert check.returncode == 0 and check.stdout.decode().startswith("OK: 3 manifests, "), check.stdout.decode()


def test_chunks_of_the_first_release_are_reused(releases, server):
    index = (server.root / "index.json").read_text()
    assert '"latest": "1.0.1"' in index
    # Unchanged files and the parts of big.pak away from the insertion cost no new chunk files.
    chunk_files = [p for p in (server.root / "chunks").rglob("*") if p.is_file()]
    assert sum(p.stat().st_size for p in chunk_files) < len(BIG) + 3 * MIB


def test_publisher_cli_keys_output_and_refusals(tmp_path, publisher):
    key = tmp_path / "release.key"
    keygen = run_publish(publisher, "keygen", "--out", key)
    pub = keygen.stdout.decode().strip()
    assert len(pub) == 44 and pub.endswith("=")
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert pub not in key.read_text()
    again = run_publish(publisher, "keygen", "--out", key, check=False)
    assert (again.returncode, again.stdout) == (1, b"")
    assert again.stderr.decode() == f"norv-publish: key file {key} exists; refusing to overwrite it\n"

    src, dst = tmp_path / "src", tmp_path / "www"
    write_tree(src, {"a.txt": b"a", "d/b.txt": b"b"})
    first = run_publish(publisher, "release", "--key", key, "--version", "2.0", "--from", src, "--to", dst)
    # Not a terminal: no progress bar, only the summary lines.
    assert b"\r" not in first.stdout
    assert first.stdout.decode().splitlines()[0] == f"Published 2.0 to {dst}"
    repeat = run_publish(publisher, "release", "--key", key, "--version", "2.0", "--from", src, "--to", dst,
                         check=False)
    assert repeat.returncode == 1
    assert repeat.stderr.decode() == f"norv-publish: version 2.0 already exists in {dst}/index.json\n"
    assert run_publish(publisher, "verify", "--pubkey", pub, dst).stdout.decode().startswith("OK: ")

    bad = run_publish(publisher, "release", "--key", key, check=False)
    assert bad.returncode == 2
    assert bad.stderr.decode().startswith("norv-publish: release needs --version\nusage:\n")


def test_reproducible_manifests(tmp_path, publisher):
    key = tmp_path / "k"
    run_publish(publisher, "keygen", "--out", key)
    src = tmp_path / "src"
    write_tree(src, {"x/y.bin": random_bytes(2 * MIB, 9), "z.txt": b"z"})
    outs = []
    for name in ("one", "two"):
        dst = tmp_path / name
        run_publish(publisher, "release", "--key", key, "--version", "7", "--from", src, "--to", dst,
                    "--created-at", "2025-01-01T00:00:00Z")
        outs.append(tree(dst))
    assert outs[0] == outs[1]


# ---- building changed files from the chunks of the player's old files -----------------------------

def publish_pair(tmp_path, server, settings, publisher, old: dict, new: dict) -> None:
    for version, files in (("1.0.0", old), ("1.0.1", new)):
        src = tmp_path / f"pair-{version}"
        write_tree(src, files)
        run_publish(publisher, "release", "--key", settings.key, "--version", version, "--from", src,
                    "--to", server.root, "--created-at", "2025-06-01T00:00:00Z")


def manifest_chunks(server, version: str, path: str) -> list[dict]:
    import json
    manifest = json.loads((server.root / f"manifest-{version}.json").read_text())
    return next(f["chunks"] for f in manifest["files"] if f["path"] == path)


def fetched_chunks(server) -> set[str]:
    return {r.name.rsplit("/", 1)[-1] for r in server.requests("chunks/*")}


def test_insertion_in_a_large_file_fetches_only_the_chunks_around_it(tmp_path, server, settings, publisher,
                                                                     game, run_updater):
    big = random_bytes(24 * MIB, 11)
    old = {"data/big.pak": big, "data/other.bin": random_bytes(2 * MIB, 12)}
    new = {"data/big.pak": big[:11 * MIB] + random_bytes(300_000, 13) + big[11 * MIB:],
           "data/other.bin": old["data/other.bin"]}
    publish_pair(tmp_path, server, settings, publisher, old, new)
    write_tree(game, old)

    result = run_updater(timeout=120)  # an empty chunk cache
    assert result.status == 0, result.describe()
    assert tree(game, skip={harness.EXE_NAME}) == new
    old_digests = {c["sha256"] for c in manifest_chunks(server, "1.0.0", "data/big.pak")}
    new_chunks = manifest_chunks(server, "1.0.1", "data/big.pak")
    truly_new = {c["sha256"] for c in new_chunks if c["sha256"] not in old_digests}
    # Only what no old chunk holds travels; the count printed is what had to be fetched.
    assert fetched_chunks(server) == truly_new
    assert f"Prefetch chunks: {len(truly_new)}" in result.lines, result.describe()
    assert len(truly_new) <= 4 and len(new_chunks) >= 15

    again = run_updater()
    assert harness.UP_TO_DATE in again.lines, again.describe()


@pytest.mark.parametrize("old_version", ["unreadable", "damaged"])
def test_old_file_that_cannot_give_its_chunks_falls_back_to_downloading(tmp_path, server, settings, publisher,
                                                                        game, run_updater, old_version):
    big = random_bytes(8 * MIB, 21)
    old = {"big.pak": big}
    new = {"big.pak": big[:4 * MIB] + b"a few new bytes" + big[4 * MIB:]}
    publish_pair(tmp_path, server, settings, publisher, old, new)
    if old_version == "unreadable":
        # A link to itself: every open fails (as root too), and the update replaces the link.
        os.symlink("big.pak", game / "big.pak")
    else:
        # Same size and cut points as the old file, but every chunk's bytes are off by one bit.
        write_tree(game, {"big.pak": bytes(b ^ 1 for b in big[:1 << 20]) + big[1 << 20:]})
    result = run_updater(timeout=120)
    assert result.status == 0, result.describe()
    assert tree(game, skip={harness.EXE_NAME}) == new
    all_new = {c["sha256"] for c in manifest_chunks(server, "1.0.1", "big.pak")}
    if old_version == "unreadable":
        assert fetched_chunks(server) == all_new
    else:
        # The damaged first MiB is never used: its chunks were fetched; the rest came from disk.
        damaged_region = {c["sha256"] for c in manifest_chunks(server, "1.0.1", "big.pak")[:1]}
        assert damaged_region <= fetched_chunks(server) < all_new


def bytes_read_by(proc: subprocess.Popen) -> int:
    """Waits for `proc` to end and returns the count of bytes it read, taken from /proc/<pid>/io
    before the process is reaped (so that nothing it read at the very end is missed)."""
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    io = Path(f"/proc/{proc.pid}/io").read_text()
    return next(int(line.split()[1]) for line in io.splitlines() if line.startswith("rchar:"))


@pytest.mark.skipif(bool(os.environ.get("NORV_E2E_SANITIZED")), reason="3 GiB hashed under a sanitizer takes minutes")
@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_huge_old_file_is_read_once(tmp_path, server, settings, publisher, game, certs):
    # An old 3 GiB file (sparse: it costs no disk) replaced by a small one: the check reads it once,
    # and the search for reusable chunks does not read it again, since none of its pieces can be one.
    publish_pair(tmp_path, server, settings, publisher, {"big.pak": b"old"}, {"big.pak": random_bytes(MIB, 41)})
    with open(game / "big.pak", "wb") as f:
        f.truncate(3 << 30)
    exe = harness.install_executable(settings.bin_dir / "norv-updater-e2e", game)
    proc = subprocess.Popen([str(exe)], cwd=str(game), env=harness.updater_environment(tmp_path / "tmp", certs.ca),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    read = bytes_read_by(proc)  # its few lines of output fit in the pipe meanwhile
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, out.decode() + err.decode()
    assert out.decode().splitlines()[-1] == harness.DONE
    assert (game / "big.pak").read_bytes() == random_bytes(MIB, 41)
    assert (3 << 30) <= read < (3 << 30) + (256 << 20), f"{read} bytes read"


@pytest.mark.parametrize("on_terminal", [True, False], ids=["terminal", "pipe"])
def test_reusing_local_chunks_shows_its_progress_on_a_terminal_only(tmp_path, server, settings, publisher, game,
                                                                    certs, on_terminal):
    big = random_bytes(4 * MIB, 51)
    new = big[:2 * MIB] + b"an insertion" + big[2 * MIB:]
    publish_pair(tmp_path, server, settings, publisher, {"big.pak": big}, {"big.pak": new})
    # A FIFO stands for an old version on a slow disk: the check reads it once as fed, and the
    # search for its chunks then waits in opening it again until a second writer comes.
    os.mkfifo(game / "big.pak")
    first, second = harness.fifo_feeder(game / "big.pak", big), harness.fifo_feeder(game / "big.pak", None)
    first.start()
    exe = harness.install_executable(settings.bin_dir / "norv-updater-e2e", game)
    env = harness.updater_environment(tmp_path / "tmp", certs.ca)
    if on_terminal:
        status, screen, line = harness.transient_line_while_held(
            harness.TerminalRun([str(exe)], game, env), "Reusing local chunks: 0/", second, timeout=120)
        assert status == 0, screen
        # The planned bytes: the old version's pieces that may be needed chunks, within its 4 MiB.
        assert re.fullmatch(r"Reusing local chunks: 0/[1-5] MB \(0\.0 B/s\)", line), line
        assert harness.erased_before(screen, line, "Prefetch chunks:")
    else:
        # The search would show its line within a second. After that second, a writer that does
        # not wait comes every 50 ms: it lets an open of the FIFO go as soon as there is one.
        ended = threading.Event()

        def let_opens_go():
            first.join(60)
            ended.wait(1)
            while not ended.is_set():
                try:
                    os.close(os.open(game / "big.pak", os.O_WRONLY | os.O_NONBLOCK))
                except OSError:  # nobody opens it now
                    pass
                ended.wait(0.05)
        second = threading.Thread(target=let_opens_go, daemon=True)
        second.start()
        try:
            proc = subprocess.run([str(exe)], cwd=str(game), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120)
        finally:
            ended.set()
        assert proc.returncode == 0, proc.stdout.decode()
        assert b"Reusing" not in proc.stdout and b"\r" not in proc.stdout and proc.stderr == b""
    first.join(10)
    second.join(10)
    assert (game / "big.pak").read_bytes() == new
