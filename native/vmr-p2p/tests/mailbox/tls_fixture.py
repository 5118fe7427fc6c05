"""TLS fixtures for the mailbox tests: a throwaway CA, moto over TLS, and a
small TLS server that answers what moto never sends.

    tls_fixture.py ca DIR            writes DIR/ca.pem, DIR/server.pem, DIR/server.key
                                     (a fresh CA; the server certificate names
                                     the IP address 127.0.0.1 alone)
    tls_fixture.py moto DIR          starts moto_server over TLS with DIR's
                                     certificate, prints "port N", runs until stdin closes
    tls_fixture.py odd DIR           starts the odd-reply server, prints "port N",
                                     runs until stdin closes

The odd server picks its reply by the request's first path segment (the
bucket), so one server serves a table of cases:
    keepalive   200 with Content-Length, then keeps the connection open
    chunked     200 whose body comes in chunks (with an extension)
    plain503    503 with a body that is not XML
    huge        200 with a body over 9 MiB
    garbage     a head without a status line
    cut         Content-Length 100 and 40 bytes, then close
    skewed      403 RequestTimeTooSkewed
    noalert     200 without a length, closed without close_notify
    taken       412 to every PUT, an empty listing to GET with a query
    slow        accepts and never answers
    drip        200 with Content-Length 100000, then one body byte each 0.1 s,
                closing after 20 s
    verbose     400 whose error Message is 100000 characters long
"""
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time


def make_ca(d):
    os.makedirs(d, exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, crt = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "san.ext")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=velmora test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)


def run_moto(d):
    env = dict(os.environ)
    env.pop("INITIAL_NO_AUTH_ACTION_COUNT", None)
    p = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", "0",
                          "--ssl-cert", os.path.join(d, "server.pem"), "--ssl-key", os.path.join(d, "server.key")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    for line in p.stdout:
        m = re.search(r"Running on https://127\.0\.0\.1:(\d+)", line)
        if m:
            print("port", m.group(1), flush=True)
            break
    else:
        sys.exit("moto_server did not start")
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    sys.stdin.read()
    p.terminate()
    p.wait()


def odd_reply(kind, method="GET", path="/"):
    if kind == "taken":
        if method == "PUT":
            return b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n", True
        body = b"<ListBucketResult></ListBucketResult>"
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body, True
    if kind == "keepalive":
        body = b"<ok/>"
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: keep-alive\r\n\r\n" % len(body) + body, False
    if kind == "chunked":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), False
    if kind == "plain503":
        return b"HTTP/1.1 503 Slow Down\r\nContent-Length: 12\r\n\r\nbusy, later.", True
    if kind == "huge":
        body = b"x" * (9 * 1024 * 1024 + 10)
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body, True
    if kind == "garbage":
        return b"hello there\r\n\r\n", True
    if kind == "cut":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"y" * 40, True
    if kind == "skewed":
        body = (b"<?xml version=\"1.0\"?><Error><Code>RequestTimeTooSkewed</Code>"
                b"<Message>The difference between the request time and the current time is too large.</Message></Error>")
        return b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\n\r\n" % len(body) + body, True
    if kind == "noalert":
        return b"HTTP/1.1 200 OK\r\n\r\nto the end", True
    if kind == "verbose":
        body = (b"<?xml version=\"1.0\"?><Error><Code>InvalidArgument</Code><Message>"
                + b"Very long. " * 10000 + b"</Message></Error>")
        return b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\n\r\n" % len(body) + body, True
    return None, False


def serve_odd(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    held = []

    def handle(conn):
        try:
            s = ctx.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            want = int(m.group(1)) if m else 0
            while len(body) < want:
                chunk = s.recv(65536)
                if not chunk:
                    return
                body += chunk
            method, path = data.split(b" ", 2)[0].decode(), data.split(b" ", 2)[1].decode()
            kind = path.lstrip("/").split("/")[0].split("?")[0]
            if kind == "drip":
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
                end = time.monotonic() + 20
                while time.monotonic() < end:
                    s.sendall(b"x")
                    time.sleep(0.1)
                s.close()
                return
            reply, close = odd_reply(kind, method, path)
            if reply is None:
                held.append(s)  # "slow": never answer
                return
            s.sendall(reply)
            if close:
                # Python's TLS sockets close without a close_notify alert.
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            else:
                held.append(s)  # keep-alive: leave it open
        except (OSError, ssl.SSLError):
            pass

    def accept_loop():
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print("port", lsock.getsockname()[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    cmd, d = sys.argv[1], sys.argv[2]
    {"ca": make_ca, "moto": run_moto, "odd": serve_odd}[cmd](d)
