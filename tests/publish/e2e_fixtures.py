"""tests/e2e/conftest.py loaded as a plain module, so that its fixtures can be imported here
without two modules named conftest."""

import importlib.util
import sys
from pathlib import Path

_path = Path(__file__).resolve().parent.parent / "e2e" / "conftest.py"
_spec = importlib.util.spec_from_file_location("norv_e2e_conftest", _path)
_module = importlib.util.module_from_spec(_spec)
sys.modules["norv_e2e_conftest"] = _module
_spec.loader.exec_module(_module)

certs = _module.certs
expected = _module.expected
game = _module.game
release_server = _module.release_server
run_updater = _module.run_updater
server = _module.server
settings = _module.settings
temp = _module.temp
