#!/usr/bin/python3
"""Times a full update of a large release: the Windows updater under Wine against the Linux build.

    bench_update.py --windows build-win/wine/bin/norv-updater-wine.exe \
                    --linux /tmp/linux-build/bin/norv-updater --mib 300

Both updaters must be built for https://127.0.0.1:<port>/client (NORV_WINE_PORT, default 47453)
and the public key of NORV_WINE_KEY (build-win/wine/test_key); the Linux one trusts the test CA
through SSL_CERT_FILE, the Windows one through the prefix's root store. Each run starts from an
empty game folder and an empty chunk cache; the release is served over HTTP/2 on 127.0.0.1.
Prints one line per run (with the number of connections the server saw) and the ratio.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from certs import make_certs  # noqa: E402
from norv_server import ReleaseServer  # noqa: E402
from release import load_key, write_release  # noqa: E402

import wine  # noqa: E402


def release_files(mib: int, file_mib: int = 16) -> dict[str, bytes]:
    files = {}
    left = mib
    n = 0
    while left > 0:
        size = min(file_mib, left)
        files[f"data/pack-{n:03d}.bin"] = os.urandom(size * 1024 * 1024)
        left -= size
        n += 1
    return files


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", type=Path, required=True)
    ap.add_argument("--linux", type=Path)
    ap.add_argument("--mib", type=int, default=300)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--port", type=int, default=int(os.environ.get("NORV_WINE_PORT", "47453")))
    ap.add_argument("--key", type=Path, default=Path(os.environ.get("NORV_WINE_KEY", "build-win/wine/test_key")))
    ap.add_argument("--helpers", type=Path, help="folder of add_root_cert.exe (default: beside --windows)")
    ap.add_argument("--http1", action="store_true", help="serve HTTP/1.1 only (default: h2 and http/1.1)")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="norv-bench-"))
    try:
        certs = make_certs(work / "certs")
        files = release_files(args.mib)
        write_release(work / "release", files, version="1.2.0", key=load_key(args.key))
        server = ReleaseServer(work / "release", certs.cert, certs.key, port=args.port).start()
        server.set_protocols(("http/1.1",) if args.http1 else ("h2", "http/1.1"))
        template = wine.build_template(work / "template", certs.ca, args.helpers or args.windows.parent)
        results: dict[str, list[float]] = {"windows (wine)": [], "linux": []}
        try:
            for run in range(args.runs):
                prefix = template.copy_to(work / f"prefix-{run}")
                game = prefix.drive_c / "game"
                game.mkdir()
                shutil.copy2(args.windows, game / "norv-updater.exe")
                prefix.run(["cmd", "/c", "exit"], timeout=120)  # wineserver and services up first
                start = time.monotonic()
                result = prefix.run([prefix.windows_path(game / "norv-updater.exe")], timeout=1800)
                took = time.monotonic() - start
                assert result.status == 0, result.describe()
                results["windows (wine)"].append(took)
                print(f"windows (wine) run {run + 1}: {took:.1f} s, {len(server.connections())} connections",
                      flush=True)
                server.reset()
                prefix.kill()
                shutil.rmtree(prefix.path)

                if args.linux:
                    linux_game = work / f"linux-game-{run}"
                    linux_temp = work / f"linux-temp-{run}"
                    linux_game.mkdir()
                    linux_temp.mkdir()
                    shutil.copy2(args.linux, linux_game / "norv-updater")
                    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
                    env.update({"TMPDIR": str(linux_temp), "SSL_CERT_FILE": str(certs.ca)})
                    start = time.monotonic()
                    proc = subprocess.run([str(linux_game / "norv-updater")], cwd=linux_game, env=env,
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=1800)
                    took = time.monotonic() - start
                    assert proc.returncode == 0, proc.stdout.decode("utf-8", "replace")
                    results["linux"].append(took)
                    print(f"linux run {run + 1}: {took:.1f} s, {len(server.connections())} connections", flush=True)
                    server.reset()
                    shutil.rmtree(linux_game)
                    shutil.rmtree(linux_temp)
        finally:
            server.stop()
            template.kill()
        best = {name: min(times) for name, times in results.items() if times}
        for name, took in best.items():
            print(f"{name}: best {took:.1f} s for {args.mib} MiB ({args.mib / took:.0f} MiB/s)")
        if len(best) == 2:
            print(f"ratio windows/linux: {best['windows (wine)'] / best['linux']:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
