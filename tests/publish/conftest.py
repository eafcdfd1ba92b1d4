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
