#!/usr/bin/python3
"""Creates the end-to-end suite's Ed25519 signing key once and prints its public key.

Usage: make_test_key.py KEYFILE

KEYFILE is written (PEM, PKCS#8, mode 0600) only when it does not exist yet, so the
updaters built with the printed key keep matching it. The public key is printed as the
44-character standard base64 text of its 32 raw bytes, with no line end.
"""

import base64
import os
import sys
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def load_or_create(path: Path) -> Ed25519PrivateKey:
    if path.exists():
        key = serialization.load_pem_private_key(path.read_bytes(), password=None)
        if not isinstance(key, Ed25519PrivateKey):
            raise SystemExit(f"{path}: not an Ed25519 private key")
        return key
    path.parent.mkdir(parents=True, exist_ok=True)
    key = Ed25519PrivateKey.generate()
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    tmp = path.with_name(path.name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    os.replace(tmp, path)
    return key


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: make_test_key.py KEYFILE", file=sys.stderr)
        return 2
    key = load_or_create(Path(sys.argv[1]))
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    sys.stdout.write(base64.b64encode(raw).decode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
