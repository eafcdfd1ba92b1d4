"""The Windows updater under Wine: whole updates, failures, locked files, other drives, long paths."""

from __future__ import annotations

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes

from support import harness
import wine

SHARING = "The process cannot access the file because it is being used by another process."


def data(seed: str, size: int) -> bytes:
    """`size` bytes of reproducible, incompressible-looking content."""
    out = bytearray()
    block = seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out.extend(block)
    return bytes(out[:size])


def test_full_update_replaces_changed_files_over_h2_trusting_the_windows_store(
        server, publish, run_updater, game, prefix, expected):
    files = {
        "zGate.exe": b"MZ login",
        "data/map/a.bin": data("a", 300 * 1024),
        "資料/說明.txt": "更新內容\n".encode("utf-8"),
        "same.txt": b"unchanged",
    }
    (game / "data" / "map").mkdir(parents=True)
    (game / "data" / "map" / "a.bin").write_bytes(b"old content")
    (game / "same.txt").write_bytes(b"unchanged")
    rel = publish(files, version="1.2.0")

    result = run_updater()

    assert result.status == 0, result.describe()
    lines = result.lines
    assert lines[:len(expected.banner())] == expected.banner()
    assert "Using manifest: manifest-1.2.0.json" in lines
    assert "Remote game version: 1.2.0" in lines
    assert f"Prefetch chunks: {len(rel.chunks) - 1}" in lines  # same.txt's chunk is never needed
    updates = [line for line in lines if line.startswith("update: ")]
    assert updates == ["update: zGate.exe", "update: data/map/a.bin", "update: 資料/說明.txt"]
    assert "Applied 16BITCOLOR to zGate.exe." in lines
    assert lines[-1] == harness.DONE
    for path, content in files.items():
        assert (game / path).read_bytes() == content, path
    # The work areas are below the Windows temporary folder, and the staging files are gone.
    temp_root = prefix.host_path(expected.temp_root)
    assert sorted(p.name for p in (temp_root / "cache" / "chunks").iterdir()) == \
        sorted({d[:2] for d in rel.chunks if d != rel.digest("same.txt")})
    assert [p for p in (temp_root / "staging").rglob("*") if p.is_file()] == []
    assert not (game / harness.CRASH_LOG).exists()
    # Certificates checked against the Windows roots (no SSL_CERT_FILE here), HTTP/2 by ALPN.
    assert {c.alpn for c in server.connections()} == {"h2"}


def test_whole_update_travels_on_one_h2_connection(server, publish, run_updater, game):
    # The server ends each answer with an empty DATA frame after the body, so an idle connection
    # usually has a frame waiting when the next request picks it: it must still be reused, not
    # replaced by a new connection with a new TLS handshake for every request.
    files = {f"pack/{i:02}.bin": data(f"pack{i}", 8 * 1024) for i in range(6)}
    publish(files, version="1.2.0", chunk_size=1024)

    result = run_updater()

    assert result.status == 0, result.describe()
    for path, content in files.items():
        assert (game / path).read_bytes() == content, path
    requests = server.requests()
    assert len(server.requests("chunks/*")) == 48
    assert {r.protocol for r in requests} == {"h2"}
    assert len(server.connections()) == 1, \
        f"{len(server.connections())} connections for {len(requests)} requests"


def test_second_run_finds_everything_up_to_date(server, publish, run_updater, game):
    publish({"a.txt": b"A", "b/c.txt": b"C"}, version="1.2.0")
    assert run_updater().status == 0
    result = run_updater()
    assert result.status == 0, result.describe()
    assert "Already up to date (game data)." in result.lines
    assert [line for line in result.lines if line.startswith(("update:", "Prefetch"))] == []
    assert result.lines[-1] == harness.DONE


def test_console_text_arrives_as_utf8_bytes(server, publish, run_updater):
    publish({"a.txt": b"A"}, version="1.2.0")
    result = run_updater()
    assert result.status == 0, result.describe()
    notice = "\n".join(harness.NOTICE).encode("utf-8") + b"\n"
    assert result.stdout.startswith(notice)
    assert result.stdout.endswith("Update done ✓\n".encode("utf-8"))
    assert b"\r\n" not in result.stdout


def test_updater_started_elsewhere_works_in_its_own_non_ascii_folder(server, publish, run_updater, prefix):
    folder = prefix.drive_c / "遊戲 客戶端"
    publish({"data/a.bin": b"new"}, version="1.2.0")
    # Started from C:\, it must make its own folder the working folder.
    result = run_updater(folder=folder, cwd=prefix.drive_c)
    assert result.status == 0, result.describe()
    assert (folder / "data" / "a.bin").read_bytes() == b"new"
    assert not (prefix.drive_c / "data").exists()


def test_failure_prints_the_error_logs_it_and_waits_for_enter(server, run_updater, game, expected):
    # An empty release folder: no index, no manifest.
    failure = (f"Update failed: get index.json failed: GET {expected.url('index.json')}: 404 Not Found; "
               f"fallback manifest.json failed: GET {expected.url('manifest.json')}: 404 Not Found")
    first = run_updater(env={"TZ": "Asia/Taipei"})
    second = run_updater(env={"TZ": "Asia/Taipei"})

    for result in (first, second):
        assert result.status == 1, result.describe()
        assert result.lines[:len(expected.banner())] == expected.banner()
        assert result.lines[-2:] == [failure, harness.PROMPT]
        assert result.stdout.endswith(harness.PROMPT.encode())
    entries = harness.crash_entries((game / harness.CRASH_LOG).read_bytes())
    assert [message for _, message in entries] == [failure] * 2
    # Local time of the Windows zone, which Wine takes from the host's.
    assert all(stamp.endswith("+08:00") for stamp, _ in entries), entries


def test_enter_ends_the_wait(server, run_updater):
    result = run_updater(stdin=b"\r\n")
    assert result.status == 1
    assert result.stdout.endswith(harness.PROMPT.encode())


def test_fault_is_reported_with_a_stack_and_logged(server, publish, run_updater, game):
    publish({"a.txt": b"A"}, version="fault-segv")
    result = run_updater(variant="wine-faults")
    assert result.status == 1, result.describe()
    text = result.text
    report = text[text.index("Panic: "):text.rindex(harness.PROMPT)]
    assert report.startswith("Panic: runtime error: invalid memory address (SIGSEGV)\nStack: ")
    # The trace starts at raise() and names the functions between it and the entry.
    frames = report.split("\nStack: ", 1)[1].splitlines()
    named = [re.sub(r"^ *0x[0-9a-f]+ ", "", f) for f in frames]
    # The test build's own frame that raised it may show between them, or be a tail call.
    named = [f for f in named if not f.startswith("norv::(anonymous namespace)::raiseNamedFault(")]
    assert named[0].startswith("msvcrt.dll+0x"), report
    assert re.fullmatch(r"norv::run\(.*\)\+0x[0-9a-f]+ \(norv-updater\.exe\)", named[1]), report
    assert re.fullmatch(r"norv::updaterMain\(\)\+0x[0-9a-f]+ \(norv-updater\.exe\)", named[2]), report
    entries = harness.crash_entries((game / harness.CRASH_LOG).read_bytes())
    assert len(entries) == 1
    assert entries[0][1] + "\n" == report


def test_untrusted_certificate_is_refused(server, publish, run_updater, prefix, certs, game, expected):
    publish({"a.txt": b"A"}, version="1.2.0")
    # Take the test CA out of the prefix's roots again (Wine keeps the store in the registry).
    ca = x509.load_pem_x509_certificate(certs.ca.read_bytes())
    thumbprint = ca.fingerprint(hashes.SHA1()).hex().upper()
    prefix.check(["reg", "delete", rf"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\{thumbprint}",
                  "/f"])

    result = run_updater()

    assert result.status == 1, result.describe()
    failure = result.lines[-2]
    cause = "SSL certificate problem: self-signed certificate in certificate chain"
    assert failure == (f"Update failed: get index.json failed: Get \"{expected.url('index.json')}\": {cause}; "
                       f"fallback manifest.json failed: Get \"{expected.url('manifest.json')}\": {cause}")
    assert not (game / "a.txt").exists()
    assert server.requests() == []


def test_proxy_from_the_lower_case_variable(server, publish, run_updater, proxy, settings):
    publish({"a.txt": b"A"}, version="1.2.0")
    result = run_updater(env={"https_proxy": proxy.url()})
    assert result.status == 0, result.describe()
    targets = {r.target for r in proxy.requests()}
    assert targets == {f"127.0.0.1:{settings.port}"}


class HeldFile:
    """hold_file.exe keeping one file open without sharing, in the same prefix as the updater."""

    def __init__(self, prefix: wine.Prefix, settings, path: Path, seconds: int):
        helper = prefix.drive_c / "hold_file.exe"
        if not helper.exists():
            helper.write_bytes((settings.bin_dir / "hold_file.exe").read_bytes())
        self.running = prefix.start([prefix.windows_path(helper), prefix.windows_path(path), str(seconds)],
                                    stdin=None)
        assert self.running.wait_for_output(b"held", timeout=60), self.running.output()

    def release(self) -> wine.Result:
        self.running.proc.kill()
        return self.running.finish(timeout=30)


def test_locked_file_is_retried_until_the_other_process_lets_go(server, publish, run_updater, prefix, game, settings):
    (game / "data").mkdir()
    (game / "data" / "locked.bin").write_bytes(b"old")
    publish({"data/locked.bin": b"new content"}, version="1.2.0")
    holder = HeldFile(prefix, settings, game / "data" / "locked.bin", seconds=3)
    try:
        result = run_updater()
    finally:
        holder.running.finish(timeout=60)
    assert result.status == 0, result.describe()
    assert (game / "data" / "locked.bin").read_bytes() == b"new content"


def test_file_locked_throughout_ends_with_the_copy_fallbacks_error(
        server, publish, run_updater, prefix, game, settings, expected):
    (game / "data").mkdir()
    (game / "data" / "locked.bin").write_bytes(b"old")
    publish({"data/locked.bin": b"new content"}, version="1.2.0")
    holder = HeldFile(prefix, settings, game / "data" / "locked.bin", seconds=300)
    try:
        # About 42 s of rename attempts; then the copy beside the file cannot take its place either.
        result = run_updater(timeout=240)
    finally:
        holder.release()
    assert result.status == 1, result.describe()
    failure = result.lines[-2]
    assert re.fullmatch(r"Update failed: rename data\\locked\.bin\.[0-9a-f]{8}\.part data\\locked\.bin: "
                        rf"(Access is denied\.|{re.escape(SHARING)})", failure), failure
    assert result.lines[-1] == harness.PROMPT
    assert (game / "data" / "locked.bin").read_bytes() == b"old"
    assert sorted(p.name for p in (game / "data").iterdir()) == ["locked.bin"]
    staging = prefix.host_path(expected.temp_root) / "staging"
    assert [p for p in staging.rglob("*") if p.is_file()] == []
    entries = harness.crash_entries((game / harness.CRASH_LOG).read_bytes())
    assert [m for _, m in entries] == [failure]


def other_file_system_folder(near: Path) -> Path | None:
    """A folder on another file system than `near` (tmpfs), or None when there is none."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(near).st_dev:
        return None
    return shm


def test_staging_on_another_drive_is_copied_into_place(server, publish, run_updater, prefix, game, tmp_path):
    shm = other_file_system_folder(prefix.path)
    if shm is None:
        pytest.skip("no second file system for drive D:")
    drive_d = Path(shm) / f"norv-wine-{os.getpid()}-{tmp_path.name}"
    drive_d.mkdir()
    try:
        (drive_d / "temp").mkdir()
        prefix.map_drive("d", drive_d)
        prefix.set_temp(r"D:\temp")
        files = {"data/a.bin": data("cross", 200 * 1024), "b.txt": b"B"}
        (game / "data").mkdir()
        (game / "data" / "a.bin").write_bytes(b"old")
        publish(files, version="1.2.0")

        result = run_updater()

        assert result.status == 0, result.describe()
        assert r"Temp : D:\temp\norv-updater" in result.lines
        for path, content in files.items():
            assert (game / path).read_bytes() == content
        assert [p for p in (drive_d / "temp" / "norv-updater" / "staging").rglob("*") if p.is_file()] == []
        # The copies made beside the game files were renamed onto them: none is left behind.
        assert not [p for p in game.rglob("*.part")]
        assert any((drive_d / "temp" / "norv-updater" / "cache" / "chunks").rglob("*"))
    finally:
        prefix.kill()
        import shutil
        shutil.rmtree(drive_d, ignore_errors=True)


def test_staging_paths_past_260_characters(server, publish, run_updater, prefix, game):
    long_temp = "C:\\" + "\\".join(["temporary-folder-with-a-long-name-%d" % i for i in range(4)])
    prefix.host_path(long_temp).mkdir(parents=True)
    prefix.set_temp(long_temp)
    path = "/".join(["level-%02d-of-the-game-data" % i for i in range(4)]) + "/texture-atlas-0001.pak"
    content = data("long", 100 * 1024)
    publish({path: content}, version="1.2.0")
    staged = f"{long_temp}\\norv-updater\\staging\\{path.replace('/', chr(92))}.part"
    assert len(staged) > 260 and len("C:\\game\\" + path) < 260

    result = run_updater()

    assert result.status == 0, result.describe()
    assert (game / path).read_bytes() == content


# Libraries that Windows always takes from its system folder; any other imported library would be
# looked for beside the executable first.
ALWAYS_FROM_SYSTEM = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll", "ws2_32.dll"}


def test_imports_only_libraries_windows_takes_from_its_system_folder(settings):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(settings.bin_dir / "norv-updater-wine.exe")],
                          capture_output=True, text=True, check=True).stdout
    imported = {m.lower() for m in re.findall(r"^\s*DLL Name: (\S+)", dump, re.MULTILINE)}
    assert imported and imported <= ALWAYS_FROM_SYSTEM, imported


def test_libraries_placed_in_the_game_folder_are_not_loaded(server, publish, run_updater, game, settings):
    # Wine prefers its own built-in libraries; asked to prefer files, it searches as Windows does.
    planted = settings.bin_dir / "planted_library.dll"
    for name in ("bcrypt.dll", "crypt32.dll"):
        (game / name).write_bytes(planted.read_bytes())
    publish({"a.txt": b"new"}, version="1.2.0")
    result = run_updater(env={"WINEDLLOVERRIDES": "bcrypt,crypt32=n,b"})
    assert result.status == 0, result.describe()
    assert (game / "a.txt").read_bytes() == b"new"
    assert sorted(p.name for p in game.glob("*.loaded")) == []


def test_changed_file_is_built_from_the_old_one_fetching_only_the_new_chunks(
        server, run_updater, game, settings, tmp_path):
    publisher = os.environ.get("NORV_WINE_PUBLISHER", "")
    if not publisher or not Path(publisher).is_file():
        pytest.skip("no norv-publish (NORV_WINE_PUBLISHER) to make releases that name their chunking")
    big = data("reuse", 12 * 1024 * 1024)
    versions = {"1.0.0": big, "1.0.1": big[:6 << 20] + data("inserted", 200_000) + big[6 << 20:]}
    for version, content in versions.items():
        src = tmp_path / f"src-{version}"
        (src / "data").mkdir(parents=True)
        (src / "data" / "big.pak").write_bytes(content)
        subprocess.run([publisher, "release", "--key", str(settings.key), "--version", version, "--from", str(src),
                        "--to", str(server.root)], check=True, capture_output=True)
    (game / "data").mkdir()
    (game / "data" / "big.pak").write_bytes(versions["1.0.0"])

    result = run_updater()  # a fresh prefix: the chunk cache is empty

    assert result.status == 0, result.describe()
    assert (game / "data" / "big.pak").read_bytes() == versions["1.0.1"]
    chunks = {v: [c["sha256"] for c in json.loads((server.root / f"manifest-{v}.json").read_text())["files"][0]["chunks"]]
              for v in versions}
    new_only = set(chunks["1.0.1"]) - set(chunks["1.0.0"])
    assert {r.name.rsplit("/", 1)[-1] for r in server.requests("chunks/*")} == new_only
    assert 0 < len(new_only) < len(chunks["1.0.1"]) // 3
