"""Fixtures of the Wine suite: the Windows updater against the local HTTPS release server.

The shared fixtures (tests/support/fixtures.py) give the test CA and server certificate, the signing
key, the release server on NORV_WINE_PORT (the port the Windows updaters were built with), the
CONNECT proxy (`proxy`) and `publish`. Here: the suite's settings, a prepared Wine prefix that trusts
the test CA through the Windows root store, and (for message boxes) an Xvfb display. Per test:

    prefix        a copy of the prepared prefix; its wineserver is ended after the test
    game          C:\\game in that prefix (host path), empty
    server        the release server, reset, serving this test's empty release folder (h2 and http/1.1)
    publish       publish(files, **options) writes a release into the server's folder
    run_updater   run_updater(variant="wine", game=None, env=None, stdin=None, cwd=None, timeout=90)
    expected      the banner and failure lines the updater should print

Settings come from the environment (scripts/test-windows.sh sets them from the build's
wine/settings.env): NORV_WINE_BIN_DIR, NORV_WINE_KEY, NORV_WINE_PORT, NORV_WINE_DISPLAY_HOST.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support import harness  # noqa: E402

import wine  # noqa: E402

pytest_plugins = ["support.fixtures"]

EXE_NAME = "norv-updater.exe"


def pytest_collection_modifyitems(config, items):
    reason = wine.wine_available()
    if reason:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session")
def settings() -> harness.Settings:
    try:
        return harness.Settings.from_environment("NORV_WINE", "scripts/test-windows.sh")
    except RuntimeError as e:
        pytest.fail(str(e), pytrace=False)


@pytest.fixture
def server(release_server, tmp_path):
    """Not parametrized: both protocols by ALPN, as a player's server offers them."""
    with release_server.serving(tmp_path / "release") as srv:
        yield srv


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


def install_updater(settings: harness.Settings, variant: str, folder: Path) -> Path:
    try:
        return harness.install_executable(settings.bin_dir / f"norv-updater-{variant}.exe", folder, EXE_NAME,
                                          "scripts/test-windows.sh")
    except FileNotFoundError as e:
        pytest.fail(str(e), pytrace=False)


@pytest.fixture
def expected(settings) -> harness.Expected:
    return harness.Expected(settings, wine.TEMP_DIR + "\\norv-updater")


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
