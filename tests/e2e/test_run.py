"""One update run as the user sees it: banner, file selection, plan, refusals and the failure ending."""

import json
import os

import pytest

from support.harness import CRASH_LOG, DONE, PROMPT, UP_TO_DATE, assert_failed, crash_entries, failure_message
from support.release import ManifestEdits, chunk_path, sha256_hex

USING = "Using manifest: manifest-1.2.0.json"
REMOTE = "Remote game version: 1.2.0"


def go_quote(text: str) -> str:
    """Double-quoted with backslash escapes, as the updater quotes paths in messages (ASCII input)."""
    return json.dumps(text, ensure_ascii=False)


def updates(result) -> list[str]:
    return [line for line in result.lines if line.startswith("update: ")]


def prefetch_lines(result) -> list[str]:
    return [line for line in result.lines if line.startswith("Prefetch chunks:")]


def assert_success(result):
    assert result.status == 0, result.describe()
    assert result.lines[-1] == DONE, result.describe()
    assert PROMPT not in result.text
    assert result.crash_log is None


def put_in_cache(result_temp_root, digest: str, content: bytes | None):
    """Places `content` (None: a folder) at the chunk's cache path before the run."""
    path = result_temp_root / "cache" / "chunks" / digest[:2] / digest
    path.parent.mkdir(parents=True, exist_ok=True)
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    return path


# ---- banner ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("variant, version", [("e2e", "1.0.3"), ("v110", None), ("noversion", None)])
def test_banner_lines_in_order(server, publish, run_updater, expected, variant, version):
    publish({})
    result = run_updater(variant)
    banner = expected.banner(version)
    assert result.lines[:len(banner) + 1] == banner + [USING], result.describe()
    assert_success(result)


# ---- nothing to do ---------------------------------------------------------------------------------

@pytest.mark.parametrize("local", [False, True], ids=["no-files", "all-files-match"])
def test_already_up_to_date(server, publish, run_updater, game, local):
    files = {"data/a.bin": os.urandom(3000), "b.txt": b"bee"} if local else {}
    for path, data in files.items():
        (game / path).parent.mkdir(parents=True, exist_ok=True)
        (game / path).write_bytes(data)
    publish(files, chunk_size=1024)
    result = run_updater()
    assert_success(result)
    assert result.after_banner[:3] == [USING, REMOTE, UP_TO_DATE]
    assert not updates(result) and not prefetch_lines(result)
    assert result.cache_dir.is_dir() and result.stage_dir.is_dir()
    assert server.count("chunks/*") == 0
    assert {p: (game / p).read_bytes() for p in files} == files


# ---- which files are updated -----------------------------------------------------------------------

SKIPPED = ["_self", "_Self/x.dll", "_self\\tools\\a.exe", "  _self/a.txt  "]


@pytest.mark.parametrize("with_self", [True, False], ids=["self-record", "no-self-record"])
def test_file_selection(server, publish, run_updater, game, with_self):
    files = {p: f"skipped {i}".encode() for i, p in enumerate(SKIPPED)}
    files.update({
        "_selfish/a.txt": b"selfish",
        "data/_self/a.txt": b"nested self",
        "updater.exe": b"new updater",
        "same.txt": b"same content",
        "diff.txt": b"new content",
        "loop.txt": b"replaces an unreadable file",
    })
    (game / "same.txt").write_bytes(b"same content")
    (game / "diff.txt").write_bytes(b"old content")
    os.symlink("loop.txt", game / "loop.txt")  # opening it fails (ELOOP), even for root
    publish(files, self_info={"path": "Updater.exe", "version": "1.0.3"} if with_self else None)

    result = run_updater()
    assert_success(result)
    want = ["_selfish/a.txt", "data/_self/a.txt"] + ([] if with_self else ["updater.exe"]) + ["diff.txt", "loop.txt"]
    assert updates(result) == [f"update: {p}" for p in want]
    assert prefetch_lines(result) == [f"Prefetch chunks: {len(want)}"]
    for path in want:
        assert (game / path).read_bytes() == files[path]
    assert not (game / "_self").exists() and not (game / "_Self").exists()
    assert (game / "updater.exe").exists() == (not with_self)
    assert server.count("chunks/*") == len(want)


def test_upper_case_file_digest_never_matches(server, publish, run_updater, game):
    (game / "upper.txt").write_bytes(b"identical")

    def upper(m):
        m["files"][0]["sha256"] = m["files"][0]["sha256"].upper()

    publish({"upper.txt": b"identical"}, manifest=ManifestEdits(edit=upper))
    result = run_updater()
    assert updates(result) == ["update: upper.txt"]
    assert failure_message(result) == "file upper.txt hash mismatch"
    assert (game / "upper.txt").read_bytes() == b"identical"


# ---- the chunk plan --------------------------------------------------------------------------------

def test_shared_chunk_is_planned_once(server, publish, run_updater, game):
    files = {"a.bin": b"AAAABBBB", "b.bin": b"AAAACCCC", "c.bin": b"AAAAAAAA"}
    publish(files, chunk_size=4)
    result = run_updater()
    assert_success(result)
    assert result.after_banner[:3] == [USING, REMOTE, "Prefetch chunks: 3"]
    progress = [line for line in result.lines if line.startswith("Downloading chunks: ")]
    if progress:
        counts = [int(line.split(" ")[-1].split("/")[0]) for line in progress]
        assert counts == sorted(counts) and all(line.endswith("/3") for line in progress)
    assert updates(result) == ["update: a.bin", "update: b.bin", "update: c.bin"]
    assert server.count(chunk_path(sha256_hex(b"AAAA"))) == 1
    assert {p: (game / p).read_bytes() for p in files} == files


def test_cached_chunk_is_not_planned_nor_fetched(server, publish, run_updater, game, temp):
    files = {"a.bin": b"AAAABBBB", "b.bin": b"CCCC"}
    publish(files, chunk_size=4)
    put_in_cache(temp / "norv-updater", sha256_hex(b"AAAA"), b"AAAA")
    result = run_updater()
    assert_success(result)
    assert prefetch_lines(result) == ["Prefetch chunks: 2"]
    assert server.count(chunk_path(sha256_hex(b"AAAA"))) == 0
    assert {p: (game / p).read_bytes() for p in files} == files


def test_all_chunks_cached_means_no_prefetch(server, publish, run_updater, game, temp):
    files = {"a.bin": b"AAAABBBB"}
    publish(files, chunk_size=4)
    for piece in (b"AAAA", b"BBBB"):
        put_in_cache(temp / "norv-updater", sha256_hex(piece), piece)
    result = run_updater()
    assert_success(result)
    assert result.after_banner[:3] == [USING, REMOTE, "update: a.bin"]
    assert not any(line.startswith("Downloading chunks:") for line in result.lines)
    assert server.count("chunks/*") == 0
    assert (game / "a.bin").read_bytes() == files["a.bin"]


@pytest.mark.parametrize("what", ["empty-file", "folder"])
def test_anything_at_a_cache_path_counts_as_present(server, publish, run_updater, temp, what):
    publish({"a.bin": b"XXXX", "b.bin": b"YYYY"}, chunk_size=4)
    put_in_cache(temp / "norv-updater", sha256_hex(b"XXXX"), b"" if what == "empty-file" else None)
    result = run_updater()
    assert prefetch_lines(result) == ["Prefetch chunks: 1"]
    assert updates(result)[0] == "update: a.bin"
    # The prefetch fetched only YYYY. The assembly may find the bad cache entry and fetch XXXX once to
    # repair it, before or after YYYY arrives, since a file is built as soon as its chunks look present.
    names = [r.name for r in server.requests("chunks/*")]
    assert names.count(chunk_path(sha256_hex(b"YYYY"))) == 1, names
    assert names.count(chunk_path(sha256_hex(b"XXXX"))) <= 1, names
    assert len(names) <= 2, names


# ---- refusals before anything is downloaded ------------------------------------------------------------

@pytest.mark.parametrize("path", ["../x", "data/../../x", "..\\x", "/tmp/x", "\\x", "C:x", "C:/x", ""])
def test_unsafe_path_refused_before_download(server, publish, run_updater, expected, game, path):
    publish({"ok.txt": b"fine", path: b"escape"})
    result = run_updater()
    assert_failed(result, expected.banner(), f"unsafe file path in manifest: {go_quote(path)}",
                  before=[USING, REMOTE])
    assert server.count("chunks/*") == 0
    assert not (game / "ok.txt").exists()
    assert not (game.parent / "x").exists()


@pytest.mark.parametrize("digest", ["a", "", "../../../etc/x", "ab/cd"])
def test_bad_chunk_digest_refused_before_download(server, publish, run_updater, expected, digest):
    def bad(m):
        m["files"][0]["chunks"][0]["sha256"] = digest

    publish({"a.bin": b"content"}, manifest=ManifestEdits(edit=bad))
    result = run_updater()
    assert_failed(result, expected.banner(), f"bad chunk digest in manifest: {go_quote(digest)}",
                  before=[USING, REMOTE])
    assert server.count("chunks/*") == 0


# ---- the failure ending --------------------------------------------------------------------------

def index_404_message(expected) -> str:
    return (f"get index.json failed: GET {expected.url('index.json')}: 404 Not Found; "
            f"fallback manifest.json failed: GET {expected.url('manifest.json')}: 404 Not Found")


def test_two_failures_leave_two_entries_oldest_first(server, run_updater, expected, game):
    message = f"Update failed: {index_404_message(expected)}"
    first = run_updater()
    second = run_updater()
    assert first.status == second.status == 1
    entries = crash_entries(second.crash_log)
    assert [m for _, m in entries] == [message, message]
    assert entries[0][0] <= entries[1][0]
    assert second.crash_log.startswith(first.crash_log)


@pytest.mark.parametrize("tz, suffix", [("UTC0", "Z"), ("CST-8", "+08:00"), ("EST5", "-05:00")])
def test_crash_log_timestamp_carries_the_local_offset(server, run_updater, tz, suffix):
    result = run_updater(env={"TZ": tz})
    [(stamp, _)] = crash_entries(result.crash_log)
    assert stamp.endswith(suffix), stamp


def test_crash_log_that_cannot_be_opened_changes_nothing_else(server, run_updater, expected, game):
    (game / CRASH_LOG).mkdir()
    result = run_updater()
    assert (result.status, result.text) == \
        (1, "\n".join(expected.banner() + [f"Update failed: {index_404_message(expected)}", PROMPT]))
    assert (game / CRASH_LOG).is_dir() and not any((game / CRASH_LOG).iterdir())


@pytest.mark.parametrize("stdin", [b"\n", b"typed text\nrest", b"no line end"])
def test_prompt_reads_one_line_then_exits(server, run_updater, expected, stdin):
    result = run_updater(stdin=stdin)
    assert_failed(result, expected.banner(), index_404_message(expected))


def test_runs_in_its_own_folder_wherever_started(server, publish, run_updater, game, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    publish({"a.txt": b"placed"})
    result = run_updater(cwd=elsewhere)
    assert_success(result)
    assert (game / "a.txt").read_bytes() == b"placed"
    assert not any(elsewhere.iterdir())
    server.reset(root=server.root.parent / "empty")
    failed = run_updater(cwd=elsewhere)
    assert failed.status == 1 and failed.crash_log is not None
    assert not any(elsewhere.iterdir())


@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_whole_run_shares_one_h2_connection(server, publish, run_updater, game):
    files = {f"data/f{i:02}.bin": bytes([i]) * 4000 for i in range(12)}
    rel = publish(files, chunk_size=1000)
    result = run_updater()
    assert_success(result)
    [conn] = server.connections()
    assert conn.alpn == "h2"
    reqs = server.requests()
    assert {(r.conn, r.protocol) for r in reqs} == {(conn.id, "h2")}
    assert sorted(r.name for r in server.requests("chunks/*")) == sorted(rel.chunk_names())
