"""Tracked records and sync over HTTP between two real vmr_data services:
a write on one, its operations exported as NDJSON and applied on the other,
as the sync daemon does; write permission and the owner-only conflict
route."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

from test_http_front import Service, request


class RecordsOverHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vmr-http-records-")
        cls.services = []
        for name in ("a", "b"):
            root = os.path.join(cls.dir, name)
            os.makedirs(os.path.join(root, "namespaces", "velmora"))
            with open(os.path.join(root, "grants.json"), "w") as f:
                json.dump([{"id": "suite-app", "kind": "suite"}, {"id": "viewer", "namespaces": ["velmora"]}], f)
            cls.services.append(Service([root, "--port", "0"]))
        cls.a, cls.b = cls.services

    @classmethod
    def tearDownClass(cls):
        for s in cls.services:
            s.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def call(svc, method, path, body=None, token=None):
        raw = json.dumps(body).encode() if isinstance(body, (dict, list)) else (body or b"")
        status, headers, data = request(svc, method, path, raw, {"X-Velmora-Token": token or svc.token})
        return status, dict(headers), data

    @staticmethod
    def app_token(svc, app_id):
        return hashlib.sha256((svc.token + "/" + app_id).encode()).hexdigest()

    def test_write_export_apply(self):
        status, _, data = self.call(self.a, "POST", "/ns/velmora/records/contacts_person",
                                    {"id": "p1", "columns": {"display_name": "Ada"}})
        self.assertEqual(status, 200, data)
        reply = json.loads(data)
        self.assertEqual((reply["ok"], reply["outcome"]), (True, "applied"))
        device = reply["op"]["device_key"]

        status, _, data = self.call(self.a, "GET", "/ns/velmora/sync/state")
        self.assertEqual(status, 200)
        state = json.loads(data)
        self.assertEqual(state["have"], {device: reply["op"]["seq"]})

        status, headers, ops = self.call(self.a, "GET", "/ns/velmora/sync/ops?since=")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/x-ndjson")
        self.assertEqual(headers["Cache-Control"], "no-store")
        lines = [json.loads(l) for l in ops.decode().splitlines()]
        self.assertEqual([l["pk"] for l in lines], ["p1"])

        # The vector of A covers everything: nothing more to export.
        since = state["since"]
        status, _, rest = self.call(self.a, "GET", "/ns/velmora/sync/ops?since=" + since.replace(":", "%3A"))
        self.assertEqual((status, rest), (200, b""))

        status, _, data = self.call(self.b, "POST", "/ns/velmora/sync/apply", ops)
        self.assertEqual(status, 200, data)
        status, _, data = self.call(self.b, "GET", "/ns/velmora/sync/state")
        self.assertIn(device, json.loads(data)["have"])
        status, _, data = self.call(self.b, "POST", "/ns/velmora/query",
                                    {"sql": "select display_name from contacts.person where id = 'p1'",
                                     "format": "json"})
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["rows"], [{"display_name": "Ada"}])

    def test_export_limit(self):
        # on B, whose log the other tests do not read whole
        def export(query):
            status, _, data = self.call(self.b, "GET", "/ns/velmora/sync/ops?" + query)
            return status, data

        _, _, data = self.call(self.b, "GET", "/ns/velmora/sync/state")
        since = json.loads(data)["since"].replace(":", "%3A")
        for pk in ("l1", "l2", "l3"):
            status, _, data = self.call(self.b, "POST", "/ns/velmora/records/contacts_person",
                                        {"id": pk, "columns": {"display_name": pk}})
            self.assertEqual(status, 200, data)
        status, tail = export("since=" + since)
        self.assertEqual(status, 200)
        self.assertEqual([json.loads(l)["pk"] for l in tail.decode().splitlines()], ["l1", "l2", "l3"])
        status, whole = export("since=")
        lines = whole.decode().splitlines(keepends=True)
        self.assertGreaterEqual(len(lines), 3)

        cases = [  # (query, expected body): the limit counts after the position filter
            ("since=" + since + "&limit=1", tail.decode().splitlines(keepends=True)[0].encode()),
            ("since=" + since + "&limit=2", "".join(tail.decode().splitlines(keepends=True)[:2]).encode()),
            ("since=" + since + "&limit=1000", tail),
            ("since=&limit=1", lines[0].encode()),
            ("limit=2&since=", "".join(lines[:2]).encode()),
            ("since=&limit=" + str(len(lines) + 5), whole),
        ]
        for query, body in cases:
            with self.subTest(query=query):
                self.assertEqual(export(query), (200, body))

        for bad in ("0", "-1", "", "abc", "1.5", "+3", "2x", "99999999999999999999"):
            with self.subTest(limit=bad):
                status, data = export("since=&limit=" + bad)
                self.assertEqual(status, 400, data)
                self.assertIn("limit", json.loads(data)["error"]["message"])

    def test_apply_refuses_stamps_of_another_form_or_far_ahead(self):
        def op(seq, hlc, name):
            return json.dumps({"device_key": "f" * 64, "seq": seq, "hlc": hlc, "table_name": "contacts_person",
                               "pk": "p9", "op": "upsert", "columns": {"display_name": name}}) + "\n"
        body = (op(1, "zzzz", "forged") + op(2, "9999999999999-99999", "forged") + op(3, "99999999999999-1", "forged"))
        status, _, data = self.call(self.b, "POST", "/ns/velmora/sync/apply", body.encode())
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["rejected"], [
            "`hlc` must be 13 digits, a hyphen and 5 digits",
            "`hlc` 9999999999999-99999 is more than a day ahead of this machine's clock",
            "`hlc` must be 13 digits, a hyphen and 5 digits"])
        # the owner's own write still wins and the clock was not dragged along
        status, _, data = self.call(self.b, "POST", "/ns/velmora/records/contacts_person",
                                    {"id": "p9", "columns": {"display_name": "owner"}})
        self.assertEqual(status, 200, data)
        reply = json.loads(data)
        self.assertEqual(reply["outcome"], "applied")
        self.assertLess(reply["op"]["hlc"], "9")

    def test_permissions(self):
        viewer = self.app_token(self.a, "viewer")
        suite = self.app_token(self.a, "suite-app")
        cases = [
            ("POST", "/ns/velmora/records/contacts_person", {"id": "p2"}, viewer, 403,
             "write refused in `velmora`: this token holds the namespace `ro`"),
            ("POST", "/ns/velmora/sync/apply", b"", viewer, 403,
             "write refused in `velmora`: this token holds the namespace `ro`"),
            ("POST", "/ns/velmora/sync/conflicts", {"pk": "x:1", "choice": "keep"}, suite, 403,
             "only the owner resolves a ledger collision — this needs the root token"),
            ("POST", "/ns/velmora/records/nope", {"id": "p2"}, suite, 400, "`nope` is not a synced table"),
            ("POST", "/ns/velmora/records/contacts_person", b"{", suite, 400, None),
        ]
        for method, path, body, token, status, message in cases:
            with self.subTest(path=path, status=status):
                got, _, data = self.call(self.a, method, path, body, token)
                self.assertEqual(got, status, data)
                if message:
                    self.assertEqual(json.loads(data), {"error": {"message": message}})
        status, _, data = self.call(self.a, "GET", "/ns/velmora/sync/conflicts", token=viewer)
        self.assertEqual(status, 200, data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
