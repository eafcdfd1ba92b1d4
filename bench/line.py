#!/usr/bin/python3
"""A slow line between two loopback ports: a TCP relay that gives each direction a rate and a
one-way delay, as a player's connection to a CDN would.

    line.py --listen PORT --to PORT --down-mbit R --up-mbit R --rtt-ms T

"down" is from the server (--to) to the client, "up" the other way. Each direction is one queue
shared by every connection, as on a real line: a piece of data leaves once the line has sent what
was queued before it (its bytes x 8 / rate), and arrives half the round trip later. The relay
reads no more from a side while more than a router's buffer (the line's bytes in flight plus
50 ms of its rate, at least 64 KiB) waits for that direction, so a fast sender is held back by
TCP, as by a real bottleneck. TCP's own start-up over the delay is not modelled: each side's
connection ends at the relay, on loopback.

Prints "ready" once it listens; runs until it is stopped (SIGTERM).
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import time

READ_SIZE = 16 * 1024  # one TLS record: the pieces leave at an even pace


class Direction:
    """One direction of the line: its rate, its delay, and when it is next free to send."""

    def __init__(self, mbit: float, delay_s: float):
        self.bytes_per_s = mbit * 1e6 / 8
        self.delay_s = delay_s
        self.free_at = 0.0
        self.buffer = max(64 * 1024, int(self.bytes_per_s * (2 * delay_s + 0.050)))

    def schedule(self, size: int) -> float:
        """When a piece of `size` bytes queued now arrives at the far end."""
        now = time.monotonic()
        self.free_at = max(self.free_at, now) + size / self.bytes_per_s
        return self.free_at + self.delay_s


async def pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, line: Direction) -> None:
    queue: asyncio.Queue[tuple[float, bytes]] = asyncio.Queue()
    room = asyncio.Semaphore(max(1, line.buffer // READ_SIZE))

    async def deliver() -> None:
        while True:
            at, data = await queue.get()
            if not data:
                break
            pause = at - time.monotonic()
            if pause > 0:
                await asyncio.sleep(pause)
            writer.write(data)
            await writer.drain()
            room.release()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            await room.acquire()
            data = await reader.read(READ_SIZE)
            if not data:
                break
            queue.put_nowait((line.schedule(len(data)), data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0.0, b""))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def serve(args) -> None:
    down = Direction(args.down_mbit, args.rtt_ms / 2000)
    up = Direction(args.up_mbit, args.rtt_ms / 2000)

    async def relay(client_r: asyncio.StreamReader, client_w: asyncio.StreamWriter) -> None:
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", args.to)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(pump(client_r, server_w, up), pump(server_r, client_w, down))
        for w in (client_w, server_w):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", args.listen)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    print("ready", flush=True)
    async with server:
        await stop.wait()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--down-mbit", type=float, required=True)
    ap.add_argument("--up-mbit", type=float, required=True)
    ap.add_argument("--rtt-ms", type=float, required=True)
    asyncio.run(serve(ap.parse_args()))


if __name__ == "__main__":
    main()
