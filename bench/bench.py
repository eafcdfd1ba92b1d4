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
import signal
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import release  # noqa: E402  (tests/support/release.py: the release builder)

EXE_NAME = "norv-updater"
MIB = 1 << 20
RUN_TIMEOUT_S = 240.0      # any single measured command
UP_TO_DATE = "Already up to date (game data)."
DONE = "Update done ✓"
RSS_LIMIT_MIB = 64
# Pause before each timed command, after writing out dirty pages. On this virtual machine the
# memory that a deletion frees goes back to the host within a second or two, and the next writer
# pays for every page it takes back; pausing puts every timed command in that same state, instead
# of favouring whichever one runs right after a deletion. Set by --settle-s.
settle_s = 2.0


def settle() -> None:
    os.sync()
    time.sleep(settle_s)


class BenchError(Exception):
    """Something broke: the bench cannot give a figure."""


# ---------------------------------------------------------------------------------------------
# Running a command and timing it

@dataclass
class Sample:
    wall: float                     # seconds from start to exit
    cpu: float                      # user + system seconds of the process and the children it waited for
    peak_kib: int                   # highest VmHWM seen while it ran (0 when never read)
    status: int
    lines: list[tuple[float, str]]  # standard output, line by line, with the seconds since start
    stderr: str

    def at(self, prefix: str, last: bool = False) -> float:
        """Seconds since start at which the first (or last) line beginning with `prefix` came."""
        hits = [t for t, line in self.lines if line.startswith(prefix)]
        if not hits:
            raise BenchError(f"no output line starting with {prefix!r}:\n{self.text()}")
        return hits[-1] if last else hits[0]

    def text(self) -> str:
        return "\n".join(line for _, line in self.lines) + ("\n" + self.stderr if self.stderr else "")


def vm_hwm_kib(pid: int) -> int:
    """The process's peak resident memory so far (VmHWM), 0 when it cannot be read."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_timed(argv: list[str], *, cwd: Path | None = None, env: dict | None = None,
              stdout_file: Path | None = None) -> Sample:
    """Runs `argv` with stdin from /dev/null, records the time of each output line as it arrives,
    and takes the process's own resource use from wait4. Killed after RUN_TIMEOUT_S."""
    err_path = Path(os.environ.get("NORV_BENCH_WORK", "/tmp")) / "last-stderr.txt"
    with open(err_path, "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err)
        timer = threading.Timer(RUN_TIMEOUT_S, proc.kill)
        timer.start()
        lines = []
        try:
            peak = 0
            for raw in proc.stdout:
                lines.append((time.monotonic() - start, raw.decode("utf-8", "replace").rstrip("\n")))
                peak = max(peak, vm_hwm_kib(proc.pid))
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - start
        finally:
            timer.cancel()
            proc.stdout.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
    stderr = err_path.read_text("utf-8", "replace")
    if stdout_file is not None:
        stdout_file.write_text("".join(f"{t:8.3f} {line}\n" for t, line in lines)
                               + f"{wall:8.3f} (exit status {proc.returncode}, {usage.ru_utime:.3f} s user, "
                               f"{usage.ru_stime:.3f} s system)\n", "utf-8")
    return Sample(wall=wall, cpu=usage.ru_utime + usage.ru_stime, peak_kib=peak,
                  status=proc.returncode, lines=lines, stderr=stderr)


def quiet(argv: list[str], **kwargs) -> str:
    """Runs a setup command; its output comes back, a failure raises BenchError with it."""
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT_S, **kwargs)
    if proc.returncode != 0:
        raise BenchError(f"{shlex.join(argv)} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
    return proc.stdout


# ---------------------------------------------------------------------------------------------
# The release server

def make_certs(folder: Path) -> Path:
    """A CA and a server certificate for 127.0.0.1, made with the openssl CLI; returns the CA file."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "server.ext").write_text(
        "basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n")
    f = lambda name: str(folder / name)  # noqa: E731
    quiet(["openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-days", "2", "-subj", "/O=NORV bench/CN=NORV bench CA", "-keyout", f("ca.key"), "-out", f("ca.pem"),
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    quiet(["openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-subj", "/O=NORV bench/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr")])
    quiet(["openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
           "-CAcreateserial", "-days", "2", "-sha256", "-extfile", f("server.ext"), "-out", f("server.pem")])
    os.chmod(folder / "server.key", 0o644)  # nginx's workers run unprivileged
    return folder / "ca.pem"


class Nginx:
    """nginx with its own prefix and configuration in `folder`, serving `www` at /client/."""

    def __init__(self, folder: Path, port: int, certs: Path, www: Path):
        self.folder, self.port, self.www = folder, port, www
        (folder / "tmp").mkdir(parents=True, exist_ok=True)
        conf = (ROOT / "bench" / "nginx.conf.in").read_text()
        for key, value in {"@PORT@": str(port), "@NGINX_DIR@": str(folder), "@CERT_DIR@": str(certs),
                           "@WWW_DIR@": str(www)}.items():
            conf = conf.replace(key, value)
        self.conf = folder / "nginx.conf"
        self.conf.write_text(conf)
        self.pid: int | None = None

    def start(self, ca_file: Path) -> None:
        args = ["nginx", "-p", str(self.folder), "-c", str(self.conf), "-e", str(self.folder / "error.log")]
        quiet(args + ["-t"])
        quiet(args)
        pid_file = self.folder / "nginx.pid"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if pid_file.is_file() and pid_file.read_text().strip():
                self.pid = int(pid_file.read_text().strip())
                break
            time.sleep(0.05)
        if self.pid is None:
            raise BenchError("nginx did not start (no pid file)")
        while time.monotonic() < deadline:
            probe = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--http2", "--cacert", str(ca_file),
                                    "-w", "%{http_version}", f"https://127.0.0.1:{self.port}/client/index.json"],
                                   capture_output=True, text=True, timeout=10)
            if probe.returncode == 0:
                if probe.stdout.strip() != "2":
                    raise BenchError(f"nginx answered over HTTP/{probe.stdout.strip()}, not HTTP/2")
                return
            time.sleep(0.1)
        raise BenchError(f"nginx on port {self.port} does not answer:\n{probe.stderr}")

    def stop(self) -> None:
        """Stops the nginx this object started (by its master's pid), waiting up to 10 s."""
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGQUIT)  # graceful: workers flush the access log
        except ProcessLookupError:
            self.pid = None
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.pid = None

    def serve(self, release_root: Path) -> None:
        """Points /client/ at another release tree (nginx follows the link on every request)."""
        tmp = self.www.with_name(self.www.name + ".new")
        if tmp.is_symlink():
            tmp.unlink()
        tmp.symlink_to(release_root)
        os.replace(tmp, self.www)

    def access_summary(self) -> list[str]:
        """Requests per client (user agent): count, protocols, connections, bytes."""
        log = self.folder / "access.log"
        if not log.is_file():
            return []
        per: dict[str, dict] = {}
        pattern = re.compile(r'^(\S+) (\d+) (\d+) (\d+) \S+ "(.*)"$')
        for line in log.read_text("utf-8", "replace").splitlines():
            m = pattern.match(line)
            if not m:
                continue
            proto, conn, status, size, agent = m.groups()
            s = per.setdefault(agent.split(" ")[0] or "-", {"n": 0, "proto": set(), "conn": set(), "bytes": 0,
                                                             "status": set()})
            s["n"] += 1
            s["proto"].add(proto)
            s["conn"].add(conn)
            s["bytes"] += int(size)
            s["status"].add(status)
        return [f"  {agent:<24} {s['n']:>7} requests over {len(s['conn']):>3} connections, "
                f"{'/'.join(sorted(s['proto']))}, status {'/'.join(sorted(s['status']))}, "
                f"{s['bytes'] / MIB:,.1f} MiB" for agent, s in sorted(per.items())]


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
    """The built updater, copied into a game folder, with TMPDIR in the bench's work folder."""

    def __init__(self, exe: Path, game: Path, tmp: Path, ca_file: Path, logs: Path):
        self.game, self.tmp, self.logs = game, tmp, logs
        game.mkdir(parents=True, exist_ok=True)
        tmp.mkdir(parents=True, exist_ok=True)
        self.exe = game / EXE_NAME
        shutil.copy2(exe, self.exe)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.environ.get("HOME", "/root"),
                    "LANG": "C.UTF-8", "TMPDIR": str(tmp), "SSL_CERT_FILE": str(ca_file)}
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
        """One timed run, started after settle()."""
        settle()
        self.runs += 1
        sample = run_timed((wrap or []) + [str(self.exe)], cwd=self.game, env=self.env,
                           stdout_file=self.logs / f"updater-{self.runs:02d}-{label}.txt")
        texts = [line for _, line in sample.lines]
        if sample.status != 0 or expect not in texts:
            raise BenchError(f"updater run '{label}' failed (exit status {sample.status}):\n{sample.text()}")
        return sample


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


def read_all(paths: list[Path]) -> None:
    """Reads files once so that they are in the page cache."""
    for p in paths:
        with open(p, "rb") as f:
            while f.read(4 * MIB):
                pass


def curl_fetch(rel: ReleaseSet, port: int, ca_file: Path, out: Path, work: Path) -> Sample:
    """curl --parallel --parallel-max 6 --http2 fetching every chunk of `rel` into files in `out`."""
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    config = work / "curl-chunks.conf"
    with open(config, "w") as f:
        for digest in rel.chunk_sizes:
            f.write(f'url = "https://127.0.0.1:{port}/client/chunks/{digest[:2]}/{digest}"\n'
                    f'output = "{out / digest}"\n')
    settle()
    sample = run_timed(["curl", "--parallel", "--parallel-max", "6", "--http2", "-sS", "--fail",
                        "--cacert", str(ca_file), "-K", str(config)],
                       env={"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root")})
    if sample.status != 0:
        raise BenchError(f"curl failed (exit status {sample.status}):\n{sample.text()}")
    got = sum((out / d).stat().st_size for d in rel.chunk_sizes)
    if got != rel.chunk_bytes:
        raise BenchError(f"curl wrote {got} bytes, expected {rel.chunk_bytes}")
    return sample


def pipeline_assemble(rel: ReleaseSet, updater: Updater, out: Path, work: Path) -> Sample:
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
    settle()
    sample = run_timed(["bash", str(script_file)], env={"PATH": "/usr/bin:/bin"})
    if sample.status != 0:
        raise BenchError(f"the peer pipeline failed (exit status {sample.status}):\n{sample.text()}")
    got = [line.split()[0] for line in digests.read_text().splitlines()]
    if got != [rel.file_digests[p] for p in rel.file_order]:
        raise BenchError("the peer pipeline's digests differ from the release")
    return sample


def hash_files_peer(paths: list[Path]) -> Sample:
    """openssl dgst -sha256 over the same files, one process (a peer that also reads the files)."""
    settle()
    return run_timed(["openssl", "dgst", "-sha256", "-r"] + [str(p) for p in paths],
                     env={"PATH": "/usr/bin:/bin"})


def openssl_speed() -> tuple[float, str]:
    """MB/s (10^6 bytes per second of CPU user time) of `openssl speed -evp sha256 -bytes 16384 -seconds 3`."""
    out = quiet(["openssl", "speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "3"])
    for line in out.splitlines():
        m = re.match(r"^sha256\s+([\d.]+)k\s*$", line.strip())
        if m:
            return float(m.group(1)) * 1000 / 1e6, line.strip()
    raise BenchError(f"cannot read the openssl speed figure:\n{out}")


def time_v(report: Path) -> list[str]:
    """A prefix that runs a command under GNU time, its report (with the peak memory) in `report`."""
    return ["/usr/bin/time", "-v", "-o", str(report)]


def peak_rss_kib(time_output: Path) -> int:
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", time_output.read_text())
    if not m:
        raise BenchError(f"no peak memory in {time_output}")
    return int(m.group(1))


# ---------------------------------------------------------------------------------------------
# Reporting

def mbs(nbytes: int, seconds: float) -> float:
    return nbytes / 1e6 / seconds if seconds > 0 else float("inf")


def median(values: list[float]) -> float:
    return statistics.median(values)


def spread(values: list[float]) -> str:
    return f"{min(values):.3f}..{max(values):.3f} s" if len(values) > 1 else f"{values[0]:.3f} s"


@dataclass
class Row:
    label: str
    figure: str
    peer: str
    ratio: float
    target: str
    holds: bool
    notes: list[str] = field(default_factory=list)


def print_table(rows: list[Row]) -> None:
    width = 86
    print()
    print("=" * width)
    print(f"{'target':<36} {'updater':>12} {'peer':>12} {'ratio':>6}  {'needed':<9} holds")
    print("-" * width)
    for r in rows:
        print(f"{r.label:<36} {r.figure:>12} {r.peer:>12} {r.ratio:>6.2f}  {r.target:<9} "
              f"{'yes' if r.holds else 'NO'}")
    print("=" * width)


# ---------------------------------------------------------------------------------------------

def main() -> int:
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
    global settle_s
    settle_s = args.settle_s
    if args.size_mib < 16 or args.big_mib < 16 or args.repeat < 1 or args.big_repeat < 1 or args.chunk_kib < 16:
        ap.error("--size-mib and --big-mib need at least 16, --chunk-kib 16, --repeat and --big-repeat 1")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = args.work.resolve()
    if work.exists():
        if not (work / ".norv-bench").exists():
            raise SystemExit(f"{work} exists and is not a bench work folder; not touching it")
        shutil.rmtree(work)
    work.mkdir(parents=True)
    (work / ".norv-bench").touch()
    os.chmod(work, 0o755)
    os.environ["NORV_BENCH_WORK"] = str(work)
    logs = work / "logs"
    logs.mkdir()

    started = time.monotonic()
    load_before = os.getloadavg()
    print(f"Machine: {os.cpu_count()} cores, load average {' '.join(f'{x:.2f}' for x in load_before)}")
    for tool in (["openssl", "version"], ["curl", "--version"], ["nginx", "-v"]):
        proc = subprocess.run(tool, capture_output=True, text=True)
        print(f"  {(proc.stdout or proc.stderr).splitlines()[0]}")
    if load_before[0] > 0.5 * (os.cpu_count() or 1):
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

    nginx.serve(rel_main.root)
    R: dict[str, list] = {k: [] for k in ("base", "full", "asm", "curl", "pipe", "fresh", "dgst",
                                           "big_asm", "big_pipe", "big_rss")}
    try:
        nginx.start(ca_file)
        print(f"nginx serves https://127.0.0.1:{args.port}/client/ over HTTP/2 (pid {nginx.pid})")
        up = Updater(args.updater, work / "game", work / "tmp", ca_file, logs)
        up_big = Updater(args.updater, work / "game-big", work / "tmp-big", ca_file, logs)
        game_paths = [up.game / p for p in rel_main.file_order]

        def show(what: str, s: Sample, peak_kib: int | None = None) -> None:
            peak = s.peak_kib if peak_kib is None else peak_kib
            print(f"  {what:<40} {s.wall:7.3f} s wall {s.cpu:7.3f} s CPU"
                  + (f" {peak / 1024:6.1f} MiB peak" if peak else ""))

        for rnd in range(1, args.repeat + 1):
            print(f"\nRound {rnd}/{args.repeat} (main data set)")
            # Baseline: a release with no files (start, TLS, manifest, signature; no file work).
            nginx.serve(rel_empty.root)
            s = up.run("baseline", UP_TO_DATE)
            R["base"].append(s)
            nginx.serve(rel_main.root)
            show("baseline run (empty release)", s)

            # Download + assembly: empty cache, game files missing.
            up.clear_work_areas()
            up.remove_game_files()
            s = up.run("full", DONE)
            R["full"].append(s)
            show("update, empty cache", s)
            if rnd == 1:
                check_game(up.game, rel_main)
                missing = [d for d in rel_main.chunk_sizes if not up.chunk_file(d).is_file()]
                if missing:
                    raise BenchError(f"{len(missing)} chunks are not in the cache after the update")

            # Assembly only: full cache, game files missing.
            up.remove_game_files()
            s = up.run("assembly", DONE)
            if any(line.startswith("Prefetch chunks:") for _, line in s.lines):
                raise BenchError("the assembly-only run downloaded chunks:\n" + s.text())
            R["asm"].append(s)
            show("update, full cache (assembly only)", s)

            s = curl_fetch(rel_main, args.port, ca_file, work / "curl-out", work)
            R["curl"].append(s)
            show("curl --parallel-max 6 --http2", s)
            shutil.rmtree(work / "curl-out")

            s = pipeline_assemble(rel_main, up, work / "pipe-out", work)
            R["pipe"].append(s)
            show("cat | tee | openssl dgst, per file", s)
            shutil.rmtree(work / "pipe-out")

            # Every file up to date: the run is essentially hashing. Warm cache for both.
            read_all(game_paths)
            s = up.run("up-to-date", UP_TO_DATE)
            R["fresh"].append(s)
            show("up-to-date run (hashing)", s)
            read_all(game_paths)
            s = hash_files_peer(game_paths)
            R["dgst"].append(s)
            show("openssl dgst -sha256 (same files)", s)

        print("\nopenssl speed -evp sha256 -bytes 16384 -seconds 3 ...")
        speed, speed_line = openssl_speed()
        print(f"  {speed_line}")

        # One big file of 4 MiB chunks: downloaded and assembled, then assembled alone, under GNU time.
        print(f"\nOne {rel_big.total_bytes / MIB:.0f} MiB file of 4 MiB chunks")
        nginx.serve(rel_big.root)
        up_big.clear_work_areas()
        report = logs / "time-v-big-full.txt"
        big_full = up_big.run("big-full", DONE, wrap=time_v(report))
        R["big_rss"].append(peak_rss_kib(report))
        show("update, empty cache (/usr/bin/time -v)", big_full, R["big_rss"][-1])
        check_game(up_big.game, rel_big)
        for rnd in range(1, args.big_repeat + 1):
            up_big.remove_game_files()
            report = logs / f"time-v-big-assembly-{rnd}.txt"
            s = up_big.run("big-assembly", DONE, wrap=time_v(report))
            R["big_rss"].append(peak_rss_kib(report))
            R["big_asm"].append(s)
            show("update, full cache (/usr/bin/time -v)", s, R["big_rss"][-1])
            s = pipeline_assemble(rel_big, up_big, work / "pipe-out", work)
            R["big_pipe"].append(s)
            show("cat | tee | openssl dgst", s)
            shutil.rmtree(work / "pipe-out")
    finally:
        nginx.stop()

    # --- figures ---------------------------------------------------------------------------
    rows: list[Row] = []
    n = rel_main.total_bytes
    chunk_bytes = rel_main.chunk_bytes
    wall = lambda key: [s.wall for s in R[key]]  # noqa: E731
    cpu = lambda key: [s.cpu for s in R[key]]  # noqa: E731
    base_w, base_c = wall("base"), cpu("base")

    print(f"\nMain data set: {len(rel_main.file_order)} files, {n:,} bytes. Medians of {args.repeat} rounds; "
          f"MB = 10^6 bytes.")
    print(f"Updater baseline (a release with no files): {median(base_w):.3f} s wall, {median(base_c):.3f} s CPU.")
    print("\"Between lines\" is the time between two of the updater's own output lines (it writes unbuffered).")

    print("\n1. Hashing up-to-date files (warm page cache)")
    hash_c = [f - b for f, b in zip(cpu("fresh"), base_c)]
    hash_w = [f - b for f, b in zip(wall("fresh"), base_w)]
    hash_ts = [s.at(UP_TO_DATE) - s.at("Remote game version:") for s in R["fresh"]]
    up_cpu, up_wall = mbs(n, median(hash_c)), mbs(n, median(hash_ts))
    print(f"   updater, wall clock    {up_wall:7.0f} MB/s  (between lines \"Remote game version:\" "
          f"and \"{UP_TO_DATE}\": {median(hash_ts):.3f} s, spread {spread(hash_ts)}; run - baseline: "
          f"{mbs(n, median(hash_w)):.0f} MB/s)")
    print(f"   updater, CPU time      {up_cpu:7.0f} MB/s  (up-to-date run - baseline: {median(hash_c):.3f} s CPU, "
          f"reading included; ratio to openssl speed {up_cpu / speed:.2f})")
    print(f"   openssl speed          {speed:7.0f} MB/s  (in memory, 16 KiB blocks, CPU user time, one core)")
    print(f"   openssl dgst, files    {mbs(n, median(cpu('dgst'))):7.0f} MB/s  CPU time; "
          f"{mbs(n, median(wall('dgst'))):.0f} MB/s wall (the same files, for reference)")
    rows.append(Row("1 hash up-to-date files, wall", f"{up_wall:.0f} MB/s", f"{speed:.0f} MB/s",
                    up_wall / speed, ">= 0.90", up_wall / speed >= 0.90))

    print("\n2. Downloading chunks over loopback HTTPS, HTTP/2 (nginx)")
    prefetch_line = next(line for _, line in R["full"][0].lines if line.startswith("Prefetch chunks:"))
    print(f"   {prefetch_line} ({chunk_bytes:,} bytes = {chunk_bytes / MIB:.1f} MiB; "
          f"{len(rel_main.chunk_sizes)} distinct chunks in the release)")
    dl_w = [f - a for f, a in zip(wall("full"), wall("asm"))]
    dl_c = [f - a for f, a in zip(cpu("full"), cpu("asm"))]
    dl_ts = [s.at("update:") - s.at("Prefetch chunks:") for s in R["full"]]
    up_dl, curl_dl = mbs(chunk_bytes, median(dl_w)), mbs(chunk_bytes, median(wall("curl")))
    print(f"   updater download phase {up_dl:7.0f} MB/s  (empty-cache run - assembly-only run: {median(dl_w):.3f} s, "
          f"spread {spread(dl_w)}; between lines \"Prefetch chunks:\" and \"update:\": "
          f"{mbs(chunk_bytes, median(dl_ts)):.0f} MB/s); CPU {median(dl_c):.3f} s")
    print(f"   curl --parallel        {curl_dl:7.0f} MB/s  ({median(wall('curl')):.3f} s, spread {spread(wall('curl'))}, "
          f"start and TLS handshake included); CPU {median(cpu('curl')):.3f} s")
    rows.append(Row("2 download phase vs curl, wall", f"{up_dl:.0f} MB/s", f"{curl_dl:.0f} MB/s",
                    up_dl / curl_dl, ">= 1.00", up_dl >= curl_dl))

    print("\n3. Assembling files from cached chunks (assembly-only runs)")
    for label, key, pipe_key, total, files in (("main", "asm", "pipe", n, len(rel_main.file_order)),
                                               ("big", "big_asm", "big_pipe", rel_big.total_bytes, 1)):
        asm_ts = [s.at(DONE) - s.at("update:") for s in R[key]]
        asm_w = [a - b for a, b in zip(wall(key), base_w)]
        asm_c = [a - b for a, b in zip(cpu(key), base_c)]
        up_asm, pipe_asm = mbs(total, median(asm_ts)), mbs(total, median(wall(pipe_key)))
        name = f"{files} files" if label == "main" else f"1 file of {total / MIB:.0f} MiB"
        print(f"   {name}:")
        print(f"   updater assembly       {up_asm:7.0f} MB/s  (between the first \"update:\" line and \"{DONE}\": "
              f"{median(asm_ts):.3f} s, spread {spread(asm_ts)}; run - baseline: {mbs(total, median(asm_w)):.0f} MB/s); "
              f"CPU {median(asm_c):.3f} s")
        print(f"   cat | tee | openssl    {pipe_asm:7.0f} MB/s  ({median(wall(pipe_key)):.3f} s, "
              f"spread {spread(wall(pipe_key))}); CPU {median(cpu(pipe_key)):.3f} s in three processes per file")
        rows.append(Row(f"3 assembly vs pipeline, {'main set' if label == 'main' else 'big file'}",
                        f"{up_asm:.0f} MB/s", f"{pipe_asm:.0f} MB/s", up_asm / pipe_asm, ">= 0.83",
                        up_asm * 1.2 >= pipe_asm))

    print(f"\n4. Peak resident memory, one {rel_big.total_bytes / MIB:.0f} MiB file of 4 MiB chunks "
          f"(/usr/bin/time -v, \"Maximum resident set size\")")
    big_prefetch = next(line for _, line in big_full.lines if line.startswith("Prefetch chunks:"))
    print(f"   {big_prefetch} ({rel_big.chunk_bytes:,} bytes)")
    print(f"   full update (download + assembly): {R['big_rss'][0] / 1024:.1f} MiB in {big_full.wall:.2f} s; "
          f"assembly only: {max(R['big_rss'][1:]) / 1024:.1f} MiB at most")
    rss = max(R["big_rss"]) / 1024
    rows.append(Row(f"4 peak memory, {rel_big.total_bytes / MIB:.0f} MiB update", f"{rss:.1f} MiB",
                    f"{RSS_LIMIT_MIB} MiB", rss / RSS_LIMIT_MIB, "< 1.00", rss < RSS_LIMIT_MIB))

    print("\nRequests seen by nginx, per user agent:")
    for line in nginx.access_summary():
        print(line)

    print_table(rows)
    load_after = os.getloadavg()
    print(f"Finished in {time.monotonic() - started:.0f} s; load average now "
          f"{' '.join(f'{x:.2f}' for x in load_after)}; logs in {logs}")
    if not args.keep:
        for name in ("releases", "game", "game-big", "tmp", "tmp-big", "www"):
            p = work / name
            if p.is_symlink():
                p.unlink()
            else:
                shutil.rmtree(p, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"\nbench: {e}", file=sys.stderr)
        sys.exit(1)
