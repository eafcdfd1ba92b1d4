"""The updater behind an HTTPS proxy taken from the environment."""

import socket

import pytest

from support.harness import DONE, failure_message

SECRET = "s3cr3t-Pa55"


def assert_no_secret(result):
    assert SECRET.encode() not in result.stdout, result.describe()
    assert result.crash_log is None or SECRET.encode() not in result.crash_log
    assert SECRET.encode() not in result.stderr


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy"])
def test_every_request_goes_through_the_proxy(server, proxy, publish, run_updater, game, variable):
    files = {"data/a.bin": b"A" * 5000, "b.bin": b"B" * 3000}
    rel = publish(files, chunk_size=1024)
    result = run_updater(env={variable: proxy.url("user", SECRET)})
    assert result.status == 0 and result.lines[-1] == DONE, result.describe()
    assert {p: (game / p).read_bytes() for p in files} == files
    tunnels = proxy.requests()
    assert tunnels, "the proxy saw no request"
    assert {(t.method, t.target, t.answer) for t in tunnels} == {("CONNECT", f"127.0.0.1:{server.port}", 200)}
    assert {t.credentials for t in tunnels} == {("user", SECRET)}
    # Each tunnel carries one TLS connection; no connection reached the server another way.
    assert len(server.connections()) == len(tunnels)
    assert server.count("chunks/*") == len(rel.chunks)
    assert_no_secret(result)


def test_secret_stays_out_of_failure_output(server, proxy, run_updater, expected):
    result = run_updater(env={"HTTPS_PROXY": proxy.url("user", SECRET)})
    assert failure_message(result).startswith("get index.json failed: ")
    assert len(proxy.requests()) >= 1
    assert_no_secret(result)


def test_rejected_proxy_credentials_fail_without_revealing_them(server, proxy, publish, run_updater):
    publish({})
    proxy.reset(require_auth=("user", "another-password"))
    result = run_updater(env={"HTTPS_PROXY": proxy.url("user", SECRET)})
    failure_message(result)
    assert {t.answer for t in proxy.requests()} == {407}
    assert server.connections() == []
    assert_no_secret(result)


def test_unreachable_proxy_fails_without_revealing_the_secret(server, publish, run_updater):
    publish({})
    with socket.socket() as s:  # a port that nothing listens on once closed
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    result = run_updater(env={"HTTPS_PROXY": f"http://user:{SECRET}@127.0.0.1:{port}"})
    failure_message(result)
    assert server.connections() == []
    assert_no_secret(result)


@pytest.mark.parametrize("env", [
    {"HTTPS_PROXY": "PROXY", "NO_PROXY": "127.0.0.1"},
    {"https_proxy": "PROXY", "no_proxy": "127.0.0.1"},
    {"HTTP_PROXY": "PROXY"},  # only for http URLs
], ids=["NO_PROXY", "no_proxy", "HTTP_PROXY-only"])
def test_direct_connection_when_the_proxy_does_not_apply(server, proxy, publish, run_updater, env):
    publish({})
    env = {k: proxy.url("user", SECRET) if v == "PROXY" else v for k, v in env.items()}
    result = run_updater(env=env)
    assert result.status == 0, result.describe()
    assert proxy.requests() == []
    assert len(server.connections()) >= 1
