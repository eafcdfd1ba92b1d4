#!/usr/bin/python3
"""Runs every command that README.md shows, so that the README cannot drift from the code.

The commands are those of its ```sh blocks and those it quotes inline (`bash ...`, `cmake ...`,
`build/bin/norv-publish ...`, `norv-publish ...`). Placeholders get real values (a key made with
norv-publish keygen, a throwaway game and release folder, files in a scratch folder, a bucket on the
project's S3 gateway and a caching proxy for the CDN) and the long runs short arguments of the same
form (a few seconds of fuzzing, a small benchmark). The command
that runs this check (bash scripts/test.sh) is the one left out.

    /usr/bin/python3 scripts/check_readme.py [--list]

Run from a clean tree after the other test stages (it reconfigures build/ and build-win/ with the
README's settings). Exit status 0 when every command succeeded.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
INLINE = re.compile(r"`((?:bash|cmake|ctest|build/bin/norv-publish|norv-publish) [^`]+)`")
SELF = "bash scripts/test.sh"
# Runs whose README form takes long: the same command with smaller arguments.
SHORTER = {
    "bash scripts/fuzz.sh 600": "bash scripts/fuzz.sh 3",
    "bash bench/run.sh": "bash bench/run.sh --size-mib 16 --big-mib 16 --repeat 1 --big-repeat 1 --settle-s 0",
}


def readme_commands(text: str) -> list[str]:
    """The README's commands in the order they appear, each once."""
    commands: list[str] = []
    in_block = False
    pending = ""
    for line in text.splitlines():
        if line.startswith("```"):
            in_block = line.strip() == "```sh" if not in_block else False
            continue
        if in_block:
            code = line.split(" #", 1)[0].rstrip() if not line.lstrip().startswith("#") else ""
            if code.endswith("\\"):
                pending += code[:-1] + " "
                continue
            code = (pending + code).strip()
            pending = ""
            if code:
                commands.append(code)
        else:
            commands.extend(m.group(1).strip() for m in INLINE.finditer(line))
    seen: set[str] = set()
    return [c for c in commands if not (c in seen or seen.add(c))]


def fill_in(command: str, scratch: Path, pubkey: str) -> str:
    command = SHORTER.get(command, command)
    command = re.sub(r"<[^>]*key[^>]*>", pubkey, command)
    command = re.sub(r"^norv-publish ", "build/bin/norv-publish ", command)
    for word, value in (("release.key", scratch / "release.key"), ("GAMEDIR", scratch / "game"),
                        ("RELEASEDIR", scratch / "release")):
        command = re.sub(rf"(?<![\w/.-]){re.escape(word)}(?![\w/.-])", str(value), command)
    return command


class ObjectStore:
    """For the README's commands on object storage: the project's S3 gateway with a bucket that anyone
    may read, and nginx with TLS in front of it, standing in for the CDN at patch.example.com."""

    BUCKET_URL = "s3://norv-releases"
    CDN_URL = "https://patch.example.com/client"

    def __init__(self, scratch: Path):
        sys.path.insert(0, str(ROOT / "tests"))
        from support.certs import make_certs
        from support.object_store import Bucket, CachingProxy, Gateway
        self.gateway = Gateway.start(scratch / "s3")
        self.bucket = Bucket(self.gateway)
        self.bucket.allow_anyone_to_read()
        certs = make_certs(scratch / "certs")
        port = int(subprocess.run(["bash", "-c", "source scripts/lib.sh; free_port"], cwd=ROOT, check=True,
                                  capture_output=True, text=True).stdout)
        self.proxy = CachingProxy(scratch / "cdn", port, certs.cert, certs.key, self.gateway.endpoint,
                                  self.bucket.name, "live")
        self.env = {**self.gateway.env, "SSL_CERT_FILE": str(certs.ca)}

    def fill_in(self, command: str) -> str:
        if "norv-publish" not in command:
            return command  # a build for patch.example.com stays one
        return command.replace(self.BUCKET_URL, self.bucket.url()).replace(self.CDN_URL, self.proxy.url("client"))

    def stop(self) -> None:
        self.proxy.stop()
        self.gateway.stop()


def main() -> int:
    commands = [c for c in readme_commands((ROOT / "README.md").read_text()) if c != SELF]
    if "--list" in sys.argv:
        print("\n".join(commands))
        return 0
    scratch = Path(tempfile.mkdtemp(prefix="norv-readme-"))
    store = ObjectStore(scratch) if any(ObjectStore.BUCKET_URL in c for c in commands) else None
    (scratch / "game" / "data").mkdir(parents=True)
    (scratch / "game" / "data" / "a.pak").write_bytes(b"game data\n")
    # A key for the placeholders until the README's own keygen command has made one.
    subprocess.run(["cmake", "--build", "build", "--target", "norv-publish"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    keygen = subprocess.run(["build/bin/norv-publish", "keygen", "--out", str(scratch / "placeholder.key")],
                            cwd=ROOT, check=True, capture_output=True, text=True)
    pubkey = keygen.stdout.strip()
    failed = []
    for raw in commands:
        command = fill_in(raw, scratch, pubkey)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if store is not None:
            command = store.fill_in(command)
            env.update(store.env)
        started = time.monotonic()
        print(f"=== readme: {command}", flush=True)
        proc = subprocess.run(["bash", "-c", command], cwd=ROOT, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        took = time.monotonic() - started
        if proc.returncode == 0 and " keygen " in f" {command} ":
            pubkey = proc.stdout.strip().splitlines()[0]  # later commands take the key made here
        if proc.returncode != 0:
            failed.append(raw)
            print(proc.stdout[-4000:])
            print(f"=== readme: FAILED ({proc.returncode}) after {took:.0f} s: {raw}", flush=True)
        else:
            print(f"=== readme: ok in {took:.0f} s", flush=True)
    if store is not None:
        store.stop()
    subprocess.run(["rm", "-rf", "--", str(scratch)], check=False)
    if failed:
        print("README commands that failed:\n  " + "\n  ".join(failed))
        return 1
    print(f"all {len(commands)} README commands worked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
