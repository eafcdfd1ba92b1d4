"""An asyncio server on 127.0.0.1 that runs on a thread of its own, for tests to start and stop."""

from __future__ import annotations

import asyncio
import errno
import threading
import time


class BackgroundServer:
    """Listens on 127.0.0.1:`port` (0: any free port) and hands each connection to `_accept`.

    start() runs the event loop on a thread of its own and returns once the port is open; stop()
    ends it. Connections that a subclass adds to `_live` are aborted by close_connections() and at
    the end. Both may be called from any thread. serve_forever() runs the server on the caller's
    own event loop instead (a command-line server).
    """

    name = "server"  # in start()'s errors

    def __init__(self, port: int = 0, bind_wait: float = 0.0):
        self._port = port
        self._bind_wait = bind_wait  # seconds to keep trying while the port is in use
        self._live: set[asyncio.StreamWriter] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: asyncio.Server | None = None
        self._thread: threading.Thread | None = None
        self._stopped: asyncio.Event | None = None

    @property
    def port(self) -> int:
        return self._port

    @property
    def listening(self) -> bool:
        return self._server is not None

    def start(self, timeout: float | None = None):
        """Starts listening on a thread of its own; returns this server once the port is open.
        Raises RuntimeError when it could not listen within `timeout` (default: the bind wait + 10 s)."""
        ready = threading.Event()
        failure: list = []

        def main():
            try:
                asyncio.run(self._serve(ready))
            except BaseException as e:  # reported to start()'s caller
                failure.append(e)
                ready.set()

        self._thread = threading.Thread(target=main, name=f"norv-{self.name.replace(' ', '-')}", daemon=True)
        self._thread.start()
        if not ready.wait(timeout if timeout is not None else self._bind_wait + 10):
            raise RuntimeError(f"{self.name} did not start in time")
        if failure:
            raise RuntimeError(f"{self.name} failed to start: {failure[0]!r}")
        return self

    def stop(self, timeout: float = 10.0) -> None:
        if self._loop is not None and self._stopped is not None:
            self._loop.call_soon_threadsafe(self._stopped.set)
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None

    def request_stop(self) -> None:
        """Ends serve_forever(); for a signal handler on the server's own loop."""
        if self._stopped is not None:
            self._stopped.set()

    async def serve_forever(self) -> None:
        await self._serve(None)

    def close_connections(self) -> None:
        """Aborts every open connection; waits until that is done on the server's thread."""
        if self._loop is not None and self._thread is not None:
            asyncio.run_coroutine_threadsafe(self._close_live(), self._loop).result(timeout=10)

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        raise NotImplementedError

    async def _serve(self, ready: threading.Event | None) -> None:
        self._loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        deadline = time.monotonic() + self._bind_wait
        while True:
            try:
                self._server = await asyncio.start_server(self._accept, "127.0.0.1", self._port, reuse_address=True)
                break
            except OSError as e:
                # Another suite may still hold the fixed port for a moment; wait a bounded time.
                if e.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                    raise
                await asyncio.sleep(0.5)
        self._port = self._server.sockets[0].getsockname()[1]
        if ready is not None:
            ready.set()
        try:
            await self._stopped.wait()
        finally:
            self._server.close()
            await self._close_live()
            await self._server.wait_closed()

    async def _close_live(self) -> None:
        for writer in list(self._live):
            writer.transport.abort()
        self._live.clear()
        await asyncio.sleep(0)
