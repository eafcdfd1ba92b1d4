"""The fixtures every suite shares, as a pytest plugin: a suite's conftest puts tests/ on sys.path and
says `pytest_plugins = ["support.fixtures"]`; it may override any of these with a fixture of its own.

Session: `settings` (from NORV_E2E_*), the test CA and server certificate, the suite's signing key,
one release server on the port the updaters were built with and one CONNECT proxy. Per test:

    server        the release server, reset, serving this test's empty release folder; parametrized
                  over the protocols ("h2": ALPN h2 + http/1.1, "http1": http/1.1 only). A test that
                  needs one protocol says so: @pytest.mark.parametrize("server", ["h2"], indirect=True)
    proxy         the CONNECT proxy, reset
    game          an empty game folder; the updater is put into it (a hard link) for every run
    temp          the folder given to the updater as TMPDIR (its work areas: temp/norv-updater)
    publish       publish(files, **options) writes a release into the server's folder (support.release)
    run_updater   run_updater(variant="e2e", env=None, stdin=None, cwd=None, timeout=60,
                              measure_memory=False, address_space_kib=None) -> RunResult
                  runs norv-updater-e2e[-<variant>] from the game folder
    installed     (exe, env): norv-updater-e2e in the game folder and its environment, to start by hand
    expected      the banner and failure texts the updater should print in this test

A test's tmp_path is removed once the test has passed, and kept when it failed, for a look inside.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from support import harness
from support.certs import make_certs
from support.norv_proxy import ConnectProxy
from support.norv_server import ReleaseServer
from support.release import load_key, write_release

PROTOCOLS = {"h2": ("h2", "http/1.1"), "http1": ("http/1.1",)}
_CALL_PASSED = pytest.StashKey[bool]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.when == "call":
        item.stash[_CALL_PASSED] = report.passed


@pytest.fixture(autouse=True)
def _temp_kept_only_when_failed(request, tmp_path):
    # Set up before, so torn down after, every other per-test fixture: the servers and processes
    # that use the folder have stopped by then.
    yield
    if request.node.stash.get(_CALL_PASSED, False):
        shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture(scope="session")
def settings() -> harness.Settings:
    try:
        return harness.Settings.from_environment()
    except RuntimeError as e:
        pytest.fail(str(e), pytrace=False)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="session")
def signing_key(settings):
    return load_key(settings.key)


@pytest.fixture(scope="session")
def release_server(settings, certs, tmp_path_factory):
    srv = ReleaseServer(tmp_path_factory.mktemp("release-idle"), certs.cert, certs.key, port=settings.port,
                        bind_wait=60)
    try:
        srv.start()
    except RuntimeError as e:
        pytest.fail(f"{e} (port {settings.port}; another build's suite may be using it: configure another "
                    f"{settings.prefix}_PORT)", pytrace=False)
    yield srv
    srv.stop()


@pytest.fixture(params=list(PROTOCOLS))
def server(request, release_server, tmp_path) -> ReleaseServer:
    with release_server.serving(tmp_path / "release", PROTOCOLS[request.param]) as srv:
        yield srv


@pytest.fixture(scope="session")
def proxy_server():
    p = ConnectProxy().start()
    yield p
    p.stop()


@pytest.fixture
def proxy(proxy_server) -> ConnectProxy:
    proxy_server.reset()
    yield proxy_server
    proxy_server.reset()


@pytest.fixture
def game(tmp_path) -> Path:
    folder = tmp_path / "game"
    folder.mkdir()
    return folder


@pytest.fixture
def temp(tmp_path) -> Path:
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder


@pytest.fixture
def publish(server, signing_key):
    """publish(files, **options): a release of `files` on the server (see release.write_release)."""

    def write(files=None, **options):
        options.setdefault("key", signing_key)
        return write_release(server.root, files, **options)

    return write


@pytest.fixture
def installed(settings, certs, game, temp) -> tuple[Path, dict]:
    """(norv-updater-e2e copied into the game folder, the environment it runs with), for a test that
    starts it by hand."""
    exe = harness.install_executable(settings.bin_dir / "norv-updater-e2e", game)
    return exe, harness.updater_environment(temp, certs.ca)


@pytest.fixture
def expected(settings, temp) -> harness.Expected:
    return harness.Expected(settings, temp / "norv-updater")


@pytest.fixture
def run_updater(settings, certs, game, temp):
    def run(variant: str = "e2e", env: dict | None = None, stdin: bytes | None = None,
            cwd: Path | None = None, timeout: float = 60.0, measure_memory: bool = False,
            address_space_kib: int | None = None) -> harness.RunResult:
        name = "norv-updater-e2e" if variant == "e2e" else f"norv-updater-e2e-{variant}"
        problem = None
        try:
            result = harness.run_executable(settings.bin_dir / name, game, temp, certs.ca, env=env, stdin=stdin,
                                            cwd=cwd, timeout=timeout, measure_memory=measure_memory,
                                            address_space_kib=address_space_kib)
        except FileNotFoundError as e:
            problem = str(e)
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode("utf-8", "replace")
            problem = f"{name} still running after {timeout} s; killed. Output so far:\n{out}"
        if problem is not None:
            pytest.fail(problem, pytrace=False)
        assert result.stderr == b"", f"the updater wrote to stderr:\n{result.describe()}"
        return result

    return run
