"""A vmr_data killed with SIGKILL in the middle of tracked writes and batch
applies loses no acknowledged write, keeps no partial batch, and the next
start opens the store."""

import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from test_records_sync import Service

BATCH = 40
# Writing devices of the large batch and of the rows it updates.
BIG, OLD = "b1" * 32, "01" * 32


def batch_device(i):
    """The writing device of batch i."""
    return "ba7c4" + "%059x" % i


def batch_body(i):
    return "".join(json.dumps({"device_key": batch_device(i), "seq": s, "hlc": f"{1000 + s:013d}-00000",
                               "table_name": "contacts_phone", "pk": f"b{i}-{s}", "op": "upsert",
                               "columns": {"number": str(s)}}) + "\n"
                   for s in range(1, BATCH + 1)).encode()


class KilledMidStream(unittest.TestCase):
    def test_acknowledged_writes_survive_and_batches_stay_whole(self):
        tmp = tempfile.mkdtemp(prefix="vmr-durable-")
        try:
            svc = Service(tmp)
            acked_writes, acked_batches = [], []
            stop = threading.Event()

            def writer():
                i = 0
                while not stop.is_set():
                    try:
                        r = svc.write("contacts_person", {"id": f"w{i}", "columns": {"display_name": str(i)}})
                    except Exception:
                        return
                    acked_writes.append((f"w{i}", r["op"]["device_key"], r["op"]["seq"]))
                    i += 1

            def batcher():
                i = 0
                while not stop.is_set():
                    try:
                        r = svc.json("POST", "/ns/velmora/sync/apply", raw=batch_body(i))
                    except Exception:
                        return
                    assert r["applied"] == BATCH, r
                    acked_batches.append(i)
                    i += 1

            threads = [threading.Thread(target=writer), threading.Thread(target=batcher)]
            for t in threads:
                t.start()
            deadline = time.time() + 10
            # Some of each acknowledged, and both on to later ones: kill them mid-request.
            while (len(acked_writes) < 20 or len(acked_batches) < 5) and time.time() < deadline:
                time.sleep(0.05)
            svc.stop(kill=True)
            stop.set()
            for t in threads:
                t.join(30)
            self.assertGreater(len(acked_writes), 0)
            self.assertGreater(len(acked_batches), 0)

            again = Service(tmp)
            try:
                have = again.json("GET", "/ns/velmora/sync/state")["have"]
                for _, device, seq in acked_writes:
                    self.assertGreaterEqual(have.get(device, 0), seq)
                ids = {r["id"] for r in again.rows("select id from contacts.person")}
                self.assertTrue({w for w, _, _ in acked_writes} <= ids)
                own = {device for _, device, _ in acked_writes}
                batches = [d for d in have if d.startswith("ba7c4") and d not in own]
                for device in batches:
                    self.assertEqual(have[device], BATCH, device)
                for i in acked_batches:
                    self.assertEqual(have.get(batch_device(i)), BATCH)
                phones = again.rows("select count(*) as n from contacts.phone")[0]["n"]
                self.assertEqual(phones, BATCH * len(batches))
            finally:
                again.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def big_batch(device, count):
    """Contacts upserts as compact as the body limit allows many of."""
    return "".join(json.dumps({"device_key": device, "seq": s, "hlc": f"{5000 + s:013d}-00000",
                               "table_name": "contacts_person", "pk": f"k{s}", "op": "upsert",
                               "columns": {"display_name": f"n{s}", "family_name": "f"}},
                              separators=(",", ":")) + "\n"
                   for s in range(1, count + 1)).encode()


class PostTimed:
    """A POST on its own thread: `sent` once the whole request is written,
    `answered` once the whole answer is read."""

    def __init__(self):
        self.sent, self.answered = threading.Event(), threading.Event()
        self.sent_at = self.answered_at = None
        self.status = None

    def took(self):
        return self.answered_at - self.sent_at


def post_timed(svc, body):
    timing = PostTimed()

    def run():
        head = (f"POST /ns/velmora/sync/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                f"X-Velmora-Token: {svc.token}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        try:
            with socket.create_connection(("127.0.0.1", svc.port), timeout=60) as s:
                s.sendall(head + body)
                timing.sent_at = time.monotonic()
                timing.sent.set()
                buf = b""
                while chunk := s.recv(65536):
                    buf += chunk
        except OSError:
            return
        if buf.startswith(b"HTTP/1.1 "):
            timing.status = int(buf.split(b" ")[1])
            timing.answered_at = time.monotonic()
            timing.answered.set()

    timing.thread = threading.Thread(target=run)
    timing.thread.start()
    return timing


class KilledInLargeBatch(unittest.TestCase):
    def test_killed_large_batch_leaves_nothing_and_store_opens(self):
        count = 5000
        body = big_batch(BIG, count)
        while len(body) > 1_000_000:
            count -= 250
            body = big_batch(BIG, count)
        # 100 rows the batch updates, besides those it creates.
        older = b"".join(json.dumps({"device_key": OLD, "seq": s, "hlc": f"{s:013d}-00000",
                                     "table_name": "contacts_person", "pk": f"k{s}", "op": "upsert",
                                     "columns": {"display_name": "old"}}).encode() + b"\n" for s in range(1, 101))
        # How long the apply takes here, from the moment the body is sent to
        # the answer: the kill comes part way through. When an attempt's batch
        # finishes first (the machine's load moves), the next kills sooner.
        tmp = tempfile.mkdtemp(prefix="vmr-durable-big-")
        try:
            svc = Service(tmp)
            svc.json("POST", "/ns/velmora/sync/apply", raw=older)
            timing = post_timed(svc, body)
            timing.answered.wait(60)
            self.assertEqual(timing.status, 200)
            whole = timing.took()
            svc.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        killed_mid_apply = False
        fraction = 0.5
        for attempt in range(8):
            tmp = tempfile.mkdtemp(prefix="vmr-durable-big-")
            try:
                svc = Service(tmp)
                svc.json("POST", "/ns/velmora/sync/apply", raw=older)
                timing = post_timed(svc, body)
                self.assertTrue(timing.sent.wait(30))
                time.sleep(whole * fraction)
                svc.stop(kill=True)
                timing.thread.join(30)
                answered = timing.answered.is_set()
                again = Service(tmp)
                try:
                    n = again.rows("select count(*) as n from records.sync_ops where device_key = '%s'" % BIG)[0]["n"]
                    self.assertIn(n, (0, count))
                    if answered and timing.status == 200:
                        self.assertEqual(n, count, "an acknowledged batch was lost")
                    old = again.rows("select count(*) as n from contacts.person where display_name = 'old'")[0]["n"]
                    self.assertEqual(old, 100 if n == 0 else 0)
                    if n == 0 and not answered:
                        killed_mid_apply = True
                        r = again.json("POST", "/ns/velmora/sync/apply", raw=body)
                        self.assertEqual((r["total"], r["applied"]), (count, count))
                        self.assertEqual(again.rows("select count(*) as n from contacts.person")[0]["n"], count)
                finally:
                    again.stop()
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            if killed_mid_apply:
                break
            if answered:
                whole = min(whole, timing.took())
            fraction /= 2
        self.assertTrue(killed_mid_apply, "the batch always finished before the kill")


if __name__ == "__main__":
    unittest.main()
