"""Fixtures of the publisher's round-trip tests: the end-to-end suite's release server, updater
runner and folders (imported from tests/e2e, unchanged), plus the norv-publish executable."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

import e2e_fixtures  # noqa: E402  (tests/e2e/conftest.py under a name of its own)
from e2e_fixtures import (certs, expected, game, release_server, run_updater, server,  # noqa: E402,F401
                          settings, temp)


@pytest.fixture(scope="session")
def publisher() -> Path:
    tools = os.environ.get("NORV_E2E_TOOLS_DIR")
    if not tools:
        pytest.fail("NORV_E2E_TOOLS_DIR not set: run these tests through ctest (ctest -L publish)", pytrace=False)
    exe = Path(tools) / "norv-publish"
    if not exe.is_file():
        pytest.fail(f"{exe} is missing: build it first (ninja norv-publish)", pytrace=False)
    return exe
