#!/usr/bin/python3
"""Client loads of bench/hostile/run that need more than a raw socket: each
runs against the TLS server on 127.0.0.1:PORT for SECONDS from several loopback
source addresses, bounded in count and time, and prints one summary line
("name: key=value ..."). Usage: attacks.py LOAD PORT SECONDS [ARG]

  ranges N       N connections (four source addresses) each asking again and
                 again for /css/bootstrap.min.css with 200,000 ranges "0-0" in
                 an 800 KB Range header
  h2-silent N    N HTTP/2 connections (one per source address) that each open
                 250 POST streams to /api/login (which needs no password)
                 whose body never comes, opened again when
                 the server resets them or ends the connection
  idle N         64 connections from each of N addresses (127.0.0.2, ...) that
                 send nothing, opened again when the server closes them
  login N        N clients (four source addresses) posting wrong passwords to
                 /api/login one after another
  acme N         N ACME accounts (four source addresses) made without external
                 account binding, each placing orders of 100 names and asking
                 for challenges whose validation goes to a peer that never
                 answers (ARG: the domain ACME was enabled for)

Uses python3-h2 and python3-cryptography (Debian); TLS certificates are not
verified (the bench's server has a throwaway one)."""
import base64
import http.client
import json
import socket
import ssl
import sys
import threading
import time
import traceback
from collections import Counter

LOAD, PORT, SECONDS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
COUNT = int(sys.argv[4]) if len(sys.argv) > 4 else 1
END = time.monotonic() + SECONDS
SOURCES = [f"127.0.0.{i}" for i in range(2, 19)]
counts = Counter()
lock = threading.Lock()


def count(key, n=1):
    with lock:
        counts[key] += n


def error(key="errors"):
    """Counts a failed step; the first one's traceback goes to standard error."""
    count(key)
    with lock:
        if counts[key] == 1:
            traceback.print_exc(file=sys.stderr)


def left():
    return END - time.monotonic()


def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def tls_socket(source, alpn="http/1.1", timeout=10):
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))
    return tls_context(alpn).wrap_socket(raw, server_hostname="localhost")


def https(source, timeout=30):
    conn = http.client.HTTPSConnection("127.0.0.1", PORT, timeout=timeout,
                                       source_address=(source, 0), context=tls_context("http/1.1"))
    return conn


def run_threads(n, target):
    threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, left() + 60))


# ---- many ranges ----------------------------------------------------------

def ranges(n):
    header = ",".join(["0-0"] * 200000)

    def worker(i):
        while left() > 0:
            conn = https(SOURCES[i % 4])
            try:
                while left() > 0:
                    conn.request("GET", "/css/bootstrap.min.css", headers={"Range": "bytes=" + header})
                    r = conn.getresponse()
                    body = r.read()
                    count(f"status{r.status}")
                    count("bytes", len(body))
                    if r.will_close:
                        break
            except (OSError, http.client.HTTPException):
                error()
                time.sleep(0.1)
            finally:
                conn.close()

    run_threads(n, worker)


# ---- HTTP/2 streams that never send their body ------------------------------

def h2_silent(n):
    import h2.config
    import h2.connection
    import h2.events

    def worker(i):
        while left() > 0:
            try:
                sock = tls_socket(SOURCES[i % len(SOURCES)], "h2")
                conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
                conn.initiate_connection()
                sock.sendall(conn.data_to_send())
                opened = 0
                for s in range(250):
                    conn.send_headers(1 + 2 * s, [
                        (":method", "POST"), (":path", "/api/login"), (":scheme", "https"),
                        (":authority", f"127.0.0.1:{PORT}"), ("content-type", "application/json")])
                    opened += 1
                sock.sendall(conn.data_to_send())
                count("streams", opened)
                # Hold them until the server resets them all or the time is up.
                finished = 0
                while left() > 0 and finished < opened:
                    sock.settimeout(max(0.05, min(1.0, left())))
                    try:
                        data = sock.recv(65536)
                    except (socket.timeout, TimeoutError):
                        continue
                    if not data:
                        break
                    for e in conn.receive_data(data):
                        if isinstance(e, (h2.events.StreamReset, h2.events.StreamEnded)):
                            finished += 1
                            count("reset" if isinstance(e, h2.events.StreamReset) else "ended")
                        elif isinstance(e, h2.events.ConnectionTerminated):
                            finished = opened
                            count("goaway")
                    sock.sendall(conn.data_to_send())
                sock.close()
            except Exception:  # any protocol or socket failure: open again
                error()
                time.sleep(0.1)

    run_threads(n, worker)


# ---- idle sockets from many addresses ------------------------------------------

def idle(n):
    import selectors

    sel = selectors.DefaultSelector()

    def open_one(source):
        try:
            s = socket.socket()
            s.bind((source, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            sel.register(s, selectors.EVENT_READ, source)
            count("opened")
        except OSError:
            count("errors")

    for source in SOURCES[:n]:
        for _ in range(64):
            open_one(source)
    while left() > 0:
        for key, _ in sel.select(timeout=min(0.5, max(0.01, left()))):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            sel.unregister(s)
            s.close()
            count("closed by the server")
            if left() > 0:
                open_one(key.data)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


# ---- login flood ---------------------------------------------------------------

def login(n):
    def worker(i):
        conn = https(SOURCES[i % 4])
        while left() > 0:
            try:
                conn.request("POST", "/api/login", body=json.dumps({"password": f"wrong-{i}"}),
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                count(f"status{r.status}")
                if r.will_close:
                    conn.close()
                    conn = https(SOURCES[i % 4])
            except (OSError, http.client.HTTPException):
                error()
                conn.close()
                conn = https(SOURCES[i % 4])
                time.sleep(0.05)
        conn.close()

    run_threads(n, worker)


# ---- ACME without external account binding --------------------------------------

def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def acme(n):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

    domain = sys.argv[5] if len(sys.argv) > 5 else "example.test"

    class Client:
        def __init__(self, source):
            self.source = source
            self.conn = https(source)
            self.key = ec.generate_private_key(ec.SECP256R1())
            nums = self.key.public_key().public_numbers()
            self.jwk = {"crv": "P-256", "kty": "EC", "x": b64(nums.x.to_bytes(32, "big")),
                        "y": b64(nums.y.to_bytes(32, "big"))}
            self.kid = None
            self.nonce = None
            self.dir = self.get("/acme/directory")[1]

        def request(self, method, path, body=None, headers=None):
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = https(self.source)
                raise
            if r.getheader("Replay-Nonce"):
                self.nonce = r.getheader("Replay-Nonce")
            return r, data

        def get(self, path):
            r, data = self.request("GET", path)
            return r, json.loads(data or b"{}")

        def path(self, url):
            return "/" + url.split("/", 3)[3]

        def post(self, url, payload):
            if not self.nonce:
                self.request("HEAD", self.path(self.dir["newNonce"]))
            protected = {"alg": "ES256", "nonce": self.nonce, "url": url}
            if self.kid:
                protected["kid"] = self.kid
            else:
                protected["jwk"] = self.jwk
            p = b64(json.dumps(protected).encode())
            pl = "" if payload is None else b64(json.dumps(payload).encode())
            der = self.key.sign(f"{p}.{pl}".encode(), ec.ECDSA(hashes.SHA256()))
            r_, s_ = decode_dss_signature(der)
            sig = b64(r_.to_bytes(32, "big") + s_.to_bytes(32, "big"))
            body = json.dumps({"protected": p, "payload": pl, "signature": sig})
            self.nonce = None
            r, data = self.request("POST", self.path(url), body,
                                   {"Content-Type": "application/jose+json"})
            count(f"status{r.status}")
            try:
                return r, json.loads(data or b"{}")
            except ValueError:
                return r, {}

    def worker(i):
        source = SOURCES[i % 4]
        c = None
        while c is None or c.kid is None:  # until the account is made (or time is up)
            if left() <= 0:
                return
            try:
                c = c or Client(source)
                r, _ = c.post(c.dir["newAccount"], {"termsOfServiceAgreed": True})
                if r.status in (200, 201):
                    c.kid = r.getheader("Location")
                    count("accounts")
                else:
                    count("accounts refused")
                    time.sleep(0.5)
            except Exception:
                error()
                c = None
                time.sleep(0.2)
        order = 0
        # A fifth of the accounts post challenges, the rest place orders.
        challenger = i % 5 == 0
        while left() > 0:
            order += 1
            names = [{"type": "dns", "value": f"a{i}-{order}-{k}.{domain}"} for k in range(100)]
            try:
                r, o = c.post(c.dir["newOrder"], {"identifiers": names})
                if r.status != 201:
                    count("orders refused")
                    time.sleep(0.2)
                    continue
                count("orders")
                if not challenger:
                    continue
                for authz in o.get("authorizations", [])[:20]:
                    if left() <= 0:
                        break
                    _, a = c.post(authz, None)
                    for ch in a.get("challenges", []):
                        if ch.get("type") == "http-01":
                            r, _ = c.post(ch["url"], {})
                            count("challenges" if r.status == 200 else "challenges refused")
            except Exception:
                error()
                time.sleep(0.1)

    run_threads(n, worker)


def main():
    loads = {"ranges": ranges, "h2-silent": h2_silent, "idle": idle, "login": login, "acme": acme}
    loads[LOAD](COUNT)
    print(f"{LOAD}: " + " ".join(f"{k}={v}" for k, v in sorted(counts.items())), flush=True)


if __name__ == "__main__":
    main()
