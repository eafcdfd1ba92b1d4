#!/usr/bin/python3
"""Local HTTPS release server with fault injection, for the end-to-end suite and benchmarks.

One TLS listener on 127.0.0.1 offers ALPN h2 and http/1.1 (or http/1.1 only) and speaks whichever
the client picked. Files of a release folder are served under /client/ to GET requests; everything
else is "404 Not Found". A test changes the answers for one path while the server runs:

    server.fault("index.json", status=504, reason="Gateway Timeout", times=2)
    server.fault("chunks/*", cut_after=100)           # prefix rule: every chunk
    server.set_faults("manifest-1.2.0.json", Fault(delay=1, times=1), Fault(status=404))

and reads back what happened: server.requests("index.json"), server.count(...), server.connections().

In-process use (pytest): ReleaseServer(...).start() runs the server on a thread of its own; every
public method may be called from any thread. CLI use (benchmarks, C++ tests):

    /usr/bin/python3 tests/support/norv_server.py --root DIR --port P --cert C --key K [--log FILE]
        [--http1-only] [--faults FAULTS.json]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import dataclasses
import gzip
import http
import itertools
import json
import signal
import ssl
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

if __name__ == "__main__" and not __package__:  # run as a script: the package is in the folder above
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from support.background import BackgroundServer  # noqa: E402

PREFIX = "/client/"
PIECE = 256 * 1024  # size of the pieces a body is written in
ENDLESS_LIMIT = 16 << 30  # an "endless" body stops here, so that a client that never stops cannot keep it going
CUT_PAUSE_S = 0.1  # between the last bytes of a body cut short and the cut
_HOP = "norv-hop"
_HOPS = "norv-hops"


@dataclass
class Fault:
    """How to answer a request for one path instead of serving the file.

    Fields combine: e.g. `Fault(delay=2, cut_after=10)` waits, then sends the head and 10 bytes.
    """

    status: int | None = None        # answer with this status (with a body of its own unless 1xx/204/304)
    reason: str | None = None        # reason phrase on HTTP/1.1; default: the standard phrase
    headers: tuple = ()              # extra (name, value) pairs in the head
    body: bytes | None = None        # replaces the body (the file's, or the status's own text)
    delay: float = 0.0               # seconds to wait before the head
    hang: bool = False               # never answer (until the client gives up or the server resets)
    slow: float | None = None        # head at once, then `slow_piece` bytes every `slow` seconds
    slow_piece: int = 1024
    cut_after: int | None = None     # Content-Length as promised, but only this many body bytes, then
    cut_mode: str = "reset"          # h2: "reset" (RST_STREAM CANCEL) or "close" (connection); HTTP/1.1 closes
    reset: int | None = None         # h2 RST_STREAM with this error code (HTTP/1.1: the connection closes)
    reset_after: int | None = None   # ... after this many body bytes; None: before the head
    gzip: bool = False               # send the body gzip-compressed with Content-Encoding: gzip
    endless: bool = False            # a 200 body with no length that goes on until the client stops
                                     # reading (ENDLESS_LIMIT bytes at most)
    announce: int | None = None      # Content-Length to announce instead of the body's own
    redirects: int = 0               # answer with this many redirects in a row, then normally
    redirect_status: int = 302
    location: str | None = None      # a redirect answer (redirect_status, or status) with this Location
    times: int | None = None         # only for the next N requests of the path; None: for all

    @staticmethod
    def from_json(obj: dict) -> "Fault":
        obj = dict(obj)
        if isinstance(obj.get("body"), str):
            obj["body"] = obj["body"].encode("utf-8")
        if "headers" in obj:
            obj["headers"] = tuple(tuple(h) for h in obj["headers"])
        return Fault(**obj)


@dataclass(frozen=True)
class Request:
    method: str
    target: str          # the request target as sent, query included
    name: str | None     # path below /client/ without query; None when outside /client/
    protocol: str        # "h2" or "http/1.1"
    conn: int            # id of the connection (see Connection)
    stream: int | None   # h2 stream id
    time: float          # time.time() when the request arrived
    status: int | None   # status the server chose; None when no head was planned (hang, early reset)
    headers: tuple = ()  # request headers as (lower-case name, value)

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key == name.lower():
                return value
        return None


@dataclass(frozen=True)
class Connection:
    id: int
    alpn: str            # "h2" or "http/1.1"
    peer: str
    time: float


@dataclass
class _Plan:
    status: int
    reason: str
    headers: list
    body: bytes | Path | None   # bytes, a file to stream, or no body
    size: int
    fault: Fault


class _Gone(Exception):
    """The stream or connection went away while answering."""


def reason_phrase(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class ReleaseServer(BackgroundServer):
    name = "release server"

    def __init__(self, root: Path | str, cert: Path | str, key: Path | str, *, port: int = 0,
                 protocols: tuple = ("h2", "http/1.1"), log_file: Path | str | None = None,
                 bind_wait: float = 0.0):
        super().__init__(port, bind_wait)
        self._root = Path(root)
        self._cert, self._key = str(cert), str(key)
        self._protocols = tuple(protocols)
        self._log_file = Path(log_file) if log_file else None
        self._lock = threading.Lock()
        self._faults: dict[str, list[list]] = {}  # name -> [[Fault, remaining or None], ...]
        self._requests: list[Request] = []
        self._connections: list[Connection] = []
        self._ids = itertools.count(1)

    # ---- settings and inspection; callable from any thread -------------------------------------

    @property
    def base_url(self) -> str:
        return f"https://127.0.0.1:{self._port}/client"

    @property
    def root(self) -> Path:
        return self._root

    @root.setter
    def root(self, folder: Path | str) -> None:
        self._root = Path(folder)

    @property
    def protocols(self) -> tuple:
        return self._protocols

    def set_protocols(self, protocols) -> None:
        """ALPN offer for new connections, e.g. ("h2", "http/1.1") or ("http/1.1",)."""
        self._protocols = tuple(protocols)

    def url(self, name: str) -> str:
        return f"{self.base_url}/{name}"

    def fault(self, name: str, **fields) -> Fault:
        """Sets one fault for `name` (a path below /client/, or a prefix ending in "*")."""
        fault = Fault(**fields)
        self.set_faults(name, fault)
        return fault

    def set_faults(self, name: str, *faults: Fault) -> None:
        """Replaces the faults of `name`; they apply in order, each for its `times` requests."""
        with self._lock:
            self._faults[_strip(name)] = [[f, f.times] for f in faults]

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def requests(self, name: str | None = None) -> list[Request]:
        """Requests so far, oldest first; only those for `name` when given ("x*" matches a prefix)."""
        with self._lock:
            reqs = list(self._requests)
        if name is None:
            return reqs
        return [r for r in reqs if r.name is not None and _matches(_strip(name), r.name)]

    def count(self, name: str) -> int:
        return len(self.requests(name))

    def connections(self) -> list[Connection]:
        with self._lock:
            return list(self._connections)

    def reset(self, root: Path | str | None = None, protocols=None) -> None:
        """Back to plain service for the next test: no faults, empty logs, no open connections."""
        with self._lock:
            self._faults.clear()
            self._requests.clear()
            self._connections.clear()
        if root is not None:
            self.root = root
        if protocols is not None:
            self.set_protocols(protocols)
        self.close_connections()

    @contextlib.contextmanager
    def serving(self, root: Path, protocols: tuple = ("h2", "http/1.1")):
        """Plain service of `root`, a new empty folder, over `protocols` for the with block; reset
        again at its end."""
        root.mkdir()
        self.reset(root=root, protocols=protocols)
        try:
            yield self
        finally:
            self.reset()

    # ---- running ----------------------------------------------------------------------------------

    def _context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self._cert, self._key)
        ctx.set_alpn_protocols(list(self._protocols))
        return ctx

    # ---- connections ------------------------------------------------------------------------------

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        conn_id = next(self._ids)
        peer = writer.get_extra_info("peername")
        self._live.add(writer)
        try:
            await writer.start_tls(self._context(), ssl_handshake_timeout=30)
            alpn = writer.get_extra_info("ssl_object").selected_alpn_protocol() or "http/1.1"
            with self._lock:
                self._connections.append(Connection(conn_id, alpn, f"{peer[0]}:{peer[1]}", time.time()))
            if alpn == "h2":
                await _H2Connection(self, conn_id, reader, writer).run()
            else:
                await self._serve_h1(conn_id, reader, writer)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.TimeoutError,
                _Gone, OSError):
            pass
        finally:
            self._live.discard(writer)
            writer.transport.abort()

    async def _serve_h1(self, conn_id: int, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                return
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) != 3:
                writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                await writer.drain()
                return
            method, target, version = parts
            headers = []
            for line in lines[1:]:
                if ":" in line:
                    key, value = line.split(":", 1)
                    headers.append((key.strip().lower(), value.strip()))
            hdr = dict(headers)
            if "content-length" in hdr:
                await reader.readexactly(int(hdr["content-length"]))
            keep = version == "HTTP/1.1" and hdr.get("connection", "").lower() != "close"
            exchange = _H1Exchange(reader, writer, keep)
            await self._respond(exchange, method, target, hdr.get("host"), headers, "http/1.1", conn_id, None)
            if exchange.closed or not keep:
                return

    # ---- answers ----------------------------------------------------------------------------------

    def _take_fault(self, name: str | None) -> Fault | None:
        if name is None:
            return None
        with self._lock:
            rules = self._faults.get(name)
            if rules is None:
                prefixes = [k for k in self._faults if k.endswith("*") and name.startswith(k[:-1])]
                rules = self._faults[max(prefixes, key=len)] if prefixes else None
            if not rules:
                return None
            for rule in rules:
                fault, left = rule
                if left is None:
                    return fault
                if left > 0:
                    rule[1] = left - 1
                    return fault
        return None

    def _file(self, name: str | None) -> Path | None:
        if not name:
            return None
        parts = name.split("/")
        if any(p in ("", ".", "..") for p in parts):
            return None
        path = self._root.joinpath(*parts)
        return path if path.is_file() else None

    def _plan(self, method: str, target: str, authority: str | None) -> tuple[str | None, _Plan]:
        split = urlsplit(target)
        name = split.path[len(PREFIX):] if split.path.startswith(PREFIX) else None
        query = parse_qs(split.query)
        origin = f"https://{authority or f'127.0.0.1:{self._port}'}"
        fault = None
        if _HOP in query and _HOPS in query:
            hop, hops = int(query[_HOP][0]), int(query[_HOPS][0])
            if hop < hops:
                return name, self._redirect(302, f"{origin}{split.path}?{_HOP}={hop + 1}&{_HOPS}={hops}")
        else:
            fault = self._take_fault(name)
        fault = fault or Fault()
        if fault.redirects > 0:
            return name, self._redirect(fault.redirect_status,
                                        f"{origin}{split.path}?{_HOP}=1&{_HOPS}={fault.redirects}", fault)
        if fault.location is not None:
            plan = self._redirect(fault.status or fault.redirect_status, fault.location, fault)
            plan.reason = fault.reason or plan.reason
            return name, plan

        if fault.endless:
            headers = [("content-type", "application/octet-stream")] + [(k.lower(), v) for k, v in fault.headers]
            return name, _Plan(fault.status or 200, fault.reason or "OK", headers, _ENDLESS, ENDLESS_LIMIT, fault)
        file = self._file(name) if method == "GET" else None
        status = fault.status or (200 if file else 404)
        reason = fault.reason or reason_phrase(status)
        body: bytes | Path | None
        if fault.body is not None:
            body = fault.body
        elif status == 200 and file is not None:
            body = file
        else:
            body = f"{status} {reason}\n".encode()
        if status < 200 or status in (204, 304):
            body = None
        headers = [("content-type", "application/octet-stream" if status == 200 else "text/plain")]
        if fault.gzip and body is not None:
            raw = body.read_bytes() if isinstance(body, Path) else body
            body = gzip.compress(raw, mtime=0)
            headers.append(("content-encoding", "gzip"))
        size = 0 if body is None else (body.stat().st_size if isinstance(body, Path) else len(body))
        if body is not None:
            headers.append(("content-length", str(size if fault.announce is None else fault.announce)))
        headers.extend((k.lower(), v) for k, v in fault.headers)
        return name, _Plan(status, reason, headers, body, size, fault)

    def _redirect(self, status: int, location: str, fault: Fault | None = None) -> _Plan:
        body = f"{status} {reason_phrase(status)}\n".encode()
        headers = [("location", location), ("content-type", "text/plain"), ("content-length", str(len(body)))]
        plan_fault = dataclasses.replace(fault or Fault(), redirects=0, location=None, status=None, gzip=False)
        return _Plan(status, reason_phrase(status), headers, body, len(body), plan_fault)

    async def _respond(self, ex, method, target, authority, headers, protocol, conn_id, stream_id):
        name, plan = self._plan(method, target, authority)
        fault = plan.fault
        planned = None if fault.hang or (fault.reset is not None and fault.reset_after is None) else plan.status
        record = Request(method, target, name, protocol, conn_id, stream_id, time.time(), planned, tuple(headers))
        with self._lock:
            self._requests.append(record)
        self._write_log(record)

        if fault.delay:
            await asyncio.sleep(fault.delay)
        if fault.hang:
            await ex.wait_closed()
            return
        if fault.reset is not None and fault.reset_after is None:
            await ex.reset(fault.reset)
            return
        await ex.send_head(plan.status, plan.reason, plan.headers, end=plan.body is None)
        if plan.body is None:
            return
        limit, action = None, None
        if fault.cut_after is not None:
            limit, action = fault.cut_after, "cut"
        if fault.reset is not None and (limit is None or fault.reset_after < limit):
            limit, action = fault.reset_after, "reset"
        piece = fault.slow_piece if fault.slow else PIECE
        sent = 0
        for data in _pieces(plan.body, piece):
            if limit is not None and sent + len(data) >= limit:
                await ex.send_data(data[:limit - sent])
                sent = limit
                break
            await ex.send_data(data)
            sent += len(data)
            if fault.slow:
                await asyncio.sleep(fault.slow)
            else:
                await asyncio.sleep(0)  # a long body must not keep the other connections waiting
        if action == "reset" and sent == limit:
            await ex.reset(fault.reset)
        elif (action == "cut" and sent == limit) or plan.body is _ENDLESS:
            if action == "cut":
                # A body cut short: the head and the bytes before the cut reach the client first. Sent
                # in one burst, libcurl may take the HTTP/2 reset before it hands over the head.
                await asyncio.sleep(CUT_PAUSE_S)
            await ex.cut(fault.cut_mode)  # an HTTP/1.1 body without a length ends with the connection
        else:
            await ex.end()

    def _write_log(self, record: Request) -> None:
        if self._log_file is None:
            return
        entry = {"time": record.time, "method": record.method, "target": record.target, "name": record.name,
                 "protocol": record.protocol, "conn": record.conn, "stream": record.stream,
                 "status": record.status}
        with self._log_file.open("a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def _strip(name: str) -> str:
    name = name.lstrip("/")
    return name[len(PREFIX) - 1:] if name.startswith(PREFIX[1:]) else name


def _matches(pattern: str, name: str) -> bool:
    return name.startswith(pattern[:-1]) if pattern.endswith("*") else name == pattern


class _Endless:
    """The body of an endless answer: zero bytes, ENDLESS_LIMIT of them at most."""


_ENDLESS = _Endless()


def _pieces(body, size: int):
    if body is _ENDLESS:
        block = bytes(size)
        for _ in range(ENDLESS_LIMIT // size):
            yield block
        return
    if isinstance(body, bytes):
        for at in range(0, len(body), size):
            yield body[at:at + size]
        return
    with body.open("rb") as f:
        while data := f.read(size):
            yield data


class _H1Exchange:
    def __init__(self, reader, writer, keep: bool):
        self._reader, self._writer, self._keep = reader, writer, keep
        self.closed = False

    async def send_head(self, status, reason, headers, end):
        lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers]
        if not self._keep:
            lines.append("connection: close")
        self._writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        await self._writer.drain()

    async def send_data(self, data):
        if self._writer.is_closing():
            raise _Gone()  # the client has gone; writing on would only drop the bytes
        self._writer.write(data)
        await self._writer.drain()

    async def end(self):
        await self._writer.drain()

    async def cut(self, mode):
        await self._close()

    async def reset(self, code):
        await self._close()

    async def wait_closed(self):
        while await self._reader.read(65536):
            pass
        self.closed = True

    async def _close(self):
        self.closed = True
        await self._writer.drain()
        self._writer.close()


class _H2Connection:
    def __init__(self, server: ReleaseServer, conn_id: int, reader, writer):
        self.server, self.conn_id = server, conn_id
        self.reader, self.writer = reader, writer
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.waiters: list[asyncio.Future] = []
        self.gone: set[int] = set()
        self.closed = False
        self.tasks: set[asyncio.Task] = set()

    def flush(self) -> None:
        data = self.h2.data_to_send()
        if data and not self.writer.is_closing():
            self.writer.write(data)

    def wake(self) -> None:
        for fut in self.waiters:
            if not fut.done():
                fut.set_result(None)
        self.waiters.clear()

    async def wait_change(self) -> None:
        if self.closed:
            raise _Gone()
        fut = asyncio.get_running_loop().create_future()
        self.waiters.append(fut)
        await fut

    async def run(self) -> None:
        self.h2.initiate_connection()
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    return
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.flush()
                    return
                for event in events:
                    if isinstance(event, h2.events.RequestReceived):
                        task = asyncio.create_task(self._stream(event.stream_id, event.headers))
                        self.tasks.add(task)
                        task.add_done_callback(self.tasks.discard)
                    elif isinstance(event, h2.events.DataReceived):
                        self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamReset):
                        self.gone.add(event.stream_id)
                        self.wake()
                    elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
                        self.wake()
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        self.flush()
                        return
                self.flush()
                await self.writer.drain()
        finally:
            self.closed = True
            self.wake()
            for task in list(self.tasks):
                task.cancel()

    async def _stream(self, stream_id: int, headers) -> None:
        hdr = dict(headers)
        exchange = _H2Exchange(self, stream_id)
        try:
            await self.server._respond(exchange, hdr.get(":method", ""), hdr.get(":path", ""),
                                       hdr.get(":authority"), [(k, v) for k, v in headers if not k.startswith(":")],
                                       "h2", self.conn_id, stream_id)
        except (_Gone, h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, ConnectionError):
            pass


class _H2Exchange:
    def __init__(self, conn: _H2Connection, stream_id: int):
        self.c, self.sid = conn, stream_id

    def _check(self):
        if self.c.closed or self.sid in self.c.gone:
            raise _Gone()

    async def send_head(self, status, reason, headers, end):
        self._check()
        self.c.h2.send_headers(self.sid, [(":status", str(status))] + list(headers), end_stream=end)
        self.c.flush()
        await self.c.writer.drain()

    async def send_data(self, data):
        while data:
            self._check()
            window = min(self.c.h2.local_flow_control_window(self.sid), self.c.h2.max_outbound_frame_size)
            if window <= 0:
                await self.c.wait_change()
                continue
            self.c.h2.send_data(self.sid, data[:window])
            data = data[window:]
            self.c.flush()
            await self.c.writer.drain()

    async def end(self):
        self._check()
        self.c.h2.end_stream(self.sid)
        self.c.flush()
        await self.c.writer.drain()

    async def reset(self, code):
        self._check()
        self.c.h2.reset_stream(self.sid, error_code=code)
        self.c.flush()
        await self.c.writer.drain()

    async def cut(self, mode):
        if mode == "close":
            await self.c.writer.drain()
            self.c.writer.close()
            raise _Gone()
        await self.reset(h2.errors.ErrorCodes.CANCEL)

    async def wait_closed(self):
        while not (self.c.closed or self.sid in self.c.gone):
            await self.c.wait_change()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Local HTTPS release server with fault injection")
    parser.add_argument("--root", required=True, help="release folder served under /client/")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--cert", required=True, help="PEM certificate chain")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--http1-only", action="store_true", help="offer only http/1.1 by ALPN")
    parser.add_argument("--faults", help='JSON file: {"path": [{fault fields}, ...], ...}')
    args = parser.parse_args(argv)

    server = ReleaseServer(args.root, args.cert, args.key, port=args.port, log_file=args.log,
                           protocols=("http/1.1",) if args.http1_only else ("h2", "http/1.1"))
    if args.faults:
        for name, faults in json.loads(Path(args.faults).read_text()).items():
            server.set_faults(name, *(Fault.from_json(f) for f in faults))

    async def run():
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, server.request_stop)
        serving = asyncio.create_task(server.serve_forever())
        while not server.listening and not serving.done():
            await asyncio.sleep(0.01)
        if not serving.done():
            print(f"listening on {server.base_url}", flush=True)
        await serving

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
