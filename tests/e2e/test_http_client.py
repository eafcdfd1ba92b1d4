"""The HTTP client on its own, driven through the http_probe tool against the local release server.

http_probe fetches its URLs with the real client (each URL from its own thread, all at once, unless
--sequential) and prints one JSON line per URL: url, ok, status, bytes, sha256, error, timeout.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from support.environment import NETWORK_VARIABLES, clean_environment

H2_ONLY = pytest.mark.parametrize("server", ["h2"], indirect=True)
HTTP1_ONLY = pytest.mark.parametrize("server", ["http1"], indirect=True)
RESET_TEXT = "stream error: stream ID 1; INTERNAL_ERROR; received from peer"


def tools_dir() -> Path:
    folder = os.environ.get("NORV_E2E_TOOLS_DIR")
    if not folder:
        pytest.fail("NORV_E2E_TOOLS_DIR not set: run the suite through ctest", pytrace=False)
    return Path(folder)


@pytest.fixture
def probe(certs):
    """probe(*urls, env=None, trust=True, timeout_ms=None, sequential=False) -> [result dict, ...]"""

    exe = tools_dir() / "http_probe"
    if not exe.is_file():
        pytest.fail(f"{exe} is missing: build it first (ninja http_probe)", pytrace=False)

    def run(*urls, env=None, trust=True, timeout_ms=None, sequential=False, deadline=60):
        trusted = {"SSL_CERT_FILE": str(certs.ca)} if trust else {}
        full_env = clean_environment(NETWORK_VARIABLES, {**trusted, **(env or {})})
        args = [str(exe)]
        if timeout_ms is not None:
            args += ["--timeout-ms", str(timeout_ms)]
        if sequential:
            args.append("--sequential")
        proc = subprocess.run(args + list(urls), env=full_env, capture_output=True, timeout=deadline)
        assert proc.returncode == 0 and proc.stderr == b"", proc
        results = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        assert [r["url"] for r in results] == list(urls)
        return results

    return run


def put(server, name: str, data: bytes) -> str:
    """Writes `data` as `name` into the server's release folder; returns its URL."""
    path = server.root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return server.url(name)


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def protocol(server) -> str:
    return "h2" if "h2" in server.protocols else "http/1.1"


def test_concurrent_requests_share_one_h2_connection_or_fall_back_to_http1(server, probe):
    files = {f"chunks/f{i}": os.urandom(300_000 + i) for i in range(6)}
    urls = [put(server, name, data) for name, data in files.items()]
    results = probe(*urls)
    for r, data in zip(results, files.values()):
        assert (r["ok"], r["status"], r["bytes"], r["sha256"]) == (True, "200 OK", len(data), sha(data)), r
    requests = server.requests("chunks/*")
    assert len(requests) == 6
    assert {q.protocol for q in requests} == {protocol(server)}
    conns = server.connections()
    assert {c.alpn for c in conns} == {protocol(server)}
    if protocol(server) == "h2":
        assert len(conns) == 1, conns
        assert len({q.stream for q in requests}) == 6
    else:
        assert 1 <= len(conns) <= 6


def test_gzip_answer_is_decoded(server, probe):
    data = b"compressible text " * 5000
    url = put(server, "index.json", data)
    server.fault("index.json", gzip=True)
    [r] = probe(url)
    assert (r["ok"], r["bytes"], r["sha256"]) == (True, len(data), sha(data)), r
    assert "gzip" in server.requests("index.json")[0].header("accept-encoding")


@pytest.mark.parametrize("status, reason, h2_text, h1_text", [
    (204, None, "204 No Content", "204 No Content"),
    (304, None, "304 Not Modified", "304 Not Modified"),
    (404, None, "404 Not Found", "404 Not Found"),
    (503, "Come Back Later", "503 Service Unavailable", "503 Come Back Later"),
])
def test_answers_other_than_200_fail_with_their_status_text(server, probe, status, reason, h2_text, h1_text):
    url = put(server, "index.json", b"{}")
    server.fault("index.json", status=status, reason=reason)
    [r] = probe(url)
    text = h2_text if protocol(server) == "h2" else h1_text
    assert (r["ok"], r["error"], r["timeout"]) == (False, f"GET {url}: {text}", False), r


def test_redirect_chain_is_followed_and_the_tenth_redirect_ends_it(server, probe):
    data = b"at the end of the chain"
    url9 = put(server, "nine", data)
    url10 = put(server, "ten", data)
    server.fault("nine", redirects=9)
    server.fault("ten", redirects=10, redirect_status=307)
    ok, stopped = probe(url9, url10)
    assert (ok["ok"], ok["sha256"]) == (True, sha(data)), ok
    assert server.count("nine") == 10
    assert (stopped["ok"], stopped["error"]) == (False, f'Get "{url10}": stopped after 10 redirects'), stopped
    assert server.count("ten") == 10


def test_redirect_to_another_scheme_is_refused(server, probe):
    url = put(server, "index.json", b"{}")
    server.fault("index.json", location="ftp://127.0.0.1/index.json", status=302)
    [r] = probe(url)
    assert not r["ok"] and r["error"].startswith(f'Get "{url}": '), r
    assert not r["timeout"]
    assert server.count("index.json") == 1


@H2_ONLY
def test_stream_reset_with_internal_error(server, probe):
    before = put(server, "before", b"x" * 1000)
    during = put(server, "during", b"y" * 500_000)
    server.fault("before", reset=2, times=1)
    server.fault("during", reset=2, reset_after=300_000, times=1)
    first, second = probe(before, during)
    [first_req], [second_req] = server.requests("before"), server.requests("during")
    reset1 = f"stream error: stream ID {first_req.stream}; INTERNAL_ERROR; received from peer"
    reset2 = f"stream error: stream ID {second_req.stream}; INTERNAL_ERROR; received from peer"
    assert (first["ok"], first["error"]) == (False, f'Get "{before}": {reset1}'), first
    # Reset after the head: the body read fails (libcurl may report it before handing over the head).
    assert not second["ok"] and second["error"] in (reset2, f'Get "{during}": {reset2}'), second
    assert not first["timeout"] and not second["timeout"]


@H2_ONLY
def test_request_after_a_stream_error_still_uses_h2(server, probe):
    url = put(server, "index.json", b"after the reset")
    server.fault("index.json", reset=2, times=1)
    first, second = probe(url, url, sequential=True)
    assert not first["ok"] and first["error"].endswith(RESET_TEXT), first
    assert (second["ok"], second["sha256"]) == (True, sha(b"after the reset")), second
    assert [q.protocol for q in server.requests("index.json")] == ["h2", "h2"]


def test_body_cut_short_is_a_read_error(server, probe):
    url = put(server, "chunk", b"z" * 50_000)
    server.fault("chunk", cut_after=1000, cut_mode="close")
    [r] = probe(url)
    assert not r["ok"] and not r["timeout"], r
    assert "INTERNAL_ERROR" not in r["error"]


def test_time_out_before_the_head_and_while_reading_the_body(server, probe):
    hang = put(server, "hang", b"never sent")
    slow = put(server, "slow", b"s" * 100_000)
    server.fault("hang", hang=True)
    server.fault("slow", slow=0.2, slow_piece=100)
    head, body = probe(hang, slow, timeout_ms=3000)
    assert head["timeout"] and not head["ok"], head
    assert head["error"].startswith(f'Get "{hang}": '), head
    assert head["error"].endswith(" (Client.Timeout exceeded while awaiting headers)"), head
    assert body["timeout"] and not body["ok"], body
    assert not body["error"].startswith("Get "), body
    assert body["error"].endswith(" (Client.Timeout or context cancellation while reading body)"), body
    assert body["status"] == "200 OK"


@H2_ONLY
def test_server_certificate_must_be_trusted(server, probe, certs, tmp_path):
    url = put(server, "index.json", b"{}")
    [untrusted] = probe(url, trust=False)
    assert not untrusted["ok"] and untrusted["error"].startswith(f'Get "{url}": '), untrusted
    assert "certificate" in untrusted["error"].lower()

    # The CA in a hashed certificate folder named by SSL_CERT_DIR.
    folder = tmp_path / "certdir"
    folder.mkdir()
    shutil.copy(certs.ca, folder / "ca.pem")
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    [trusted] = probe(url, trust=False, env={"SSL_CERT_DIR": str(folder)})
    assert trusted["ok"], trusted


@H2_ONLY
@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy"])
def test_https_goes_through_the_connect_proxy(server, proxy, probe, variable):
    urls = [put(server, f"chunks/p{i}", os.urandom(20_000)) for i in range(3)]
    results = probe(*urls, env={variable: proxy.url("user", "pa55word")})
    assert all(r["ok"] for r in results), results
    tunnels = proxy.requests()
    assert {(t.method, t.target, t.answer) for t in tunnels} == {("CONNECT", f"127.0.0.1:{server.port}", 200)}
    assert {t.credentials for t in tunnels} == {("user", "pa55word")}
    # HTTP/2 through the tunnel: the three requests shared one connection.
    assert len(tunnels) == len(server.connections()) == 1


@H2_ONLY
@pytest.mark.parametrize("env", [
    {"NO_PROXY": "127.0.0.1"},
    {"no_proxy": "localhost,127.0.0.1"},
    {"NO_PROXY": "*"},
], ids=["upper", "lower", "star"])
def test_no_proxy_hosts_are_reached_directly(server, proxy, probe, env):
    url = put(server, "index.json", b"{}")
    [r] = probe(url, env={"HTTPS_PROXY": proxy.url(), **env})
    assert r["ok"], r
    assert proxy.requests() == []


@H2_ONLY
def test_http_proxy_is_not_used_for_https(server, proxy, probe):
    url = put(server, "index.json", b"{}")
    [r] = probe(url, env={"HTTP_PROXY": proxy.url()})
    assert r["ok"], r
    assert proxy.requests() == []


@H2_ONLY
def test_rejected_proxy_credentials_stay_out_of_the_error(server, proxy, probe):
    url = put(server, "index.json", b"{}")
    proxy.reset(require_auth=("user", "right-password"))
    [r] = probe(url, env={"HTTPS_PROXY": proxy.url("user", "wrong-s3cret")})
    assert not r["ok"] and r["error"].startswith(f'Get "{url}": '), r
    assert "wrong-s3cret" not in r["error"]
    assert {t.answer for t in proxy.requests()} == {407}
    assert server.connections() == []
