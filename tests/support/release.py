"""Builds release trees for the local release server: chunks, signed manifests and the index.

    rel = write_release(root, {"data/a.bin": b"...", "readme.txt": b"hi"}, version="1.2.0")

writes, below `root`:
    chunks/<ab>/<sha256>                      every distinct chunk, once
    manifest-<latest>.json, manifest-<latest>.sig   the versioned pair (base64 Ed25519 signature)
    manifest.json, manifest.sig               the fallback pair (same bytes)
    index.json                                {"latest": ..., "releases": [...]}

Keyword options build the awkward cases in a line: another signing key, a signature broken over
lines or with a byte-order mark, a changed byte after signing, upper-case digests, sizes written as
text, keys in other letter case, extra keys, a self record, no index, a custom index, ...
"""

from __future__ import annotations

import base64
import copy
import hashlib
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

BOM = b"\xef\xbb\xbf"
DEFAULT_CHUNK_SIZE = 64 * 1024
CREATED_AT = "2025-01-01T00:00:00Z"


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def load_key(path: Path | str | None = None) -> Ed25519PrivateKey:
    """The suite's signing key (NORV_E2E_KEY unless `path` is given)."""
    path = Path(path or os.environ["NORV_E2E_KEY"])
    key = serialization.load_pem_private_key(path.read_bytes(), password=None)
    assert isinstance(key, Ed25519PrivateKey), f"{path} is not an Ed25519 key"
    return key


def new_key() -> Ed25519PrivateKey:
    return Ed25519PrivateKey.generate()


def public_key_b64(key: Ed25519PrivateKey) -> str:
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def sign(key: Ed25519PrivateKey, data: bytes) -> str:
    """Standard base64 text of the Ed25519 signature of `data` (88 characters)."""
    return base64.b64encode(key.sign(data)).decode("ascii")


def split_lines(width: int, end: str = "\r\n") -> Callable[[str], str]:
    """A `sig_edit` that breaks the signature text into lines of `width` characters."""
    return lambda text: end.join(text[i:i + width] for i in range(0, len(text), width)) + end


def chunk_path(digest: str) -> str:
    """Where a chunk lives below the release root (and, with cacheDir, in the updater's cache)."""
    return f"chunks/{digest[:2]}/{digest}"


def _rename_keys(value, names: dict[str, str]):
    if isinstance(value, dict):
        return {names.get(k, k): _rename_keys(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [_rename_keys(v, names) for v in value]
    return value


@dataclass
class Release:
    root: Path
    files: dict[str, bytes]
    manifest: dict                    # the manifest as written (after every edit)
    manifest_bytes: bytes             # the bytes served (after `after_sign`)
    signed_bytes: bytes               # the bytes the signature covers
    sig_text: str                     # the .sig file's text as served
    chunks: dict[str, bytes]          # digest as named in the manifest -> chunk bytes
    manifest_name: str | None         # "manifest-<latest>.json" when the versioned pair was written
    index: bytes | None               # index.json as served, None when not written
    file_chunks: dict[str, list[str]] = field(default_factory=dict)  # path -> chunk digests in order

    def digest(self, path: str) -> str:
        return sha256_hex(self.files[path])

    def chunk_names(self, path: str | None = None) -> list[str]:
        """Server paths ("chunks/ab/ab...") of one file's chunks, or of all distinct chunks."""
        digests = self.file_chunks[path] if path is not None else list(self.chunks)
        return [chunk_path(d) for d in digests]


def build_manifest(files: dict[str, bytes], *, version: str, chunk_size: int,
                   app_id: str = "norv.client", created_at: str = CREATED_AT,
                   self_info: dict | None = None, modes: dict[str, str] | None = None
                   ) -> tuple[dict, dict[str, bytes], dict[str, list[str]]]:
    """The manifest record for `files` (in their order), its chunks and each file's chunk list."""
    chunks: dict[str, bytes] = {}
    file_chunks: dict[str, list[str]] = {}
    entries = []
    for path, data in files.items():
        listed = []
        for at in range(0, len(data), chunk_size):
            piece = data[at:at + chunk_size]
            digest = sha256_hex(piece)
            chunks.setdefault(digest, piece)
            listed.append({"sha256": digest, "size": len(piece)})
        file_chunks[path] = [c["sha256"] for c in listed]
        entry = {"path": path, "size": len(data), "sha256": sha256_hex(data), "chunks": listed}
        if modes and path in modes:
            entry["mode"] = modes[path]
        entries.append(entry)
    manifest = {"app_id": app_id, "version": version, "created_at": created_at, "files": entries}
    if self_info is not None:
        manifest["self"] = self_info
    return manifest, chunks, file_chunks


def write_release(root: Path | str, files: dict[str, bytes] | None = None, *,
                  version: str = "1.2.0",
                  chunk_size: int = DEFAULT_CHUNK_SIZE,
                  key: Ed25519PrivateKey | None = None,
                  latest: str | None = None,
                  index: bool | dict | bytes | None = True,
                  versioned: bool = True,
                  fallback: bool = True,
                  with_chunks: bool = True,
                  self_info: dict | None = None,
                  modes: dict[str, str] | None = None,
                  upper_digests: bool = False,
                  sizes_as_text: bool = False,
                  edit: Callable[[dict], None] | None = None,
                  rename_keys: dict[str, str] | None = None,
                  manifest_text: bytes | None = None,
                  manifest_edit: Callable[[bytes], bytes] | None = None,
                  sign_key: Ed25519PrivateKey | None = None,
                  sig_text: str | bytes | None = None,
                  sig_edit: Callable[[str], str] | None = None,
                  after_sign: Callable[[bytes], bytes] | None = None) -> Release:
    """Writes a release of `files` below `root` and returns what was written.

    Manifest pipeline, in this order: build the record; `upper_digests` (every sha256 in capitals;
    chunks are then stored under the capital names), `sizes_as_text` (every size as a JSON string);
    `edit(manifest)` to change the record in place; `rename_keys` ({"files": "Files", ...}) at every
    level; serialise (or take `manifest_text` as the exact bytes); `manifest_edit(bytes)`; sign with
    `sign_key` (default `key`, default the suite's key); `sig_text` replaces the signature text and
    `sig_edit(text)` changes it; `after_sign(bytes)` changes the served manifest after signing.

    `latest` (default `version`) names the versioned pair and goes into the index; `index` is True
    for the standard index, a dict or bytes for a custom one, None/False for no index.json.
    """
    root = Path(root)
    files = dict(files or {})
    key = key or load_key()
    latest = version if latest is None else latest

    manifest, chunks, file_chunks = build_manifest(files, version=version, chunk_size=chunk_size,
                                                   self_info=self_info, modes=modes)
    if upper_digests:
        for entry in manifest["files"]:
            entry["sha256"] = entry["sha256"].upper()
            for c in entry["chunks"]:
                c["sha256"] = c["sha256"].upper()
        chunks = {d.upper(): b for d, b in chunks.items()}
        file_chunks = {p: [d.upper() for d in ds] for p, ds in file_chunks.items()}
    if sizes_as_text:
        for entry in manifest["files"]:
            entry["size"] = str(entry["size"])
            for c in entry["chunks"]:
                c["size"] = str(c["size"])
    if edit is not None:
        edit(manifest)
    if rename_keys:
        manifest = _rename_keys(manifest, rename_keys)

    data = manifest_text if manifest_text is not None else \
        (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    if manifest_edit is not None:
        data = manifest_edit(data)
    signature = sign(sign_key or key, data)
    if sig_text is not None:
        signature = sig_text.decode("latin-1") if isinstance(sig_text, bytes) else sig_text
    if sig_edit is not None:
        signature = sig_edit(signature)
    served = after_sign(data) if after_sign is not None else data
    sig_bytes = signature.encode("latin-1") if all(ord(ch) < 256 for ch in signature) \
        else signature.encode("utf-8")

    root.mkdir(parents=True, exist_ok=True)
    if with_chunks:
        for digest, piece in chunks.items():
            target = root / chunk_path(digest)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(piece)
    manifest_name = None
    if versioned and latest:
        manifest_name = f"manifest-{latest}.json"
        (root / manifest_name).write_bytes(served)
        (root / f"manifest-{latest}.sig").write_bytes(sig_bytes)
    if fallback:
        (root / "manifest.json").write_bytes(served)
        (root / "manifest.sig").write_bytes(sig_bytes)
    index_bytes = None
    if index is True:
        index = {"latest": latest,
                 "releases": [{"version": latest, "manifest": f"manifest-{latest}.json", "created_at": CREATED_AT}]}
    if isinstance(index, dict):
        index_bytes = (json.dumps(index, indent=2) + "\n").encode("utf-8")
    elif isinstance(index, (bytes, bytearray)):
        index_bytes = bytes(index)
    if index_bytes is not None:
        (root / "index.json").write_bytes(index_bytes)

    return Release(root=root, files=files, manifest=copy.deepcopy(manifest), manifest_bytes=served,
                   signed_bytes=data, sig_text=signature, chunks=chunks, manifest_name=manifest_name,
                   index=index_bytes, file_chunks=file_chunks)
