"""The Arrow form of `query`: the stream must read back with an independent
reader (npm apache-arrow) with the same values."""
import unittest

from vmr_test import Service, arrow_of, main

SQL = """
select i::tinyint as i8, i * 1000000000000 as i64, (i * 1.5)::float as f32, i / 4 as f64,
       (i * 1.25)::decimal(10, 2) as dec, 'row ' || i as txt, ('\\x00\\xff' || i::varchar)::blob as bin,
       i % 2 = 0 as flag, date '2024-02-28' + i::int as day,
       timestamptz '2024-01-02 03:04:05.5+00' + to_seconds(i) as ts,
       [i, null, i + 1] as list, {'x': i, 'y': 'y' || i} as rec,
       case when i = 1 then null else i end as maybe
from range(3) r(i)
"""


class Arrow(unittest.TestCase):
    def test_values_read_back(self):
        with Service(":memory:") as svc:
            reply = svc.query(SQL)
            r = reply["result"]
            self.assertEqual((r["format"], r["rows"], r["truncated"]), ("arrow", 3, False))
            decoded = arrow_of(reply)
            self.assertEqual(decoded["numRows"], 3)
            self.assertEqual([f["name"] for f in decoded["schema"]], [c["name"] for c in r["schema"]])
            row = decoded["rows"][2]
            self.assertEqual(row["i8"], 2)
            self.assertEqual(row["i64"], "2000000000000")
            self.assertEqual(row["f32"], 3.0)
            self.assertEqual(row["f64"], 0.5)
            self.assertEqual(row["dec"], "250")  # unscaled, scale 2
            self.assertEqual(row["txt"], "row 2")
            self.assertEqual(row["bin"], "00ff32")
            self.assertEqual(row["flag"], True)
            self.assertEqual(row["day"], 1709251200000)  # 2024-03-01 in ms
            self.assertEqual(row["ts"], 1704164647500)
            self.assertEqual(row["list"], ["2", None, "3"])
            self.assertEqual(row["rec"], {"x": "2", "y": "y2"})
            self.assertEqual([x["maybe"] for x in decoded["rows"]], ["0", None, "2"])
            self.assertEqual(r["bytes"], len(__import__("base64").b64decode(r["base64"])))

    def test_empty_result_and_many_batches(self):
        with Service(":memory:") as svc:
            empty = svc.query("select 1 as a, 'x' as b where false")
            d = arrow_of(empty)
            self.assertEqual((empty["result"]["rows"], d["numRows"], [f["name"] for f in d["schema"]]), (0, 0, ["a", "b"]))
            many = svc.query("select range as i, range::varchar as s from range(10000)")
            d = arrow_of(many)
            self.assertEqual(d["numRows"], 10000)
            self.assertEqual(d["rows"][9999], {"i": "9999", "s": "9999"})

    def test_a_large_reply_holds_little_besides_its_own_text(self):
        # Batches are written into the reply as they stream and released, so
        # the process grows by about the reply's text, not by the result, its
        # IPC stream and its base64 held at once (about 2.6 times the text).
        # The peak counts file pages too (the engine's library): those the
        # query brings in, again or for the first time, are not the reply's.
        def kib(pid):
            with open(f"/proc/{pid}/status") as f:
                return {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in f)
                        if k in ("VmRSS", "VmHWM", "RssAnon", "RssFile")}

        with Service(":memory:") as svc:
            svc.rows("select 1 as warm")
            before = kib(svc.proc.pid)
            sql = "select range as i, repeat('x', 24) || range as s from range(1000000) limit 1000000"
            r = svc.query(sql)["result"]
            after = kib(svc.proc.pid)
            text_kib = len(r["base64"]) // 1024
            self.assertEqual(r["rows"], 1000000)
            self.assertGreater(text_kib, 40 * 1024)
            grown = after["VmHWM"] - before["VmRSS"] - max(0, after["RssFile"] - before["RssFile"])
            self.assertLess(grown, text_kib * 3 // 2, (grown, text_kib, before, after))

    def test_enum_columns_carry_their_dictionary(self):
        with Service(":memory:") as svc:
            svc.rows("create type mood as enum ('sad', 'ok', 'happy')", write=True)
            reply = svc.query("select ['sad', 'happy', 'ok'][1 + (range % 3)]::mood as m from range(5000)")
            d = arrow_of(reply)
            self.assertEqual([x["m"] for x in d["rows"][:4]], ["sad", "happy", "ok", "sad"])
            self.assertEqual(svc.rows("select 'ok'::mood as m"), [{"m": "ok"}])

    def test_a_type_json_cannot_encode_still_streams(self):
        sql = ("select union_value(num := 2)::union(num int, str varchar) as u "
               "union all select union_value(str := 'x')")
        with Service(":memory:") as svc:
            self.assertEqual([r["u"] for r in arrow_of(svc.query(sql))["rows"]], [2, "x"])
            self.assertEqual(svc.error(sql, format="json"),
                             'Json error: Unsupported data type for JSON encoding: Union("num": Int32, "str": Utf8, Sparse)')


if __name__ == "__main__":
    main()
