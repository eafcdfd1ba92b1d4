"""norv-publish push to a real S3 gateway (Ceph's radosgw), read back with boto3, and served to the
real updater through nginx caching in front of the bucket, as a CDN fronts one."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import harness
from support.object_store import CachingProxy
from test_publish_update import random_bytes, run_publish, tree, write_tree

MIB = 1 << 20
V1 = {"data/big.pak": random_bytes(3 * MIB, 51), "data/small.txt": b"small v1\n", "readme.txt": b"hello\n"}
V2 = {**V1, "data/big.pak": V1["data/big.pak"][:MIB] + b"an edit" + V1["data/big.pak"][MIB:],
      "data/small.txt": b"small v2, longer\n", "data/new.bin": random_bytes(200_000, 52)}


@pytest.fixture
def releases(tmp_path, publisher, settings):
    """A release folder with V1 and then V2, made by norv-publish with the suite's key."""
    folder = tmp_path / "releases"
    for version, files in (("1.0.0", V1), ("1.0.1", V2)):
        src = tmp_path / f"src-{version}"
        write_tree(src, files)
        run_publish(publisher, "release", "--key", settings.key, "--version", version, "--from", src, "--to", folder,
                    "--created-at", "2025-06-01T00:00:00Z")
    return folder


def push(publisher, folder, target, gateway, env=None, **kwargs) -> subprocess.CompletedProcess:
    full = {**os.environ, **gateway.env, **(env or {})}
    full = {k: v for k, v in full.items() if v is not None}
    return subprocess.run([str(publisher), "push", str(folder), target], capture_output=True, env=full,
                          stdin=subprocess.DEVNULL, timeout=300, **kwargs)


def names_the_index_implies(bucket, prefix: str) -> list[str]:
    """Every object that the bucket's index makes a player read, or [] when there is no index."""
    try:
        index = json.loads(bucket.read(prefix + "index.json"))
    except bucket.s3.exceptions.NoSuchKey:
        return []
    names = []
    for release in index["releases"]:
        manifest_name = f"manifest-{release['version']}.json"
        names += [manifest_name, f"manifest-{release['version']}.sig"]
        manifest = json.loads(bucket.read(prefix + manifest_name))
        names += sorted({f"chunks/{c['sha256'][:2]}/{c['sha256']}" for f in manifest["files"] for c in f["chunks"]})
    return names


def test_push_then_update_through_a_caching_proxy(releases, publisher, bucket, s3_gateway, settings, certs, game,
                                                   cdn_port, tmp_path):
    result = push(publisher, releases, bucket.url("game/live"), s3_gateway)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"Pushed 1.0.1 to s3://{bucket.name}/game/live/"
    assert lines[1].startswith("Objects: ") and len(lines) == 2, lines  # nothing else on a pipe
    assert "\r" not in result.stdout.decode()

    # What is in the bucket is the folder, byte for byte, with the headers a CDN goes by.
    objects = bucket.objects("game/live/")
    local = {p.relative_to(releases).as_posix(): p.read_bytes() for p in releases.rglob("*") if p.is_file()}
    assert sorted(objects) == sorted("game/live/" + name for name in local)
    for name, data in local.items():
        assert bucket.read("game/live/" + name) == data, name
    chunk = next(name for name in local if name.startswith("chunks/"))
    assert bucket.head("game/live/" + chunk)["CacheControl"] == "public, max-age=31536000, immutable"
    assert bucket.head("game/live/" + chunk)["ContentType"] == "application/octet-stream"
    assert bucket.head("game/live/index.json")["CacheControl"] == "public, max-age=30"

    bucket.allow_anyone_to_read()
    proxy = CachingProxy(tmp_path / "cdn", cdn_port, certs.cert, certs.key, s3_gateway.endpoint, bucket.name,
                         "game/live")
    try:
        write_tree(game, V1)
        first = harness.run_executable(settings.bin_dir / "norv-updater-e2e-cdn", game, tmp_path / "tmp", certs.ca)
        assert first.status == 0, first.describe()
        assert first.after_banner[:2] == ["Using manifest: manifest-1.0.1.json", "Remote game version: 1.0.1"]
        assert tree(game, skip={harness.EXE_NAME}) == V2
        again = harness.run_executable(settings.bin_dir / "norv-updater-e2e-cdn", game, tmp_path / "tmp", certs.ca)
        assert harness.UP_TO_DATE in again.lines, again.describe()

        # As a player's updater sees it, through the proxy: complete; then a chunk goes missing.
        trust = {"SSL_CERT_FILE": str(certs.ca)}
        check = run_publish(publisher, "verify", "--pubkey", settings.pubkey, proxy.url("client"), "--deep",
                            check=False, env=trust)
        assert check.returncode == 0 and check.stdout.decode().startswith("OK: "), check.stdout.decode()
        bucket.delete("game/live/" + chunk)
        digest = chunk.rsplit("/", 1)[1]
        broken = run_publish(publisher, "verify", "--pubkey", settings.pubkey, proxy.url("direct"), check=False,
                             env=trust)
        assert broken.returncode == 1, broken.stdout.decode()
        assert f"chunk {digest}: missing ({proxy.url('direct')}/{chunk})" in broken.stdout.decode().splitlines()
    finally:
        proxy.stop()


def test_a_push_again_uploads_only_what_changes_with_each_release(releases, publisher, bucket, s3_gateway):
    assert push(publisher, releases, bucket.url(), s3_gateway).returncode == 0
    again = push(publisher, releases, bucket.url(), s3_gateway)
    assert again.returncode == 0, again.stderr.decode()
    # Chunks, manifests and signatures are there already; the fallback pair and the index are
    # written again.
    assert again.stdout.decode().splitlines()[1].startswith("Objects: 3 uploaded ("), again.stdout.decode()


def test_push_killed_at_random_moments_completes_and_players_never_see_a_missing_object(
        tmp_path, publisher, settings, bucket, s3_gateway):
    files = {f"data/f{i}.bin": random_bytes(2 * MIB, 60 + i) for i in range(12)}
    folder = tmp_path / "releases"
    write_tree(tmp_path / "src", files)
    run_publish(publisher, "release", "--key", settings.key, "--version", "2.0", "--from", tmp_path / "src", "--to",
                folder, "--created-at", "2025-06-01T00:00:00Z")
    problems: list[str] = []
    looks = 0
    stop = threading.Event()

    def reader() -> None:
        nonlocal looks
        while not stop.is_set():
            implied = names_the_index_implies(bucket, "")
            there = bucket.objects()  # listed after the index was read: nothing is ever removed
            problems.extend(f"index names {name}, which is missing" for name in implied if name not in there)
            looks += 1

    watcher = threading.Thread(target=reader, daemon=True)
    watcher.start()
    rng = random.Random(7)
    env = {**os.environ, **s3_gateway.env}
    try:
        for _ in range(4):
            proc = subprocess.Popen([str(publisher), "push", "--connections", "2", str(folder), bucket.url()], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.05, 0.6))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)
        done = push(publisher, folder, bucket.url(), s3_gateway)
    finally:
        time.sleep(0.3)
        stop.set()
        watcher.join(30)
    assert done.returncode == 0, done.stderr.decode()
    assert problems == [] and looks > 3
    names = names_the_index_implies(bucket, "")
    assert names and set(names) <= set(bucket.objects())
    local = {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    assert sorted(bucket.objects()) == sorted(local)


def test_refusals_leave_the_bucket_as_players_see_it(releases, publisher, bucket, s3_gateway):
    before = bucket.objects()
    wrong_key = push(publisher, releases, bucket.url(), s3_gateway, env={"AWS_SECRET_ACCESS_KEY": "not the secret"})
    assert wrong_key.returncode == 1
    assert wrong_key.stderr.decode() == \
        f"norv-publish: LIST s3://{bucket.name}/: 403 SignatureDoesNotMatch\n"
    assert "not the secret" not in (wrong_key.stdout + wrong_key.stderr).decode()
    assert s3_gateway.env["AWS_SECRET_ACCESS_KEY"] not in (wrong_key.stdout + wrong_key.stderr).decode()

    no_bucket = push(publisher, releases, "s3://norv-no-such-bucket/x", s3_gateway)
    assert no_bucket.returncode == 1
    assert no_bucket.stderr.decode() == "norv-publish: LIST s3://norv-no-such-bucket/x/: 404 NoSuchBucket\n"

    no_credentials = push(publisher, releases, bucket.url(), s3_gateway, env={"AWS_ACCESS_KEY_ID": None})
    assert no_credentials.returncode == 1
    assert no_credentials.stderr.decode() == "norv-publish: no credentials: set AWS_ACCESS_KEY_ID\n"
    assert bucket.objects() == before

    # A manifest of that name is there with other content: it stays, and no index names the new one.
    bucket.put("manifest-1.0.1.json", b"{}")
    clash = push(publisher, releases, bucket.url(), s3_gateway)
    assert clash.returncode == 1
    assert clash.stderr.decode() == (f"norv-publish: s3://{bucket.name}/manifest-1.0.1.json: exists in the bucket "
                                     "with other content; not replaced\n")
    assert bucket.read("manifest-1.0.1.json") == b"{}"
    assert "index.json" not in bucket.objects()
