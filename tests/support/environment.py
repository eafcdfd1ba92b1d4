"""The environment a program under test starts with: the caller's, less what must never be inherited."""

from __future__ import annotations

import os
from collections.abc import Iterable

# Could send a program elsewhere or change whom it trusts.
NETWORK_VARIABLES = frozenset({"https_proxy", "http_proxy", "all_proxy", "no_proxy", "ssl_cert_file",
                               "ssl_cert_dir", "curl_ca_bundle"})
# Would move the updater's work areas out of the test's own folder.
TEMP_VARIABLES = frozenset({"tmpdir", "tmp", "temp"})


def clean_environment(drop: Iterable[str], values: dict[str, str | None] | None = None) -> dict[str, str]:
    """This process's environment without the variables named in `drop` (lower case; matched in any
    case), then `values` set on top, where a value of None removes that variable."""
    dropped = {name.lower() for name in drop}
    env = {k: v for k, v in os.environ.items() if k.lower() not in dropped}
    for name, value in (values or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env
