"""Mailbox benchmark: push, then drain, N operations through the directory
store and through moto over TLS, and in the same run botocore uploading the
same objects to the same moto.

Prints operations per second and sealed bytes per second for each phase,
and the ratio of our S3 push time to botocore's upload time (target: at
most 1.5).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "native", "vmr-p2p", "tests", "mailbox"))
import tls_fixture  # noqa: E402

BUILD = os.environ.get("VMR_BUILD_DIR", os.path.join(ROOT, "build"))
DATA_BIN = os.path.join(BUILD, "bin", "vmr_data")
CMD_BIN = os.path.join(BUILD, "bench", "bench_mailbox_cmd")
N = int(os.environ.get("VMR_BENCH_OPS", "100000"))
DEVICE = "e" * 64
SEED_CHUNK = 2000  # operation lines per apply (the data service takes at most 1 MiB)


class Service:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vmr-mailbox-bench-")
        os.makedirs(os.path.join(self.root, "data", "namespaces", "velmora"))
        env = dict(os.environ, VELMORA_ROOT=self.root)
        self.proc = subprocess.Popen([DATA_BIN, "serve", os.path.join(self.root, "data"), "--port", "0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        ready = json.loads(self.proc.stdout.readline())
        self.port, self.token = ready["http_port"], ready["http_token"]
        seed = bytes(range(32))
        ident = os.path.join(self.root, "p2p", "identity")
        os.makedirs(ident, mode=0o700)
        with open(os.path.join(ident, "person.key"), "wb") as f:
            f.write(seed)

    def post(self, path, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=body,
                                     headers={"X-Velmora-Token": self.token})
        return json.loads(urllib.request.urlopen(req, timeout=600).read())

    def mailbox(self, method, params):
        out = subprocess.run([CMD_BIN, self.root, method, json.dumps(params)], capture_output=True, text=True,
                             env=dict(os.environ))
        reply = json.loads(out.stdout)
        if "error" in reply:
            raise SystemExit("%s failed: %s" % (method, reply["error"]))
        return reply

    def close(self):
        self.proc.stdin.write(b'{"id":0,"method":"close"}\n')
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def op_line(i):
    return json.dumps({"columns": {"display_name": "Person %d" % i, "family_name": "F%d" % i, "given_name": "G%d" % i},
                       "device_key": DEVICE, "hlc": "%013d-00000" % (1700000000000 + i), "op": "upsert",
                       "pk": "p%d" % i, "seq": i + 1, "table_name": "contacts_person"},
                      separators=(",", ":"), sort_keys=True) + "\n"


def seed_ops(svc):
    for start in range(0, N, SEED_CHUNK):
        body = "".join(op_line(i) for i in range(start, min(N, start + SEED_CHUNK))).encode()
        r = svc.post("/ns/velmora/sync/apply", body)
        assert not r.get("rejected"), r


def sealed_bytes(box):
    return sum(os.path.getsize(os.path.join(box, f)) for f in os.listdir(box))


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def report(label, push, drain, size):
    print("%-5s push : %6d objects, %8.0f ops/s, %6.2f MB/s sealed (%.2f s)" % (
        label, push["result"]["pushed"], rate(N, push["seconds"]), size / push["seconds"] / 1e6, push["seconds"]))
    print("%-5s drain: %6d objects, %8.0f ops/s, %6.2f MB/s sealed (%.2f s)" % (
        label, drain["result"]["drained"], rate(N, drain["seconds"]), size / drain["seconds"] / 1e6, drain["seconds"]))


def drain_into_fresh(settings):
    b = Service()
    try:
        b.mailbox("mailbox.set", settings)
        drain = b.mailbox("mailbox.sync", {})
        assert drain["result"]["applied"] == N, drain
        return drain
    finally:
        b.close()


def main():
    print("mailbox benchmark: %d operations (the data service applies them twice per store)" % N)
    a = Service()
    t = time.perf_counter()
    seed_ops(a)
    print("seeded the sending data service in %.1f s" % (time.perf_counter() - t))
    work = tempfile.mkdtemp(prefix="vmr-mailbox-bench-work-")
    try:
        box = os.path.join(work, "box")
        settings = {"kind": "fs", "path": box}
        a.mailbox("mailbox.set", settings)
        push = a.mailbox("mailbox.sync", {})
        size = sealed_bytes(box)
        report("dir", push, drain_into_fresh(settings), size)

        certs = os.path.join(work, "certs")
        tls_fixture.make_ca(certs)
        os.environ["VMR_MAILBOX_EXTRA_CA"] = os.path.join(certs, "ca.pem")
        moto = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "..", "native", "vmr-p2p", "tests",
                                                              "mailbox", "tls_fixture.py"), "moto", certs],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(moto.stdout.readline().split()[1])
            endpoint = "https://127.0.0.1:%d" % port
            import botocore.session
            from botocore.config import Config
            s3 = botocore.session.get_session().create_client(
                "s3", region_name="us-east-1", endpoint_url=endpoint, verify=os.path.join(certs, "ca.pem"),
                aws_access_key_id="bench", aws_secret_access_key="bench-secret",
                config=Config(s3={"addressing_style": "path"}))
            s3.create_bucket(Bucket="box")
            settings = {"endpoint": endpoint, "bucket": "box", "prefix": "ours", "access_key_id": "bench",
                        "secret_access_key": "bench-secret"}
            a.mailbox("mailbox.set", settings)  # a new configuration pushes everything again
            push = a.mailbox("mailbox.sync", {})
            keys = [o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket="box", Prefix="ours/")
                    for o in page.get("Contents", [])]
            objects = os.path.join(work, "objects")
            os.makedirs(objects)
            size = 0
            for i, k in enumerate(keys):
                body = s3.get_object(Bucket="box", Key=k)["Body"].read()
                size += len(body)
                with open(os.path.join(objects, "%06d" % i), "wb") as f:
                    f.write(body)
            report("moto", push, drain_into_fresh(settings), size)

            # The same objects to the same moto: our S3 client, then botocore.
            ours = json.loads(subprocess.run([CMD_BIN, "--upload", endpoint, "box", "again/", objects],
                                             capture_output=True, text=True, check=True).stdout)["seconds"]
            bodies = [open(os.path.join(objects, f), "rb").read() for f in sorted(os.listdir(objects))]
            t = time.perf_counter()
            for i, body in enumerate(bodies):
                s3.put_object(Bucket="box", Key="botocore/%06d" % i, Body=body, IfNoneMatch="*")
            theirs = time.perf_counter() - t
            print("upload of the same %d objects (%.1f MB): ours %.2f s, botocore %.2f s" % (
                len(bodies), size / 1e6, ours, theirs))
            print("ratio of our S3 push time to botocore's: %.2f (target <= 1.5)" % (ours / theirs))
            print("whole push phase over moto (export, seal, put) against botocore's upload alone: %.2f" % (
                push["seconds"] / theirs))
        finally:
            moto.stdin.close()
            moto.wait(timeout=30)
    finally:
        a.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
