"""Shared helpers of the end-to-end tests: start the real vmr_data binary and
talk to it over standard input, one command line at a time.

    with Service(":memory:") as svc:
        svc.ready            # the parsed ready event
        svc.call("info")     # -> Reply object (dict)
        svc.query("select 1", format="json")["result"]

Environment (set by CTest): VMR_DATA_BIN, VMR_BIN_DIR, VMR_NODE_DIR,
VMR_TEST_EXTENSION_DIR. Each Service gets its own VELMORA_ROOT in a fresh
temporary directory unless the caller passes an env.
"""
import base64
import faulthandler
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

DATA_BIN = os.environ.get("VMR_DATA_BIN", "")
BIN_DIR = os.environ.get("VMR_BIN_DIR", os.path.dirname(DATA_BIN))
NODE_DIR = os.environ.get("VMR_NODE_DIR", "")
TEST_EXTENSION_DIR = os.environ.get("VMR_TEST_EXTENSION_DIR", "")

# A test file that hangs prints every thread's stack and ends before CTest's
# 300 s limit would end it without a word.
faulthandler.dump_traceback_later(285, exit=True)


def run_once(args, env=None, stdin_bytes=b"", timeout=60):
    """Runs vmr_data to completion: (exit status, stdout text, stderr text)."""
    p = subprocess.run([DATA_BIN] + list(args), input=stdin_bytes, capture_output=True,
                       env=env if env is not None else fresh_env(), timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


_TEMP_DIRS = []


def temp_dir():
    d = tempfile.mkdtemp(prefix="vmr-e2e-")
    _TEMP_DIRS.append(d)
    return d


def fresh_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VMR_DATA_") and k != "VMR_DUCKDB_EXTENSION_DIR"}
    env["VELMORA_ROOT"] = temp_dir()
    # Keep the machine's other engineers and CI in mind: small and few threads.
    env.setdefault("VMR_DATA_THREADS", "2")
    env.setdefault("VMR_DATA_READERS", "1")
    return env_with(env, extra)


def env_with(env, extra):
    """`env` with `extra` laid over it; a value of None removes the variable."""
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Service:
    """One running `vmr_data serve <args>` with its standard input and output.

    Started by `with` or start(); its standard error is read on a thread into
    stderr_lines. Served with --port, `port` and `token` come from the ready
    line. stop() ends it by the close command (or a kill) and answers what it
    wrote on standard error; every vmr_data the tests run is started here."""

    def __init__(self, *args, env=None, program=None):
        self.program = program or DATA_BIN
        self.args = ["serve"] + list(args)
        self.env = env if env is not None else fresh_env()
        self.proc = None
        self.ready = None
        self._next_id = 0
        self.stderr_lines = []
        self._stderr_grew = threading.Condition()
        self.log = ""

    def start(self):
        self.stderr_lines = []
        self.proc = subprocess.Popen([self.program] + self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env)
        self._drain = threading.Thread(target=self._drain_stderr, daemon=True)
        self._drain.start()
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=30)
            self._drain.join(timeout=10)
            raise AssertionError("no ready line; stderr: " + "".join(self.stderr_lines))
        self.ready = json.loads(line)
        return self

    def __enter__(self):
        return self.start()

    def _drain_stderr(self):
        for raw in self.proc.stderr:
            with self._stderr_grew:
                self.stderr_lines.append(raw.decode("utf-8", "replace"))
                self._stderr_grew.notify_all()

    def wait_stderr(self, needle, timeout=10):
        """Waits until a line of standard error holds `needle`; answers all of
        standard error so far (without the needle when time ran out)."""
        with self._stderr_grew:
            self._stderr_grew.wait_for(lambda: needle in "".join(self.stderr_lines), timeout)
            return "".join(self.stderr_lines)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            # The close command, then the end of input: a service with an
            # HTTP front keeps serving past the end of its input alone.
            self._send_close()
            try:
                self.proc.stdin.close()
            except (OSError, ValueError):
                pass
            try:
                self._wait_or_kill(30)
            except subprocess.TimeoutExpired:
                pass
        self._close_pipes()
        return False

    def _send_close(self):
        try:
            self.proc.stdin.write(b'{"id":0,"method":"close"}\n')
            self.proc.stdin.flush()
        except (OSError, ValueError):
            pass

    def _wait_or_kill(self, timeout):
        """Waits for the end; past `timeout` seconds the process is killed
        and subprocess.TimeoutExpired raised."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def _close_pipes(self):
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def stop(self, kill=False, timeout=30, kill_late=True):
        """Sends the close command (or kills the process) and waits for its
        end; a process that outlives `timeout` seconds is killed, or with
        kill_late=False the wait raises subprocess.TimeoutExpired. Answers
        its standard error, also kept in `log`."""
        if self.proc.poll() is None:
            if kill:
                self.proc.kill()
            else:
                self._send_close()
            try:
                self._wait_or_kill(timeout)
            except subprocess.TimeoutExpired:
                if not kill_late:
                    raise
        self._drain.join(timeout=10)  # all of standard error has been read
        self._close_pipes()
        self.log = "".join(self.stderr_lines)
        return self.log

    @property
    def port(self):
        return self.ready["http_port"]

    @property
    def token(self):
        return self.ready["http_token"]

    def connect(self, timeout=10):
        """A new TCP connection to the HTTP front."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("vmr_data closed its output; stderr: " + "".join(self.stderr_lines))
        return json.loads(line)

    def read_bytes(self, n):
        return self.proc.stdout.read(n)

    def call(self, method, params=None, **kw):
        self._next_id += 1
        cmd = {"id": self._next_id, "method": method}
        if params is not None:
            cmd["params"] = params
        cmd.update(kw)
        self.send_raw((json.dumps(cmd) + "\n").encode())
        return self.read_line()

    def query(self, sql, **params):
        params["sql"] = sql
        return self.call("query", params)

    def rows(self, sql, **params):
        """JSON rows of a query that must succeed."""
        reply = self.query(sql, format="json", **params)
        if "error" in reply:
            raise AssertionError(f"{sql!r} failed: {reply['error']['message']}")
        return reply["result"]["rows"]

    def error(self, sql, **params):
        """The message of a query that must fail."""
        reply = self.query(sql, **params)
        if "error" not in reply:
            raise AssertionError(f"{sql!r} did not fail: {json.dumps(reply)[:300]}")
        return reply["error"]["message"]

    def close(self):
        reply = self.call("close")
        status = self.proc.wait(timeout=30)
        self._drain.join(timeout=10)  # all of standard error has been read
        return reply, status


class Storm:
    """Clients that keep sockets busy without finishing a request: each
    sends the start of its request, then one byte a round, and connects
    again whenever the server closes it. Either program's HTTP front on
    127.0.0.1 at `port`."""

    def __init__(self, port, starts):
        self.port, self.starts = port, starts
        self.socks = [self.open(start) for start in starts]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, start):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(start)
        return s

    def run(self):
        while not self.stop.wait(0.1):
            for i, start in enumerate(self.starts):
                try:
                    self.socks[i].sendall(b"X")
                except OSError:
                    self.socks[i].close()
                    try:
                        self.socks[i] = self.open(start)
                    except OSError:
                        pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def read_arrow(stream: bytes):
    """Decodes an Arrow IPC stream with the npm apache-arrow reader."""
    script = os.path.join(NODE_DIR, "read_arrow.mjs")
    p = subprocess.run(["node", script, "--raw"], input=stream, capture_output=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("apache-arrow could not read the stream: " + p.stderr.decode())
    return json.loads(p.stdout)


def arrow_of(reply):
    return read_arrow(base64.b64decode(reply["result"]["base64"]))


def main():
    if not DATA_BIN:
        sys.exit("VMR_DATA_BIN is not set (run the tests through ctest)")
    try:
        unittest.main(verbosity=2)
    finally:
        for d in _TEMP_DIRS:
            shutil.rmtree(d, ignore_errors=True)
