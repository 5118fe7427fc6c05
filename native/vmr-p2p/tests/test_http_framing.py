"""Local HTTP API: bodies whose framing cannot be read, oversized bodies and
a client that stalls half-way through a head."""
import socket
import time
import unittest

from p2p_test import P2PTest, ServiceDaemon, vmr_test


def send_and_read_to_close(port, data, timeout=30):
    """Sends data and returns every byte answered until the daemon closes;
    None when it is still open after `timeout` seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    out = b""
    try:
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (ConnectionResetError, BrokenPipeError):
        return out  # closed with bytes of ours still unread
    except socket.timeout:
        return None
    finally:
        s.close()


def closing_json(status, message):
    body = ('{"error":{"message":"%s"}}' % message).encode()
    return ("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n" % (status, len(body))).encode() + body


class HttpFraming(P2PTest):
    def test_status_answers_through_a_storm_of_slow_clients(self):
        # Twice as many clients as there are connection slots send their
        # heads a byte at a time, and as many as there are slots send bodies
        # of 100000 bytes a byte at a time, all connecting again when
        # closed: the status route answers every time, and so does a command.
        with ServiceDaemon() as s:
            heads = [b"GET /-/status HTTP/1.1\r\nX-Slow: "] * 128
            bodies = [b"POST /op HTTP/1.1\r\nX-Velmora-Token: " + s.token.encode() +
                      b"\r\nContent-Length: 100000\r\n\r\n{"] * 64
            storm = vmr_test.Storm(s.port, heads + bodies)
            try:
                for i in range(40):
                    if i % 2:
                        self.assertEqual(s.op("status", id=i)["id"], i)
                    else:
                        status, body = s.get("/-/status", token=False)
                        self.assertEqual((status, body["service"]), (200, "p2p"), i)
            finally:
                storm.close()


    def test_framing_refusals_and_head_deadline(self):
        with ServiceDaemon() as s:
            tok = s.token.encode()
            # Opened first so its 10 s run alongside the table: one whole
            # request, then half of the next head and nothing more. The idle
            # wait after the answer counts towards the head's 10 s.
            stalled = socket.create_connection(("127.0.0.1", s.port), timeout=30)
            stalled.sendall(b"GET /-/status HTTP/1.1\r\n\r\n")
            answer = stalled.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            started = time.monotonic()
            stalled.sendall(b"GET /-/status HTTP/1.1\r\nX-Half: ")

            bad_length = closing_json("400 Bad Request", "Content-Length must be one whole number of bytes")
            chunked = closing_json("501 Not Implemented", "a body with Transfer-Encoding is not read here "
                                   "\u2014 send it with Content-Length")
            op = b"POST /op HTTP/1.1\r\nX-Velmora-Token: " + tok + b"\r\n"
            cases = [
                # Anything after a refused head is not read as a next request.
                (op + b"Content-Length: abc\r\n\r\nGET /-/status HTTP/1.1\r\n\r\n", bad_length),
                (op + b"Content-Length: -3\r\n\r\n", bad_length),
                (op + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", bad_length),
                (op + b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", chunked),
                (b"GET /-/status HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", chunked),
                # Over 1 MiB: closed unanswered, the body's bytes sent or not.
                (op + b"Content-Length: 1048577\r\n\r\n", b""),
                (op + b"Content-Length: 1048577\r\n\r\n" + b"x" * 1048577, b""),
            ]
            for request, want in cases:
                self.assertEqual(send_and_read_to_close(s.port, request), want, request[:120])

            # Exactly 1 MiB is still read (and is not JSON).
            status, _ = s.request("POST", "/op", b"x" * 1048576)
            self.assertEqual(status, 400)

            try:
                rest = stalled.recv(65536)
            except socket.timeout:
                rest = None
            stalled.close()
            self.assertEqual(rest, b"", "a stalled head must close the connection")
            self.assertGreaterEqual(time.monotonic() - started, 9)

            status, body = s.get("/-/status", token=False)
            self.assertEqual((status, body["service"]), (200, "p2p"))


if __name__ == "__main__":
    unittest.main()
