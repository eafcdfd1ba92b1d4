#!/usr/bin/python3
"""Writes the demo game: version 1.0.0 and a changed copy, version 1.0.1.

Usage: make_game.py OLD_DIR NEW_DIR

The same bytes every time (a fixed seed), a few dozen files of some MiB in subfolders. 1.0.1
changes a few of them the way a patch does: bytes inserted in the middle of the big archive (only
the chunks around the insertion change), rewritten maps and configuration, new files, one file
dropped (the updater leaves it in place) and the rest untouched.
"""

import random
import sys
from pathlib import Path

KIB = 1024
MIB = 1024 * KIB


def write(root: Path, rel: str, data: bytes) -> None:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def old_release(rng: random.Random) -> dict:
    files = {
        "data/world.pak": rng.randbytes(12 * MIB),
        "data/sound/music.ogg": rng.randbytes(3 * MIB),
        "config/client.ini": b"[client]\nlanguage=en\nwindowed=1\n",
        "config/servers.txt": b"login.norv.example:7000\n",
        "readme.txt": b"NORV demo game, version 1.0.0\n",
        "data/legacy/old_intro.bik": rng.randbytes(400 * KIB),
    }
    for i in range(12):
        files[f"data/textures/tex{i:02d}.dds"] = rng.randbytes(rng.randint(60, 300) * KIB)
    for i in range(8):
        files[f"data/maps/map{i:02d}.map"] = rng.randbytes(rng.randint(20, 120) * KIB)
    for i in range(6):
        files[f"data/sound/sfx{i:02d}.wav"] = rng.randbytes(rng.randint(30, 90) * KIB)
    return files


def new_release(old: dict, rng: random.Random) -> dict:
    files = dict(old)
    pak = old["data/world.pak"]
    files["data/world.pak"] = pak[:5 * MIB] + b"<patched region of the world archive>" + pak[5 * MIB:]
    files["data/maps/map03.map"] = rng.randbytes(90 * KIB)
    files["config/client.ini"] = b"[client]\nlanguage=en\nwindowed=1\nvsync=1\n"
    files["readme.txt"] = b"NORV demo game, version 1.0.1\n"
    files["data/maps/map08.map"] = rng.randbytes(150 * KIB)
    files["data/textures/tex12.dds"] = rng.randbytes(200 * KIB)
    del files["data/legacy/old_intro.bik"]
    return files


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: make_game.py OLD_DIR NEW_DIR", file=sys.stderr)
        return 2
    rng = random.Random(20250601)
    old = old_release(rng)
    new = new_release(old, rng)
    for root, files in ((Path(sys.argv[1]), old), (Path(sys.argv[2]), new)):
        for rel, data in files.items():
            write(root, rel, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
