"""What the benchmarks share: running and timing a command, nginx as the release server with its
certificates, the updater's environment, the work folder, and the table of figures.

Imported by bench/bench.py and bench/releases.py, which bench/run.sh starts.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support.processes import stop_pid  # noqa: E402

EXE_NAME = "norv-updater"
MIB = 1 << 20
RUN_TIMEOUT_S = 240.0      # any single measured command
UP_TO_DATE = "Already up to date (game data)."
DONE = "Update done ✓"
RSS_LIMIT_MIB = 64
WORK_MARK = ".norv-bench"  # a work folder that holds it may be emptied


def settle(seconds: float) -> None:
    """Writes out dirty pages, then pauses `seconds` (--settle-s) before a timed command, so that
    none pays for the writeback or the memory handed back to the host that the one before it
    started. What a command pays for the pages that it writes also depends on what was deleted
    just before it: see bench/README.md."""
    os.sync()
    time.sleep(seconds)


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


def run_timed(argv: list[str], *, settle_s: float, cwd: Path | None = None, env: dict | None = None,
              stdout_file: Path | None = None) -> Sample:
    """Runs `argv` after settle(`settle_s`) with stdin from /dev/null, records the time of each output
    line as it arrives, and takes the process's own resource use from wait4. Killed after RUN_TIMEOUT_S."""
    settle(settle_s)
    with tempfile.TemporaryFile() as err:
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
        err.seek(0)
        stderr = err.read().decode("utf-8", "replace")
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
        stop_pid(self.pid, signal.SIGQUIT)  # graceful: workers flush the access log
        self.pid = None

    def cpu_seconds(self) -> float:
        """User + system seconds that nginx's master and workers have used so far."""
        if self.pid is None:
            return 0.0
        pids = [self.pid]
        try:
            pids += [int(p) for p in Path(f"/proc/{self.pid}/task/{self.pid}/children").read_text().split()]
        except OSError:
            pass
        ticks = 0
        for pid in pids:
            try:
                fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue  # a worker that ended between the two reads
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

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
        pattern = re.compile(r'^(\S+) (\d+) (\d+) (\d+) \S+ "(.*)" \S+ \S+$')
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



@dataclass
class Access:
    """One request in nginx's access log (the "bench" format of bench/nginx.conf.in)."""
    bytes: int      # of the answer's body
    uri: str
    agent: str      # the user agent, in its quotes
    start: float    # when the request began, in seconds since the epoch


def access_log(log: Path) -> list[Access]:
    """The requests in the access log at `log` (none when there is no log)."""
    out = []
    for line in log.read_text().splitlines() if log.is_file() else []:
        parts = line.split(" ")
        if len(parts) < 8:
            continue
        # The last two fields: when the answer ended, and how long the request took.
        out.append(Access(int(parts[3]), parts[4], parts[5], float(parts[-2]) - float(parts[-1])))
    return out


def check_run(sample: Sample, label: str, expect: str) -> Sample:
    """`sample`, an updater run, when it succeeded and printed the line `expect`; else BenchError."""
    if sample.status != 0 or expect not in [line for _, line in sample.lines]:
        raise BenchError(f"updater run '{label}' failed (exit status {sample.status}):\n{sample.text()}")
    return sample


def updater_env(tmp: Path, ca_file: Path) -> dict:
    """The whole environment of an updater run: TMPDIR=`tmp`, the run's CA, no proxy variables."""
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.environ.get("HOME", "/root"), "LANG": "C.UTF-8",
            "TMPDIR": str(tmp), "SSL_CERT_FILE": str(ca_file)}


def fresh_work_folder(work: Path) -> Path:
    """`work` made anew and empty but for its mark (refusing a folder that is not a bench's)."""
    work = work.resolve()
    if work.exists():
        if not (work / WORK_MARK).exists():
            raise SystemExit(f"{work} exists and is not a bench work folder; not touching it")
        shutil.rmtree(work)
    work.mkdir(parents=True)
    (work / WORK_MARK).touch()
    os.chmod(work, 0o755)
    return work


def remove_data(work: Path, names: tuple[str, ...]) -> None:
    """Removes the data sets `names` (folders or links) from the work folder."""
    for name in names:
        p = work / name
        if p.is_symlink():
            p.unlink()
        else:
            shutil.rmtree(p, ignore_errors=True)


def usable_cores() -> int:
    """The cores that this process and the programs it starts may run on: a bench started under
    `taskset -c 0,1` measures as a two-core machine would, whatever the machine has."""
    return len(os.sched_getaffinity(0))


def print_machine() -> tuple[float, float, float]:
    """Prints the cores and load of the machine; returns the load averages."""
    load = os.getloadavg()
    print(f"Machine: {usable_cores()} cores, load average {' '.join(f'{x:.2f}' for x in load)}")
    return load


def curl_chunks(port: int, ca_file: Path, digests, out: Path, config: Path, settle_s: float) -> Sample:
    """curl --parallel --parallel-max 6 --http2 fetching the chunks `digests` into files named by
    their digest in `out` (emptied first), with its list of URLs in `config`."""
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    with open(config, "w") as f:
        for d in digests:
            f.write(f'url = "https://127.0.0.1:{port}/client/chunks/{d[:2]}/{d}"\n'
                    f'output = "{out / d}"\n')
    sample = run_timed(["curl", "--parallel", "--parallel-max", "6", "--http2", "-sS", "--fail",
                        "--cacert", str(ca_file), "-K", str(config)],
                       settle_s=settle_s, env={"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root")})
    if sample.status != 0:
        raise BenchError(f"curl failed (exit status {sample.status}):\n{sample.text()}")
    return sample


def free_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_all(paths: list[Path]) -> None:
    """Reads files once so that they are in the page cache."""
    for p in paths:
        with open(p, "rb") as f:
            while f.read(4 * MIB):
                pass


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
        verdict = "-" if not r.target else "yes" if r.holds else "NO"  # no target: a figure to report
        print(f"{r.label:<36} {r.figure:>12} {r.peer:>12} {r.ratio:>6.2f}  {r.target:<9} {verdict}")
    print("=" * width)


def run_main(main) -> None:
    """Exits with the status of `main()`; with 1 after printing the message of a BenchError, and with
    143 on SIGTERM."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"\nbench: {e}", file=sys.stderr)
        sys.exit(1)
