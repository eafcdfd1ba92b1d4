"""The GoogleTest programs of the Windows host code, each run in a prefix of its own."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest


@pytest.mark.parametrize("program", ["env_win_test", "host_win_test"])
def test_unit_program_passes(prefix, program):
    unit_dir = Path(os.environ.get("NORV_WINE_UNIT_DIR", ""))
    exe = unit_dir / f"{program}.exe"
    if not exe.is_file():
        pytest.fail(f"{exe} is missing: build it first (scripts/test-windows.sh)", pytrace=False)
    target = prefix.drive_c / "unit" / exe.name
    target.parent.mkdir()
    shutil.copy2(exe, target)
    # A zone without daylight saving time, so that local time has one known offset (+08:00).
    result = prefix.run([prefix.windows_path(target), "--gtest_brief=0"], env={"TZ": "Asia/Taipei"},
                        cwd=target.parent, timeout=300)
    output = result.stdout.decode("utf-8", "replace")
    assert result.status == 0, output
    assert "[  PASSED  ]" in output and "[  FAILED  ]" not in output, output
