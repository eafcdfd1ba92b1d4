"""Fixtures of the publisher's round-trip tests: the shared release server, updater runner and
folders (tests/support/fixtures.py), plus the norv-publish executable."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

pytest_plugins = ["support.fixtures"]


@pytest.fixture(scope="session")
def publisher() -> Path:
    tools = os.environ.get("NORV_E2E_TOOLS_DIR")
    if not tools:
        pytest.fail("NORV_E2E_TOOLS_DIR not set: run these tests through ctest (ctest -L publish)", pytrace=False)
    exe = Path(tools) / "norv-publish"
    if not exe.is_file():
        pytest.fail(f"{exe} is missing: build it first (ninja norv-publish)", pytrace=False)
    return exe


@pytest.fixture(scope="session")
def s3_gateway(tmp_path_factory):
    """The Ceph S3 gateway, started once for the whole run and stopped by its process ids."""
    from support.object_store import Gateway
    try:
        gateway = Gateway.start(tmp_path_factory.mktemp("s3-gateway"))
    except RuntimeError as e:
        pytest.fail(str(e), pytrace=False)
    yield gateway
    gateway.stop()


@pytest.fixture
def bucket(s3_gateway):
    """A new bucket of this test's own."""
    from support.object_store import Bucket
    return Bucket(s3_gateway)


@pytest.fixture
def cdn_port() -> int:
    port = os.environ.get("NORV_E2E_CDN_PORT")
    if not port:
        pytest.fail("NORV_E2E_CDN_PORT not set: run these tests through ctest (ctest -L publish)", pytrace=False)
    return int(port)
