"""Whole updates from one release to the next: chunk transfer and file placement, also under faults.

Each test writes an old game folder and a new release, runs the real updater against the local
release server and checks what the outside sees: console lines, exit status, game files byte by
byte, the chunk cache and staging folders, the crash log and the server's request log.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
import uuid
from pathlib import Path

import h2.errors
import pytest

from support import harness
from support.harness import DONE, PROMPT, UP_TO_DATE, crash_entries, failure_message
from support.release import ManifestEdits, chunk_path, sha256_hex

USING = "Using manifest: manifest-1.2.0.json"
REMOTE = "Remote game version: 1.2.0"
INTERNAL_ERROR = h2.errors.ErrorCodes.INTERNAL_ERROR
h2_only = pytest.mark.parametrize("server", ["h2"], indirect=True)


# ---- helpers --------------------------------------------------------------------------------------

def blob(seed: str, size: int) -> bytes:
    """`size` bytes of deterministic content that differs for every `seed`."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += sha256_hex(f"{seed}/{counter}".encode()).encode()
        counter += 1
    return bytes(out[:size])


def write_game(game: Path, files: dict[str, bytes]) -> None:
    for path, data in files.items():
        target = game / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def game_files(game: Path) -> dict[str, bytes]:
    """Every file in the game folder except the updater and its crash log, by manifest path."""
    out = {}
    for p in sorted(game.rglob("*")):
        rel = p.relative_to(game).as_posix()
        if p.is_file() and rel not in (harness.EXE_NAME, harness.CRASH_LOG):
            out[rel] = p.read_bytes()
    return out


def cache_file(temp_root: Path, digest: str) -> Path:
    return temp_root / "cache" / "chunks" / digest[:2] / digest


def put_in_cache(temp_root: Path, digest: str, content: bytes) -> Path:
    path = cache_file(temp_root, digest)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return path


def part_files(*folders: Path) -> list[Path]:
    return [p for folder in folders if folder.exists() for p in folder.rglob("*.part")]


def staged_files(result: harness.RunResult) -> list[Path]:
    return [p for p in result.stage_dir.rglob("*") if not p.is_dir()] if result.stage_dir.exists() else []


def updates(result: harness.RunResult) -> list[str]:
    return [line for line in result.lines if line.startswith("update: ")]


def progress_counts(lines: list[str], total: int) -> list[int]:
    """The done counts of the "Downloading chunks: d/total" lines, asserting their form."""
    counts = []
    for line in lines:
        head, _, frac = line.rpartition(" ")
        done, _, tot = frac.partition("/")
        assert head == "Downloading chunks:" and tot == str(total) and done.isdigit(), line
        counts.append(int(done))
    return counts


def split_after_remote(result: harness.RunResult, total: int) -> tuple[list[int], list[str]]:
    """For a run that prefetched `total` chunks: checks the lines up to the progress block and
    returns (the progress counts, the lines after the progress block)."""
    after = result.after_banner
    assert after[:3] == [USING, REMOTE, f"Prefetch chunks: {total}"], result.describe()
    rest = after[3:]
    n = 0
    while n < len(rest) and rest[n].startswith("Downloading chunks:"):
        n += 1
    counts = progress_counts(rest[:n], total)
    # Chunks fetched while the files were still being checked count from the first line on.
    assert counts and counts == sorted(counts), result.describe()
    return counts, rest[n:]


def assert_success(result: harness.RunResult) -> None:
    assert result.status == 0, result.describe()
    assert result.lines[-1] == DONE, result.describe()
    assert PROMPT not in result.text
    assert result.crash_log is None


def assert_failure(result: harness.RunResult, message: str) -> None:
    """Exit status 1, the failure line with `message`, the prompt, one crash-log entry."""
    assert failure_message(result) == message, result.describe()
    assert [m for _, m in crash_entries(result.crash_log)] == [f"Update failed: {message}"]


def assert_prefetch_failed(result: harness.RunResult, total: int, message: str) -> None:
    """The run failed inside the prefetch: progress lines that never reach `total`, then the
    failure, and no file was touched."""
    assert_failure(result, message)
    counts, rest = split_after_remote(result, total)
    assert counts[-1] < total, result.describe()
    assert rest == [f"Update failed: {message}", PROMPT], result.describe()


def assert_clean_work_areas(result: harness.RunResult) -> None:
    """No temporary download or staging file is left behind."""
    assert part_files(result.temp_root) == []
    assert staged_files(result) == []


def request_gaps(server, name: str) -> list[float]:
    times = [r.time for r in server.requests(name)]
    return [b - a for a, b in zip(times, times[1:])]


def wait_until(predicate, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}", pytrace=False)
        time.sleep(0.02)


# ---- a whole update -------------------------------------------------------------------------------

CHUNK = 4096


def two_releases():
    """(old game files, new release files) for a typical update: a changed, an unchanged, a new file
    in new folders, two new files that share their chunk `shared`, and a file that shrinks."""
    shared = blob("shared", CHUNK)
    old = {
        "data/changed.bin": blob("changed-old", 5 * CHUNK),
        "data/same.bin": blob("same", 3 * CHUNK + 100),
        "readme.txt": b"old readme\n",
        "stale.bin": blob("stale", 2 * CHUNK),
    }
    new = {
        "readme.txt": b"new readme\n",
        # Chunks 0, 1 and 4 as before, 2 and 3 changed.
        "data/changed.bin": old["data/changed.bin"][:2 * CHUNK] + blob("changed-new", 2 * CHUNK)
        + old["data/changed.bin"][4 * CHUNK:],
        "data/same.bin": old["data/same.bin"],
        "maps/region/deep/new.bin": blob("new", 6 * CHUNK + 1),
        "one.bin": shared + blob("one", CHUNK),
        "two.bin": blob("two", CHUNK) + shared,
        "stale.bin": blob("stale-new", CHUNK // 2),
    }
    return old, new


def kill_updater_when(settings, certs, game: Path, temp: Path, ready, what: str) -> None:
    """Starts the test updater in `game` and kills it (SIGKILL) once `ready()` holds."""
    exe = harness.install_executable(settings.bin_dir / "norv-updater-e2e", game)
    proc = subprocess.Popen([str(exe)], cwd=str(game), env=harness.updater_environment(temp, certs.ca),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: ready() or proc.poll() is not None, 30, what)
        assert proc.poll() is None, "the updater ended before it could be killed"
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert proc.returncode == -signal.SIGKILL


def test_full_update_then_already_up_to_date(server, publish, run_updater, game, temp):
    old, new = two_releases()
    write_game(game, old)
    rel = publish(new, chunk_size=CHUNK)
    temp_root = temp / "norv-updater"
    # One chunk of new.bin is in the cache already, as a previous run would have left it.
    cached = rel.file_chunks["maps/region/deep/new.bin"][1]
    put_in_cache(temp_root, cached, rel.chunks[cached])

    differing = [p for p in new if old.get(p) != new[p]]
    wanted = {d for p in differing for d in rel.file_chunks[p]} - {cached}
    result = run_updater()

    assert_success(result)
    counts, rest = split_after_remote(result, len(wanted))
    assert counts[-1] == len(wanted)
    assert rest == [f"update: {p}" for p in differing] + [DONE], result.describe()
    assert game_files(game) == new
    # Every missing chunk fetched exactly once, the shared one included; nothing else fetched.
    names = [r.name for r in server.requests("chunks/*")]
    assert sorted(names) == sorted(chunk_path(d) for d in wanted)
    assert chunk_path(cached) not in names
    assert names.count(chunk_path(sha256_hex(new["one.bin"][:CHUNK]))) == 1
    for d in rel.chunks:
        if d in wanted or d == cached:
            assert cache_file(temp_root, d).read_bytes() == rel.chunks[d]
    assert_clean_work_areas(result)

    again = run_updater()
    assert_success(again)
    assert again.after_banner == [USING, REMOTE, UP_TO_DATE, DONE]
    assert server.count("chunks/*") == len(wanted)
    assert game_files(game) == new


def test_chunks_larger_than_transfer_buffers(server, publish, run_updater, game):
    # Chunks of 1 MiB cross the server's 256 KiB write pieces, the HTTP/2 flow-control windows and
    # the copy buffers; the last chunk is a short one.
    big = blob("big", 2 * 1024 * 1024 + 12345)
    write_game(game, {"big.bin": big[:1000]})
    publish({"big.bin": big}, chunk_size=1024 * 1024)
    result = run_updater()

    assert_success(result)
    assert (game / "big.bin").read_bytes() == big
    assert server.count("chunks/*") == 3
    assert_clean_work_areas(result)


def test_six_workers_fetch_at_once(server, publish, run_updater, game):
    files = {f"f{i:02}.bin": blob(f"mux{i}", 2 * 1024) for i in range(12)}
    publish(files, chunk_size=1024)
    # Each chunk answer waits a little, so that the workers' requests are in flight together.
    delay = 0.5
    server.fault("chunks/*", delay=delay)
    result = run_updater()

    assert_success(result)
    assert game_files(game) == files
    reqs = server.requests("chunks/*")
    assert len(reqs) == 24 and len({r.name for r in reqs}) == 24
    # Requests that arrived less than `delay` apart were waiting at the server together; a worker
    # sends its next request only after its answer, so no more than six can overlap.
    times = sorted(r.time for r in reqs)
    in_flight = max(sum(1 for t in times if start <= t < start + delay) for start in times)
    assert 3 <= in_flight <= 6, times
    conns = {r.conn for r in reqs}
    alpn = {c.id: c.alpn for c in server.connections()}
    if "h2" in server.protocols:
        # All streams multiplexed on one HTTP/2 connection.
        assert {r.protocol for r in reqs} == {"h2"}
        assert len(conns) == 1 and alpn[conns.pop()] == "h2", [(r.conn, r.stream) for r in reqs]
        assert len({r.stream for r in reqs}) == 24
    else:
        # HTTP/1.1 carries one request at a time, so overlapping requests need connections of their own.
        assert {r.protocol for r in reqs} == {"http/1.1"}
        assert in_flight <= len(conns) <= 24 and {alpn[c] for c in conns} == {"http/1.1"}


# ---- transfer faults ------------------------------------------------------------------------------

def one_file_release(publish, game, chunks: int = 4, size: int = 1024):
    """A release with one changed file of `chunks` chunks; returns (release, the file's data)."""
    data = blob("fault-file", chunks * size)
    write_game(game, {"data/file.bin": b"old content"})
    rel = publish({"data/file.bin": data}, chunk_size=size)
    return rel, data


@pytest.mark.parametrize("answer", ["gzip", "redirects", "moved"])
def test_chunk_answers_through_redirects_and_gzip(server, publish, run_updater, game, answer):
    rel, data = one_file_release(publish, game, chunks=3)
    digest = rel.file_chunks["data/file.bin"][1]
    if answer == "gzip":
        server.fault("chunks/*", gzip=True)
    elif answer == "redirects":
        server.fault("chunks/*", redirects=3)
    else:
        (server.root / "mirror.bin").write_bytes(rel.chunks[digest])
        server.fault(chunk_path(digest), location=server.url("mirror.bin"))
    result = run_updater()

    assert_success(result)
    assert (game / "data/file.bin").read_bytes() == data
    assert cache_file(result.temp_root, digest).read_bytes() == rel.chunks[digest]
    assert server.count("mirror.bin") == (1 if answer == "moved" else 0)
    assert_clean_work_areas(result)


def test_chunk_404_fails_at_once(server, publish, run_updater, expected, game):
    rel, _ = one_file_release(publish, game)
    bad = rel.file_chunks["data/file.bin"][2]
    (server.root / chunk_path(bad)).unlink()
    result = run_updater()

    assert_prefetch_failed(result, 4, f"GET {expected.url(chunk_path(bad))}: 404 Not Found")
    assert server.count(chunk_path(bad)) == 1
    assert not cache_file(result.temp_root, bad).exists()
    assert part_files(result.temp_root) == []
    assert (game / "data/file.bin").read_bytes() == b"old content"


@pytest.mark.parametrize("failures", [2, 3])
def test_chunk_504_is_retried_with_pauses(server, publish, run_updater, expected, game, failures):
    rel, data = one_file_release(publish, game, chunks=1)
    [digest] = rel.file_chunks["data/file.bin"]
    name = chunk_path(digest)
    server.fault(name, status=504, reason="Gateway Timeout", times=failures)
    result = run_updater()

    assert server.count(name) == 3
    first, second = request_gaps(server, name)
    assert first >= 0.35 and second >= 1.5, (first, second)
    if failures == 3:
        assert_prefetch_failed(result, 1, f"GET {expected.url(name)}: 504 Gateway Timeout")
        assert not cache_file(result.temp_root, digest).exists()
        assert (game / "data/file.bin").read_bytes() == b"old content"
    else:
        assert_success(result)
        assert (game / "data/file.bin").read_bytes() == data
    assert part_files(result.temp_root) == []


@h2_only
def test_chunk_time_outs_are_retried(server, publish, run_updater, game):
    # The "-timeout" updater gives up on a request after 2 s.
    rel, data = one_file_release(publish, game, chunks=3)
    name = chunk_path(rel.file_chunks["data/file.bin"][1])
    server.fault(name, hang=True, times=2)
    result = run_updater("timeout")

    assert_success(result)
    assert server.count(name) == 3
    first, second = request_gaps(server, name)
    assert first >= 2.35 and second >= 3.5, (first, second)
    assert (game / "data/file.bin").read_bytes() == data
    assert_clean_work_areas(result)


def test_body_cut_short_fails_at_once(server, publish, run_updater, game):
    rel, _ = one_file_release(publish, game, chunks=3)
    digest = rel.file_chunks["data/file.bin"][1]
    name = chunk_path(digest)
    server.fault(name, cut_after=100)
    result = run_updater()

    reqs = server.requests(name)
    assert len(reqs) == 1
    # HTTP/2 resets the stream with CANCEL, HTTP/1.1 closes the connection; neither is retried.
    message = failure_message(result)
    if "h2" in server.protocols:
        assert message == f"stream error: stream ID {reqs[0].stream}; CANCEL; received from peer"
    assert_prefetch_failed(result, 3, message)
    assert not cache_file(result.temp_root, digest).exists()
    assert part_files(result.temp_root) == []
    assert (game / "data/file.bin").read_bytes() == b"old content"


@h2_only
@pytest.mark.parametrize("reset_after", [None, 300], ids=["before-head", "mid-body"])
def test_h2_internal_error_reset_is_retried(server, publish, run_updater, game, reset_after):
    rel, data = one_file_release(publish, game, chunks=3)
    digest = rel.file_chunks["data/file.bin"][1]
    name = chunk_path(digest)
    server.fault(name, reset=INTERNAL_ERROR, reset_after=reset_after, times=1)
    result = run_updater()

    assert_success(result)
    assert server.count(name) == 2
    assert request_gaps(server, name)[0] >= 0.35
    assert (game / "data/file.bin").read_bytes() == data
    assert_clean_work_areas(result)


@h2_only
@pytest.mark.parametrize("reset_after", [None, 300], ids=["before-head", "mid-body"])
def test_h2_three_internal_error_resets_fail(server, publish, run_updater, expected, game, reset_after):
    rel, _ = one_file_release(publish, game, chunks=3)
    digest = rel.file_chunks["data/file.bin"][1]
    name = chunk_path(digest)
    server.fault(name, reset=INTERNAL_ERROR, reset_after=reset_after)
    result = run_updater()

    reqs = server.requests(name)
    assert len(reqs) == 3
    reset = f"stream error: stream ID {reqs[-1].stream}; INTERNAL_ERROR; received from peer"
    # A request reset before its head got no answer, and the client names the URL; a reset while
    # the body is read ends the read with the stream error alone.
    message = f'Get "{expected.url(name)}": {reset}' if reset_after is None else reset
    assert_prefetch_failed(result, 3, message)
    assert not cache_file(result.temp_root, digest).exists()
    assert part_files(result.temp_root) == []
    assert (game / "data/file.bin").read_bytes() == b"old content"


@pytest.mark.parametrize("body", ["same-length", "shorter", "longer", "empty"])
def test_corrupt_chunk_body_fails_with_hash_mismatch(server, publish, run_updater, game, body):
    rel, _ = one_file_release(publish, game, chunks=3)
    digest = rel.file_chunks["data/file.bin"][0]
    good = rel.chunks[digest]
    served = {"same-length": bytes([good[0] ^ 1]) + good[1:], "shorter": good[:-1],
              "longer": good + b"x", "empty": b""}[body]
    server.fault(chunk_path(digest), body=served)
    result = run_updater()

    # Of another length or content, the same failure (a longer body ends at its listed size).
    assert_prefetch_failed(result, 3, "chunk hash mismatch")
    assert server.count(chunk_path(digest)) == 1
    assert not cache_file(result.temp_root, digest).exists()
    assert part_files(result.temp_root) == []
    assert (game / "data/file.bin").read_bytes() == b"old content"


# ---- file placement -------------------------------------------------------------------------------

THREE_OLD = {"a.bin": b"old a", "sub/b.bin": b"old b", "c.bin": b"old c"}
THREE_NEW = {"a.bin": blob("a", 3000), "sub/b.bin": blob("b", 3000), "c.bin": blob("c", 3000)}


@pytest.mark.parametrize("how", ["on-demand-404", "on-demand-corrupt", "file-digest"])
def test_second_of_three_files_failing_leaves_every_file_old(server, publish, run_updater, expected, game, temp, how):
    write_game(game, THREE_OLD)
    wrong = sha256_hex(b"something else")

    def edit(m):
        if how == "file-digest":
            m["files"][1]["sha256"] = wrong

    rel = publish(THREE_NEW, chunk_size=1024, manifest=ManifestEdits(edit=edit))
    temp_root = temp / "norv-updater"
    b_chunk = rel.file_chunks["sub/b.bin"][1]
    name = chunk_path(b_chunk)
    messages = {"file-digest": "file sub/b.bin hash mismatch", "on-demand-corrupt": "chunk hash mismatch",
                "on-demand-404": f"GET {expected.url(name)}: 404 Not Found"}
    if how != "file-digest":
        # A damaged copy in the cache hides the chunk from the plan; the assembly then fetches it
        # on demand, and that download fails.
        put_in_cache(temp_root, b_chunk, b"damaged")
        if how == "on-demand-404":
            (server.root / name).unlink()
        else:
            server.fault(name, body=b"corrupt")
    result = run_updater()

    assert_failure(result, messages[how])
    assert updates(result) == ["update: a.bin", "update: sub/b.bin"]
    assert result.lines[-3:] == ["update: sub/b.bin", f"Update failed: {messages[how]}", PROMPT]
    # Files are put in place only once every one of them is built and verified.
    assert game_files(game) == THREE_OLD
    assert server.count(name) == 1
    if how != "file-digest":
        assert not cache_file(temp_root, b_chunk).exists()
    assert_clean_work_areas(result)


def test_check_error_wins_over_a_download_already_failing(server, publish, run_updater, game):
    # The large file is checked first and found missing, so its chunks are asked for while the
    # check goes on; one of them is gone. A later file lists a digest that names no cache file:
    # that error comes first when the steps run one after the other, and it still does.
    files = {"big.bin": blob("big", 64 * 1024), "small.bin": blob("small", 1024)}
    write_game(game, {"small.bin": b"old small"})
    bad = "../" + "0" * 61

    def edit(m):
        m["files"][1]["chunks"][0]["sha256"] = bad

    rel = publish(files, chunk_size=4096, manifest=ManifestEdits(edit=edit))
    (server.root / chunk_path(rel.file_chunks["big.bin"][0])).unlink()
    result = run_updater()

    message = f'bad chunk digest in manifest: "{bad}"'
    assert_failure(result, message)
    assert result.after_banner == [USING, REMOTE, f"Update failed: {message}", PROMPT], result.describe()
    assert game_files(game) == {"small.bin": b"old small"}
    assert_clean_work_areas(result)


@h2_only
def test_download_failing_after_files_are_staged_changes_no_game_file(server, publish, run_updater, expected,
                                                                      game):
    old, new = two_releases()
    write_game(game, old)
    rel = publish(new, chunk_size=CHUNK)
    # One chunk of one file fails late, when the files whose chunks came first are staged.
    late = rel.file_chunks["maps/region/deep/new.bin"][-1]
    server.fault(chunk_path(late), delay=1.5, status=404)
    result = run_updater()

    planned = {d for path, ds in rel.file_chunks.items() if path != "data/same.bin" for d in ds}
    assert_prefetch_failed(result, len(planned), f"GET {expected.url(chunk_path(late))}: 404 Not Found")
    assert game_files(game) == old
    assert_clean_work_areas(result)


@h2_only
def assert_killed_before_placing_then_completed(server, run_updater, game: Path, old: dict, new: dict) -> None:
    """After a run killed while it staged files: every game file is old, and the next run, with the
    faults cleared, installs the new release and leaves clean work areas."""
    assert game_files(game) == old, "a game file was placed before every file was staged"
    server.clear_faults()
    result = run_updater()
    assert_success(result)
    assert game_files(game) == new
    assert_clean_work_areas(result)


def test_run_killed_with_files_staged_leaves_them_for_the_next_run_to_remove(server, publish, settings, certs,
                                                                             run_updater, game, temp):
    old, new = two_releases()
    write_game(game, old)
    rel = publish(new, chunk_size=CHUNK)
    late = rel.file_chunks["maps/region/deep/new.bin"][-1]
    server.fault(chunk_path(late), hang=True)
    stage = temp / "norv-updater" / "staging"
    kill_updater_when(settings, certs, game, temp, lambda: len(part_files(stage)) >= 3, "files staged")
    assert len(part_files(stage)) >= 3
    assert_killed_before_placing_then_completed(server, run_updater, game, old, new)


def test_a_large_file_is_built_while_its_last_chunks_are_still_coming(server, publish, settings, certs,
                                                                        run_updater, game, temp):
    """A file of many chunks is built in the staging folder as they arrive; killed with its build
    under way, the run leaves every game file old, and the next one completes and cleans up."""
    old = {"big.pak": blob("big-old", 40 * CHUNK), "small.bin": b"old small\n"}
    new = {"big.pak": blob("big-new", 40 * CHUNK), "small.bin": b"new small\n"}
    write_game(game, old)
    rel = publish(new, chunk_size=CHUNK)
    server.fault(chunk_path(rel.file_chunks["big.pak"][-1]), hang=True)
    stage = temp / "norv-updater" / "staging"

    def big_under_way() -> bool:
        return any(p.name.startswith("big.pak.") and p.stat().st_size >= 30 * CHUNK for p in part_files(stage))

    kill_updater_when(settings, certs, game, temp, big_under_way, "the large file's build under way")
    assert_killed_before_placing_then_completed(server, run_updater, game, old, new)


@h2_only
@pytest.mark.parametrize("damage", ["zero-length", "same-length", "truncated", "longer"])
def test_damaged_cached_chunk_is_fetched_again(server, publish, run_updater, game, temp, damage):
    data = blob("heal", 4 * 1024)
    write_game(game, {"heal.bin": b"old"})
    rel = publish({"heal.bin": data}, chunk_size=1024)
    digest = rel.file_chunks["heal.bin"][2]
    good = rel.chunks[digest]
    bad = {"zero-length": b"", "same-length": good[::-1], "truncated": good[:100], "longer": good + b"\0"}[damage]
    path = put_in_cache(temp / "norv-updater", digest, bad)
    result = run_updater()

    assert_success(result)
    assert (game / "heal.bin").read_bytes() == data
    assert path.read_bytes() == good
    assert server.count(chunk_path(digest)) == 1
    assert server.count("chunks/*") == 4
    assert_clean_work_areas(result)


@h2_only
def test_staging_on_another_file_system(server, publish, settings, certs, game):
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK):
        pytest.skip("no writable /dev/shm")
    temp = shm / f"norv-e2e-{uuid.uuid4().hex}"
    temp.mkdir()
    try:
        if temp.stat().st_dev == game.stat().st_dev:
            pytest.skip("/dev/shm and the game folder are on the same file system")
        old, new = two_releases()
        write_game(game, old)
        publish(new, chunk_size=CHUNK)
        result = harness.run_executable(settings.bin_dir / "norv-updater-e2e", game, temp, certs.ca)

        assert_success(result)
        assert result.lines[:7] == harness.banner(temp / "norv-updater", settings.display_host)[:7]
        assert game_files(game) == new
        assert_clean_work_areas(result)
    finally:
        subprocess.run(["rm", "-rf", "--", str(temp)], check=False)


@h2_only
def test_killed_run_is_completed_by_the_next(server, publish, settings, certs, run_updater, game, temp):
    old, new = two_releases()
    write_game(game, old)
    rel = publish(new, chunk_size=CHUNK)
    # Slow bodies: about 0.4 s a chunk, so that the kill lands while chunks are arriving.
    server.fault("chunks/*", slow=0.05, slow_piece=512)
    cache = temp / "norv-updater" / "cache" / "chunks"
    kill_updater_when(settings, certs, game, temp, lambda: bool(part_files(cache)) and server.count("chunks/*") >= 2,
                      "a chunk download in progress")
    assert part_files(cache), "no download was under way when the updater was killed"
    assert game_files(game) == old, "game files changed before the chunks were all there"
    fetched_before = server.count("chunks/*")
    assert fetched_before < len(rel.chunks)

    server.clear_faults()
    result = run_updater()
    assert_success(result)
    assert game_files(game) == new
    assert_clean_work_areas(result)
    assert not any(p.name.endswith(".part") for p in game.rglob("*"))


def other_file_system_temp(game: Path) -> Path | None:
    """A fresh folder on /dev/shm (a tmpfs) when that is another file system than `game`'s."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK) or shm.stat().st_dev == game.stat().st_dev:
        return None
    folder = shm / f"norv-e2e-{uuid.uuid4().hex}"
    folder.mkdir()
    return folder


@h2_only
def test_run_killed_during_cross_drive_replacement_never_leaves_a_file_missing_or_partial(
        server, publish, settings, certs, game):
    temp = other_file_system_temp(game)
    if temp is None:
        pytest.skip("no tmpfs apart from the game folder's file system")
    try:
        old = {f"data/r{i}.bin": blob(f"kill-old-{i}", 600_000 + i) for i in range(12)}
        new = {f"data/r{i}.bin": blob(f"kill-new-{i}", 700_000 + 7 * i) for i in range(12)}
        write_game(game, old)
        rel = publish(new, chunk_size=64 * 1024)
        # Every chunk in the cache already: each run goes straight to assembling and replacing.
        for digest, data in rel.chunks.items():
            put_in_cache(temp / "norv-updater", digest, data)
        exe = harness.install_executable(settings.bin_dir / "norv-updater-e2e", game)
        env = harness.updater_environment(temp, certs.ca)
        landed = 0
        for attempt in range(16):
            write_game(game, old)
            proc = subprocess.Popen([str(exe)], cwd=str(game), env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            # Wait for the first "update:" line, then kill at a moment somewhere among the files.
            # The files are all staged by then, so what remains is only their moves: a short span.
            line = b""
            while proc.poll() is None and not line.startswith(b"update:"):
                line = proc.stdout.readline()
            time.sleep(0.0015 * attempt)
            if proc.poll() is None:
                landed += 1
            proc.kill()
            proc.wait(timeout=10)
            for path in new:
                data = (game / path).read_bytes()  # never missing
                assert data in (old[path], new[path]), f"{path} is neither old nor new after kill {attempt}"
        assert landed >= 8, f"only {landed} kills landed during the replacement"
        # The work areas are swept by a run that updates something, never by one with nothing to
        # do. A kill after the last move but before its staged copy was removed leaves every file
        # new: the last run gets one old file back, so that it always has work.
        write_game(game, {"data/r0.bin": old["data/r0.bin"]})
        result = harness.run_executable(settings.bin_dir / "norv-updater-e2e", game, temp, certs.ca)
        assert_success(result)
        assert game_files(game) == new
        # Copies that a kill cut short are cleaned up: in the work areas and beside the game files.
        assert_clean_work_areas(result)
        assert not [p for p in game.rglob("*.part")]
    finally:
        subprocess.run(["rm", "-rf", "--", str(temp)], check=False)


@h2_only
def test_game_drive_too_small_for_the_new_file_keeps_the_old_one(server, publish, settings, certs, tmp_path):
    exe = settings.bin_dir / "norv-updater-e2e"
    drive = tmp_path / "small-drive"
    drive.mkdir()
    mib = 1 << 20
    # Room for the updater, a working 10 MiB big.bin and a 20 MiB file, and little more.
    size = exe.stat().st_size + 38 * mib
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(drive)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        game = drive / "game"
        old = {"big.bin": blob("small-old", 10 * mib), "other.bin": blob("small-other", 20 * mib)}
        write_game(game, old)
        publish({"big.bin": blob("small-new", 40 * mib), "other.bin": old["other.bin"]}, chunk_size=1 * mib)
        # The work areas live on the disk, so the staged file is copied across to the small drive.
        result = harness.run_executable(exe, game, tmp_path / "tmp", certs.ca, timeout=120)
        message = failure_message(result)
        assert message.startswith("write big.bin.") and message.endswith(".part: no space left on device"), message
        assert game_files(game) == old
        assert [p.name for p in game.iterdir()] != [] and not list(game.rglob("*.part"))
        assert staged_files(result) == []
    finally:
        subprocess.run(["umount", "-l", str(drive)], check=False)


@h2_only
def test_read_only_old_file_is_replaced(server, publish, run_updater, game):
    write_game(game, {"ro/locked.bin": b"old read-only"})
    (game / "ro/locked.bin").chmod(0o444)
    files = {"ro/locked.bin": blob("ro", 2500)}
    publish(files, chunk_size=1024)
    result = run_updater()

    assert_success(result)
    assert game_files(game) == files
    assert (game / "ro/locked.bin").stat().st_mode & 0o200, "the new file is read-only"
    assert_clean_work_areas(result)


@h2_only
def test_repeated_chunk_and_empty_file(server, publish, run_updater, game):
    a, b = blob("rep-a", 1024), blob("rep-b", 1024)
    files = {"twice.bin": a + b + a, "empty.txt": b"", "nested/empty/also.txt": b""}
    write_game(game, {"empty.txt": b"not empty yet"})
    rel = publish(files, chunk_size=1024)
    assert rel.file_chunks["twice.bin"] == [sha256_hex(a), sha256_hex(b), sha256_hex(a)]
    assert rel.file_chunks["empty.txt"] == []
    result = run_updater()

    assert_success(result)
    counts, rest = split_after_remote(result, 2)
    assert rest == ["update: twice.bin", "update: empty.txt", "update: nested/empty/also.txt", DONE]
    assert game_files(game) == files
    assert sorted(r.name for r in server.requests("chunks/*")) == sorted([chunk_path(sha256_hex(a)),
                                                                          chunk_path(sha256_hex(b))])
    assert_clean_work_areas(result)


@h2_only
def test_only_empty_files_need_no_prefetch(server, publish, run_updater, game):
    publish({"empty.txt": b""})
    result = run_updater()

    assert_success(result)
    assert result.after_banner == [USING, REMOTE, "update: empty.txt", DONE]
    assert (game / "empty.txt").read_bytes() == b""
    assert server.count("chunks/*") == 0


@h2_only
def test_upper_case_file_digest_fails_after_assembly(server, publish, run_updater, game):
    data = blob("upper", 3 * 1024)
    write_game(game, {"upper.bin": b"old"})

    def upper(m):
        m["files"][0]["sha256"] = m["files"][0]["sha256"].upper()

    rel = publish({"upper.bin": data}, chunk_size=1024, manifest=ManifestEdits(edit=upper))
    result = run_updater()

    assert_failure(result, "file upper.bin hash mismatch")
    counts, rest = split_after_remote(result, 3)
    assert counts[-1] == 3
    assert rest == ["update: upper.bin", "Update failed: file upper.bin hash mismatch", PROMPT]
    assert (game / "upper.bin").read_bytes() == b"old"
    # The chunks were good, so the check after the mismatch fetched none of them again.
    assert server.count("chunks/*") == 3
    for d in rel.chunks:
        assert cache_file(result.temp_root, d).read_bytes() == rel.chunks[d]
    assert_clean_work_areas(result)


@h2_only
def test_upper_case_chunk_digests_fail_in_the_prefetch(server, publish, run_updater, game):
    write_game(game, {"upper.bin": b"old"})
    rel = publish({"upper.bin": blob("upper", 2 * 1024)}, chunk_size=1024, manifest=ManifestEdits(upper_digests=True))
    result = run_updater()

    assert_prefetch_failed(result, 2, "chunk hash mismatch")
    assert all(not cache_file(result.temp_root, d).exists() for d in rel.chunks)
    assert part_files(result.temp_root) == []
    assert (game / "upper.bin").read_bytes() == b"old"
