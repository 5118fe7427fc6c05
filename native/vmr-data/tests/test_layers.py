"""Geodata layers end to end: the real vmr_data with our spatial extension
imports GeoJSON, Parquet and the world atlas, lists the catalogue and renders
vector tiles that @mapbox/vector-tile decodes, over standard input and the
HTTP tile route; the RTREE index survives a restart and answers like a
sequential scan after random writes."""
import base64
import hashlib
import http.client
import json
import math
import os
import random
import signal
import shutil
import struct
import subprocess
import threading
import unittest

from vmr_test import BIN_DIR, DATA_BIN, NODE_DIR, Service, fresh_env, main, temp_dir

R = 20037508.342789244


def feature(geometry, **props):
    return {"type": "Feature", "properties": props, "geometry": geometry}


def write_geojson(path, features):
    with open(path, "w") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f)


def point(x, y):
    return {"type": "Point", "coordinates": [x, y]}


POINTS = [
    feature(point(-10, -20), n=1, name="a", h=1.5),
    feature(point(120, 45), n=2, name="b", h=None),
    feature(point(0, 0), n=3, name="origin", h=2.0),
    feature(point(90, 45), n=4, name="east", h=3.25),
    feature({"type": "Polygon", "coordinates": [[[20, 10], [40, 10], [40, 30], [20, 30], [20, 10]],
                                                [[25, 15], [25, 20], [30, 20], [30, 15], [25, 15]]]},
            n=5, name="holed", h=0.5),
]


def decode_tile(data: bytes):
    p = subprocess.run(["node", os.path.join(NODE_DIR, "read_tile.mjs")], input=data, capture_output=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("@mapbox/vector-tile could not read the tile: " + p.stderr.decode())
    return json.loads(p.stdout)


def ok(reply):
    if "error" in reply:
        raise AssertionError(reply["error"]["message"])
    return reply["result"]


def tile_bytes(reply):
    return base64.b64decode(ok(reply)["base64"])


# A process of the bare engine (its C API through ctypes): opens a database
# file, runs each statement given, closes it.
PLAIN_ENGINE = """
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.duckdb_result_error.restype = ctypes.c_char_p
db, con = ctypes.c_void_p(), ctypes.c_void_p()
assert lib.duckdb_open(sys.argv[2].encode(), ctypes.byref(db)) == 0
assert lib.duckdb_connect(db, ctypes.byref(con)) == 0
for sql in sys.argv[3:]:
    result = ctypes.create_string_buffer(256)
    if lib.duckdb_query(con, sql.encode(), result) != 0:
        sys.exit(lib.duckdb_result_error(result).decode())
    lib.duckdb_destroy_result(result)
lib.duckdb_disconnect(ctypes.byref(con))
lib.duckdb_close(ctypes.byref(db))
print("ok")
"""


class Layers(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir()
        self.points = os.path.join(self.dir, "points.geojson")
        write_geojson(self.points, POINTS)
        self.countries = os.path.join(self.dir, "countries.geojson")
        atlas = os.path.join(NODE_DIR, "node_modules", "world-atlas", "countries-110m.json")
        subprocess.run(["ogr2ogr", "-f", "GeoJSON", self.countries, atlas, "countries"], check=True, capture_output=True)

    def test_import_list_and_refusals(self):
        with Service(os.path.join(temp_dir(), "a.duckdb")) as svc:
            r = ok(svc.call("import", {"layer": " pts ", "path": self.points}))
            self.assertEqual((r["layer"], r["rows"], r["id_column"], r["props"], r["stored_srid"]),
                             ("pts", 5, "n", ["n", "name", "h"], 3857))
            for got, want in zip(r["bbox"], [-10, -20, 120, 45]):
                self.assertAlmostEqual(got, want, delta=1e-9)
            self.assertEqual({c["column_name"]: c["column_type"] for c in svc.rows("describe pts")},
                             {"fid": "BIGINT", "n": "INTEGER", "name": "VARCHAR", "h": "DOUBLE", "geom": "GEOMETRY"})
            empty = ok(svc.call("import", {"layer": "none", "path": self.points, "limit": 0}))
            self.assertEqual((empty["rows"], empty["bbox"]), (0, None))
            listed = {l["layer"]: l for l in ok(svc.call("layers"))["layers"]}
            self.assertEqual(list(listed), ["none", "pts"])
            self.assertEqual(listed["none"]["bbox"], [None, None, None, None])
            self.assertEqual(listed["pts"]["id_column"], "n")

            cases = [
                ({"layer": "LaYeRs", "path": self.points},
                 "`LaYeRs` names the layers catalogue — choose another layer name"),
                ({"layer": "PTS", "path": self.points},
                 "layer PTS differs from layer pts only in letter case — import it as pts to replace it"),
                ({"layer": "a.b", "path": self.points}, "layer must be 1-64 chars of letters, digits, _ or -"),
                ({"layer": "x", "path": "  "}, "import needs a path"),
                ({"layer": "x", "path": self.points + ".missing"}, "no file at " + self.points + ".missing"),
            ]
            for params, message in cases:
                with self.subTest(params=params):
                    self.assertEqual(svc.call("import", params)["error"]["message"], message)
            # the engine's own messages, nothing replaced, the service serving
            corrupt = os.path.join(self.dir, "corrupt.geojson")
            with open(corrupt, "w") as f:
                f.write('{"type": "FeatureCollection", "features": [{"type": ')
            for params in ({"layer": "pts", "path": corrupt},
                           {"layer": "pts", "path": self.points, "source_srid": 999999},
                           {"layer": "pts", "path": self.points, "where": "true; drop table layers"}):
                with self.subTest(params=params):
                    self.assertIn("error", svc.call("import", params))
            self.assertEqual(svc.rows("select count(*) as n from pts"), [{"n": 5}])
            self.assertEqual(len(ok(svc.call("layers"))["layers"]), 2)
            pole = os.path.join(self.dir, "pole.geojson")
            write_geojson(pole, [feature(point(0, 90), n=1)])
            self.assertIn("latitude", svc.call("import", {"layer": "pole", "path": pole})["error"]["message"])

    def test_import_where_meets_the_rules_of_a_query(self):
        with Service(os.path.join(temp_dir(), "w.duckdb")) as svc:
            broken_log = "storage='file', storage_config={'path':'/nonexistent/x'}"
            cases = [
                (f"(select count(*) from enable_logging({broken_log})) >= 0", "`enable_logging` is not allowed"),
                ("(select count(*) from json_execute_serialized_sql(json_serialize_sql('select 1'))) > 0",
                 "`json_execute_serialized_sql` is not allowed"),
                ("(select count(*) from query('select * from disable_logging()')) >= 0",
                 "`disable_logging` is not allowed"),
                ("(select count(*) from checkpoint()) >= 0", "`checkpoint` is not allowed"),
            ]
            for where, message in cases:
                with self.subTest(where=where):
                    reply = svc.call("import", {"layer": "pts", "path": self.points, "where": where})
                    self.assertIn(message, reply.get("error", {}).get("message", ""), reply)
            # nothing was imported, and the database keeps serving imports and queries
            self.assertEqual(ok(svc.call("layers"))["layers"], [])
            self.assertEqual(ok(svc.call("import", {"layer": "pts", "path": self.points, "where": "n > 2"}))["rows"], 3)
            self.assertEqual(svc.rows("select count(*) as n from pts"), [{"n": 3}])

    def test_geojson_too_large_for_the_memory_budget_is_refused(self):
        # GDAL parses a GeoJSON feature into a tree of JSON objects at about
        # 25 times its size in the file (one feature of 80 MB took 1.9 GB),
        # and any GeoJSON other than a FeatureCollection whole. Under a 1 GiB
        # budget (256 MiB per database) a feature may take 64 MB once parsed
        # and such a file 8 MB; these (24 MB in the file) are refused at once.
        d = temp_dir()
        rng = random.Random(7)
        parts = [[[[round(rng.uniform(-10, 10), 6), round(rng.uniform(40, 50), 6)] for _ in range(20)]]
                 for _ in range(50000)]
        for p in parts:
            p[0].append(p[0][0])
        huge = feature({"type": "MultiPolygon", "coordinates": parts}, n=1)
        in_collection, alone = os.path.join(d, "collection.geojson"), os.path.join(d, "alone.geojson")
        write_geojson(in_collection, [huge])
        with open(alone, "w") as f:
            json.dump(huge, f)
        size = os.path.getsize(alone)
        self.assertGreater(size, 20 << 20)
        cases = [
            (in_collection, f"ST_Read could not open {in_collection}: it holds a feature too large to read within "
                            "64 MB, a quarter of the database's memory limit"),
            (alone, f"ST_Read could not open {alone}: GeoJSON other than a FeatureCollection is read whole, and this "
                    f"file ({size} bytes) is too large to read so within 64 MB, a quarter of the database's memory "
                    "limit — store its features as a FeatureCollection"),
        ]
        with Service(os.path.join(temp_dir(), "a.duckdb"), "--memory-limit", "1GB") as svc:
            for path, message in cases:
                with self.subTest(path=path):
                    self.assertIn(message, svc.call("import", {"layer": "huge", "path": path})["error"]["message"])
            with open(f"/proc/{svc.proc.pid}/status") as f:
                peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
            self.assertLess(peak_kib, 512 * 1024)  # before: about 700 MiB
            self.assertEqual(ok(svc.call("import", {"layer": "pts", "path": self.points}))["rows"], 5)

    def test_tile_z0(self):
        with Service(":memory:") as svc:
            ok(svc.call("import", {"layer": "pts", "path": self.points}))
            reply = svc.call("tile", {"layer": "pts", "z": 0, "x": 0, "y": 0})
            first = ok(reply)
            self.assertEqual((first["cached"], first["columns"]), (False, ["n", "name", "h"]))
            layer = decode_tile(tile_bytes(reply))["pts"]
            self.assertEqual((layer["version"], layer["extent"]), (2, 4096))
            by_id = {f["id"]: f for f in layer["features"]}
            self.assertEqual(sorted(by_id), [1, 2, 3, 4, 5])
            self.assertEqual(by_id[3]["geometry"], [[[2048, 2048]]])
            self.assertEqual(by_id[4]["geometry"], [[[3072, 1473]]])
            self.assertEqual(by_id[2]["properties"], {"n": 2, "name": "b"})  # NULL h is not tagged
            self.assertEqual(by_id[1]["properties"], {"n": 1, "name": "a", "h": 1.5})
            self.assertEqual(by_id[5]["type"], "Polygon")
            exterior, hole = by_id[5]["areas"]
            self.assertGreater(exterior, 0)
            self.assertLess(hole, 0)

            again = ok(svc.call("tile", {"layer": "pts", "z": 0, "x": 0, "y": 0}))
            self.assertEqual((again["cached"], again["ms"], again["bytes"], again["base64"]),
                             (True, 0, first["bytes"], first["base64"]))
            self.assertNotIn("columns", again)
            only = decode_tile(tile_bytes(svc.call("tile", {"layer": "pts", "z": 0, "x": 0, "y": 0, "columns": []})))
            self.assertEqual({k for f in only["pts"]["features"] for k in f["properties"]}, set())
            # an empty tile: no bytes, nothing cached
            far = ok(svc.call("tile", {"layer": "pts", "z": 10, "x": 0, "y": 0}))
            self.assertEqual((far["bytes"], far["base64"]), (0, ""))

            cases = [
                ({"layer": "pts", "x": 0, "y": 0}, "tile needs z"),
                ({"layer": "pts", "z": 1, "x": -1, "y": 0}, "tile needs x"),
                ({"layer": "pts", "z": 25, "x": 0, "y": 0}, "z must be 0..=24"),
                ({"layer": "pts", "z": 4294967296, "x": 0, "y": 0}, "z must be 0..=24"),
                ({"layer": "pts", "z": 1, "x": 4294967296, "y": 0}, "x and y must be 0..2 at z1"),
                ({"layer": "pts", "z": 10, "x": 0, "y": 1024}, "x and y must be 0..1024 at z10"),
                ({"layer": "nope", "z": 0, "x": 0, "y": 0}, "no layer nope — import it first"),
            ]
            for params, message in cases:
                with self.subTest(params=params):
                    self.assertEqual(svc.call("tile", params)["error"]["message"], message)

    def test_tile_cuts_rings_that_cross_themselves(self):
        # A bow tie (its ring crosses itself at (0, 25)) reaching past the
        # west edge of tile 1/0/0's buffer, and a U cut below its bottom.
        path = os.path.join(temp_dir(), "bowtie.geojson")
        write_geojson(path, [
            feature({"type": "Polygon", "coordinates": [[[-30, 10], [30, 40], [30, 10], [-30, 40], [-30, 10]]]}, n=1),
            feature({"type": "Polygon", "coordinates": [[[-10, -10], [10, -10], [10, 10], [5, 10], [5, -5], [-5, -5],
                                                         [-5, 10], [-10, 10], [-10, -10]]]}, n=2),
        ])
        with Service(":memory:") as svc:
            ok(svc.call("import", {"layer": "b", "path": path}))
            layer = decode_tile(tile_bytes(svc.call("tile", {"layer": "b", "z": 1, "x": 0, "y": 0})))["b"]
            by_id = {f["id"]: f for f in layer["features"]}

            def bounds(f):
                pts = [p for ring in f["geometry"] for p in ring]
                return [min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts)]
            # the western triangle of the tie and the tip of the eastern one
            # inside the buffer, both exteriors, not the whole buffered square
            self.assertEqual(bounds(by_id[1]), [3413, 3101, 4160, 3867])
            self.assertEqual(len(by_id[1]["areas"]), 2)
            self.assertTrue(all(a > 0 for a in by_id[1]["areas"]), by_id[1]["areas"])
            # the U's western arm, down to the buffer's edge
            self.assertEqual(bounds(by_id[2]), [3868, 3867, 3982, 4160])
            self.assertEqual(by_id[2]["areas"], [114 * 293])

    def test_index_answers_like_a_scan_after_writes(self):
        with Service(os.path.join(temp_dir(), "w.duckdb")) as svc:
            ok(svc.call("import", {"layer": "countries", "path": self.countries}))
            rnd = random.Random(7)
            for i in range(40):
                x, y = rnd.uniform(-2e7, 2e7), rnd.uniform(-2e7, 2e7)
                kind = i % 3
                if kind == 0:
                    sql = (f"insert into countries (fid, name, geom) values ({1000 + i}, 'n{i}', "
                           f"ST_MakeEnvelope({x}, {y}, {x + 3e5}, {y + 3e5}))")
                elif kind == 1:
                    sql = f"update countries set geom = ST_MakeEnvelope({x}, {y}, {x + 1e5}, {y + 1e5}) where fid = (select min(fid) from countries where fid % 7 = {i % 7})"
                else:
                    sql = f"delete from countries where fid = (select max(fid) from countries where fid % 5 = {i % 5})"
                svc.rows(sql, write=True)
            plan = svc.rows("explain select fid from countries where ST_Intersects(geom, ST_MakeEnvelope(0, 0, 1, 1))")
            self.assertIn("RTREE_INDEX_SCAN", plan[0]["explain_value"])
            for _ in range(12):
                x, y = rnd.uniform(-2e7, 1.8e7), rnd.uniform(-2e7, 1.8e7)
                env = f"ST_MakeEnvelope({x}, {y}, {x + 4e6}, {y + 4e6})"
                indexed = svc.rows(f"select list(fid order by fid) as f from countries where ST_Intersects(geom, {env})")
                scanned = svc.rows(f"select list(fid order by fid) as f from countries "
                                   f"where ST_Intersects(ST_GeomFromWKB(geom), {env})")
                self.assertEqual(indexed, scanned)

    def test_restart_keeps_index_and_tiles(self):
        path = os.path.join(temp_dir(), "r.duckdb")
        params = {"layer": "countries", "z": 2, "x": 2, "y": 1}
        with Service(path) as svc:
            ok(svc.call("import", {"layer": "countries", "path": self.countries}))
            before = tile_bytes(svc.call("tile", params))
            svc.close()
        with Service(path) as svc:
            indexes = svc.rows("select index_name, sql from duckdb_indexes()")
            self.assertEqual(indexes[0]["index_name"], "countries_geom_rtree")
            self.assertIn("USING RTREE", indexes[0]["sql"])
            after = svc.call("tile", params)
            self.assertFalse(ok(after)["cached"])
            self.assertEqual(tile_bytes(after), before)
            features = decode_tile(before)["countries"]["features"]
            self.assertTrue(any(f["properties"].get("name") == "China" for f in features))

    def test_rtree_file_without_the_extension(self):
        path = os.path.join(temp_dir(), "k.duckdb")
        with Service(path) as svc:
            ok(svc.call("import", {"layer": "pts", "path": self.points}))
            svc.rows("insert into pts (fid, name, geom) select 100 + i, 'late', "
                     "ST_MakeEnvelope(1e6 + i, 1e6, 1e6 + i + 1, 1e6 + 1) from range(50) t(i)", write=True)
            svc.proc.send_signal(signal.SIGKILL)  # the inserts live only in the write-ahead log
            svc.proc.wait()
        # a copy of the program with the SQLite extension only beside it
        lone = temp_dir()
        shutil.copy(DATA_BIN, lone)
        os.symlink(os.path.join(os.path.realpath(BIN_DIR), "libduckdb.so"), os.path.join(lone, "libduckdb.so"))
        os.makedirs(os.path.join(lone, "duckdb"))
        shutil.copy(os.path.join(BIN_DIR, "duckdb", "sqlite_scanner.duckdb_extension"), os.path.join(lone, "duckdb"))
        with Service(path, program=os.path.join(lone, "vmr_data")) as svc:
            self.assertFalse(svc.ready["spatial"]["loaded"])
            self.assertEqual(svc.rows("select count(*) as n from pts"), [{"n": 55}])
            for sql in ("insert into pts (fid) values (1)", "checkpoint"):
                self.assertIn("holds RTREE indexes (pts_geom_rtree)", svc.error(sql, write=True))
            # the catalogue still lists: reading it takes no write
            self.assertEqual([l["layer"] for l in ok(svc.call("layers"))["layers"]], ["pts"])
            svc.close()
        # The service leaves the log as it is. A plain engine process without
        # the extension that reads and closes cleanly checkpoints the logged
        # inserts but writes the index back as it was before them: the next
        # open with the extension finds it stale, rebuilds it, and it answers
        # like a scan, the logged rows included.
        plain = subprocess.run(["/usr/bin/python3", "-c", PLAIN_ENGINE, os.path.join(BIN_DIR, "libduckdb.so"), path,
                                "select count(*) from pts"], capture_output=True, text=True, timeout=60)
        self.assertEqual((plain.returncode, plain.stdout), (0, "ok\n"), plain.stderr)
        self.assertFalse(os.path.exists(path + ".wal"))
        with Service(path) as svc:
            env = "ST_MakeEnvelope(1e6, 1e6, 1e6 + 100, 1e6 + 1)"
            plan = svc.rows(f"explain select fid from pts where ST_Intersects(geom, {env})")
            self.assertIn("RTREE_INDEX_SCAN", plan[0]["explain_value"])
            self.assertEqual(svc.rows(f"select count(*) as n from pts where ST_Intersects(geom, {env})"), [{"n": 50}])
            for env in (env, "ST_MakeEnvelope(-2e7, -2e7, 2e7, 2e7)", "ST_MakeEnvelope(-2e6, -3e6, 1e5, 1e5)"):
                indexed = svc.rows(f"select list(fid order by fid) as f from pts where ST_Intersects(geom, {env})")
                scanned = svc.rows(f"select list(fid order by fid) as f from pts "
                                   f"where ST_Intersects(ST_GeomFromWKB(geom), {env})")
                self.assertEqual(indexed, scanned)
            svc.close()
        self.assertIn("RTREE index pts_geom_rtree missed 50 rows of pts: rebuilt", "".join(svc.stderr_lines))

    def test_geojson_reads_as_gdal_does(self):
        # ST_Read reads GeoJSON features itself and leaves a feature it is
        # unsure of, and all after it, to GDAL: every row must equal what
        # GDAL reads from the same features converted to a GeoPackage.
        poly = [[[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]], [[1, 1], [1, 2], [2, 2], [1, 1]]]
        geoms = [
            point(1.5, -2.25),
            {"type": "Point", "coordinates": [3, 4, 5]},
            {"coordinates": [[0, 0], [1e-7, 123456.789]], "type": "LineString", "bbox": [0, 0, 1, 1]},
            {"type": "Polygon", "coordinates": poly},
            {"type": "MultiPoint", "coordinates": [[1, 2], [3, 4]]},
            {"type": "MultiLineString", "coordinates": [[[0, 0], [1, 1]], [[2, 2], [3, 3], [4, 5]]]},
            {"type": "MultiPolygon", "coordinates": [poly, [[[10, 10], [11, 10], [11, 11], [10, 10]]]]},
            {"type": "GeometryCollection", "geometries": [point(7, 8), {"type": "GeometryCollection",
                                                                       "geometries": [point(9, 10)]}]},
            {"type": "Polygon", "coordinates": []},
            None,
        ]
        texts = ["plain", "quote \" slash \\ tab \t nl \n", "é ü 漢 😀", "", None]
        features = []
        for i in range(60):
            props = {"i": i * 3 - 7, "big": 2 ** 40 + i, "r": i / 7 if i % 5 else i, "b": i % 3 == 0,
                     "s": texts[i % len(texts)]}
            if i % 4 == 1:
                del props["r"]
            if i == 40:
                props["s"] = {"nested": [1, 2]}  # GDAL writes it as JSON text
            f = {"type": "Feature", "id": f"f{i}", "properties": props, "geometry": geoms[i % len(geoms)]}
            if i % 6 == 2:
                f = {"geometry": f["geometry"], "properties": props, "type": "Feature", "id": f"f{i}"}
            features.append(f)
        d = temp_dir()
        src = os.path.join(d, "mixed.geojson")
        with open(src, "w") as out:
            json.dump({"type": "FeatureCollection", "name": "mixed", "features": features}, out, ensure_ascii=False)
        gpkg = os.path.join(d, "mixed.gpkg")
        subprocess.run(["ogr2ogr", "-f", "GPKG", "-lco", "SPATIAL_INDEX=NO", gpkg, src], check=True,
                       capture_output=True)
        query = "select * exclude (geom), hex(geom::BLOB) as g from ST_Read('{}')"
        with Service(":memory:") as svc:
            ours, gdal = svc.rows(query.format(src)), svc.rows(query.format(gpkg))
            self.assertEqual(len(ours), 60)
            self.assertEqual(ours[:40], gdal[:40])
            self.assertEqual(ours[40:], gdal[40:])
            self.assertIsNone(ours[8].get("g"))
            self.assertEqual(ours[2]["s"], "é ü 漢 😀")

    def test_transform_in_chunks_equals_row_by_row(self):
        # Constant systems transform a chunk's points together; systems read
        # from a column go row by row. Both give the same bytes, NULLs and
        # empty points (which take the row path in a chunk) included.
        with Service(":memory:") as svc:
            svc.rows("create table g as select i, case i % 5 "
                     "when 0 then ST_MakeEnvelope(i / 100, -i / 200, i / 100 + 1, 1) "
                     "when 1 then NULL "
                     "when 2 then ST_GeomFromWKB(from_hex('0101000000000000000000F87F000000000000F87F')) "
                     "when 3 then ST_GeomFromWKB(from_hex('0104000000020000000101000000000000000000F03F000000000000"
                     "004001010000000000000000000840000000000000F0BF')) "
                     "else ST_GeomFromWKB(from_hex('0101000000000000000000F03F0000000000000040')) end as g "
                     "from range(3000) t(i)", write=True)
            together = svc.rows("select i, hex(ST_Transform(g, 'EPSG:4326', 'EPSG:3857')::BLOB) as h from g order by i")
            apart = svc.rows("select i, hex(ST_Transform(g, 'EPSG:' || (4326 + i % 1), 'EPSG:3857')::BLOB) as h "
                             "from g order by i")
            self.assertEqual(together, apart)
            self.assertEqual(together[2]["h"], "0101000000000000000000F87F000000000000F87F")
            x, y = struct.unpack("<dd", bytes.fromhex(together[4]["h"])[5:])
            self.assertAlmostEqual(x, 1 / 180 * R, delta=1e-6)
            self.assertAlmostEqual(y, math.log(math.tan(math.pi / 4 + math.radians(2) / 2)) * R / math.pi, delta=1e-6)
            self.assertNotIn("h", together[1])
            for sql in ("select ST_Transform(g, 'EPSG:4326', 'EPSG:3857') from g union all "
                        "select ST_Transform(ST_MakeEnvelope(0, 0, 1, 90), 'EPSG:4326', 'EPSG:3857')",):
                self.assertIn("latitude 90", svc.error(sql))

    def test_parquet_wkb(self):
        pq = os.path.join(temp_dir(), "points.parquet")
        with Service(":memory:") as svc:
            svc.rows(f"copy (select n::INTEGER as n, name, geom::BLOB as wkb from ST_Read('{self.points}')) "
                     f"to '{pq}' (format parquet)", write=True)
            r = ok(svc.call("import", {"layer": "pq", "path": pq}))
            self.assertEqual((r["id_column"], r["rows"]), ("n", 5))
            self.assertEqual(svc.rows("select fid, name from pq where fid = 3"), [{"fid": 3, "name": "origin"}])


def http_fetcher(svc, timeout):
    """fetch(method, path, body=None) -> (status, body) on the service's HTTP
    front, a connection per request: kept-alive ones would hold the front's
    workers."""
    port, token = svc.ready["http_port"], svc.ready["http_token"]

    def fetch(method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"X-Velmora-Token": token})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data
    return fetch


class TileRoute(unittest.TestCase):
    def test_route_namespace_paths_and_etag(self):
        root = temp_dir()
        folder = os.path.join(root, "namespaces", "geo")
        os.makedirs(folder)
        inside = os.path.join(folder, "points.geojson")
        write_geojson(inside, POINTS)
        outside = os.path.join(root, "points.geojson")
        shutil.copy(inside, outside)
        with Service(root, "--port", "0", env=fresh_env()) as svc:
            port, token = svc.ready["http_port"], svc.ready["http_token"]

            def fetch(method, path, body=None):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request(method, path, body=json.dumps(body) if body is not None else None,
                          headers={"X-Velmora-Token": token})
                r = c.getresponse()
                data = r.read()
                c.close()
                return r.status, dict(r.getheaders()), data

            status, _, data = fetch("POST", "/ns/geo/call",
                                   {"method": "import", "params": {"layer": "pts", "path": outside}})
            self.assertEqual((status, json.loads(data)["error"]["message"]), (400, "no file at " + outside))
            status, _, data = fetch("POST", "/ns/geo/call", {"method": "import", "params": {"layer": "pts", "path": inside}})
            self.assertEqual(status, 200, data)

            status, headers, body = fetch("GET", "/ns/geo/tiles/pts/0/0/0.mvt")
            self.assertEqual((status, headers["Content-Type"]), (200, "application/vnd.mapbox-vector-tile"))
            digest = hashlib.sha256(body).hexdigest()[:16]
            self.assertEqual(headers["ETag"], f'"pts-{len(body)}-{digest}"')
            self.assertEqual(len(decode_tile(body)["pts"]["features"]), 5)
            status, empty_headers, empty = fetch("GET", "/ns/geo/tiles/pts/10/0/0.mvt")
            self.assertEqual((status, empty), (204, b""))
            self.assertEqual(empty_headers["ETag"], '"pts-0-' + hashlib.sha256(b"").hexdigest()[:16] + '"')

            # a re-import that moves a point but keeps the tile's length
            moved = [dict(f) for f in POINTS]
            moved[2] = feature(point(0.1, 0.1), n=3, name="origin", h=2.0)
            write_geojson(inside, moved)
            fetch("POST", "/ns/geo/call", {"method": "import", "params": {"layer": "pts", "path": inside}})
            status, headers2, body2 = fetch("GET", "/ns/geo/tiles/pts/0/0/0.mvt")
            self.assertEqual(status, 200)
            self.assertEqual(len(body2), len(body))
            self.assertNotEqual(body2, body)
            self.assertNotEqual(headers2["ETag"], headers["ETag"])

    def test_renders_racing_reimports_keep_no_old_tile(self):
        # Readers render tiles while the layer is imported again and again;
        # a render that read the old rows must not leave its tile in the
        # cache after the import cleared it.
        root = temp_dir()
        folder = os.path.join(root, "namespaces", "geo")
        os.makedirs(folder)
        rnd = random.Random(3)
        spots = [(rnd.uniform(-170, 170), rnd.uniform(-80, 80)) for _ in range(3000)]
        files = []
        for version in range(1, 7):
            path = os.path.join(folder, f"v{version}.geojson")
            write_geojson(path, [feature(point(x, y), n=i, version=version) for i, (x, y) in enumerate(spots)])
            files.append(path)
        tiles = ["0/0/0"] + [f"1/{x}/{y}" for x in range(2) for y in range(2)] + \
                [f"2/{x}/{y}" for x in range(4) for y in range(4)]
        with Service(root, "--port", "0", env=fresh_env()) as svc:
            fetch = http_fetcher(svc, 60)

            def importer(path):
                status, data = fetch("POST", "/ns/geo/call", {"method": "import", "params": {"layer": "pts", "path": path}})
                self.assertEqual(status, 200, data)

            importer(files[0])
            stop = threading.Event()
            rendered = []

            def renderer(offset):
                i = offset
                while not stop.is_set():
                    rendered.append(fetch("GET", f"/ns/geo/tiles/pts/{tiles[i % len(tiles)]}.mvt")[0])
                    i += 1

            threads = [threading.Thread(target=renderer, args=(k * 7,)) for k in range(3)]
            for t in threads:
                t.start()
            try:
                for path in files[1:]:
                    importer(path)
            finally:
                stop.set()
                for t in threads:
                    t.join()
            self.assertIn(200, rendered)
            # Every tile served now equals one rendered now (another cache
            # key), and the rows are the last import's.
            for tile in tiles:
                status, body = fetch("GET", f"/ns/geo/tiles/pts/{tile}.mvt")
                self.assertEqual(status, 200, tile)
                z, x, y = (int(v) for v in tile.split("/"))
                status, data = fetch("POST", "/ns/geo/call", {"method": "tile", "params": {
                    "layer": "pts", "z": z, "x": x, "y": y, "columns": None}})
                self.assertEqual((status, base64.b64decode(json.loads(data)["result"]["base64"])), (200, body), tile)
                if z == 0:
                    versions = {f["properties"]["version"] for f in decode_tile(body)["pts"]["features"]}
                    self.assertEqual(versions, {6})
            svc.close()

def spiky_polygon(n, seed):
    """One valid polygon whose n corners lie at radius 40 to 80 degrees around
    (0, 0), each at a random one: a dense fan of long spikes whose edges cross
    one another all over once snapped to the tile grid."""
    rnd = random.Random(seed)
    ring = []
    for i in range(n):
        a = 2 * math.pi * i / n
        r = rnd.uniform(40, 80)
        ring.append([round(r * math.cos(a), 9), round(r * math.sin(a), 9)])
    ring.append(ring[0])
    return {"type": "Polygon", "coordinates": [ring]}


class RunawayTiles(unittest.TestCase):
    """A tile whose geometry is too much work ends at the time limit (or the
    working memory bound of one reply) with the time-out (or memory) error, and
    the service goes on answering. The time limit is shortened to 2 s here;
    test_cli reads the real one (5 s) from the service's info."""

    LIMITS = "tile_ms=2000"

    def setUp(self):
        self.root = temp_dir()
        folder = os.path.join(self.root, "namespaces", "geo")
        os.makedirs(folder)
        self.spiky = os.path.join(folder, "spiky.geojson")
        write_geojson(self.spiky, [feature(spiky_polygon(50000, 23), n=1)])
        self.points = os.path.join(folder, "points.geojson")
        write_geojson(self.points, POINTS)

    def serve_http(self, **env):
        svc = Service(self.root, "--port", "0", env=fresh_env(**env))
        svc.__enter__()
        self.addCleanup(svc.__exit__, None, None, None)
        self.addCleanup(svc.close)
        fetch = http_fetcher(svc, 120)
        for layer, path in (("spiky", self.spiky), ("pts", self.points)):
            status, data = fetch("POST", "/ns/geo/call", {"method": "import", "params": {"layer": layer, "path": path}})
            self.assertEqual(status, 200, data)
        return fetch

    def test_http_tile_times_out_and_the_service_keeps_serving(self):
        fetch = self.serve_http(VMR_DATA_TEST_TIME_LIMITS=self.LIMITS)
        status, body = fetch("GET", "/ns/geo/tiles/spiky/0/0/0.mvt")
        self.assertEqual(status, 504, body[:300])
        self.assertIn("this tile ran longer than 2s and was interrupted", json.loads(body)["error"]["message"])
        status, body = fetch("GET", "/ns/geo/tiles/pts/0/0/0.mvt")
        self.assertEqual(status, 200)
        self.assertEqual(len(decode_tile(body)["pts"]["features"]), 5)

    def test_http_tile_past_the_reply_memory_bound_fails_clearly(self):
        # With the smallest memory budget one reply may hold 32 MiB, which the
        # spikes' crossings pass long before the time limit.
        fetch = self.serve_http(VMR_DATA_MEMORY_LIMIT="256MiB")
        status, body = fetch("GET", "/ns/geo/tiles/spiky/0/0/0.mvt")
        self.assertEqual(status, 503, body[:300])
        self.assertIn("this tile needs more than 32 MiB of working memory", json.loads(body)["error"]["message"])
        status, body = fetch("GET", "/ns/geo/tiles/pts/0/0/0.mvt")
        self.assertEqual(status, 200)

    def test_stdin_tile_times_out_and_the_channel_keeps_answering(self):
        with Service(":memory:", env=fresh_env(VMR_DATA_TEST_TIME_LIMITS=self.LIMITS)) as svc:
            ok(svc.call("import", {"layer": "spiky", "path": self.spiky}))
            ok(svc.call("import", {"layer": "pts", "path": self.points}))
            reply = svc.call("tile", {"layer": "spiky", "z": 0, "x": 0, "y": 0})
            self.assertEqual(reply["error"]["message"], "this tile ran longer than 2s and was interrupted")
            self.assertEqual([l["layer"] for l in ok(svc.call("layers"))["layers"]], ["pts", "spiky"])
            far = ok(svc.call("tile", {"layer": "pts", "z": 0, "x": 0, "y": 0}))
            self.assertGreater(far["bytes"], 0)


class WarmUp(unittest.TestCase):
    """The warm-up a namespace's open starts (it reads the layers into the
    engine's buffer pool on a thread of its own): a close while it reads ends
    the service within the close's usual limit, and tiles asked for while it
    reads, and after, come back as they did before it existed."""

    TILES = [{"layer": "many", "z": 0, "x": 0, "y": 0}, {"layer": "many", "z": 3, "x": 4, "y": 2},
             {"layer": "many", "z": 5, "x": 17, "y": 11}]

    @classmethod
    def setUpClass(cls):
        cls.root = temp_dir()
        folder = os.path.join(cls.root, "namespaces", "geo")
        os.makedirs(folder)
        rnd = random.Random(11)
        path = os.path.join(folder, "many.geojson")
        write_geojson(path, [feature(point(rnd.uniform(-170, 170), rnd.uniform(-80, 80)), n=i, name=f"p{i}")
                             for i in range(60000)])
        cls.tiles = []
        with Service(cls.root, "--port", "0") as svc:
            ok(cls.call(svc, "import", {"layer": "many", "path": path}))
            # Rendered in the process that imported: its namespace opened before the layer existed, so no
            # warm-up ran. Each tile at two buffers: one asked for during the warm-up, one after it.
            for params in cls.TILES:
                cls.tiles.append([tile_bytes(cls.call(svc, "tile", dict(params, buffer=b))) for b in (64, 32)])
            svc.stop()
        assert "layers warmed" not in svc.log, svc.log

    @staticmethod
    def call(svc, method, params):
        c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
        c.request("POST", "/ns/geo/call", body=json.dumps({"method": method, "params": params}),
                  headers={"X-Velmora-Token": svc.token})
        reply = json.loads(c.getresponse().read())
        c.close()
        return reply

    def test_close_during_the_warm_up_ends_the_service(self):
        with Service(self.root, "--port", "0") as svc:
            self.assertEqual(ok(self.call(svc, "query", {"sql": "SELECT count(*) AS n FROM many", "format": "json"}))["rows"],
                             [{"n": 60000}])
            # The open started the warm-up; the close follows at once. Past the close's limit the wait raises.
            svc.stop(timeout=30, kill_late=False)
            self.assertEqual(svc.proc.returncode, 0, svc.log)

    def test_the_warm_up_reads_the_layer_index_too(self):
        # Its nodes are read from storage buffer by buffer on first use: after the warm-up they are in memory.
        with Service(self.root, "--port", "0") as svc:
            ok(self.call(svc, "query", {"sql": "SELECT 1 AS one", "format": "json"}))
            svc.wait_stderr("layers warmed:", timeout=60)
            index_memory = {"sql": "SELECT coalesce(sum(memory_usage_bytes), 0)::BIGINT AS n FROM duckdb_memory() "
                                   "WHERE tag = 'ART_INDEX'", "format": "json"}
            warmed = ok(self.call(svc, "query", index_memory))["rows"][0]["n"]
            # A walk over all its leaves reads nothing more.
            walk = {"sql": "SELECT count(*) AS n FROM rtree_index_row_ids('many', 'many_geom_rtree')", "format": "json"}
            self.assertEqual(ok(self.call(svc, "query", walk))["rows"], [{"n": 60000}])
            self.assertEqual(ok(self.call(svc, "query", index_memory))["rows"][0]["n"], warmed)
            svc.stop()

    def test_tiles_during_and_after_the_warm_up_are_the_same_bytes(self):
        with Service(self.root, "--port", "0") as svc:
            # The first tile opens the namespace and starts the warm-up; the others follow it at once.
            for params, (during, _) in zip(self.TILES, self.tiles):
                reply = ok(self.call(svc, "tile", dict(params, buffer=64)))
                self.assertFalse(reply["cached"])
                self.assertEqual(base64.b64decode(reply["base64"]), during)
            log = svc.wait_stderr("layers warmed:", timeout=60)
            self.assertRegex(log, r"namespace geo: layers warmed: 1 tables, 60000 rows in \d+ steps.*; all read")
            for params, (_, after) in zip(self.TILES, self.tiles):
                reply = ok(self.call(svc, "tile", dict(params, buffer=32)))
                self.assertFalse(reply["cached"])
                self.assertEqual(base64.b64decode(reply["base64"]), after)
            svc.stop()


if __name__ == "__main__":
    main()
