"""Answers that a hostile or broken server (or a captive portal, or a CDN node) could send: bodies
without end, lengths beyond what a resource can be, bodies that decode to far more than they take
on the wire, and redirects away from https. Each ends its request at once with a clear error."""

from __future__ import annotations

import gzip
import os
import socket
import threading

import pytest

from support import harness
from support.harness import DONE, crash_entries, failure_message
from support.release import Layout, ManifestEdits

USING_VERSIONED = "Using manifest: manifest-1.2.0.json"
USING_FALLBACK = "Using manifest: manifest.json"
REMOTE = "Remote game version: 1.2.0"
MiB = 1 << 20


def zeros_gzip(size: int) -> bytes:
    return gzip.compress(bytes(size), compresslevel=9, mtime=0)


def assert_fails_with(result: harness.RunResult, message: str) -> None:
    assert failure_message(result) == message, result.describe()
    assert [m for _, m in crash_entries(result.crash_log)] == [f"Update failed: {message}"]


def part_files(root) -> list:
    return [p for p in root.rglob("*.part")] if root.exists() else []


class PlainHttpListener:
    """A plain-HTTP server on 127.0.0.1 that counts connections and answers each with `answer`."""

    def __init__(self, answer: bytes):
        self.answer = answer
        self.connections = 0
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._sock.getsockname()[1]

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            self.connections += 1
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(self.answer)
                except OSError:
                    pass

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close()


@pytest.fixture
def plain_http():
    listeners = []

    def make(body: bytes) -> PlainHttpListener:
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body)
        listener = PlainHttpListener(answer)
        listeners.append(listener)
        return listener

    yield make
    for listener in listeners:
        listener.close()


# Sanitizer builds carry shadow memory and quarantines of their own: their bound only tells buffering
# of a whole answer (hundreds of MiB) from a bounded reader.
PEAK_BOUND_KIB = (256 if os.environ.get("NORV_E2E_SANITIZED") else 64) * 1024


def run_measured(run_updater, **kwargs) -> tuple[harness.RunResult, int]:
    """Runs the updater; returns the result and its peak resident memory in KiB."""
    result = run_updater(measure_memory=True, **kwargs)
    return result, result.peak_kib


# ---- answers without end ----------------------------------------------------------------------------

def test_endless_index_leads_to_the_fallback_in_little_memory(server, publish, run_updater):
    publish({}, layout=Layout(versioned=False))
    server.fault("index.json", endless=True)
    result, peak = run_measured(run_updater)
    assert result.status == 0, result.describe()
    assert result.after_banner[:2] == [USING_FALLBACK, REMOTE], result.describe()
    asked = [r.name for r in server.requests()]
    assert asked[0] == "index.json" and sorted(asked[1:]) == ["manifest.json", "manifest.sig"]
    assert peak < PEAK_BOUND_KIB, f"peak resident memory {peak} KiB"


def test_endless_signature_fails(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.sig", endless=True)
    result = run_updater()
    assert_fails_with(result, f'Get "{expected.url("manifest-1.2.0.sig")}": body longer than 65536 bytes')
    assert result.after_banner == result.lines[-2:], result.describe()


# A whole GiB goes over loopback before the limit ends this one: one protocol is enough.
@pytest.mark.parametrize("server", ["http1"], indirect=True)
def test_endless_manifest_fails(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.json", endless=True)
    result = run_updater(timeout=180)
    assert_fails_with(result, f'Get "{expected.url("manifest-1.2.0.json")}": body longer than 1 GiB')


def test_announced_length_beyond_the_limit_is_refused_before_the_body(server, publish, run_updater, expected):
    publish({})
    # The head promises 2 GiB and the body stalls: only a refusal at the head ends the run fast.
    server.fault("manifest-1.2.0.json", announce=2 << 30, slow=30, slow_piece=1)
    result = run_updater(timeout=30)
    assert_fails_with(result, f'Get "{expected.url("manifest-1.2.0.json")}": body longer than 1 GiB')


def test_small_gzip_body_that_decodes_beyond_the_limit(server, publish, run_updater):
    publish({}, layout=Layout(versioned=False))
    # 5 MiB of zeros take about 5 KiB on the wire; the index may not pass 4 MiB once decoded.
    server.fault("index.json", body=zeros_gzip(5 * MiB), headers=(("content-encoding", "gzip"),))
    result, peak = run_measured(run_updater)
    assert result.status == 0, result.describe()
    assert result.after_banner[:2] == [USING_FALLBACK, REMOTE], result.describe()
    assert peak < PEAK_BOUND_KIB, f"peak resident memory {peak} KiB"


# ---- chunks -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("fault", [dict(endless=True), dict(announce=1 << 30),
                                   dict(body=b"x" * 5000), dict(body=b"a" * 8192),
                                   dict(body=zeros_gzip(64 * MiB), gzip=False,
                                        headers=(("content-encoding", "gzip"),))],
                         ids=["endless", "announced", "longer", "twice", "gzip-bomb"])
def test_chunk_answer_longer_than_the_chunk_is_a_hash_mismatch(server, publish, run_updater, game, fault):
    # A body of another length than the chunk's: the same failure as one of other content.
    rel = publish({"data/a.bin": b"a" * 4096}, chunk_size=4096)
    (game / "data").mkdir()
    (game / "data" / "a.bin").write_bytes(b"old")
    name = rel.chunk_names("data/a.bin")[0]
    server.fault(name, **fault)
    result = run_updater(timeout=120)
    assert_fails_with(result, "chunk hash mismatch")
    assert server.count(name) == 1  # not retried
    assert part_files(result.temp_root) == []
    assert (game / "data" / "a.bin").read_bytes() == b"old"


ERROR_PAGE = b"<html>" + b"<p>Not Found</p>" * 4096 + b"</html>"  # 64 KiB, as a CDN might send


def test_error_page_longer_than_a_chunk_keeps_its_status(server, publish, run_updater, game):
    # Six small chunks: the one that fails first in time is reported, with its own status, though
    # every error page is far longer than its chunk.
    files = {f"f{i}.bin": bytes([65 + i]) * 100 for i in range(6)}
    rel = publish(files, chunk_size=100)
    names = [rel.chunk_names(f"f{i}.bin")[0] for i in range(6)]
    server.fault(names[3], status=404, body=ERROR_PAGE)
    for name in names[:3] + names[4:]:
        server.fault(name, status=404, body=ERROR_PAGE, delay=1.5)
    result = run_updater()
    assert_fails_with(result, f"GET {server.url(names[3])}: 404 Not Found")
    assert part_files(result.temp_root) == []
    assert sorted(p.name for p in game.iterdir()) == [harness.EXE_NAME, harness.CRASH_LOG]


def test_index_error_page_beyond_its_limit_falls_back_as_a_404(server, publish, run_updater, expected):
    publish({}, layout=Layout(versioned=False))
    server.fault("index.json", status=404, body=b"<p>gone</p>" * (500 * 1024))  # 5.5 MiB > 4 MiB
    result = run_updater()
    assert result.status == 0, result.describe()
    assert result.after_banner[:2] == [USING_FALLBACK, REMOTE], result.describe()
    # With the fallback missing as well, the index's part of the error is its status.
    server.fault("manifest.json", status=404, body=ERROR_PAGE)
    result = run_updater()
    assert_fails_with(result, f"get index.json failed: GET {expected.url('index.json')}: 404 Not Found; "
                              f"fallback manifest.json failed: GET {expected.url('manifest.json')}: 404 Not Found")


@pytest.mark.skipif(bool(os.environ.get("NORV_E2E_SANITIZED")),
                    reason="sanitizers reserve terabytes of address space")
def test_announced_length_reserves_no_memory(server, publish, run_updater, expected):
    # Just under the manifest's limit announced, a few bytes sent: memory follows the bytes that
    # come, so even a small address space ends in the usual failure, never a fault.
    publish({})
    server.fault("manifest-1.2.0.json", announce=(1 << 30) - 1, cut_after=10)
    result = run_updater(address_space_kib=700000, timeout=30)
    message = failure_message(result)
    assert "Panic" not in result.text, result.describe()
    assert [m for _, m in crash_entries(result.crash_log)] == [f"Update failed: {message}"]


def test_largest_chunk_and_a_large_manifest_are_accepted(server, publish, run_updater, game):
    # The publisher's largest chunk is 4 MiB; a manifest may be far larger than an index or a
    # signature (here padded to 40 MiB with a key that no reader knows).
    data = bytes(range(256)) * (16 * 1024)
    rel = publish({"big.bin": data}, chunk_size=4 * MiB,
                  manifest=ManifestEdits(edit=lambda m: m.update({"padding": "p" * (40 * MiB)})))
    assert len(rel.manifest_bytes) > 40 * MiB and len(rel.chunks) == 1
    result = run_updater(timeout=120)
    assert result.status == 0, result.describe()
    assert result.lines[-1] == DONE
    assert (game / "big.bin").read_bytes() == data


# ---- redirects away from https ----------------------------------------------------------------------

def test_index_redirected_to_plain_http_is_not_followed(server, publish, run_updater, plain_http):
    publish({}, layout=Layout(versioned=False))
    older = plain_http(b'{"latest": "1.0.0"}')
    server.fault("index.json", location=f"http://127.0.0.1:{older.port}/client/index.json")
    result = run_updater()
    assert result.status == 0, result.describe()
    assert result.after_banner[:2] == [USING_FALLBACK, REMOTE], result.describe()
    assert older.connections == 0


@pytest.mark.parametrize("what", ["manifest", "chunk"])
def test_manifest_and_chunk_redirected_to_plain_http_fail(server, publish, run_updater, game, plain_http, what):
    rel = publish({"a.bin": b"new content"})
    other = plain_http(b"whatever")
    name = "manifest-1.2.0.json" if what == "manifest" else rel.chunk_names("a.bin")[0]
    target = f"http://127.0.0.1:{other.port}/client/{name}"
    server.fault(name, location=target, redirect_status=307)
    result = run_updater()
    assert_fails_with(result, f'Get "{server.url(name)}": redirect to "{target}" refused: only https is followed')
    assert other.connections == 0
    assert not (game / "a.bin").exists()


# ---- the server's text on the player's screen ------------------------------------------------------

@pytest.mark.parametrize("server", ["http1"], indirect=True)
def test_controls_in_a_reason_phrase_are_shown_as_escapes(server, run_updater, expected):
    # Escape sequences that would retitle the window and clear the screen, and a right-to-left
    # override (its UTF-8 bytes, as the status line carries them).
    server.fault("index.json", status=404, reason="Not Found\x1b]0;pwned\x07\x1b[2J")
    server.fault("manifest.json", status=404, reason="Gone \xe2\x80\xaetxt.exe")
    result = run_updater()
    message = (f"get index.json failed: GET {expected.url('index.json')}: 404 Not Found\\x1b]0;pwned\\x07\\x1b[2J; "
               f"fallback manifest.json failed: GET {expected.url('manifest.json')}: 404 Gone \\u202etxt.exe")
    assert_fails_with(result, message)
    assert b"\x1b" not in result.stdout and "\u202e".encode() not in result.stdout
    assert b"\x1b" not in result.crash_log


def test_controls_in_the_latest_version_are_shown_as_escapes(server, publish, run_updater, expected):
    # The index is not signed: its "latest" reaches the screen inside a URL.
    publish({"a.txt": b"A"}, layout=Layout(latest="1.2\u202e0"))
    result = run_updater()
    assert_fails_with(result, f"GET {expected.url('manifest-1.2')}\\u202e0.json: 404 Not Found")
    assert "\u202e".encode() not in result.stdout + result.crash_log
