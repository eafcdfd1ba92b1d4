"""Builds release trees for the local release server: chunks, signed manifests and the index.

    rel = write_release(root, {"data/a.bin": b"...", "readme.txt": b"hi"}, version="1.2.0")

writes, below `root`:
    chunks/<ab>/<sha256>                      every distinct chunk, once
    manifest-<latest>.json, manifest-<latest>.sig   the versioned pair (base64 Ed25519 signature)
    manifest.json, manifest.sig               the fallback pair (same bytes)
    index.json                                {"latest": ..., "releases": [...]}

Three groups of options build the awkward cases in a line:

    ManifestEdits   upper-case digests, sizes written as text, keys in other letter case, extra keys,
                    other bytes than the record's, a changed byte after signing, ...
    SignatureEdits  another signing key, a signature broken over lines or with a byte-order mark, ...
    Layout          no versioned pair, no fallback pair, no index or a custom one, another latest

    write_release(root, files, manifest=ManifestEdits(sizes_as_text=True),
                  signature=SignatureEdits(edit=split_lines(20)), layout=Layout(versioned=False))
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
    """A `SignatureEdits.edit` that breaks the signature text into lines of `width` characters."""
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


@dataclass(frozen=True)
class ManifestEdits:
    """Changes to the manifest, made in the order of the fields: the first four to the record, the
    next two to the bytes that are signed, the last to the bytes served after signing."""
    upper_digests: bool = False     # every sha256 in capitals; the chunks are stored under those names
    sizes_as_text: bool = False     # every size as a JSON string
    edit: Callable[[dict], None] | None = None          # changes the record in place
    rename_keys: dict[str, str] | None = None           # {"files": "Files", ...}, at every level
    text: bytes | None = None                           # signed instead of the record's JSON text
    edit_bytes: Callable[[bytes], bytes] | None = None  # changes the bytes before they are signed
    after_sign: Callable[[bytes], bytes] | None = None  # changes the served bytes after signing

    def edit_record(self, record: dict) -> dict:
        """The record with every record edit but the upper-case digests (see _upper_digests)."""
        if self.sizes_as_text:
            for entry in record["files"]:
                entry["size"] = str(entry["size"])
                for c in entry["chunks"]:
                    c["size"] = str(c["size"])
        if self.edit is not None:
            self.edit(record)
        return _rename_keys(record, self.rename_keys) if self.rename_keys else record

    def to_sign(self, record: dict) -> bytes:
        data = self.text if self.text is not None else \
            (json.dumps(record, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
        return self.edit_bytes(data) if self.edit_bytes is not None else data

    def to_serve(self, signed: bytes) -> bytes:
        return self.after_sign(signed) if self.after_sign is not None else signed


@dataclass(frozen=True)
class SignatureEdits:
    """Changes to the .sig file: the signing key, then the text that replaces the signature, then an
    edit of that text."""
    key: Ed25519PrivateKey | None = None       # signs instead of the release's key
    text: str | bytes | None = None            # served instead of the signature
    edit: Callable[[str], str] | None = None   # changes the text

    def sig_text(self, release_key: Ed25519PrivateKey, signed: bytes) -> str:
        text = sign(self.key or release_key, signed)
        if self.text is not None:
            text = self.text.decode("latin-1") if isinstance(self.text, bytes) else self.text
        return self.edit(text) if self.edit is not None else text


@dataclass(frozen=True)
class Layout:
    """Which files of a release are written."""
    latest: str | None = None    # names the versioned pair and goes into the index; None: the version
    index: bool | dict | bytes | None = True  # True: the usual index.json; a dict or bytes: this one; None: none
    versioned: bool = True       # manifest-<latest>.json and .sig
    fallback: bool = True        # manifest.json and manifest.sig
    chunks: bool = True          # chunks/<ab>/<sha256>

    def index_bytes(self, latest: str) -> bytes | None:
        index = self.index
        if index is True:
            index = {"latest": latest, "releases": [{"version": latest, "manifest": f"manifest-{latest}.json",
                                                     "created_at": CREATED_AT}]}
        if isinstance(index, dict):
            return (json.dumps(index, indent=2) + "\n").encode("utf-8")
        if isinstance(index, (bytes, bytearray)):
            return bytes(index)
        return None


def _upper_digests(record: dict, chunks: dict[str, bytes], file_chunks: dict[str, list[str]]):
    """(record, chunks, file_chunks) with every digest in capitals."""
    for entry in record["files"]:
        entry["sha256"] = entry["sha256"].upper()
        for c in entry["chunks"]:
            c["sha256"] = c["sha256"].upper()
    return (record, {d.upper(): b for d, b in chunks.items()},
            {p: [d.upper() for d in ds] for p, ds in file_chunks.items()})


def _encode_sig(text: str) -> bytes:
    # Latin-1 keeps a text made of bytes as those bytes; anything beyond it goes out as UTF-8.
    return text.encode("latin-1") if all(ord(ch) < 256 for ch in text) else text.encode("utf-8")


def write_release(root: Path | str, files: dict[str, bytes] | None = None, *,
                  version: str = "1.2.0",
                  chunk_size: int = DEFAULT_CHUNK_SIZE,
                  key: Ed25519PrivateKey | None = None,
                  self_info: dict | None = None,
                  modes: dict[str, str] | None = None,
                  manifest: ManifestEdits | None = None,
                  signature: SignatureEdits | None = None,
                  layout: Layout | None = None) -> Release:
    """Writes a release of `files` (in this order) below `root` and returns what was written.

    The manifest names `version`, the chunks are `chunk_size` bytes, `self_info` is its self record
    and `modes` gives files a mode; it is signed with `key` (default: the suite's key). `manifest`,
    `signature` and `layout` change what is written from there (see their classes).
    """
    root = Path(root)
    files = dict(files or {})
    key = key or load_key()
    manifest = manifest or ManifestEdits()
    signature = signature or SignatureEdits()
    layout = layout or Layout()
    latest = version if layout.latest is None else layout.latest

    record, chunks, file_chunks = build_manifest(files, version=version, chunk_size=chunk_size,
                                                 self_info=self_info, modes=modes)
    if manifest.upper_digests:
        record, chunks, file_chunks = _upper_digests(record, chunks, file_chunks)
    record = manifest.edit_record(record)
    signed = manifest.to_sign(record)
    sig_text = signature.sig_text(key, signed)
    served = manifest.to_serve(signed)

    root.mkdir(parents=True, exist_ok=True)
    if layout.chunks:
        for digest, piece in chunks.items():
            target = root / chunk_path(digest)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(piece)
    pairs = []
    if layout.versioned and latest:
        pairs.append(f"manifest-{latest}")
    if layout.fallback:
        pairs.append("manifest")
    for stem in pairs:
        (root / f"{stem}.json").write_bytes(served)
        (root / f"{stem}.sig").write_bytes(_encode_sig(sig_text))
    index = layout.index_bytes(latest)
    if index is not None:
        (root / "index.json").write_bytes(index)

    return Release(root=root, files=files, manifest=copy.deepcopy(record), manifest_bytes=served,
                   signed_bytes=signed, sig_text=sig_text, chunks=chunks,
                   manifest_name=f"manifest-{latest}.json" if layout.versioned and latest else None,
                   index=index, file_chunks=file_chunks)
