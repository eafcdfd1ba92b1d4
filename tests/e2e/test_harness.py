"""Checks of the suite's own tools: release server, fault injection, proxy and release builder.

These use small Python clients (probe.py), so they pass or fail independently of the updater.
"""

import base64
import gzip
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import h2.errors
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import probe
from support.norv_server import Fault
from support.release import BOM, ManifestEdits, SignatureEdits, public_key_b64, sha256_hex, split_lines

SUPPORT = Path(__file__).resolve().parents[1] / "support"


def fetch(server, certs, paths, protocol=None):
    """GETs `paths` (below /client/) with the protocol the server offers."""
    full = [f"/client/{p}" for p in paths]
    if protocol is None:
        protocol = "h2" if "h2" in server.protocols else "http/1.1"
    if protocol == "h2":
        return probe.get_h2(server.port, certs.ca, full)
    return probe.get_h1(server.port, certs.ca, full)


def test_serves_release_files_and_404_for_the_rest(server, certs):
    (server.root / "chunks" / "ab").mkdir(parents=True)
    (server.root / "chunks" / "ab" / "abc").write_bytes(b"chunk")
    (server.root / "index.json").write_bytes(b'{"latest":"1"}')
    answers = fetch(server, certs, ["index.json", "chunks/ab/abc", "missing.json", "../release/index.json"])
    assert [(a.status, a.body) for a in answers] == [
        (200, b'{"latest":"1"}'), (200, b"chunk"), (404, b"404 Not Found\n"), (404, b"404 Not Found\n")]
    want_alpn = "h2" if "h2" in server.protocols else "http/1.1"
    assert {a.alpn for a in answers} == {want_alpn}
    reqs = server.requests()
    assert [r.name for r in reqs][:3] == ["index.json", "chunks/ab/abc", "missing.json"]
    assert {r.protocol for r in reqs} == {want_alpn}
    assert len({r.conn for r in reqs}) == 1, "keep-alive / one h2 connection expected"
    assert [c.alpn for c in server.connections()] == [want_alpn]


@pytest.mark.parametrize("server", ["http1"], indirect=True)
def test_http1_answers_only_get_and_keeps_custom_reason(server, certs):
    (server.root / "a").write_bytes(b"x")
    assert probe.get_h1(server.port, certs.ca, ["/client/a"], method="POST")[0].status == 404
    server.fault("a", status=599, reason="Very Custom Phrase")
    answer = probe.get_h1(server.port, certs.ca, ["/client/a"])[0]
    assert (answer.status, answer.reason) == (599, "Very Custom Phrase")


@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_h2_multiplexes_large_bodies_with_flow_control(server, certs):
    data = os.urandom(4 * 1024 * 1024 + 17)
    (server.root / "big").write_bytes(data)
    answers = fetch(server, certs, ["big"] * 3)
    assert all(a.status == 200 and a.body == data for a in answers)
    reqs = server.requests("big")
    assert len(reqs) == 3 and len({r.conn for r in reqs}) == 1
    assert sorted(r.stream for r in reqs) == [1, 3, 5]
    # With the default 64 KiB windows the server has to wait for the client's WINDOW_UPDATEs.
    small = probe.get_h2(server.port, certs.ca, ["/client/big"] * 2, big_window=False)
    assert all(a.status == 200 and a.body == data for a in small)


def test_fault_table(server, certs):
    body = b"0123456789" * 100
    (server.root / "f").write_bytes(body)
    h2_only = "h2" in server.protocols
    cases = [
        # (fault, status, body, extra check)
        (Fault(status=504, reason="Gateway Timeout"), 504, b"504 Gateway Timeout\n", None),
        (Fault(status=204), 204, b"", lambda a: "content-length" not in a.headers),
        (Fault(status=304), 304, b"", None),
        (Fault(body=b"corrupt"), 200, b"corrupt", None),
        (Fault(gzip=True), 200, None,
         lambda a: a.headers["content-encoding"] == "gzip" and gzip.decompress(a.body) == body),
        (Fault(location="ftp://127.0.0.1/f"), 302, None, lambda a: a.headers["location"] == "ftp://127.0.0.1/f"),
        (Fault(status=302), 302, None, lambda a: "location" not in a.headers),
        (Fault(cut_after=10), 200, body[:10], lambda a: a.closed or a.reset == h2.errors.ErrorCodes.CANCEL),
        (Fault(slow=0.01, slow_piece=300), 200, body, None),
        (Fault(delay=0.05), 200, body, None),
    ]
    for fault, status, want_body, check in cases:
        server.set_faults("f", fault)
        answer = fetch(server, certs, ["f"])[0]
        assert answer.status == status, fault
        if want_body is not None:
            assert answer.body == want_body, fault
        if check is not None:
            assert check(answer), (fault, answer)
        if fault.cut_after is not None and not h2_only:
            assert answer.closed and answer.headers["content-length"] == str(len(body))


@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_h2_stream_resets(server, certs):
    (server.root / "f").write_bytes(b"x" * 5000)
    internal = h2.errors.ErrorCodes.INTERNAL_ERROR
    server.fault("f", reset=internal)
    before = fetch(server, certs, ["f"])[0]
    assert (before.status, before.reset) == (None, internal)
    server.fault("f", reset=internal, reset_after=100)
    after = fetch(server, certs, ["f"])[0]
    assert (after.status, after.body, after.reset) == (200, b"x" * 100, internal)
    server.fault("f", cut_after=100, cut_mode="close")
    closed = fetch(server, certs, ["f"])[0]
    assert closed.status == 200 and closed.body == b"x" * 100 and closed.closed


def test_fault_limits_and_prefix_rules(server, certs):
    (server.root / "chunks" / "ab").mkdir(parents=True)
    for name in ("ab1", "ab2"):
        (server.root / "chunks" / "ab" / name).write_bytes(name.encode())
    server.set_faults("chunks/ab/ab1", Fault(status=504, times=2), Fault(status=404, times=1))
    statuses = [fetch(server, certs, ["chunks/ab/ab1"])[0].status for _ in range(4)]
    assert statuses == [504, 504, 404, 200]
    server.clear_faults()
    server.fault("chunks/*", body=b"bad")
    assert [a.body for a in fetch(server, certs, ["chunks/ab/ab1", "chunks/ab/ab2"])] == [b"bad", b"bad"]
    assert server.count("chunks/ab/ab1") == 5
    assert server.count("chunks/*") == 6


def test_redirect_chain_then_file(server, certs):
    (server.root / "f").write_bytes(b"file")
    server.fault("f", redirects=2)
    first = fetch(server, certs, ["f"])[0]
    assert first.status == 302
    location = first.headers["location"]
    assert re.fullmatch(rf"https://127\.0\.0\.1:{server.port}/client/f\?norv-hop=1&norv-hops=2", location)
    second = fetch(server, certs, [location.split("/client/", 1)[1]])[0]
    assert second.status == 302 and "norv-hop=2" in second.headers["location"]
    third = fetch(server, certs, [second.headers["location"].split("/client/", 1)[1]])[0]
    assert (third.status, third.body) == (200, b"file")
    assert server.count("f") == 3


def test_hanging_answer_ends_when_the_server_is_reset(server, certs):
    (server.root / "f").write_bytes(b"file")
    server.fault("f", hang=True)
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    with probe._connect(server.port, certs.ca, ["http/1.1"], 10, via=sock) as tls:
        tls.sendall(b"GET /client/f HTTP/1.1\r\nHost: x\r\n\r\n")
        for _ in range(100):  # bounded wait for the request to be logged
            if server.count("f"):
                break
            time.sleep(0.05)
        assert server.requests("f")[0].status is None
        server.reset(root=server.root)
        try:
            assert tls.recv(100) == b""
        except (ConnectionError, OSError):
            pass


def test_proxy_tunnels_and_records_credentials(server, certs, proxy):
    (server.root / "f").write_bytes(b"through")
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    auth = base64.b64encode(b"user:secret").decode()
    sock.sendall(f"CONNECT 127.0.0.1:{server.port} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                 f"Proxy-Authorization: Basic {auth}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 200")
    answer = probe.get_h1(server.port, certs.ca, ["/client/f"], via=sock)[0]
    assert (answer.status, answer.body) == (200, b"through")
    [req] = proxy.requests()
    assert (req.method, req.target, req.credentials, req.answer) == \
        ("CONNECT", f"127.0.0.1:{server.port}", ("user", "secret"), 200)


@pytest.mark.parametrize("request_line, status", [
    ("CONNECT example.com:443 HTTP/1.1", 403),
    ("GET http://127.0.0.1/ HTTP/1.1", 405),
])
def test_proxy_refuses_other_hosts_and_methods(proxy, request_line, status):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as sock:
        sock.sendall(f"{request_line}\r\n\r\n".encode())
        assert sock.recv(100).startswith(f"HTTP/1.1 {status}".encode())
    assert [r.answer for r in proxy.requests()] == [status]


def test_release_layout_and_signature(server, publish, settings, signing_key):
    files = {"data/a.bin": os.urandom(150_000), "empty.txt": b"", "b.bin": b"x" * 1000}
    rel = publish(files, version="1.2.0", chunk_size=64 * 1024, self_info={"path": "norv-updater"})
    root = server.root
    manifest = rel.manifest
    assert (root / "manifest-1.2.0.json").read_bytes() == (root / "manifest.json").read_bytes() == rel.manifest_bytes
    pub = Ed25519PublicKey.from_public_bytes(base64.b64decode(settings.pubkey or public_key_b64(signing_key)))
    pub.verify(base64.b64decode((root / "manifest-1.2.0.sig").read_bytes()), rel.manifest_bytes)
    assert len((root / "manifest.sig").read_text()) == 88
    index = json.loads((root / "index.json").read_bytes())
    assert index["latest"] == "1.2.0" and index["releases"][0]["manifest"] == "manifest-1.2.0.json"
    assert manifest["self"] == {"path": "norv-updater"}
    for entry in manifest["files"]:
        content = b"".join((root / "chunks" / c["sha256"][:2] / c["sha256"]).read_bytes() for c in entry["chunks"])
        assert content == files[entry["path"]] and entry["sha256"] == sha256_hex(content)
        assert entry["size"] == len(content)
    assert [len(e["chunks"]) for e in manifest["files"]] == [3, 0, 1]


def test_release_tamper_options(server, publish, signing_key):
    rel = publish({"a": b"abc"},
                  manifest=ManifestEdits(upper_digests=True, sizes_as_text=True, rename_keys={"files": "Files"},
                                         edit_bytes=lambda b: BOM + b, after_sign=lambda b: b + b"\n"),
                  signature=SignatureEdits(edit=split_lines(20)))
    assert rel.manifest["Files"][0]["sha256"] == sha256_hex(b"abc").upper()
    assert rel.manifest["Files"][0]["size"] == "3"
    assert (server.root / rel.chunk_names("a")[0]).read_bytes() == b"abc"
    assert rel.manifest_bytes == rel.signed_bytes + b"\n" and rel.signed_bytes.startswith(BOM)
    assert rel.sig_text.count("\r\n") == 5
    signing_key.public_key().verify(base64.b64decode(rel.sig_text.replace("\r\n", "")), rel.signed_bytes)


def test_make_test_key_is_stable(settings, tmp_path):
    script = SUPPORT / "make_test_key.py"
    printed = subprocess.run([sys.executable, script, settings.key], capture_output=True, check=True).stdout
    assert printed.decode() == settings.pubkey and len(printed) == 44
    fresh = tmp_path / "k"
    one = subprocess.run([sys.executable, script, fresh], capture_output=True, check=True).stdout
    two = subprocess.run([sys.executable, script, fresh], capture_output=True, check=True).stdout
    assert one == two and oct(fresh.stat().st_mode & 0o777) == "0o600"


def test_server_cli_serves_and_logs(certs, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "index.json").write_bytes(b"{}")
    faults = tmp_path / "faults.json"
    faults.write_text('{"index.json": [{"status": 404, "times": 1}]}')
    log = tmp_path / "log.jsonl"
    proc = subprocess.Popen([sys.executable, SUPPORT / "norv_server.py", "--root", root, "--port", "0",
                             "--cert", certs.cert, "--key", certs.key, "--log", log, "--faults", faults],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        port = int(re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)/client\n", line).group(1))
        answers = probe.get_h1(port, certs.ca, ["/client/index.json", "/client/index.json"])
        assert [a.status for a in answers] == [404, 200]
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
    assert proc.returncode == 0
    entries = [json.loads(l) for l in log.read_text().splitlines()]
    assert [(e["name"], e["status"], e["protocol"]) for e in entries] == \
        [("index.json", 404, "http/1.1"), ("index.json", 200, "http/1.1")]
