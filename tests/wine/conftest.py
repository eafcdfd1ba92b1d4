"""Fixtures of the Wine suite: the Windows updater against the local HTTPS release server.

Session: the test CA and server certificate, the release server on NORV_WINE_PORT (the port the
Windows updaters were built with), a prepared Wine prefix that trusts the test CA through the
Windows root store, and (for message boxes) an Xvfb display. Per test:

    prefix        a copy of the prepared prefix; its wineserver is ended after the test
    game          C:\\game in that prefix (host path), empty
    server        the release server, reset, serving this test's empty release folder
    publish       publish(files, **options) writes a release into the server's folder
    run_updater   run_updater(variant="wine", game=None, env=None, stdin=None, cwd=None, timeout=90)
    expected      the banner and failure lines the updater should print

Settings come from the environment (scripts/test-windows.sh sets them from the build's
wine/settings.env): NORV_WINE_BIN_DIR, NORV_WINE_KEY, NORV_WINE_PORT, NORV_WINE_DISPLAY_HOST.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import harness  # noqa: E402
from certs import make_certs  # noqa: E402
from norv_proxy import ConnectProxy  # noqa: E402
from norv_server import ReleaseServer  # noqa: E402
from release import load_key, write_release  # noqa: E402

import wine  # noqa: E402

EXE_NAME = "norv-updater.exe"


def pytest_collection_modifyitems(config, items):
    reason = wine.wine_available()
    if reason:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=reason))


@dataclass
class Settings:
    bin_dir: Path
    key: Path
    port: int
    display_host: str


@pytest.fixture(scope="session")
def settings() -> Settings:
    missing = [n for n in ("NORV_WINE_BIN_DIR", "NORV_WINE_KEY", "NORV_WINE_PORT") if not os.environ.get(n)]
    if missing:
        pytest.fail(f"{', '.join(missing)} not set: run the suite through scripts/test-windows.sh", pytrace=False)
    return Settings(bin_dir=Path(os.environ["NORV_WINE_BIN_DIR"]), key=Path(os.environ["NORV_WINE_KEY"]),
                    port=int(os.environ["NORV_WINE_PORT"]),
                    display_host=os.environ.get("NORV_WINE_DISPLAY_HOST", "patch.norv.example"))


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="session")
def signing_key(settings):
    return load_key(settings.key)


@pytest.fixture(scope="session")
def release_server(settings, certs, tmp_path_factory):
    srv = ReleaseServer(tmp_path_factory.mktemp("release-idle"), certs.cert, certs.key, port=settings.port)
    srv.start()
    yield srv
    srv.stop()


@pytest.fixture
def server(release_server, tmp_path) -> ReleaseServer:
    root = tmp_path / "release"
    root.mkdir()
    release_server.reset(root=root, protocols=("h2", "http/1.1"))
    yield release_server
    release_server.reset()


@pytest.fixture
def publish(server, signing_key):
    def write(files=None, **options):
        options.setdefault("key", signing_key)
        return write_release(server.root, files, **options)

    return write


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


@pytest.fixture(scope="session")
def template(settings, certs, tmp_path_factory) -> wine.Prefix:
    folder = tmp_path_factory.mktemp("template") / "prefix"
    prefix = wine.build_template(folder, certs.ca, settings.bin_dir)
    yield prefix
    prefix.kill()


@pytest.fixture
def prefix(template, tmp_path) -> wine.Prefix:
    p = template.copy_to(tmp_path / "prefix")
    p.keep_alive()
    yield p
    p.kill()


@pytest.fixture
def game(prefix) -> Path:
    folder = prefix.drive_c / "game"
    folder.mkdir()
    return folder


@pytest.fixture
def run_updater(settings, prefix, game):
    def run(variant: str = "wine", folder: Path | None = None, env: dict | None = None,
            stdin: bytes | None = None, cwd: Path | None = None, timeout: float = 90.0) -> wine.Result:
        target = install_updater(settings, variant, folder or game)
        try:
            return prefix.run([prefix.windows_path(target)], env=env, stdin=stdin, cwd=cwd, timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"updater still running after {timeout} s; killed", pytrace=False)

    return run


def install_updater(settings: Settings, variant: str, folder: Path) -> Path:
    exe = settings.bin_dir / f"norv-updater-{variant}.exe"
    if not exe.is_file():
        pytest.fail(f"{exe} is missing: build it first (scripts/test-windows.sh)", pytrace=False)
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / EXE_NAME
    shutil.copy2(exe, target)
    return target


class Expected:
    def __init__(self, settings: Settings, temp_root: str = wine.TEMP_DIR + "\\norv-updater"):
        self.settings = settings
        self.temp_root = temp_root
        self.base = f"https://127.0.0.1:{settings.port}/client"

    def url(self, name: str) -> str:
        return f"{self.base}/{name}"

    def banner(self, version: str | None = "1.0.3") -> list[str]:
        return harness.banner(self.temp_root, self.settings.display_host, version)


@pytest.fixture
def expected(settings) -> Expected:
    return Expected(settings)


@pytest.fixture(scope="session")
def display(tmp_path_factory):
    """An X display (":N") served by Xvfb for this session, for tests that show message boxes."""
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (apt-get install xvfb xdotool)")
    sockets = Path("/tmp/.X11-unix")
    number = next(n for n in range(47, 200) if not (sockets / f"X{n}").exists() and
                  not Path(f"/tmp/.X{n}-lock").exists())
    log = (tmp_path_factory.mktemp("xvfb") / "xvfb.log").open("wb")
    proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=log, stderr=log)
    deadline = time.monotonic() + 20
    while not (sockets / f"X{number}").exists():
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail(f"Xvfb :{number} did not start", pytrace=False)
        time.sleep(0.1)
    yield f":{number}"
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    log.close()
