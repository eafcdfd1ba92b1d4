#!/usr/bin/python3
"""Benchmarks on releases made by the real publisher (norv-publish), served by nginx.

Started by bench/run.sh (`bash bench/run.sh reuse` or `bash bench/run.sh many`), which builds the
updater twice (taking chunks from the player's old files, and not) and the publisher.

reuse: a game of --files files (--size-mib MiB), of which --changed change from v1 to v2 by small
    insertions, deletions and overwrites. Measures:
      - the update v1 -> v2 with an empty chunk cache: bytes of chunks fetched against the bytes of
        chunks that no v1 file holds, wall time and peak memory, with and without the reuse;
      - the run with nothing to do (v2 up to date) against `openssl dgst -sha256` run as two
        processes over byte-balanced halves of the same files;
      - the full update without the reuse against the sum of its one-core floors: hashing the
        listed files, curl fetching the needed chunks (HTTP/2, six at once), and assembling the
        changed files with cat | tee | openssl.
push: the reuse data set's v1 and then v2 pushed to the project's Ceph S3 gateway
    (scripts/s3-gateway.sh), each into a new bucket per round, against curl --aws-sigv4 uploading
    exactly the objects that the push uploaded, with the same number of connections (a config
    file the bench writes); bytes uploaded and peak memory.
chunking: the reuse data set's v1 and v2 published at several chunk-size settings
    (--chunk-sizes) and cut by `casync make` (its default chunking, 16/64/256 KiB). For each: the
    bytes and requests that the update v1 -> v2 needs (chunks that no v1 file holds), the size of
    the v2 manifest, and a cost model of the update on three lines (bytes x 8 / rate + requests /
    6 x round trip + manifest fetch), beside the same model for a first install.
line: the reuse data set's update v1 -> v2 (the player's v1 files present, an empty chunk cache) on
    three slow lines that bench/line.py makes between the updater and nginx, against curl
    fetching, over the same line, the chunks that the update fetched (HTTP/2, six at once) and the
    index, manifest and signature before them; and against the same update with no line, which
    is the local work that a line can hide at most.
many: --files (100,000) files of 0 to 8 KiB in about 3,000 folders, 2 % changed from v1 to v2.
    The run with nothing to do and the full update against the sum of their single-core floors
    (a C++ scan of the files, JSON parse, signature check, fetch), and peak memory.

Exit status 0 when every run worked (whether or not a target holds), 1 when something broke.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import common as lib
from common import DONE, MIB, RSS_LIMIT_MIB, UP_TO_DATE, BenchError, Row, Sample, median, print_table


# ---------------------------------------------------------------------------------------------
# Data sets and releases

def write_tree(root: Path, files: dict[str, bytes]) -> None:
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def edited(data: bytes, rng: random.Random) -> bytes:
    """`data` with one to three small edits: an insertion, a deletion or an overwrite."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(0, max(1, len(out)))
        size = rng.randint(4 * 1024, 64 * 1024)
        kind = rng.choice(("insert", "delete", "overwrite"))
        if kind == "insert":
            out[at:at] = os.urandom(size)
        elif kind == "delete":
            del out[at:at + size]
        else:
            out[at:at + size] = os.urandom(min(size, len(out) - at))
    return bytes(out)


def game_versions(files: int, size_mib: int, changed: int, seed: int, replace: bool = False) -> tuple[dict, dict]:
    """(v1, v2): `files` files of `size_mib` MiB together, half of it in a few large files; `changed`
    of them edited in v2, the large files among them (as a game's patch touches its big packs). With
    `replace`, each changed file gets new content of about its size instead: nothing to reuse."""
    rng = random.Random(seed)
    total = size_mib * MIB
    large = max(1, files // 75)
    sizes = {f"data/pack{i:02d}.pak": total // 2 // large for i in range(large)}
    rest = files - large
    for i in range(rest):
        sizes[f"data/{i % 20:02d}/asset{i:04d}.dat"] = max(1, int(total / 2 / rest * rng.uniform(0.2, 1.8)))
    v1 = {path: os.urandom(size) for path, size in sizes.items()}
    v2 = dict(v1)
    packs = [p for p in sorted(v1) if "/pack" in p][:changed]
    others = [p for p in sorted(v1) if p not in packs]
    for path in packs + rng.sample(others, max(0, changed - len(packs))):
        v2[path] = os.urandom(int(len(v1[path]) * rng.uniform(0.9, 1.1)) + 1) if replace else edited(v1[path], rng)
    return v1, v2


def write_versions(work: Path, versions: tuple[dict, dict]) -> dict[str, Path]:
    """Writes v1 and v2 into work/src-v1 and work/src-v2; returns those folders by version."""
    src = {"1": work / "src-v1", "2": work / "src-v2"}
    for version, files in zip(("1", "2"), versions):
        write_tree(src[version], files)
    return src


def game_sources(b: "Bench", args, replace: bool = False) -> dict[str, Path]:
    """The bench set's v1 and v2 (--files, --size-mib, --changed), written into the work folder."""
    print(f"\nMaking v1 and v2: {args.files} files, {args.size_mib} MiB, {args.changed} changed ...")
    return write_versions(b.work, game_versions(args.files, args.size_mib, args.changed, seed=7, replace=replace))


def small_file_versions(files: int, folders: int, changed_share: float, seed: int) -> tuple[dict, dict]:
    rng = random.Random(seed)
    v1 = {f"d{i % folders:04d}/f{i:06d}.dat": os.urandom(rng.randint(0, 8 * 1024)) for i in range(files)}
    v2 = dict(v1)
    for path in rng.sample(sorted(v1), int(files * changed_share)):
        v2[path] = os.urandom(rng.randint(0, 8 * 1024))
    return v1, v2


@dataclass
class Published:
    root: Path
    manifests: dict[str, dict]  # version -> manifest record

    def files(self, version: str) -> dict[str, dict]:
        return {f["path"]: f for f in self.manifests[version]["files"]}


def publish(publisher: Path, key: Path, sources: dict[str, Path], root: Path, chunk_size: str = "") -> Published:
    manifests = {}
    for version, src in sources.items():
        lib.quiet([str(publisher), "release", "--key", str(key), "--version", version, "--from", str(src),
                   "--to", str(root), "--created-at", "2026-01-01T00:00:00Z"]
                  + (["--chunk-size", chunk_size] if chunk_size else []))
        manifests[version] = json.loads((root / f"manifest-{version}.json").read_text())
    lib.quiet(["chmod", "-R", "a+rX", str(root)])
    return Published(root, manifests)


def changed_paths(pub: Published, old: str, new: str) -> list[str]:
    """The paths of `new` whose content differs from (or is missing in) `old`, in manifest order."""
    old_files = pub.files(old)
    return [p for p, f in pub.files(new).items() if old_files.get(p, {}).get("sha256") != f["sha256"]]


def update_cost(pub: Published, old: str, new: str) -> tuple[dict[str, int], dict[str, int]]:
    """(chunks the update needs with an empty cache, those of them that no `old` file holds), as
    digest -> size."""
    held = {c["sha256"] for f in pub.files(old).values() for c in f["chunks"]}
    new_files = pub.files(new)
    needed: dict[str, int] = {}
    for path in changed_paths(pub, old, new):
        for c in new_files[path]["chunks"]:
            needed[c["sha256"]] = c["size"]
    return needed, {d: s for d, s in needed.items() if d not in held}


def copy_tree(src: Path, dst: Path, exe: Path) -> None:
    """Puts the player's files of `src` into `dst` as hard links, and a copy of `exe`. The updater
    never writes into a game file (it renames a new one over it), so `src` stays as it is. A copy
    would write every file again just before the timed run, taking up memory that the previous
    run's deletions had freed: on this virtual machine the run would then pay for the pages that
    it writes as no floor does (see bench/README.md)."""
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst, copy_function=os.link)
    shutil.copy2(exe, dst / lib.EXE_NAME)


# ---------------------------------------------------------------------------------------------
# Runs and floors

class Bench:
    def __init__(self, args, work: Path):
        self.args, self.work = args, work
        self.logs = work / "logs"
        self.ca = lib.make_certs(work / "certs")
        self.nginx = lib.Nginx(work / "nginx", args.port, work / "certs", work / "www")
        self.settle_s = args.settle_s  # before each timed command
        self.runs = 0
        self.first_chunk_after: float | None = None

    def run_updater(self, exe: Path, game: Path, label: str, expect: str, tmp: Path,
                    fresh_cache: bool) -> tuple[Sample, int]:
        """One timed run of `exe` (copied into `game`) under /usr/bin/time; returns it and its peak KiB."""
        if fresh_cache:
            shutil.rmtree(tmp, ignore_errors=True)
        tmp.mkdir(parents=True, exist_ok=True)
        shutil.copy2(exe, game / lib.EXE_NAME)
        self.runs += 1
        report = self.logs / f"time-v-{self.runs:02d}-{label}.txt"
        profile = self.args.profile.split() + [str(self.logs / f"profile-{self.runs:02d}-{label}")] \
            if self.args.profile else []
        sample = lib.run_timed(lib.time_v(report) + profile + [str(game / lib.EXE_NAME)], settle_s=self.settle_s,
                               cwd=game, env=lib.updater_env(tmp, self.ca),
                               stdout_file=self.logs / f"updater-{self.runs:02d}-{label}.txt")
        return lib.check_run(sample, label, expect), lib.peak_rss_kib(report)

    def floor(self, argv: list[str], **kwargs) -> float:
        sample = lib.run_timed(argv, settle_s=self.settle_s, **kwargs)
        if sample.status != 0:
            raise BenchError(f"{argv[0]} failed:\n{sample.text()}")
        return sample.wall

    def floor_seconds(self, argv: list[str]) -> float:
        """A bench-floors mode's own figure: the seconds it prints, start-up excluded."""
        sample = lib.run_timed(argv, settle_s=self.settle_s)
        if sample.status != 0:
            raise BenchError(f"{' '.join(argv)} failed:\n{sample.text()}")
        return float(sample.lines[-1][1])

    def scan_floor(self, paths: list[Path]) -> float:
        listing = self.work / "scan-list.txt"
        listing.write_text("".join(f"{p}\n" for p in paths))
        lib.read_all(paths)
        return self.floor_seconds([str(self.args.floors), "scan", str(listing)])

    def two_process_dgst(self, paths: list[Path]) -> float:
        """`openssl dgst -sha256` as two processes at once over byte-balanced halves; wall seconds."""
        halves: list[list[str]] = [[], []]
        sizes = [0, 0]
        for p in sorted(paths, key=lambda q: q.stat().st_size, reverse=True):
            i = 0 if sizes[0] <= sizes[1] else 1
            halves[i].append(str(p))
            sizes[i] += p.stat().st_size
        lib.read_all(paths)
        lib.settle(self.settle_s)
        start = time.monotonic()
        procs = [subprocess.Popen(["openssl", "dgst", "-sha256", "-r"] + h, stdout=subprocess.DEVNULL)
                 for h in halves if h]
        if any(p.wait() != 0 for p in procs):
            raise BenchError("openssl dgst failed")
        return time.monotonic() - start

    def chunk_floors(self, pub: Published, version: str, digests: list[str], paths: list[str],
                     rounds: int) -> tuple[float, float]:
        """The medians over `rounds` runs of two floors: curl --parallel --parallel-max 6 --http2
        fetching the chunks `digests` (wall seconds), then bench-floors assemble of `paths` from the
        chunk files that curl wrote (its own seconds). Each floor is taken as fast as this machine
        allows: every run writes into memory that the run before it has just freed (see
        bench/README.md), so the first assembly, which follows curl's writes, is not counted."""
        out = self.work / "curl-out"
        fetches = [lib.curl_chunks(self.args.port, self.ca, digests, out, self.work / "curl-chunks.conf",
                                   self.settle_s).wall for _ in range(rounds)]
        assemblies = [self.assembly_floor(pub, version, paths, lambda digest: out / digest)
                      for _ in range(rounds + 1)]
        shutil.rmtree(out)
        print(f"  floor runs: curl {', '.join(f'{x:.3f}' for x in fetches)} s; assembly "
              f"{', '.join(f'{x:.3f}' for x in assemblies)} s (the first not counted)")
        return median(fetches), median(assemblies[1:])

    def fetch_floor(self, version: str) -> float:
        """curl fetching the index, the manifest and its signature, one after another; wall seconds."""
        urls = [f"https://127.0.0.1:{self.args.port}/client/{n}"
                for n in ("index.json", f"manifest-{version}.json", f"manifest-{version}.sig")]
        args = ["curl", "-sS", "--fail", "--http2", "--cacert", str(self.ca)]
        for url in urls:
            args += [url, "-o", "/dev/null"]
        return self.floor(args, env={"PATH": "/usr/bin:/bin"})

    def assembly_floor(self, pub: Published, version: str, paths: list[str], chunk_file) -> float:
        """bench-floors assemble of `paths` from the chunk files that `chunk_file` names for each
        digest (write and hash each file in one pass, one thread); its own seconds."""
        out = self.work / "assembly-out"
        shutil.rmtree(out, ignore_errors=True)
        files = pub.files(version)
        listing = self.work / "assembly-list.txt"
        chunk_files: list[Path] = []
        with open(listing, "w") as f:
            for path in paths:
                (out / path).parent.mkdir(parents=True, exist_ok=True)
                chunks = [chunk_file(c["sha256"]) for c in files[path]["chunks"]]
                chunk_files += chunks
                f.write("\t".join(str(p) for p in [out / path] + chunks) + "\n")
        lib.read_all(chunk_files)  # in the page cache, as the updater finds them
        seconds = self.floor_seconds([str(self.args.floors), "assemble", str(listing)])
        shutil.rmtree(out)
        return seconds

    def fetched_chunk_bytes(self) -> int:
        """Bytes of chunk answers that nginx sent since the log was last emptied. Also sets
        `first_chunk_after`: seconds from the start of the first index request to the start of the
        first chunk request (None without either)."""
        self.nginx.stop()  # writes out the buffered log
        total = 0
        index_start = chunk_start = None
        log = self.work / "nginx" / "access.log"
        for a in lib.access_log(log):
            if a.agent.startswith('"curl/'):
                continue  # nginx's readiness probe, or a floor
            if "/client/chunks/" in a.uri:
                total += a.bytes
                chunk_start = a.start if chunk_start is None else min(chunk_start, a.start)
            elif a.uri.endswith("/index.json"):
                index_start = a.start if index_start is None else min(index_start, a.start)
        self.first_chunk_after = chunk_start - index_start if index_start is not None and chunk_start is not None \
            else None
        log.unlink(missing_ok=True)
        self.nginx.start(self.ca)
        return total


# ---------------------------------------------------------------------------------------------
# Scenarios

@dataclass
class UpdateRun:
    """One counted update of the reuse scenario."""
    sample: lib.Sample
    peak_kib: int
    fetched: int                      # bytes of chunk answers
    first_chunk_after: float | None   # seconds from the index request to the first chunk request
    half_check_after: float           # seconds from the index request to when its check had read half
    cpu: tuple[float, float]          # updater and server CPU seconds


def scenario_reuse(b: Bench, args) -> list[Row]:
    src = game_sources(b, args, replace=args.edits == "replace")
    pub = publish(args.publisher, args.key, src, b.work / "release")
    needed, new_only = update_cost(pub, "1", "2")
    print(f"  the update needs {len(needed)} chunks, {sum(needed.values()) / MIB:.1f} MiB with an empty cache; "
          f"{len(new_only)} of them, {sum(new_only.values()) / MIB:.1f} MiB, are in no v1 file")
    b.nginx.serve(pub.root)
    b.nginx.start(b.ca)
    rows = []
    try:
        game = b.work / "game"
        results = {}
        first_chunk = {}
        first_by_half: dict[str, list[float]] = {}
        halves = {}
        cpu_used = {}  # label -> (updater CPU s, server CPU s) of its leanest run
        steps = {}  # label -> its median run, whose line times show when each step ended
        builds = (("reuse", args.updater), ("no-reuse", args.updater_noreuse))
        update_runs: dict[str, list[UpdateRun]] = {label: [] for label, _ in builds}
        warm_up = {}
        # The two builds take turns, so that neither meets this machine's slow moments more often
        # (see bench/README.md); like the assembly floor's, each build's first run is not counted.
        for round_ in range(args.repeat + 1):
            for label, exe in builds:
                copy_tree(src["1"], game, exe)
                b.fetched_chunk_bytes()  # empties the log
                server_before = b.nginx.cpu_seconds()
                name = f"update-{label}" if round_ else f"update-{label}-first"
                s, peak = b.run_updater(exe, game, name, DONE, b.work / "tmp", fresh_cache=True)
                cpu = (s.cpu, b.nginx.cpu_seconds() - server_before)  # before the server restarts
                fetched = b.fetched_chunk_bytes()
                if round_ == 0:
                    warm_up[label] = s
                else:
                    update_runs[label].append(UpdateRun(s, peak, fetched, b.first_chunk_after, half_check(s), cpu))
        for label, _ in builds:
            samples = [r.sample for r in update_runs[label]]
            walls = [x.wall for x in samples]
            peaks = [r.peak_kib for r in update_runs[label]]
            fetched = [r.fetched for r in update_runs[label]]
            firsts = [r.first_chunk_after for r in update_runs[label] if r.first_chunk_after is not None]
            # Each run's first request against the moment its own check had read half of the bytes.
            first_by_half[label] = [r.first_chunk_after / r.half_check_after for r in update_runs[label]
                                    if r.first_chunk_after is not None]
            halves[label] = median([r.half_check_after for r in update_runs[label]])
            results[label] = (median(walls), max(peaks), median(fetched))
            steps[label] = sorted(samples, key=lambda x: x.wall)[len(samples) // 2]
            cpu_used[label] = min((r.cpu for r in update_runs[label]), key=lambda c: c[0] + c[1])
            first_chunk[label] = median(firsts) if firsts else None
            print(f"  update v1 -> v2, {label:<9} {median(walls):7.3f} s wall, {max(peaks) / 1024:5.1f} MiB peak, "
                  f"{median(fetched) / MIB:8.1f} MiB of chunks fetched, first chunk asked for "
                  f"{first_chunk[label] if first_chunk[label] is not None else float('nan'):.3f} s after the index")
            print(f"    runs: {', '.join(f'{w:.3f}' for w in walls)} s (the first, not counted: "
                  f"{warm_up[label].wall:.3f} s)")
        new_bytes = sum(new_only.values())
        got = results["reuse"][2]
        rows.append(Row("9 bytes fetched / bytes in no v1 file", f"{got / MIB:.1f} MiB", f"{new_bytes / MIB:.1f} MiB",
                        got / max(new_bytes, 1), "<= 1.05", got <= 1.05 * new_bytes))
        rows.append(Row("9 update wall, reuse / no reuse", f"{results['reuse'][0]:.2f} s",
                        f"{results['no-reuse'][0]:.2f} s", results["reuse"][0] / results["no-reuse"][0], "<= 1.00",
                        results["reuse"][0] <= results["no-reuse"][0]))
        rss = results["reuse"][1] / 1024
        rows.append(Row("9 peak memory of the update", f"{rss:.1f} MiB", f"{RSS_LIMIT_MIB} MiB",
                        rss / RSS_LIMIT_MIB, "< 1.00", rss < RSS_LIMIT_MIB))

        # Nothing to do: v2 in place, every file hashed.
        copy_tree(src["2"], game, args.updater)
        paths = [game / p for p in pub.files("2")]
        lib.read_all(paths)
        # The updater and its floor take turns, so that neither meets this machine's slow moments more often.
        runs, dgsts = [], []
        for _ in range(args.repeat):
            runs.append(b.run_updater(args.updater, game, "up-to-date", UP_TO_DATE, b.work / "tmp", False)[0].wall)
            dgsts.append(b.two_process_dgst(paths))
        dgst = median(dgsts)
        print(f"  nothing to do: {median(runs):.3f} s; openssl dgst as two processes over halves: {dgst:.3f} s")
        print(f"    runs: {', '.join(f'{w:.3f}' for w in runs)} s; dgst: {', '.join(f'{w:.3f}' for w in dgsts)} s")
        # The check reads at an even pace, so it has read half of the folder's bytes halfway between
        # the version line and the prefetch line of the same run. It runs beside the downloads and
        # the reuse there, so it takes longer than in the run with nothing to do, whose half is
        # printed too.
        for label, first in first_chunk.items():
            if first is not None:
                print(f"  first chunk request ({label}): {first:.3f} s after the index; its run's check had read "
                      f"half at {halves[label]:.3f} s, the check with nothing to do at {median(runs) / 2:.3f} s")
                ratio = median(first_by_half[label])
                rows.append(Row(f"18 first chunk request ({label}) / half its check", f"{first:.2f} s",
                                f"{halves[label]:.2f} s", ratio, "< 1.00", ratio < 1.0))
        rows.append(Row("11 no-change run / 2-process dgst", f"{median(runs):.2f} s", f"{dgst:.2f} s",
                        median(runs) / dgst, "<= 1.10", median(runs) <= 1.10 * dgst))
        rows.append(Row("18 no-change run / 2-process dgst", f"{median(runs):.2f} s", f"{dgst:.2f} s",
                        median(runs) / dgst, "<= 1.00", median(runs) <= dgst))

        # The full update without reuse against its one-core floors.
        copy_tree(src["1"], game, args.updater)
        scan = b.scan_floor([game / p for p in pub.files("2")])
        curl, asm = b.chunk_floors(pub, "2", list(needed), changed_paths(pub, "1", "2"), args.repeat)
        floors = scan + curl + asm
        full = results["no-reuse"][0]
        print(f"  full update floors: scan {scan:.3f} s + curl {curl:.3f} s + assembly {asm:.3f} s = {floors:.3f} s")
        # The server shares this machine's cores: no overlap brings a run below the CPU seconds
        # that it and the updater use together, spread over every core.
        own, server = cpu_used["no-reuse"]
        cores = lib.usable_cores()
        print(f"  full update CPU: updater {own:.2f} s + nginx {server:.2f} s over {cores} cores: no run can take "
              f"less than {(own + server) / cores:.2f} s here ({(own + server) / cores / floors:.2f} of the floors)")
        print(f"  full update without reuse, when each step ended: {step_times(steps['no-reuse'])}")
        rows.append(Row("11 full update / one-core floors", f"{full:.2f} s", f"{floors:.2f} s", full / floors,
                        "<= 1.10", full <= 1.10 * floors))
        rows.append(Row("18 full update / one-core floors", f"{full:.2f} s", f"{floors:.2f} s", full / floors,
                        "<= 0.80", full <= 0.80 * floors))
    finally:
        b.nginx.stop()
    return rows


def half_check(run: Sample) -> float:
    """Seconds from the index request to when the check of `run` had read half of the bytes: halfway
    between the version line, after which it starts, and the prefetch line, when it has ended
    (the index is asked for right after the banner, whose last line is the empty one)."""
    banner = next(t for t, line in run.lines if line == "")
    return (run.at("Remote game version:") + run.at("Prefetch chunks:")) / 2 - banner


def step_times(run: Sample) -> str:
    """When each step of an update run ended, read from the times of its own lines: the manifest
    (the version line), the check (the prefetch line), the downloads (the last progress line), the
    staging of every changed file (the first "update:" line, which comes once all are staged), the
    placement ("Update done") and the process."""
    def first(prefix: str) -> float | None:
        return next((t for t, line in run.lines if line.startswith(prefix)), None)

    def last(prefix: str) -> float | None:
        return next((t for t, line in reversed(run.lines) if line.startswith(prefix)), None)

    marks = (("manifest", first("Remote game version:")), ("check", first("Prefetch chunks:")),
             ("downloads", last("Downloading chunks:")), ("staging", first("update:")),
             ("placement", first("Update done")), ("exit", run.wall))
    return ", ".join(f"{name} {t:.2f} s" for name, t in marks if t is not None)


# The lines of the cost model: (name, bits per second, round trip in seconds).
LINES = (("100 Mbit/s, 20 ms", 100e6, 0.020), ("20 Mbit/s, 40 ms", 20e6, 0.040), ("50 Mbit/s, 80 ms", 50e6, 0.080))
WORKERS = 6


def model_seconds(line: tuple[str, float, float], new_bytes: int, requests: int, manifest_bytes: int) -> float:
    """bytes x 8 / rate + requests / workers x round trip + the manifest's fetch (one round trip and
    its bytes)."""
    _, rate, rtt = line
    return new_bytes * 8 / rate + requests / WORKERS * rtt + rtt + manifest_bytes * 8 / rate


def casync_index(path: Path) -> list[tuple[bytes, int]]:
    """(chunk id, length) of each chunk in a casync index (.caidx): a 48-byte index header, a
    16-byte table header, 40-byte items (end offset, id), and a 40-byte tail."""
    data = path.read_bytes()
    items, prev = [], 0
    for at in range(64, len(data) - 40, 40):
        end = int.from_bytes(data[at:at + 8], "little")
        items.append((data[at + 8:at + 40], end - prev))
        prev = end
    return items


def size_text(n: int) -> str:
    """32768 -> "32K", 1048576 -> "1M": sizes as --chunk-size writes them."""
    return f"{n // MIB}M" if n % MIB == 0 else f"{n // 1024}K"


def publisher_default_chunking(b: Bench, args) -> str:
    """The chunk sizes that the publisher cuts with when none are given, read from the "chunking"
    record of a one-file release made without --chunk-size."""
    game = b.work / "default-chunking" / "game"
    game.mkdir(parents=True, exist_ok=True)
    (game / "a.bin").write_bytes(b"a")
    pub = publish(args.publisher, args.key, {"1": game}, b.work / "default-chunking" / "release")
    chunking = pub.manifests["1"]["chunking"]
    return ":".join(size_text(chunking[k]) for k in ("min_size", "avg_size", "max_size"))


def scenario_chunking(b: Bench, args) -> list[Row]:
    default = args.default_chunk_size or publisher_default_chunking(b, args)
    print(f"\nThe publisher's default: --chunk-size {default}")
    src = game_sources(b, args)
    costs = {}
    for setting in args.chunk_sizes.split(","):
        root = b.work / "release" / setting.replace(":", "-")
        pub = publish(args.publisher, args.key, src, root, setting)
        needed, new_only = update_cost(pub, "1", "2")
        all_chunks = {c["sha256"]: c["size"] for f in pub.files("2").values() for c in f["chunks"]}
        costs[setting] = (sum(new_only.values()), len(new_only), (root / "manifest-2.json").stat().st_size,
                          sum(all_chunks.values()), len(all_chunks))
        print(f"  --chunk-size {setting:<14} new {costs[setting][0] / MIB:7.1f} MiB in {len(new_only):5d} chunks, "
              f"manifest {costs[setting][2] / 1024:8.1f} KiB, release {len(all_chunks)} chunks")
    store = b.work / "casync-store"
    index = {}
    for version in ("1", "2"):
        index[version] = b.work / f"v{version}.caidx"
        # Without metadata: the two trees were written at different times, and their timestamps
        # would change the chunk that holds each file's entry in the archive.
        lib.quiet(["casync", "make", "--without=all", "--store", str(store), str(index[version]), str(src[version])])
    held = {cid for cid, _ in casync_index(index["1"])}
    new_casync: dict[bytes, int] = {cid: n for cid, n in casync_index(index["2"]) if cid not in held}
    casync_bytes = sum(new_casync.values())
    print(f"  casync make --without=all    new {casync_bytes / MIB:7.1f} MiB in {len(new_casync):5d} chunks")

    print("\nCost model, seconds: bytes x 8 / rate + requests / 6 x round trip + manifest fetch")
    head = f"  {'chunk sizes':<16}" + "".join(f"{'update ' + name:>28}" for name, _, _ in LINES)
    print(head + "".join(f"{'first install ' + name[:9]:>26}" for name, _, _ in LINES))
    model = {}
    for setting, (new_bytes, requests, manifest, all_bytes, all_requests) in costs.items():
        model[setting] = [model_seconds(line, new_bytes, requests, manifest) for line in LINES]
        install = [model_seconds(line, all_bytes, all_requests, manifest) for line in LINES]
        print(f"  {setting:<16}" + "".join(f"{t:28.2f}" for t in model[setting])
              + "".join(f"{t:26.2f}" for t in install))

    old = args.old_chunk_size
    rows = []
    if default in costs:
        got = costs[default][0]
        rows.append(Row(f"18 new bytes at {default} / casync make", f"{got / MIB:.1f} MiB",
                        f"{casync_bytes / MIB:.1f} MiB", got / max(casync_bytes, 1), "<= 1.5",
                        got <= 1.5 * casync_bytes))
    if default in model and old in model:
        for (name, _, _), new_t, old_t in zip(LINES, model[default], model[old]):
            rows.append(Row(f"18 modelled update on {name}, {default} / {old}", f"{new_t:.2f} s", f"{old_t:.2f} s",
                            new_t / old_t, "<= 1.00", new_t <= old_t))
    return rows


def scenario_many(b: Bench, args) -> list[Row]:
    print(f"\nMaking v1 and v2: {args.files} files of 0 to 8 KiB in {args.folders} folders, 2 % changed ...")
    src = write_versions(b.work, small_file_versions(args.files, args.folders, 0.02, seed=11))
    started = time.monotonic()
    pub = publish(args.publisher, args.key, src, b.work / "release")
    manifest = pub.root / "manifest-2.json"
    print(f"  published in {time.monotonic() - started:.1f} s; manifest {manifest.stat().st_size / 1e6:.1f} MB")
    needed, _ = update_cost(pub, "1", "2")
    b.nginx.serve(pub.root)
    b.nginx.start(b.ca)
    rows = []
    try:
        game = b.work / "game"
        paths = [game / p for p in pub.files("2")]
        copy_tree(src["2"], game, args.updater)
        lib.read_all(paths)
        fresh = [b.run_updater(args.updater, game, "up-to-date", UP_TO_DATE, b.work / "tmp", False)
                 for _ in range(args.repeat)]
        copy_tree(src["1"], game, args.updater)
        full = []
        for _ in range(args.repeat):
            copy_tree(src["1"], game, args.updater)
            lib.read_all(paths)
            full.append(b.run_updater(args.updater, game, "update", DONE, b.work / "tmp", fresh_cache=True))

        scan = b.scan_floor(paths)
        parse = b.floor_seconds([str(args.floors), "parse", str(manifest)])
        py = lib.run_timed([sys.executable, "-c", "import json, sys, time\nb = open(sys.argv[1], 'rb').read()\n"
                            "t = time.perf_counter(); json.loads(b); print(time.perf_counter() - t)",
                            str(manifest)], settle_s=b.settle_s)
        py_parse = float(py.lines[-1][1])
        verify = b.floor_seconds([str(args.floors), "verify", str(manifest), str(pub.root / "manifest-2.sig"),
                                  args.pubkey])
        fetch = median([b.fetch_floor("2") for _ in range(args.repeat)])
        changed = changed_paths(pub, "1", "2")
        chunks, assembly = b.chunk_floors(pub, "2", list(needed), changed, args.repeat)
        read_check = [s.at("Remote game version:") - s.at("Using manifest:") for s, _ in fresh]
        print(f"  floors: scan {scan:.3f} s (bench-floors scan), parse {parse:.3f} s (bench-floors parse; "
              f"python json.loads {py_parse:.3f} s), signature {verify:.3f} s (bench-floors verify), "
              f"fetch {fetch:.3f} s (curl), changed chunks {chunks:.3f} s (curl, six at once), "
              f"assembly of {len(changed)} files {assembly:.3f} s (bench-floors assemble)")
        print(f"  updater: reading and checking the manifest {median(read_check):.3f} s (between its lines "
              f"\"Using manifest:\" and \"Remote game version:\")")
        fresh_wall = median([s.wall for s, _ in fresh])
        full_wall = median([s.wall for s, _ in full])
        fresh_floor = scan + parse + verify + fetch
        full_floor = fresh_floor + chunks + assembly
        peak = max(p for _, p in fresh + full) / 1024
        print(f"  nothing to do {fresh_wall:.3f} s, full update {full_wall:.3f} s, peak {peak:.1f} MiB")
        rows.append(Row("11 many files: manifest read vs json.loads", f"{median(read_check):.2f} s",
                        f"{py_parse + verify:.2f} s", median(read_check) / (py_parse + verify), "<= 1.00",
                        median(read_check) <= py_parse + verify))
        rows.append(Row("11 many files: no-change run / floors", f"{fresh_wall:.2f} s", f"{fresh_floor:.2f} s",
                        fresh_wall / fresh_floor, "<= 0.80", fresh_wall <= 0.8 * fresh_floor))
        rows.append(Row("11 many files: full update / floors", f"{full_wall:.2f} s", f"{full_floor:.2f} s",
                        full_wall / full_floor, "<= 0.80", full_wall <= 0.8 * full_floor))
        rows.append(Row("11 many files: peak memory", f"{peak:.1f} MiB", f"{RSS_LIMIT_MIB} MiB",
                        peak / RSS_LIMIT_MIB, "< 1.00", peak < RSS_LIMIT_MIB))
    finally:
        b.nginx.stop()
    return rows


# The slow lines: (name, short name, down Mbit/s, up Mbit/s, round trip in ms).
SLOW_LINES = (("100/100 Mbit/s, 20 ms", "100M 20ms", 100, 100, 20), ("20/5 Mbit/s, 40 ms", "20/5M 40ms", 20, 5, 40),
              ("50/50 Mbit/s, 80 ms", "50M 80ms", 50, 50, 80))


class Line:
    """bench/line.py between `port` (where the updater and curl connect) and nginx at `to`."""

    def __init__(self, port: int, to: int, down_mbit: float, up_mbit: float, rtt_ms: float):
        self.proc = subprocess.Popen(
            [sys.executable, str(lib.ROOT / "bench" / "line.py"), "--listen", str(port), "--to", str(to),
             "--down-mbit", str(down_mbit), "--up-mbit", str(up_mbit), "--rtt-ms", str(rtt_ms)],
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.stop()
            raise BenchError("bench/line.py did not start")

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def scenario_line(b: Bench, args) -> list[Row]:
    src = game_sources(b, args)
    pub = publish(args.publisher, args.key, src, b.work / "release")
    _, new_only = update_cost(pub, "1", "2")
    print(f"  the update fetches the {len(new_only)} chunks that no v1 file holds, "
          f"{sum(new_only.values()) / MIB:.1f} MiB; the manifest is "
          f"{(pub.root / 'manifest-2.json').stat().st_size / MIB:.2f} MiB")
    # nginx listens on a port of its own; the updater's port is the line's.
    server_port = lib.free_port()
    b.nginx = lib.Nginx(b.work / "nginx", server_port, b.work / "certs", b.work / "www")
    b.nginx.serve(pub.root)
    b.nginx.start(b.ca)
    game, tmp = b.work / "game", b.work / "tmp"
    meta = [f"https://127.0.0.1:{args.port}/client/{n}" for n in ("index.json", "manifest-2.json", "manifest-2.sig")]
    curl = ["curl", "--parallel", "--parallel-max", "6", "--http2", "-sS", "--fail", "--cacert", str(b.ca)]
    curl_env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root")}
    rows = []
    try:
        def update(label: str) -> Sample:
            copy_tree(src["1"], game, args.updater)
            return b.run_updater(args.updater, game, label, DONE, tmp, fresh_cache=True)[0]

        # With no limits, the relay is as good as no line: the update's own work.
        lines = (("no line", "", 1e6, 1e6, 0),) + SLOW_LINES
        results = {}
        for name, _, down, up, rtt in lines:
            print(f"  {name}:")
            line = Line(args.port, server_port, down, up, rtt)
            try:
                if not results:  # the first writes after the data sets are made are the dearest (bench/README.md)
                    update("warm-up")
                updates, metas, chunks = [], [], []
                for _ in range(args.repeat):
                    updates.append(update("line"))
                    print(f"    update {updates[-1].wall:.2f} s: {step_times(updates[-1])}")
                    metas.append(b.floor(curl + [a for u in meta for a in (u, "-o", "/dev/null")], env=curl_env))
                    chunks.append(lib.curl_chunks(args.port, b.ca, list(new_only), b.work / "curl-out",
                                                  b.work / "curl-chunks.conf", b.settle_s).wall)
            finally:
                line.stop()
            results[name] = (median([u.wall for u in updates]), median(metas), median(chunks))
            print(f"    curl: index, manifest and signature {', '.join(f'{x:.2f}' for x in metas)} s; "
                  f"the same chunks {', '.join(f'{x:.2f}' for x in chunks)} s")
        b.nginx.stop()  # writes out the buffered log
        fetched = {"curl": 0, "updater": 0}
        for a in lib.access_log(b.work / "nginx" / "access.log"):
            if "/client/chunks/" in a.uri:
                fetched["curl" if a.agent.startswith('"curl/') else "updater"] += a.bytes
        updates_run = 1 + len(lines) * args.repeat
        print(f"  chunk bytes sent per run: to the updater {fetched['updater'] / updates_run / MIB:.1f} MiB, "
              f"to curl {fetched['curl'] / (len(lines) * args.repeat) / MIB:.1f} MiB")
        local = results["no line"][0]
        print(f"\n  On each line, the update against curl fetching the same chunks, and against the larger of\n"
              f"  what the line needs (curl's two fetches, one after the other) and the update's own work with\n"
              f"  no line ({local:.2f} s). The second ratio is 1.00 when the update hides all of its own work\n"
              f"  behind the line, or all of the line behind its own work.")
        for name, short, _, _, _ in SLOW_LINES:
            upd, meta_s, chunk_s = results[name]
            bound = max(meta_s + chunk_s, local)
            rows.append(Row(f"{short}: update / curl chunks", f"{upd:.2f} s", f"{chunk_s:.2f} s", upd / chunk_s,
                            "", True))
            rows.append(Row(f"{short}: update / max(line, own)", f"{upd:.2f} s", f"{bound:.2f} s", upd / bound,
                            "", True))
    finally:
        b.nginx.stop()
    return rows


def curl_upload_config(path: Path, objects: list[tuple[str, Path]], endpoint: str, bucket: str, env: dict) -> None:
    """A curl config that PUTs each (name, file) of `objects` to `bucket`, signed as push signs."""
    import hashlib
    with open(path, "w") as f:
        f.write(f'aws-sigv4 = "aws:amz:{env["AWS_REGION"]}:s3"\n'
                f'user = "{env["AWS_ACCESS_KEY_ID"]}:{env["AWS_SECRET_ACCESS_KEY"]}"\n')
        for i, (name, file) in enumerate(objects):
            digest = hashlib.sha256(file.read_bytes()).hexdigest()
            if i:
                f.write("next\n")
                f.write(f'aws-sigv4 = "aws:amz:{env["AWS_REGION"]}:s3"\n'
                        f'user = "{env["AWS_ACCESS_KEY_ID"]}:{env["AWS_SECRET_ACCESS_KEY"]}"\n')
            f.write(f'url = "{endpoint}/{bucket}/{name}"\n'
                    f'upload-file = "{file}"\n'
                    f'header = "x-amz-content-sha256: {digest}"\n'
                    f'header = "Cache-Control: public, max-age=31536000, immutable"\n'
                    f'output = "/dev/null"\n')


def scenario_push(b: Bench, args) -> list[Row]:
    sys.path.insert(0, str(lib.ROOT / "tests"))
    from support.object_store import Bucket, Gateway
    game_sources(b, args)
    release = b.work / "release"
    print("Starting the S3 gateway ...")
    gateway = Gateway.start(b.work / "s3")
    env = {**os.environ, **gateway.env}
    rows: list[Row] = []
    samples: dict[str, list] = {"1": [], "2": []}
    try:
        for round_ in range(args.repeat):
            shutil.rmtree(release, ignore_errors=True)
            bucket, floor_bucket = Bucket(gateway), Bucket(gateway)
            for version in ("1", "2"):
                lib.quiet([str(args.publisher), "release", "--key", str(args.key), "--version", version, "--from",
                           str(b.work / f"src-v{version}"), "--to", str(release), "--created-at",
                           "2026-01-01T00:00:00Z"])
                before = set(bucket.objects())
                files = [p for p in release.rglob("*") if p.is_file()]
                lib.read_all(files)
                report = b.logs / f"time-v-push-{round_}-{version}.txt"
                sample = lib.run_timed(lib.time_v(report) + [str(args.publisher), "push", "--connections", "4",
                                                             str(release), bucket.url()],
                                       settle_s=b.settle_s, env=env)
                if sample.status != 0:
                    raise BenchError(f"push failed:\n{sample.text()}")
                uploaded = sorted(set(bucket.objects()) - before | {"index.json", "manifest.json", "manifest.sig"})
                objects = [(name, release / name) for name in uploaded]
                config = b.work / f"curl-push-{version}.conf"
                curl_upload_config(config, objects, gateway.endpoint, floor_bucket.name, gateway.env)
                floor = lib.run_timed(["curl", "--parallel", "--parallel-max", "4", "-sS", "--fail", "-K", str(config)],
                                      settle_s=b.settle_s, env={"PATH": "/usr/bin:/bin"})
                if floor.status != 0:
                    raise BenchError(f"curl failed:\n{floor.text()}")
                nbytes = sum(p.stat().st_size for _, p in objects)
                samples[version].append((sample.wall, floor.wall, lib.peak_rss_kib(report), len(objects), nbytes,
                                         sample.lines[-1][1]))
                print(f"  round {round_ + 1}, v{version}: push {sample.wall:.2f} s, curl {floor.wall:.2f} s, "
                      f"{len(objects)} objects, {nbytes / MIB:.1f} MiB; {sample.lines[-1][1]}")
    finally:
        gateway.stop()
    for version, label in (("1", "push v1 (all objects)"), ("2", "push v2 (new objects only)")):
        walls = [s[0] for s in samples[version]]
        floors = [s[1] for s in samples[version]]
        peak = max(s[2] for s in samples[version])
        push_s, curl_s = median(walls), median(floors)
        rows.append(Row(f"{label} vs curl --aws-sigv4", f"{push_s:.2f} s", f"{curl_s:.2f} s", push_s / curl_s,
                        "<= 1.20", push_s / curl_s <= 1.2,
                        [f"{samples[version][0][3]} objects, {samples[version][0][4] / MIB:.1f} MiB uploaded"]))
        rows.append(Row(f"{label}: peak memory", f"{peak / 1024:.1f} MiB", f"{RSS_LIMIT_MIB} MiB",
                        peak / 1024 / RSS_LIMIT_MIB, "< 1", peak / 1024 < RSS_LIMIT_MIB))
    return rows


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenario", choices=("reuse", "many", "push", "chunking", "line"))
    ap.add_argument("--updater", type=Path, required=True)
    ap.add_argument("--updater-noreuse", type=Path, required=True)
    ap.add_argument("--publisher", type=Path, required=True)
    ap.add_argument("--floors", type=Path, required=True, help="the bench-floors program")
    ap.add_argument("--key", type=Path, required=True)
    ap.add_argument("--pubkey", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--work", type=Path, required=True)
    ap.add_argument("--files", type=int, help="files in the game (reuse: 600, many: 100000)")
    ap.add_argument("--size-mib", type=int, default=1200, help="reuse: size of the game (default 1200)")
    ap.add_argument("--changed", type=int, default=42, help="reuse: files changed in v2 (default 42)")
    ap.add_argument("--folders", type=int, default=3000, help="many: folders (default 3000)")
    ap.add_argument("--edits", choices=("small", "replace"), default="small",
                    help="reuse: changed files get small edits (default), or new content that no old file holds")
    ap.add_argument("--chunk-sizes", default="16K:64K:256K,32K:128K:512K,64K:256K:1M,256K:1M:4M",
                    help="chunking: the publisher's --chunk-size settings to compare")
    ap.add_argument("--default-chunk-size", default="",
                    help="chunking: the publisher's default (default: what it cuts a release with unasked)")
    ap.add_argument("--old-chunk-size", default="256K:1M:4M", help="chunking: the default it replaces")
    ap.add_argument("--repeat", type=int, default=3, help="rounds of each timed run, medians shown")
    ap.add_argument("--settle-s", type=float, default=1.0, help="pause before each timed command")
    ap.add_argument("--profile", default="",
                    help="a command prefix for the updater's runs whose last option takes an output file, "
                         "e.g. \"heaptrack -o\" (the figures then include its cost)")
    ap.add_argument("--keep", action="store_true",
                    help="keep the trees, releases and game folder in the work folder (to profile by hand)")
    args = ap.parse_args()
    args.files = args.files or (100_000 if args.scenario == "many" else 600)
    key = args.work.parent / "bench-key-0600.pem"
    shutil.copy(args.key, key)
    os.chmod(key, 0o600)  # the publisher refuses a key that others can read
    args.key = key

    work = lib.fresh_work_folder(args.work)
    (work / "logs").mkdir()
    lib.print_machine()
    started = time.monotonic()
    b = Bench(args, work)
    scenarios = {"reuse": scenario_reuse, "many": scenario_many, "push": scenario_push,
                 "chunking": scenario_chunking, "line": scenario_line}
    rows = scenarios[args.scenario](b, args)
    print_table(rows)
    print(f"Finished in {time.monotonic() - started:.0f} s; logs in {work / 'logs'}")
    if not args.keep:
        lib.remove_data(work, ("src-v1", "src-v2", "release", "game", "tmp", "www", "s3", "casync-store"))
    return 0


if __name__ == "__main__":
    lib.run_main(main)
