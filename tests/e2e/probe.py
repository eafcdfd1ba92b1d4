"""Small blocking HTTPS clients for checking the test servers themselves (not the updater).

    get_h1(port, ca, ["/client/a", "/client/b"])       -> [Answer, ...] on one keep-alive connection
    get_h2(port, ca, ["/client/a", "/client/b"])       -> [Answer, ...] as concurrent streams of one connection
"""

from __future__ import annotations

import socket
import ssl
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.events
import h2.settings


@dataclass
class Answer:
    status: int | None = None
    reason: str | None = None
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    reset: int | None = None     # h2 RST_STREAM code received
    closed: bool = False         # connection ended before the answer was complete
    alpn: str | None = None


def _connect(port: int, ca, alpn: list[str], timeout: float, via=None) -> ssl.SSLSocket:
    ctx = ssl.create_default_context(cafile=str(ca))
    ctx.set_alpn_protocols(alpn)
    if via is None:
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    else:
        raw = via
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def get_h1(port: int, ca, paths: list[str], method: str = "GET", timeout: float = 30.0, via=None) -> list[Answer]:
    sock = _connect(port, ca, ["http/1.1"], timeout, via)
    answers = []
    buf = b""
    try:
        for path in paths:
            sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            answer = Answer(alpn=sock.selected_alpn_protocol())
            answers.append(answer)
            while b"\r\n\r\n" not in buf:
                data = sock.recv(65536)
                if not data:
                    answer.closed = True
                    return answers
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            _, status, reason = lines[0].split(" ", 2)
            answer.status, answer.reason = int(status), reason
            answer.headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
            length = int(answer.headers.get("content-length", "0"))
            while len(buf) < length:
                data = sock.recv(65536)
                if not data:
                    answer.closed = True
                    answer.body = buf
                    return answers
                buf += data
            answer.body, buf = buf[:length], buf[length:]
    except (ConnectionError, ssl.SSLError):
        answers[-1].closed = True
    finally:
        sock.close()
    return answers


def get_h2(port: int, ca, paths: list[str], timeout: float = 30.0, big_window: bool = True) -> list[Answer]:
    sock = _connect(port, ca, ["h2", "http/1.1"], timeout)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    # Large windows and frames: a pure-Python client is slow to acknowledge many small frames.
    if big_window:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24,
                              h2.settings.SettingCodes.MAX_FRAME_SIZE: (1 << 24) - 1})
        conn.increment_flow_control_window(1 << 28)
    answers: dict[int, Answer] = {}
    order = []
    for path in paths:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", f"127.0.0.1:{port}"),
                                (":path", path)], end_stream=True)
        answers[sid] = Answer(alpn=sock.selected_alpn_protocol())
        order.append(sid)
    sock.sendall(conn.data_to_send())
    open_streams = set(order)
    try:
        while open_streams:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    headers = dict(event.headers)
                    answers[event.stream_id].status = int(headers.pop(":status"))
                    answers[event.stream_id].headers = headers
                elif isinstance(event, h2.events.DataReceived):
                    answers[event.stream_id].body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    open_streams.discard(event.stream_id)
                elif isinstance(event, h2.events.StreamReset):
                    answers[event.stream_id].reset = event.error_code
                    open_streams.discard(event.stream_id)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    open_streams.clear()
            sock.sendall(conn.data_to_send())
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        sock.close()
    for sid in open_streams:
        answers[sid].closed = True
    return [answers[sid] for sid in order]
