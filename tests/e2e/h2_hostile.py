#!/usr/bin/python3
"""Hostile HTTP/2 clients for the end-to-end tests, built from raw frames with
python3-h2 / hyperframe / hpack (Debian), so that nothing of the server judges
its own protocol. Usage: h2_hostile.py SCENARIO PORT [ARG]. Prints one result
line per check as "name=value"; every socket wait is bounded."""
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack
from hyperframe.frame import ContinuationFrame, HeadersFrame

PORT = int(sys.argv[2])
AUTHORITY = f"127.0.0.1:{PORT}"


def connect(source="127.0.0.1"):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=10,
                                   source_address=(source, 0))
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    assert sock.selected_alpn_protocol() == "h2"
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def head(method, path, extra=()):
    return [(":method", method), (":path", path), (":scheme", "https"),
            (":authority", AUTHORITY)] + list(extra)


def pump(sock, conn, until, seconds=10):
    """Reads events until until(events_so_far) is true, the peer closes or
    the time is up; returns every event seen."""
    seen = []
    end = time.monotonic() + seconds
    while not until(seen) and time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            data = sock.recv(65536)
        except (socket.timeout, TimeoutError):
            break
        except (ConnectionResetError, ssl.SSLError, OSError):
            seen.append("closed")
            break
        if not data:
            seen.append("closed")
            break
        try:
            seen += conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            seen.append(f"protocol-error:{e}")
            break
        out = conn.data_to_send()
        if out:
            try:
                sock.sendall(out)
            except OSError:
                seen.append("closed")
                break
    return seen


def status_of(events, stream):
    for e in events:
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream:
            return dict(e.headers).get(b":status", b"?").decode()
    return None


def ended(stream):
    def check(events):
        return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and
                   e.stream_id == stream for e in events) or "closed" in events
    return check


def get(sock, conn, stream, path="/api/certs"):
    conn.send_headers(stream, head("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    return status_of(pump(sock, conn, ended(stream)), stream)


def header_list():
    """A 16 KiB HPACK block whose fields all refer to one 4 KiB table entry:
    400 KiB of header list from a small frame. The stream is reset, the
    connection answers the next request."""
    sock, conn = connect()
    events = pump(sock, conn, lambda ev: any(
        isinstance(e, h2.events.RemoteSettingsChanged) for e in ev))
    for e in events:
        if isinstance(e, h2.events.RemoteSettingsChanged):
            limit = e.changed_settings.get(h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE)
            print(f"advertised={limit.new_value if limit else None}")
    # After its first copy the 4 KiB field is one HPACK index byte or two.
    conn.send_headers(1, head("GET", "/api/certs") + [("x-pad", "a" * 4000)] * 4000,
                      end_stream=True)
    data = conn.data_to_send()
    print(f"sent={len(data) // 1024}KiB")
    sock.sendall(data)
    events = pump(sock, conn, ended(1), 5)
    resets = [e for e in events if isinstance(e, h2.events.StreamReset)]
    print(f"reset={resets[0].stream_id if resets else None}")
    print(f"then={get(sock, conn, 3)}")


def reset_before_handler(domain, with_reset):
    """A delete request, its whole body, and at once its cancellation, in one
    write; then an ordinary request to be sure the server has read it all."""
    sock, conn = connect()
    pump(sock, conn, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
    body = ('{"domain":"%s"}' % domain).encode()
    conn.send_headers(1, head("POST", "/api/certs/delete",
                              [("content-type", "application/json"),
                               ("content-length", str(len(body)))]))
    conn.send_data(1, body, end_stream=True)
    if with_reset:
        conn.reset_stream(1, error_code=8)  # CANCEL
    sock.sendall(conn.data_to_send())
    if not with_reset:
        print(f"status={status_of(pump(sock, conn, ended(1)), 1)}")
    print(f"then={get(sock, conn, 3)}")


def silent_posts(count):
    """count POST streams whose body never comes; reports when they are open,
    then how many the server reset within the wait."""
    sock, conn = connect()
    pump(sock, conn, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
    for i in range(count):
        conn.send_headers(1 + 2 * i, head("POST", "/api/certs/delete",
                                          [("content-type", "application/json")]))
    sock.sendall(conn.data_to_send())
    print("open", flush=True)
    sys.stdin.readline()  # the test looks at the server meanwhile
    events = pump(sock, conn, lambda ev: sum(
        isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded)) for e in ev) >= count, 20)
    finished = {e.stream_id for e in events
                if isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded))}
    print(f"ended={len(finished)}")
    print(f"then={get(sock, conn, 1 + 2 * count)}")


def stalled_bodies(arg):
    """SOURCE,CONNECTIONS,STREAMS,BYTES[,PAD]: from SOURCE, CONNECTIONS
    connections each open STREAMS POST streams whose body stops after BYTES
    bytes (0: it never begins), each head carrying a PAD-byte field. Reports
    how many streams were refused at once, prints "open" once all are sent and
    waits on standard input while the test looks at the server; then reports
    how many streams the server ended and whether each connection still
    answers."""
    fields = arg.split(",")
    source, conns, streams, sent = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    pad = [("x-pad", "p" * int(fields[4]))] if len(fields) > 4 else []
    clients = []
    for _ in range(conns):
        sock, conn = connect(source)
        pump(sock, conn, lambda ev: any(
            isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
        for i in range(streams):
            conn.send_headers(1 + 2 * i, head("POST", "/api/certs/delete",
                                              [("content-type", "application/json")] + pad))
            if sent:
                conn.send_data(1 + 2 * i, b"{" * sent)
        sock.sendall(conn.data_to_send())
        clients.append((sock, conn, []))
    refused = 0
    for sock, conn, seen in clients if pad else []:
        # Refusals for want of room come at once; deadlines take seconds.
        seen += pump(sock, conn, lambda ev: False, 0.5)
        refused += len({e.stream_id for e in seen if isinstance(e, h2.events.StreamReset)
                        and e.error_code == h2.errors.ErrorCodes.REFUSED_STREAM})
    print(f"refused={refused}")
    print("open", flush=True)
    sys.stdin.readline()
    finished = 0
    answered = 0
    for sock, conn, seen in clients:
        events = seen + pump(sock, conn, lambda ev: sum(
            isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded))
            for e in seen + ev) >= streams, 30)
        finished += len({e.stream_id for e in events
                         if isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded))})
        answered += get(sock, conn, 1 + 2 * streams) == "200"
    print(f"ended={finished}")
    print(f"then={answered}")


def rapid_reset(count):
    """Streams opened and cancelled at once, count of them: the server ends
    the connection instead of starting handlers for nothing."""
    sock, conn = connect()
    pump(sock, conn, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
    try:
        for i in range(count):
            conn.send_headers(1 + 2 * i, head("GET", "/api/certs"), end_stream=True)
            conn.reset_stream(1 + 2 * i, error_code=8)
            if i % 50 == 49:
                sock.sendall(conn.data_to_send())
        sock.sendall(conn.data_to_send())
    except OSError:
        pass
    events = pump(sock, conn, lambda ev: any(
        isinstance(e, h2.events.ConnectionTerminated) for e in ev) or "closed" in ev, 10)
    print(f"goaway={any(isinstance(e, h2.events.ConnectionTerminated) for e in events)}")


def continuation_flood(count):
    """One HEADERS frame without END_HEADERS, then count small CONTINUATION
    frames: the server ends the connection."""
    sock, conn = connect()
    pump(sock, conn, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
    enc = hpack.Encoder()
    frame = HeadersFrame(1)
    frame.data = enc.encode(head("GET", "/api/certs"))
    frame.flags.add("END_STREAM")
    out = [frame.serialize()]
    for i in range(count):
        c = ContinuationFrame(1)
        c.data = enc.encode([(f"x-{i}", "v")])
        out.append(c.serialize())
    try:
        sock.sendall(b"".join(out))
    except OSError:
        pass
    events = pump(sock, conn, lambda ev: any(
        isinstance(e, h2.events.ConnectionTerminated) for e in ev) or "closed" in ev, 10)
    print(f"ended={any(isinstance(e, h2.events.ConnectionTerminated) for e in events) or 'closed' in events}")


def main():
    scenario = sys.argv[1]
    arg = sys.argv[3] if len(sys.argv) > 3 else ""
    if scenario == "header-list":
        header_list()
    elif scenario == "reset-before-handler":
        reset_before_handler(arg, True)
    elif scenario == "delete":
        reset_before_handler(arg, False)
    elif scenario == "silent-posts":
        silent_posts(int(arg))
    elif scenario == "stalled-bodies":
        stalled_bodies(arg)
    elif scenario == "rapid-reset":
        rapid_reset(int(arg))
    elif scenario == "continuation-flood":
        continuation_flood(int(arg))
    else:
        sys.exit(f"unknown scenario {scenario}")


if __name__ == "__main__":
    main()
