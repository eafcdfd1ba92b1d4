#!/usr/bin/python3
"""Times a full update of a large release: the Windows updater under Wine against the Linux build,
and against the curl tool (same libcurl, OpenSSL and nghttp2) fetching the same chunks under Wine.
The release is the main data set of bench/run.sh: 28 files, in 1 MiB chunks by default.

    NORV_WIN_TARGETS=norv-wine-suite scripts/build-windows.sh -DNORV_BUILD_TESTS=ON -DNORV_BUILD_PUBLISHER=OFF
    set -a; source build-win/wine/settings.env; set +a
    cmake -S . -B /tmp/linux-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
          -DNORV_BASE_URL=https://127.0.0.1:$NORV_WINE_PORT/client -DNORV_PUBKEY=$NORV_WINE_PUBKEY
    ninja -C /tmp/linux-build norv-updater
    tests/wine/bench_update.py --windows build-win/wine/bin/norv-updater-wine.exe \
                               --linux /tmp/linux-build/bin/norv-updater

Both updaters must be built for https://127.0.0.1:<port>/client (NORV_WINE_PORT, default 47453)
and the public key of NORV_WINE_KEY (build-win/wine/test_key); the Linux one trusts the test CA
through SSL_CERT_FILE, the Windows one through the prefix's root store. Each run starts from an
empty game folder and an empty chunk cache; the release is served over HTTP/2 on 127.0.0.1.
The peer is `curl --parallel --parallel-max 6` over every chunk of the release (HTTP/2, or
HTTP/1.1 with --http1), run in the same prefix just before the updater: it only downloads, while
the updater also hashes, assembles and verifies. It is the bin/curl.exe of the dependency prefix
(scripts/build-windows-deps.sh --print) unless --curl names another; --no-curl skips it.
Prints one line per run (with the number of connections the server saw) and the ratios.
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

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from support.certs import make_certs  # noqa: E402
from support.harness import updater_environment  # noqa: E402
from support.norv_server import ReleaseServer  # noqa: E402
from support.release import load_key, write_release  # noqa: E402

import wine  # noqa: E402
from bench import main_files  # noqa: E402  (the main data set of bench/run.sh)


def default_curl() -> Path:
    script = ROOT / "scripts" / "build-windows-deps.sh"
    prefix = subprocess.run(["bash", str(script), "--print"], capture_output=True, text=True, check=True)
    return Path(prefix.stdout.strip()) / "bin" / "curl.exe"


def run_curl(prefix: wine.Prefix, curl: Path, ca: Path, urls: list[str], http1: bool) -> float:
    """Fetches every URL with the curl tool in the prefix, six at a time; returns the seconds taken."""
    shutil.copy2(curl, prefix.drive_c / "curl.exe")
    shutil.copy2(ca, prefix.drive_c / "bench-ca.pem")
    (prefix.drive_c / "peer").mkdir()
    config = "".join(f'url = "{url}"\noutput = "C:\\\\peer\\\\{n}"\n' for n, url in enumerate(urls))
    (prefix.drive_c / "peer.cfg").write_text(config)
    start = time.monotonic()
    result = prefix.run(["C:\\curl.exe", "-sS", "--fail", "--parallel", "--parallel-max", "6",
                         "--http1.1" if http1 else "--http2", "--cacert", "C:\\bench-ca.pem", "-K", "C:\\peer.cfg"],
                        timeout=1800)
    took = time.monotonic() - start
    assert result.status == 0, result.describe()
    assert len(list((prefix.drive_c / "peer").iterdir())) == len(urls)
    shutil.rmtree(prefix.drive_c / "peer")
    return took


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", type=Path, required=True)
    ap.add_argument("--linux", type=Path)
    ap.add_argument("--mib", type=int, default=256, help="size of the release (default 256, as in bench/run.sh)")
    ap.add_argument("--chunk-kib", type=int, default=1024, help="chunk size (default 1024, the publisher's average)")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--port", type=int, default=int(os.environ.get("NORV_WINE_PORT", "47453")))
    ap.add_argument("--key", type=Path, default=Path(os.environ.get("NORV_WINE_KEY", "build-win/wine/test_key")))
    ap.add_argument("--helpers", type=Path, help="folder of add_root_cert.exe (default: beside --windows)")
    ap.add_argument("--http1", action="store_true", help="serve HTTP/1.1 only (default: h2 and http/1.1)")
    ap.add_argument("--curl", type=Path, help="curl.exe for the peer (default: the dependency prefix's)")
    ap.add_argument("--no-curl", action="store_true", help="skip the curl peer")
    args = ap.parse_args()

    curl = None if args.no_curl else (args.curl or default_curl())
    if curl is not None and not curl.is_file():
        ap.error(f"no curl.exe at {curl} (--curl PATH or --no-curl)")

    work = Path(tempfile.mkdtemp(prefix="norv-bench-"))
    try:
        certs = make_certs(work / "certs")
        files = main_files(args.mib)
        write_release(work / "release", files, version="1.2.0", key=load_key(args.key),
                      chunk_size=args.chunk_kib * 1024)
        server = ReleaseServer(work / "release", certs.cert, certs.key, port=args.port).start()
        server.set_protocols(("http/1.1",) if args.http1 else ("h2", "http/1.1"))
        template = wine.build_template(work / "template", certs.ca, args.helpers or args.windows.parent)
        chunk_urls = sorted(f"https://127.0.0.1:{args.port}/client/{p.relative_to(work / 'release').as_posix()}"
                            for p in (work / "release" / "chunks").rglob("*") if p.is_file())
        results: dict[str, list[float]] = {"windows (wine)": [], "curl.exe (wine)": [], "linux": []}
        try:
            for run in range(args.runs):
                prefix = template.copy_to(work / f"prefix-{run}")
                game = prefix.drive_c / "game"
                game.mkdir()
                shutil.copy2(args.windows, game / "norv-updater.exe")
                prefix.run(["cmd", "/c", "exit"], timeout=120)  # wineserver and services up first

                if curl is not None:
                    took = run_curl(prefix, curl, certs.ca, chunk_urls, args.http1)
                    results["curl.exe (wine)"].append(took)
                    print(f"curl.exe (wine) run {run + 1}: {took:.1f} s, {len(server.connections())} connections",
                          flush=True)
                    server.reset()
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
                    start = time.monotonic()
                    proc = subprocess.run([str(linux_game / "norv-updater")], cwd=linux_game,
                                          env=updater_environment(linux_temp, certs.ca),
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
            print(f"{name}: best {took:.1f} s for {args.mib} MiB in {args.chunk_kib} KiB chunks "
                  f"({args.mib / took:.0f} MiB/s)")
        if "linux" in best:
            print(f"ratio windows/linux: {best['windows (wine)'] / best['linux']:.2f}")
        if "curl.exe (wine)" in best:
            print(f"ratio windows/curl.exe, both under wine: {best['windows (wine)'] / best['curl.exe (wine)']:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
