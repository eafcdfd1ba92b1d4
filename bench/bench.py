#!/usr/bin/python3
"""Measures the updater against peer tools and prints figures, ratios and whether each target holds.

Started by bench/run.sh, which builds the updater for https://127.0.0.1:<port>/client with the
bench's key and passes both here. This script makes the certificates, the release trees (with
tests/support/release.py), starts nginx on the port, runs the measurements and stops nginx again.

    bench.py --updater BIN --key KEYFILE --port N --work DIR [--size-mib N] [--big-mib N]
             [--chunk-kib N] [--repeat N] [--keep]

Exit status: 0 when every run worked (whether or not a target holds), 1 when something broke.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

from common import (DONE, EXE_NAME, MIB, RSS_LIMIT_MIB, UP_TO_DATE, BenchError, Nginx, Row, Sample, check_run,
                    curl_chunks, fresh_work_folder, make_certs, mbs, median, peak_rss_kib, print_machine, print_table,
                    quiet, read_all, remove_data, run_main, run_timed, spread, time_v, updater_env, usable_cores)

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import release  # noqa: E402  (tests/support/release.py: the release builder)


# ---------------------------------------------------------------------------------------------
# Data sets

def main_files(total_mib: int) -> dict[str, bytes]:
    """About `total_mib` MiB of random game data: half in four large files, most of the rest in
    sixteen middle-sized ones, and eight small files; sizes are not multiples of a chunk."""
    total = total_mib * MIB
    sizes = {f"data/pack{i}.pak": total // 8 + 4099 * i for i in range(4)}
    sizes.update({f"data/maps/map{i:02d}.dat": total // 32 - 8191 * i for i in range(15)})
    small = {f"ui/icon{i}.png": 1000 + 9000 * i for i in range(8)}
    sizes["data/maps/map15.dat"] = max(1, total - sum(sizes.values()) - sum(small.values()))
    sizes.update(small)
    return {path: os.urandom(size) for path, size in sizes.items()}


@dataclass
class ReleaseSet:
    name: str
    root: Path
    file_order: list[str]                     # manifest order
    file_sizes: dict[str, int]
    file_digests: dict[str, str]
    file_chunks: dict[str, list[str]]         # path -> chunk digests in order
    chunk_sizes: dict[str, int]               # every distinct chunk

    @property
    def total_bytes(self) -> int:
        return sum(self.file_sizes.values())

    @property
    def chunk_bytes(self) -> int:
        return sum(self.chunk_sizes.values())


def write_release(root: Path, name: str, files: dict[str, bytes], chunk_size: int, key) -> ReleaseSet:
    rel = release.write_release(root, files, version=f"9.0.0-{name}", chunk_size=chunk_size, key=key)
    out = ReleaseSet(name=name, root=root, file_order=list(files),
                     file_sizes={p: len(b) for p, b in files.items()},
                     file_digests={p: rel.digest(p) for p in files},
                     file_chunks=dict(rel.file_chunks),
                     chunk_sizes={d: len(b) for d, b in rel.chunks.items()})
    quiet(["chmod", "-R", "a+rX", str(root)])
    return out


# ---------------------------------------------------------------------------------------------
# The updater and its peers

class Updater:
    """The built updater, copied into a game folder, with TMPDIR in the bench's work folder; each
    run starts after a pause of `settle_s`."""

    def __init__(self, exe: Path, game: Path, tmp: Path, ca_file: Path, logs: Path, settle_s: float):
        self.game, self.tmp, self.logs, self.settle_s = game, tmp, logs, settle_s
        game.mkdir(parents=True, exist_ok=True)
        tmp.mkdir(parents=True, exist_ok=True)
        self.exe = game / EXE_NAME
        shutil.copy2(exe, self.exe)
        self.env = updater_env(tmp, ca_file)
        self.runs = 0

    @property
    def cache(self) -> Path:
        return self.tmp / "norv-updater" / "cache" / "chunks"

    def chunk_file(self, digest: str) -> Path:
        return self.cache / digest[:2] / digest

    def clear_work_areas(self) -> None:
        shutil.rmtree(self.tmp / "norv-updater", ignore_errors=True)

    def remove_game_files(self) -> None:
        for entry in self.game.iterdir():
            if entry.name == EXE_NAME:
                continue
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()

    def run(self, label: str, expect: str, wrap: list[str] | None = None) -> Sample:
        """One timed run that must print the line `expect`."""
        self.runs += 1
        sample = run_timed((wrap or []) + [str(self.exe)], settle_s=self.settle_s, cwd=self.game, env=self.env,
                           stdout_file=self.logs / f"updater-{self.runs:02d}-{label}.txt")
        return check_run(sample, label, expect)


def check_game(game: Path, rel: ReleaseSet) -> None:
    """Every file of the release is in the game folder with its size and digest."""
    for path in rel.file_order:
        local = game / path
        if not local.is_file() or local.stat().st_size != rel.file_sizes[path]:
            raise BenchError(f"{local} is missing or has the wrong size after the update")
        h = hashlib.sha256()
        with open(local, "rb") as f:
            while block := f.read(MIB):
                h.update(block)
        if h.hexdigest() != rel.file_digests[path]:
            raise BenchError(f"{local} differs from the release after the update")


def curl_fetch(rel: ReleaseSet, port: int, ca_file: Path, out: Path, work: Path, settle_s: float) -> Sample:
    """curl --parallel --parallel-max 6 --http2 fetching every chunk of `rel` into files in `out`."""
    sample = curl_chunks(port, ca_file, rel.chunk_sizes, out, work / "curl-chunks.conf", settle_s)
    got = sum((out / d).stat().st_size for d in rel.chunk_sizes)
    if got != rel.chunk_bytes:
        raise BenchError(f"curl wrote {got} bytes, expected {rel.chunk_bytes}")
    return sample


def pipeline_assemble(rel: ReleaseSet, updater: Updater, out: Path, work: Path, settle_s: float) -> Sample:
    """Per file: cat <its chunks in order> | tee <out file> | openssl dgst -sha256, all files in one
    shell script; the digests are checked afterwards, outside the timing."""
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    digests = work / "pipeline-digests.txt"
    script = ["set -e -o pipefail", f": > {shlex.quote(str(digests))}"]
    for path in rel.file_order:
        (out / path).parent.mkdir(parents=True, exist_ok=True)
        chunks = " ".join(shlex.quote(str(updater.chunk_file(d))) for d in rel.file_chunks[path])
        script.append(f"cat {chunks} | tee {shlex.quote(str(out / path))} | openssl dgst -sha256 -r "
                      f">> {shlex.quote(str(digests))}")
    script_file = work / "pipeline.sh"
    script_file.write_text("\n".join(script) + "\n")
    sample = run_timed(["bash", str(script_file)], settle_s=settle_s, env={"PATH": "/usr/bin:/bin"})
    if sample.status != 0:
        raise BenchError(f"the peer pipeline failed (exit status {sample.status}):\n{sample.text()}")
    got = [line.split()[0] for line in digests.read_text().splitlines()]
    if got != [rel.file_digests[p] for p in rel.file_order]:
        raise BenchError("the peer pipeline's digests differ from the release")
    return sample


def hash_files_peer(paths: list[Path], settle_s: float) -> Sample:
    """openssl dgst -sha256 over the same files, one process (a peer that also reads the files)."""
    return run_timed(["openssl", "dgst", "-sha256", "-r"] + [str(p) for p in paths], settle_s=settle_s,
                     env={"PATH": "/usr/bin:/bin"})


def openssl_speed() -> tuple[float, str]:
    """MB/s (10^6 bytes per second of CPU user time) of `openssl speed -evp sha256 -bytes 16384 -seconds 3`."""
    out = quiet(["openssl", "speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "3"])
    for line in out.splitlines():
        m = re.match(r"^sha256\s+([\d.]+)k\s*$", line.strip())
        if m:
            return float(m.group(1)) * 1000 / 1e6, line.strip()
    raise BenchError(f"cannot read the openssl speed figure:\n{out}")


# ---------------------------------------------------------------------------------------------
# Setting up and measuring

@dataclass
class Setup:
    """What every measurement uses: the arguments, the work folder, nginx and the three data sets."""
    args: argparse.Namespace
    work: Path
    logs: Path
    ca_file: Path
    nginx: Nginx
    main: ReleaseSet
    empty: ReleaseSet
    big: ReleaseSet
    started: float  # time.monotonic() at the start


@dataclass
class Results:
    """Every timed command, in the order of the rounds."""
    baseline: list[Sample] = field(default_factory=list)    # the updater against the empty release
    full: list[Sample] = field(default_factory=list)        # update with an empty cache, game files missing
    assembly: list[Sample] = field(default_factory=list)    # update with a full cache, game files missing
    curl: list[Sample] = field(default_factory=list)        # curl fetching every chunk
    pipeline: list[Sample] = field(default_factory=list)    # cat | tee | openssl dgst, per file
    up_to_date: list[Sample] = field(default_factory=list)  # the updater with every file up to date
    dgst: list[Sample] = field(default_factory=list)        # openssl dgst over the same files
    big_full: Sample | None = None                          # the big file, downloaded and assembled
    big_assembly: list[Sample] = field(default_factory=list)
    big_pipeline: list[Sample] = field(default_factory=list)
    big_rss_kib: list[int] = field(default_factory=list)    # big_full's peak memory, then each big assembly's


def parse_args() -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--updater", type=Path, required=True)
    ap.add_argument("--key", type=Path, required=True, help="PEM Ed25519 key the updater was built for")
    ap.add_argument("--port", type=int, required=True, help="port in the updater's built-in URL")
    ap.add_argument("--work", type=Path, required=True, help="work folder (emptied first)")
    ap.add_argument("--size-mib", type=int, default=256, help="main data set size (default 256)")
    ap.add_argument("--big-mib", type=int, default=1024, help="the memory run's single file (default 1024)")
    ap.add_argument("--chunk-kib", type=int, default=1024, help="chunk size of the main data set (default 1024)")
    ap.add_argument("--repeat", type=int, default=3,
                    help="rounds of the main data set's timed runs, medians shown (default 3)")
    ap.add_argument("--big-repeat", type=int, default=2,
                    help="rounds of the big file's assembly and its peer (default 2)")
    ap.add_argument("--settle-s", type=float, default=2.0,
                    help="pause before each timed command, after a sync (default 2)")
    ap.add_argument("--keep", action="store_true", help="keep the data sets in the work folder")
    args = ap.parse_args()
    if args.size_mib < 16 or args.big_mib < 16 or args.repeat < 1 or args.big_repeat < 1 or args.chunk_kib < 16:
        ap.error("--size-mib and --big-mib need at least 16, --chunk-kib 16, --repeat and --big-repeat 1")
    return args


def set_up(args: argparse.Namespace) -> Setup:
    """A new work folder with the certificates, nginx's configuration and the data sets."""
    work = fresh_work_folder(args.work)
    logs = work / "logs"
    logs.mkdir()

    started = time.monotonic()
    load_before = print_machine()
    for tool in (["openssl", "version"], ["curl", "--version"], ["nginx", "-v"]):
        proc = subprocess.run(tool, capture_output=True, text=True)
        print(f"  {(proc.stdout or proc.stderr).splitlines()[0]}")
    if load_before[0] > 0.5 * usable_cores():
        print("  note: the machine is busy; wall-clock figures will scatter (CPU-time figures less so)")
    print(f"Work folder: {work}")

    ca_file = make_certs(work / "certs")
    nginx = Nginx(work / "nginx", args.port, work / "certs", work / "www")
    key = release.load_key(args.key)

    print(f"\nMaking the data sets: main {args.size_mib} MiB in {args.chunk_kib} KiB chunks, "
          f"big {args.big_mib} MiB in 4 MiB chunks ...")
    rel_main = write_release(work / "releases" / "main", "main", main_files(args.size_mib),
                             args.chunk_kib * 1024, key)
    rel_empty = write_release(work / "releases" / "empty", "empty", {}, args.chunk_kib * 1024, key)
    rel_big = write_release(work / "releases" / "big", "big", {"data/big.pak": os.urandom(args.big_mib * MIB)},
                            4 * MIB, key)
    print(f"  main: {len(rel_main.file_order)} files, {rel_main.total_bytes / MIB:.1f} MiB, "
          f"{len(rel_main.chunk_sizes)} chunks; big: 1 file, {rel_big.total_bytes / MIB:.1f} MiB, "
          f"{len(rel_big.chunk_sizes)} chunks ({time.monotonic() - started:.0f} s so far)")
    return Setup(args=args, work=work, logs=logs, ca_file=ca_file, nginx=nginx, main=rel_main, empty=rel_empty,
                 big=rel_big, started=started)


def show(what: str, s: Sample, peak_kib: int | None = None) -> None:
    peak = s.peak_kib if peak_kib is None else peak_kib
    print(f"  {what:<40} {s.wall:7.3f} s wall {s.cpu:7.3f} s CPU"
          + (f" {peak / 1024:6.1f} MiB peak" if peak else ""))


def run_round(st: Setup, res: Results, up: Updater, rnd: int) -> None:
    """One round over the main data set: the updater's runs and their peers."""
    settle_s = st.args.settle_s
    print(f"\nRound {rnd}/{st.args.repeat} (main data set)")
    # Baseline: a release with no files (start, TLS, manifest, signature; no file work).
    st.nginx.serve(st.empty.root)
    s = up.run("baseline", UP_TO_DATE)
    res.baseline.append(s)
    st.nginx.serve(st.main.root)
    show("baseline run (empty release)", s)

    # Download + assembly: empty cache, game files missing.
    up.clear_work_areas()
    up.remove_game_files()
    s = up.run("full", DONE)
    res.full.append(s)
    show("update, empty cache", s)
    if rnd == 1:
        check_game(up.game, st.main)
        missing = [d for d in st.main.chunk_sizes if not up.chunk_file(d).is_file()]
        if missing:
            raise BenchError(f"{len(missing)} chunks are not in the cache after the update")

    # Assembly only: full cache, game files missing.
    up.remove_game_files()
    s = up.run("assembly", DONE)
    if any(line.startswith("Prefetch chunks:") for _, line in s.lines):
        raise BenchError("the assembly-only run downloaded chunks:\n" + s.text())
    res.assembly.append(s)
    show("update, full cache (assembly only)", s)

    s = curl_fetch(st.main, st.args.port, st.ca_file, st.work / "curl-out", st.work, settle_s)
    res.curl.append(s)
    show("curl --parallel-max 6 --http2", s)
    shutil.rmtree(st.work / "curl-out")

    s = pipeline_assemble(st.main, up, st.work / "pipe-out", st.work, settle_s)
    res.pipeline.append(s)
    show("cat | tee | openssl dgst, per file", s)
    shutil.rmtree(st.work / "pipe-out")

    # Every file up to date: the run is essentially hashing. Warm cache for both.
    game_paths = [up.game / p for p in st.main.file_order]
    read_all(game_paths)
    s = up.run("up-to-date", UP_TO_DATE)
    res.up_to_date.append(s)
    show("up-to-date run (hashing)", s)
    read_all(game_paths)
    s = hash_files_peer(game_paths, settle_s)
    res.dgst.append(s)
    show("openssl dgst -sha256 (same files)", s)


def run_big(st: Setup, res: Results, up_big: Updater) -> None:
    """One big file of 4 MiB chunks: downloaded and assembled, then assembled alone, under GNU time."""
    print(f"\nOne {st.big.total_bytes / MIB:.0f} MiB file of 4 MiB chunks")
    st.nginx.serve(st.big.root)
    up_big.clear_work_areas()
    report = st.logs / "time-v-big-full.txt"
    res.big_full = up_big.run("big-full", DONE, wrap=time_v(report))
    res.big_rss_kib.append(peak_rss_kib(report))
    show("update, empty cache (/usr/bin/time -v)", res.big_full, res.big_rss_kib[-1])
    check_game(up_big.game, st.big)
    for rnd in range(1, st.args.big_repeat + 1):
        up_big.remove_game_files()
        report = st.logs / f"time-v-big-assembly-{rnd}.txt"
        s = up_big.run("big-assembly", DONE, wrap=time_v(report))
        res.big_rss_kib.append(peak_rss_kib(report))
        res.big_assembly.append(s)
        show("update, full cache (/usr/bin/time -v)", s, res.big_rss_kib[-1])
        s = pipeline_assemble(st.big, up_big, st.work / "pipe-out", st.work, st.args.settle_s)
        res.big_pipeline.append(s)
        show("cat | tee | openssl dgst", s)
        shutil.rmtree(st.work / "pipe-out")


def measure(st: Setup) -> tuple[Results, float]:
    """Every timed command, with nginx running; returns them and openssl's speed figure (MB/s)."""
    res = Results()
    st.nginx.serve(st.main.root)
    try:
        st.nginx.start(st.ca_file)
        print(f"nginx serves https://127.0.0.1:{st.args.port}/client/ over HTTP/2 (pid {st.nginx.pid})")
        up = Updater(st.args.updater, st.work / "game", st.work / "tmp", st.ca_file, st.logs, st.args.settle_s)
        up_big = Updater(st.args.updater, st.work / "game-big", st.work / "tmp-big", st.ca_file, st.logs,
                         st.args.settle_s)
        for rnd in range(1, st.args.repeat + 1):
            run_round(st, res, up, rnd)

        print("\nopenssl speed -evp sha256 -bytes 16384 -seconds 3 ...")
        speed, speed_line = openssl_speed()
        print(f"  {speed_line}")

        run_big(st, res, up_big)
    finally:
        st.nginx.stop()
    return res, speed


# ---------------------------------------------------------------------------------------------
# The figures

def walls(samples: list[Sample]) -> list[float]:
    return [s.wall for s in samples]


def cpus(samples: list[Sample]) -> list[float]:
    return [s.cpu for s in samples]


def hashing_figures(st: Setup, res: Results, speed: float) -> Row:
    n = st.main.total_bytes
    base_w, base_c = walls(res.baseline), cpus(res.baseline)
    print("\n1. Hashing up-to-date files (warm page cache)")
    hash_c = [f - b for f, b in zip(cpus(res.up_to_date), base_c)]
    hash_w = [f - b for f, b in zip(walls(res.up_to_date), base_w)]
    hash_ts = [s.at(UP_TO_DATE) - s.at("Remote game version:") for s in res.up_to_date]
    up_cpu, up_wall = mbs(n, median(hash_c)), mbs(n, median(hash_ts))
    print(f"   updater, wall clock    {up_wall:7.0f} MB/s  (between lines \"Remote game version:\" "
          f"and \"{UP_TO_DATE}\": {median(hash_ts):.3f} s, spread {spread(hash_ts)}; run - baseline: "
          f"{mbs(n, median(hash_w)):.0f} MB/s)")
    print(f"   updater, CPU time      {up_cpu:7.0f} MB/s  (up-to-date run - baseline: {median(hash_c):.3f} s CPU, "
          f"reading included; ratio to openssl speed {up_cpu / speed:.2f})")
    print(f"   openssl speed          {speed:7.0f} MB/s  (in memory, 16 KiB blocks, CPU user time, one core)")
    print(f"   openssl dgst, files    {mbs(n, median(cpus(res.dgst))):7.0f} MB/s  CPU time; "
          f"{mbs(n, median(walls(res.dgst))):.0f} MB/s wall (the same files, for reference)")
    return Row("1 hash up-to-date files, wall", f"{up_wall:.0f} MB/s", f"{speed:.0f} MB/s",
               up_wall / speed, ">= 0.90", up_wall / speed >= 0.90)


def download_figures(st: Setup, res: Results) -> Row:
    chunk_bytes = st.main.chunk_bytes
    print("\n2. Downloading chunks over loopback HTTPS, HTTP/2 (nginx)")
    prefetch_line = next(line for _, line in res.full[0].lines if line.startswith("Prefetch chunks:"))
    print(f"   {prefetch_line} ({chunk_bytes:,} bytes = {chunk_bytes / MIB:.1f} MiB; "
          f"{len(st.main.chunk_sizes)} distinct chunks in the release)")
    dl_w = [f - a for f, a in zip(walls(res.full), walls(res.assembly))]
    dl_c = [f - a for f, a in zip(cpus(res.full), cpus(res.assembly))]
    dl_ts = [s.at("update:") - s.at("Prefetch chunks:") for s in res.full]
    curl_w = walls(res.curl)
    up_dl, curl_dl = mbs(chunk_bytes, median(dl_w)), mbs(chunk_bytes, median(curl_w))
    print(f"   updater download phase {up_dl:7.0f} MB/s  (empty-cache run - assembly-only run: {median(dl_w):.3f} s, "
          f"spread {spread(dl_w)}; between lines \"Prefetch chunks:\" and \"update:\": "
          f"{mbs(chunk_bytes, median(dl_ts)):.0f} MB/s); CPU {median(dl_c):.3f} s")
    print(f"   curl --parallel        {curl_dl:7.0f} MB/s  ({median(curl_w):.3f} s, spread {spread(curl_w)}, "
          f"start and TLS handshake included); CPU {median(cpus(res.curl)):.3f} s")
    return Row("2 download phase vs curl, wall", f"{up_dl:.0f} MB/s", f"{curl_dl:.0f} MB/s",
               up_dl / curl_dl, ">= 1.00", up_dl >= curl_dl)


def assembly_figures(st: Setup, res: Results) -> list[Row]:
    base_w, base_c = walls(res.baseline), cpus(res.baseline)
    rows = []
    print("\n3. Assembling files from cached chunks (assembly-only runs)")
    for label, runs, pipes, total, files in (
            ("main", res.assembly, res.pipeline, st.main.total_bytes, len(st.main.file_order)),
            ("big", res.big_assembly, res.big_pipeline, st.big.total_bytes, 1)):
        asm_ts = [s.at(DONE) - s.at("update:") for s in runs]
        asm_w = [a - b for a, b in zip(walls(runs), base_w)]
        asm_c = [a - b for a, b in zip(cpus(runs), base_c)]
        pipe_w = walls(pipes)
        up_asm, pipe_asm = mbs(total, median(asm_ts)), mbs(total, median(pipe_w))
        name = f"{files} files" if label == "main" else f"1 file of {total / MIB:.0f} MiB"
        print(f"   {name}:")
        print(f"   updater assembly       {up_asm:7.0f} MB/s  (between the first \"update:\" line and \"{DONE}\": "
              f"{median(asm_ts):.3f} s, spread {spread(asm_ts)}; run - baseline: "
              f"{mbs(total, median(asm_w)):.0f} MB/s); CPU {median(asm_c):.3f} s")
        print(f"   cat | tee | openssl    {pipe_asm:7.0f} MB/s  ({median(pipe_w):.3f} s, "
              f"spread {spread(pipe_w)}); CPU {median(cpus(pipes)):.3f} s in three processes per file")
        rows.append(Row(f"3 assembly vs pipeline, {'main set' if label == 'main' else 'big file'}",
                        f"{up_asm:.0f} MB/s", f"{pipe_asm:.0f} MB/s", up_asm / pipe_asm, ">= 0.83",
                        up_asm * 1.2 >= pipe_asm))
    return rows


def memory_figures(st: Setup, res: Results) -> Row:
    big_mib = st.big.total_bytes / MIB
    print(f"\n4. Peak resident memory, one {big_mib:.0f} MiB file of 4 MiB chunks "
          f"(/usr/bin/time -v, \"Maximum resident set size\")")
    big_prefetch = next(line for _, line in res.big_full.lines if line.startswith("Prefetch chunks:"))
    print(f"   {big_prefetch} ({st.big.chunk_bytes:,} bytes)")
    print(f"   full update (download + assembly): {res.big_rss_kib[0] / 1024:.1f} MiB in "
          f"{res.big_full.wall:.2f} s; assembly only: {max(res.big_rss_kib[1:]) / 1024:.1f} MiB at most")
    rss = max(res.big_rss_kib) / 1024
    return Row(f"4 peak memory, {big_mib:.0f} MiB update", f"{rss:.1f} MiB",
               f"{RSS_LIMIT_MIB} MiB", rss / RSS_LIMIT_MIB, "< 1.00", rss < RSS_LIMIT_MIB)


def report(st: Setup, res: Results, speed: float) -> list[Row]:
    """Prints the figures of each target; returns the table's rows."""
    base_w, base_c = walls(res.baseline), cpus(res.baseline)
    print(f"\nMain data set: {len(st.main.file_order)} files, {st.main.total_bytes:,} bytes. "
          f"Medians of {st.args.repeat} rounds; MB = 10^6 bytes.")
    print(f"Updater baseline (a release with no files): {median(base_w):.3f} s wall, {median(base_c):.3f} s CPU.")
    print("\"Between lines\" is the time between two of the updater's own output lines (it writes unbuffered).")
    rows = [hashing_figures(st, res, speed), download_figures(st, res)]
    rows += assembly_figures(st, res)
    rows.append(memory_figures(st, res))

    print("\nRequests seen by nginx, per user agent:")
    for line in st.nginx.access_summary():
        print(line)
    return rows


def main() -> int:
    args = parse_args()
    st = set_up(args)
    res, speed = measure(st)
    print_table(report(st, res, speed))
    load_after = os.getloadavg()
    print(f"Finished in {time.monotonic() - st.started:.0f} s; load average now "
          f"{' '.join(f'{x:.2f}' for x in load_after)}; logs in {st.logs}")
    if not args.keep:
        remove_data(st.work, ("releases", "game", "game-big", "tmp", "tmp-big", "www"))
    return 0


if __name__ == "__main__":
    run_main(main)
