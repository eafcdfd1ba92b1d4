"""The end-to-end suite takes every fixture from the shared plugin (tests/support/fixtures.py)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

pytest_plugins = ["support.fixtures"]
