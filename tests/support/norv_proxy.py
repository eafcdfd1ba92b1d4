"""A plain-HTTP CONNECT proxy on 127.0.0.1 that tunnels to 127.0.0.1 and records every request.

    proxy = ConnectProxy().start()
    env = {"HTTPS_PROXY": proxy.url("user", "secret")}
    ... run the client ...
    proxy.requests()  # [ProxyRequest(method="CONNECT", target="127.0.0.1:47443", authorization=...)]

Only CONNECT to 127.0.0.1 is tunnelled; other methods get 405 and other hosts 403, so the
fixture can never reach beyond this machine. With `require_auth=(user, password)` a request
without those Basic credentials gets 407.
"""

from __future__ import annotations

import asyncio
import base64
import threading
import time
from dataclasses import dataclass

from support.background import BackgroundServer


@dataclass(frozen=True)
class ProxyRequest:
    method: str
    target: str                  # e.g. "127.0.0.1:47443"
    authorization: str | None    # the Proxy-Authorization header as sent
    time: float
    answer: int                  # status the proxy answered with

    @property
    def credentials(self) -> tuple[str, str] | None:
        """(user, password) of a Basic Proxy-Authorization header."""
        if not self.authorization or not self.authorization.lower().startswith("basic "):
            return None
        try:
            user, _, password = base64.b64decode(self.authorization[6:].strip()).decode().partition(":")
        except ValueError:
            return None
        return user, password


class ConnectProxy(BackgroundServer):
    name = "proxy"

    def __init__(self, port: int = 0, require_auth: tuple[str, str] | None = None):
        super().__init__(port)
        self.require_auth = require_auth
        self._lock = threading.Lock()
        self._requests: list[ProxyRequest] = []

    def url(self, user: str | None = None, password: str | None = None) -> str:
        auth = f"{user}:{password}@" if user is not None else ""
        return f"http://{auth}127.0.0.1:{self._port}"

    def requests(self) -> list[ProxyRequest]:
        with self._lock:
            return list(self._requests)

    def reset(self, require_auth: tuple[str, str] | None = None) -> None:
        with self._lock:
            self._requests.clear()
        self.require_auth = require_auth
        self.close_connections()

    def _log(self, method, target, authorization, answer) -> None:
        with self._lock:
            self._requests.append(ProxyRequest(method, target, authorization, time.time(), answer))

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._live.add(writer)
        upstream_writer = None
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            auth = headers.get("proxy-authorization")

            def answer(status: int, text: str, extra: str = "") -> None:
                self._log(method, target, auth, status)
                writer.write(f"HTTP/1.1 {status} {text}\r\n{extra}Content-Length: 0\r\nConnection: close\r\n\r\n"
                             .encode("latin-1"))

            if method != "CONNECT":
                answer(405, "Method Not Allowed")
                return
            host, _, port = target.rpartition(":")
            if host not in ("127.0.0.1", "localhost") or not port.isdigit():
                answer(403, "Forbidden")
                return
            if self.require_auth is not None:
                want = "Basic " + base64.b64encode(":".join(self.require_auth).encode()).decode()
                if auth != want:
                    answer(407, "Proxy Authentication Required", 'Proxy-Authenticate: Basic realm="norv"\r\n')
                    return
            try:
                upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", int(port))
            except OSError:
                answer(502, "Bad Gateway")
                return
            self._live.add(upstream_writer)
            self._log(method, target, auth, 200)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            await asyncio.gather(_pipe(reader, upstream_writer), _pipe(upstream_reader, writer))
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ConnectionError, OSError):
            pass
        finally:
            for w in (writer, upstream_writer):
                if w is not None:
                    self._live.discard(w)
                    w.close()

async def _pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        if writer.can_write_eof() and not writer.transport.is_closing():
            try:
                writer.write_eof()
            except (ConnectionError, OSError):
                pass
