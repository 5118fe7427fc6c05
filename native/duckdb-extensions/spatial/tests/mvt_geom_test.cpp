// ST_AsMVTGeom on small polygons, through DuckDB's C API with the built
// extension loaded: a table of polygons in tile units (x right, y down) and
// the tile geometry each must give, rings compared from their smallest point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <geos_c.h>

#include <random>

#include "duckdb.h"

namespace {

struct P {
	double x, y;
};
using Ring = std::vector<P>;
using Polygon = std::vector<Ring>;

constexpr double kExtent = 4096;

// Little-endian ISO WKB of a multipolygon in world units, with the tile's
// bounds (0, 0, 4096, 4096): a tile point (x, y) is the world point (x, 4096 - y).
std::string MultiPolygonWKB(const std::vector<Polygon> &parts) {
	std::string out;
	auto u8 = [&](uint8_t v) { out.push_back(static_cast<char>(v)); };
	auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
	auto f64 = [&](double v) { out.append(reinterpret_cast<const char *>(&v), 8); };
	u8(1);
	u32(6);
	u32(static_cast<uint32_t>(parts.size()));
	for (auto &poly : parts) {
		u8(1);
		u32(3);
		u32(static_cast<uint32_t>(poly.size()));
		for (auto &ring : poly) {
			u32(static_cast<uint32_t>(ring.size() + 1));
			for (size_t i = 0; i <= ring.size(); i++) {
				auto &p = ring[i % ring.size()];
				f64(p.x);
				f64(kExtent - p.y);
			}
		}
	}
	return out;
}

// Reads our WKB output (polygon or multipolygon, little endian) back into
// canonical text: each ring without its closing point, started at its
// smallest point and kept in its direction; the polygons sorted.
std::string CanonicalText(const unsigned char *data, size_t size) {
	size_t pos = 0;
	auto u32 = [&]() {
		uint32_t v;
		EXPECT_LE(pos + 4, size);
		memcpy(&v, data + pos, 4);
		pos += 4;
		return v;
	};
	auto f64 = [&]() {
		double v;
		EXPECT_LE(pos + 8, size);
		memcpy(&v, data + pos, 8);
		pos += 8;
		return v;
	};
	auto polygon = [&]() {
		std::vector<std::string> rings;
		uint32_t nrings = u32();
		for (uint32_t r = 0; r < nrings; r++) {
			uint32_t n = u32();
			std::vector<P> pts;
			for (uint32_t i = 0; i < n; i++) {
				double x = f64();
				double y = f64();
				if (i + 1 < n) pts.push_back({x, y});
			}
			auto first = std::min_element(pts.begin(), pts.end(), [](const P &a, const P &b) {
				return a.x != b.x ? a.x < b.x : a.y < b.y;
			});
			std::rotate(pts.begin(), first, pts.end());
			std::ostringstream s;
			s << "(";
			for (size_t i = 0; i < pts.size(); i++) s << (i ? "," : "") << pts[i].x << " " << pts[i].y;
			s << ")";
			rings.push_back(s.str());
		}
		std::string text = "(";
		for (size_t r = 0; r < rings.size(); r++) text += (r ? "," : "") + rings[r];
		return text + ")";
	};
	pos = 1;
	uint32_t kind = u32();
	std::vector<std::string> polys;
	if (kind == 3) {
		polys.push_back(polygon());
	} else {
		EXPECT_EQ(kind, 6u);
		uint32_t n = u32();
		for (uint32_t i = 0; i < n; i++) {
			pos += 1;
			EXPECT_EQ(u32(), 3u);
			polys.push_back(polygon());
		}
	}
	std::sort(polys.begin(), polys.end());
	std::string text;
	for (size_t i = 0; i < polys.size(); i++) text += (i ? "," : "") + polys[i];
	return text;
}

class MvtGeom : public ::testing::Test {
protected:
	void SetUp() override {
		duckdb_config config;
		duckdb_create_config(&config);
		duckdb_set_config(config, "allow_unsigned_extensions", "true");
		duckdb_set_config(config, "autoinstall_known_extensions", "false");
		char *error = nullptr;
		ASSERT_EQ(duckdb_open_ext(nullptr, &db_, config, &error), DuckDBSuccess) << (error ? error : "");
		duckdb_destroy_config(&config);
		ASSERT_EQ(duckdb_connect(db_, &con_), DuckDBSuccess);
		duckdb_result result;
		auto state = duckdb_query(con_, "LOAD '" SPATIAL_EXTENSION_PATH "'", &result);
		ASSERT_EQ(state, DuckDBSuccess) << duckdb_result_error(&result);
		duckdb_destroy_result(&result);
		ASSERT_EQ(duckdb_prepare(con_,
		                         "SELECT ST_AsMVTGeom(ST_GeomFromWKB(?), ST_Extent(ST_MakeEnvelope(0, 0, 4096, 4096)), "
		                         "4096, 64, true)",
		                         &stmt_),
		          DuckDBSuccess);
	}
	void TearDown() override {
		duckdb_destroy_prepare(&stmt_);
		duckdb_disconnect(&con_);
		duckdb_close(&db_);
	}

	// The canonical text of the tile geometry, or "NULL".
	std::string Tile(const std::vector<Polygon> &parts) {
		auto wkb = MultiPolygonWKB(parts);
		duckdb_bind_blob(stmt_, 1, wkb.data(), wkb.size());
		duckdb_result result;
		if (duckdb_execute_prepared(stmt_, &result) != DuckDBSuccess) {
			std::string error = duckdb_result_error(&result);
			duckdb_destroy_result(&result);
			return "error: " + error;
		}
		std::string text = "NULL";
		if (!duckdb_value_is_null(&result, 0, 0)) {
			auto blob = duckdb_value_blob(&result, 0, 0);
			text = CanonicalText(static_cast<const unsigned char *>(blob.data), blob.size);
			duckdb_free(blob.data);
		}
		duckdb_destroy_result(&result);
		return text;
	}

	duckdb_database db_ = nullptr;
	duckdb_connection con_ = nullptr;
	duckdb_prepared_statement stmt_ = nullptr;
};

struct Case {
	const char *what;
	std::vector<Polygon> input;
	const char *expected;
};

// Exteriors come out clockwise on screen (positive area with y down), holes
// the other way. The buffered square is -64..4160.
TEST_F(MvtGeom, PolygonsOnTheGrid) {
	std::vector<Case> cases = {
	    {"vertices snap to the nearest unit, halves to even",
	     {{{{10.5, 10.5}, {20.5, 10.5}, {20.5, 21.5}, {10.5, 21.5}}}},
	     "((10 10,20 10,20 22,10 22))"},
	    {"cut points are truncated toward zero",
	     {{{{-100, 110}, {100, 90}, {100, 150}}}, {{{-100, -10}, {100, 10}, {100, 50}}}},
	     "((-64 -6,100 10,100 50,-64 0)),((-64 106,100 90,100 150,-64 117))"},
	    {"the cut follows the snapped vertices",
	     {{{{-70.4, 0}, {100.4, 0}, {100.4, 50.4}}}},
	     "((-64 0,100 0,100 50,-64 1))"},
	    {"an edge passing outside the corner is cut where it crosses each side",
	     {{{{-135, -109}, {27, -37}, {100, 100}}}},
	     "((-64 -64,-33 -64,27 -37,100 100,-64 -45))"},
	    {"a ring crossing itself: the crossing rounds half up, both lobes stay",
	     {{{{0, 0}, {10, 3}, {10, 0}, {0, 3}}}},
	     "((0 0,5 2,0 3)),((5 2,10 0,10 3))"},
	    {"a star drawn in one ring leaves its middle empty",
	     {{{{100, 0}, {159, 181}, {5, 69}, {195, 69}, {41, 181}}}},
	     "((100 138,136 112,159 181)),((122 69,195 69,136 112)),((41 181,64 112,100 138)),((5 69,78 69,64 112)),"
	     "((78 69,100 0,122 69))"},
	    {"overlapping parts leave their overlap empty, as two parts touching at two corners (a hole touching "
	     "its exterior twice would split the interior)",
	     {{{{0, 0}, {100, 0}, {100, 100}, {0, 100}}}, {{{50, 50}, {150, 50}, {150, 150}, {50, 150}}}},
	     "((0 0,100 0,100 50,50 50,50 100,0 100)),((50 100,100 100,100 50,150 50,150 150,50 150))"},
	    {"a hole outside its exterior is a second exterior",
	     {{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{20, 0}, {30, 0}, {30, 10}, {20, 10}}}},
	     "((0 0,10 0,10 10,0 10)),((20 0,30 0,30 10,20 10))"},
	    {"a sliver of half a unit collapses: its long edge passes a corner of the opposite vertex's pixel",
	     {{{{10, 10}, {11, 10}, {10, 11}}}},
	     "NULL"},
	    {"so do lobes of half a unit touching at a vertex",
	     {{{{10, 10}, {11, 11}, {12, 10}, {12, 11}, {10, 11}}}},
	     "NULL"},
	    {"but lobes of half a unit on either side of a crossing stay",
	     {{{{0, 0}, {2, 1}, {2, 0}, {0, 1}}}},
	     "((0 0,1 1,0 1)),((1 1,2 0,2 1))"},
	    {"and so does half a unit left when the bends fold the rest of a ring away",
	     {{{{11, 6}, {12, 8}, {11, 8}, {10, 9}, {9, 9}, {10, 8}, {11, 7}}}},
	     "((11 7,12 8,11 8))"},
	    {"and a sliver pinched off a repaired ring at a corner",
	     {{{{36, 16}, {36, 15}, {37, 15}, {38, 14}, {39, 14}, {41, 13}, {42, 13}, {41, 13}, {41, 14}, {40, 14},
	        {39, 15}, {36, 17}, {36, 18}, {30, 18}, {30, 16}}}},
	     "((30 16,36 16,36 15,37 15,38 14,39 14,39 15,36 17,36 18,30 18)),((40 14,41 13,41 14))"},
	    {"holes collapse alike",
	     {{{{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {{10, 10}, {10, 11}, {11, 10}}}},
	     "((0 0,100 0,100 100,0 100))"},
	    {"an edge passing within a vertex's pixel is bent through the vertex",
	     {{{{56, 70}, {36, 85}, {36, 84}, {102, 36}}}},
	     "((36 84,56 70,36 85))"},
	    {"a pixel's corners count: bent there, the parallelogram splits into two slivers that go",
	     {{{{2573, 473}, {2575, 475}, {2575, 476}, {2573, 474}}}},
	     "NULL"},
	};
	for (auto &c : cases) EXPECT_EQ(Tile(c.input), c.expected) << c.what;
}

// Rings whose edges still cross after they are bent through the pixels of
// their crossings are filled by the general even-odd fill: noded at the exact
// crossings, the odd faces merged (where loops touch at two corners, the
// part between is a polygon of its own, not a hole touching its exterior
// twice), the crossings rounded half up, and the whole snap-rounded when the
// rounding leaves it invalid. The expectations are what GEOS's noding, face
// union and snap rounding give for these rings.
TEST_F(MvtGeom, GeneralEvenOddFill) {
	std::vector<Case> cases = {
	    {"crossings round half up and the parts stay valid",
	     {{{{5, 1.3}, {6.3, 6.5}, {3.3, 1.5}, {7.3, 1.5}, {0.5, 3}}, {{3, 2.3}, {8.5, 4}, {8, 1.3}, {3, 6}, {2.3, 4.5}}}},
	     "((2 4,3 2,5 4,3 6)),((3 2,5 1,5 3)),((5 3,6 3,6 4)),((5 4,6 4,6 6)),((6 3,8 1,8 4))"},
	    {"rounding leaves the parts invalid, so they are snap-rounded",
	     {{{{1.3, 0.5}, {7.3, 7.3}, {8.3, 3.3}, {3.5, 8.3}, {8.3, 2}, {0.5, 0.3}},
	       {{0, 1}, {8.5, 5.5}, {7, 5}, {6.5, 0.3}, {8.5, 2.5}, {7.3, 6.3}}}},
	     "((1 0,6 2,7 4,7 6)),((6 0,8 2,6 2))"},
	    {"where the loops touch at two corners, the part between them is a polygon of its own",
	     {{{{10.7, 3}, {3.7, 4}, {6.7, 3.7}, {8.5, 10.7}, {5, 0}, {9, 10.7}, {1.5, 8.5}},
	       {{1, 10.5}, {0.5, 3.7}, {8.5, 8.3}, {0.3, 7.3}, {10.3, 7.7}, {5.3, 7.7}, {8.5, 0.5}}}},
	     "((0 4,4 6,2 7,2 8,1 10,0 7)),((3 8,5 6,6 7,5 8,7 8,8 11)),((4 6,5 4,6 3,6 6)),((6 2,8 0,7 4,6 3)),"
	     "((6 5,7 5,7 6)),((6 6,7 6,7 8,6 7)),((7 4,11 3,7 5)),((8 8,9 11,8 11))"},
	};
	for (auto &c : cases) EXPECT_EQ(Tile(c.input), c.expected) << c.what;
}

// ST_AsMVTGeom with any bounds, extent, buffer and clip, on WKB in world
// units; the output's WKB, or "NULL", or "error: <message>".
class MvtGeomAny : public MvtGeom {
protected:
	void SetUp() override {
		MvtGeom::SetUp();
		ASSERT_EQ(duckdb_prepare(con_,
		                         "SELECT ST_AsMVTGeom(ST_GeomFromWKB(?), ST_Extent(ST_MakeEnvelope(?, ?, ?, ?)), ?, ?, ?)",
		                         &any_),
		          DuckDBSuccess);
		geos_ = GEOS_init_r();
	}
	void TearDown() override {
		GEOS_finish_r(geos_);
		duckdb_destroy_prepare(&any_);
		MvtGeom::TearDown();
	}

	std::string Run(const std::string &wkb, double size, int32_t extent, int32_t buffer, bool clip) {
		duckdb_bind_blob(any_, 1, wkb.data(), wkb.size());
		duckdb_bind_double(any_, 2, 0);
		duckdb_bind_double(any_, 3, 0);
		duckdb_bind_double(any_, 4, size);
		duckdb_bind_double(any_, 5, size);
		duckdb_bind_int32(any_, 6, extent);
		duckdb_bind_int32(any_, 7, buffer);
		duckdb_bind_boolean(any_, 8, clip);
		duckdb_result result;
		if (duckdb_execute_prepared(any_, &result) != DuckDBSuccess) {
			std::string error = duckdb_result_error(&result);
			duckdb_destroy_result(&result);
			return "error: " + error;
		}
		std::string out = "NULL";
		if (!duckdb_value_is_null(&result, 0, 0)) {
			auto blob = duckdb_value_blob(&result, 0, 0);
			out.assign(static_cast<const char *>(blob.data), blob.size);
			duckdb_free(blob.data);
		}
		duckdb_destroy_result(&result);
		return out;
	}

	// GEOS's verdict on the output: "valid", or its reason.
	std::string Validity(const std::string &wkb) {
		auto reader = GEOSWKBReader_create_r(geos_);
		auto g = GEOSWKBReader_read_r(geos_, reader, reinterpret_cast<const unsigned char *>(wkb.data()), wkb.size());
		GEOSWKBReader_destroy_r(geos_, reader);
		if (!g) return "unreadable";
		char *reason = GEOSisValidReason_r(geos_, g);
		std::string text = reason ? reason : "no answer";
		GEOSFree_r(geos_, reason);
		GEOSGeom_destroy_r(geos_, g);
		return text == "Valid Geometry" ? "valid" : text;
	}

	// WKB of WKT, by GEOS.
	std::string FromText(const std::string &wkt) {
		auto reader = GEOSWKTReader_create_r(geos_);
		auto g = GEOSWKTReader_read_r(geos_, reader, wkt.c_str());
		GEOSWKTReader_destroy_r(geos_, reader);
		EXPECT_NE(g, nullptr) << wkt;
		if (!g) return "";
		auto writer = GEOSWKBWriter_create_r(geos_);
		size_t size = 0;
		auto bytes = GEOSWKBWriter_write_r(geos_, writer, g, &size);
		std::string wkb(reinterpret_cast<const char *>(bytes), size);
		GEOSFree_r(geos_, bytes);
		GEOSWKBWriter_destroy_r(geos_, writer);
		GEOSGeom_destroy_r(geos_, g);
		return wkb;
	}
	// WKT of our output (or "NULL", or the error), by GEOS.
	std::string ToText(const std::string &out) {
		if (out == "NULL" || out.rfind("error", 0) == 0) return out;
		auto reader = GEOSWKBReader_create_r(geos_);
		auto g = GEOSWKBReader_read_r(geos_, reader, reinterpret_cast<const unsigned char *>(out.data()), out.size());
		GEOSWKBReader_destroy_r(geos_, reader);
		if (!g) return "unreadable";
		auto writer = GEOSWKTWriter_create_r(geos_);
		GEOSWKTWriter_setTrim_r(geos_, writer, 1);
		char *text = GEOSWKTWriter_write_r(geos_, writer, g);
		std::string result = text;
		GEOSFree_r(geos_, text);
		GEOSWKTWriter_destroy_r(geos_, writer);
		GEOSGeom_destroy_r(geos_, g);
		return result;
	}

	duckdb_prepared_statement any_ = nullptr;
	GEOSContextHandle_t geos_ = nullptr;
};

// What collapses goes: lines and polygons under half a unit across both
// ways, whatever their snapped points; once snapped, lines left with fewer
// than two points or that only run out and straight back (zero-width spikes
// go from the rest of a line too), rings left without area (a hole alone, a
// polygon with its exterior), parts of a multi-geometry alone. World units
// are tile units here, y up (a tile y is 4096 - y).
TEST_F(MvtGeomAny, WhatCollapsesGoes) {
	struct Collapse {
		const char *input, *expected;
	};
	std::vector<Collapse> cases = {
	    {"LINESTRING (10.2 10.2, 10.4 10.4)", "NULL"},
	    {"LINESTRING (10 10, 10.6 10, 10 10)", "NULL"},
	    {"LINESTRING (10 10, 20 10.3, 10 10)", "NULL"},
	    {"LINESTRING (10 10, 20 12, 10 10.4)", "NULL"},
	    {"LINESTRING (10 10, 20 10, 20.2 10.2, 10 10)", "NULL"},
	    {"LINESTRING (-100 10, -60 10, -100 10.2)", "NULL"},
	    {"LINESTRING (10 10, 20 10, 10 10, 10 20)", "LINESTRING (10 4086, 10 4076)"},
	    {"LINESTRING (10 10, 20 10, 20 20, 20 10)", "LINESTRING (10 4086, 20 4086)"},
	    {"LINESTRING (10 10, 20 10, 10 10, 20 10)", "LINESTRING (10 4086, 20 4086)"},
	    {"MULTILINESTRING ((10 10, 20 10, 10 10), (100 100, 200 200))", "LINESTRING (100 3996, 200 3896)"},
	    // kept: a line doubling back short of where it came from, a closed loop
	    {"LINESTRING (10 10, 20 10, 15 10)", "LINESTRING (10 4086, 20 4086, 15 4086)"},
	    {"LINESTRING (10 10, 20 10, 20 20, 10 10)", "LINESTRING (10 4086, 20 4086, 20 4076, 10 4086)"},
	    {"LINESTRING (10.2 10, 10.8 10)", "LINESTRING (10 4086, 11 4086)"},
	    {"LINESTRING (10.26 10, 10.74 10)", "NULL"},
	    {"LINESTRING (10.3 10, 10.35 10, 10.7 10)", "NULL"},
	    {"LINESTRING (10.3 10, 10.5 10.4, 10.7 10)", "NULL"},
	    {"LINESTRING (10.25 10, 10.75 10)", "LINESTRING (10 4086, 11 4086)"},
	    {"LINESTRING (10.3 10, 10.1 10, 10.7 10)", "LINESTRING (10 4086, 11 4086)"},
	    // the bounds are the whole geometry's: a short part of a long one stays
	    {"MULTILINESTRING ((10.3 10, 10.7 10), (100 100, 200 200))",
	     "MULTILINESTRING ((10 4086, 11 4086), (100 3996, 200 3896))"},
	    {"POLYGON ((10.3 10.3, 10.7 10.3, 10.7 10.7, 10.3 10.7, 10.3 10.3))", "NULL"},
	    {"POLYGON ((10.3 10.3, 10.7 10.3, 10.7 10.8, 10.3 10.8, 10.3 10.3))",
	     "POLYGON ((10 4086, 10 4085, 11 4085, 11 4086, 10 4086))"},
	    {"POLYGON ((10 10, 100 10, 100 10.3, 10 10.3, 10 10))", "NULL"},
	    {"POLYGON ((10 10, 20 10, 20 10.3, 10 10.2, 10 10), (12 10.1, 13 10.1, 13 10.15, 12 10.1))", "NULL"},
	    {"POLYGON ((10 10, 100 10, 100 100, 10 100, 10 10), (20 20, 60 20, 60 20.3, 20 20.3, 20 20))",
	     "POLYGON ((10 4086, 10 3996, 100 3996, 100 4086, 10 4086))"},
	    {"MULTIPOLYGON (((10 10, 20 10, 20 10.3, 10 10.2, 10 10)), ((100 100, 200 100, 200 200, 100 200, 100 100)))",
	     "POLYGON ((100 3996, 100 3896, 200 3896, 200 3996, 100 3996))"},
	    {"POLYGON ((4159.6 10, 4170 10, 4170 20, 4159.6 20, 4159.6 10))", "NULL"},
	};
	for (auto &c : cases) EXPECT_EQ(ToText(Run(FromText(c.input), 4096, 4096, 64, true)), c.expected) << c.input;
}

// Lines keep the points the search from their ends keeps: every point that
// turns, and of points on a straight run, those the search splits at (which
// depends on the whole line, not on the run alone). World units are tile
// units here, y up; the buffered square is -64..4160.
TEST_F(MvtGeomAny, LinesKeepThePointsTheSearchKeeps) {
	struct Line {
		const char *what, *input, *expected;
	};
	std::vector<Line> cases = {
	    {"every point turns",
	     "LINESTRING (100 100, 110 120, 120 100, 130 120, 140 100)",
	     "LINESTRING (100 3996, 110 3976, 120 3996, 130 3976, 140 3996)"},
	    {"straight runs between turns",
	     "LINESTRING (100 100, 110 100, 120 100, 130 110, 140 120, 150 120)",
	     "LINESTRING (100 3996, 120 3996, 140 3976, 150 3976)"},
	    {"a run doubling back to its end",
	     "LINESTRING (100 100, 106 100, 101 100, 103 100, 106 100, 106 105)",
	     "LINESTRING (100 3996, 106 3996, 101 3996, 106 3996, 106 3991)"},
	    {"the same run after a turn",
	     "LINESTRING (90 120, 100 100, 106 100, 101 100, 103 100, 106 100, 106 105)",
	     "LINESTRING (90 3976, 100 3996, 106 3996, 101 3996, 106 3996, 106 3991)"},
	    {"a run doubling back past its start",
	     "LINESTRING (100 100, 110 100, 95 100, 105 100, 120 130)",
	     "LINESTRING (100 3996, 110 3996, 95 3996, 105 3996, 120 3966)"},
	    {"a run parallel to the chord",
	     "LINESTRING (0 0, 100 50, 110 50, 120 50, 130 50, 230 0)",
	     "LINESTRING (0 4096, 100 4046, 130 4046, 230 4096)"},
	    {"across the tile's edge and back",
	     "LINESTRING (4100 100, 4200 150, 4100 200, 4200 250, 4100 300, 4200 350)",
	     "MULTILINESTRING ((4100 3996, 4160 3966), (4160 3926, 4100 3896, 4160 3866), (4160 3826, 4100 3796, 4160 3766))"},
	    {"across the edge on a straight run",
	     "LINESTRING (4100 100, 4150 100, 4170 100, 4190 100, 4190 200, 4150 200)",
	     "MULTILINESTRING ((4100 3996, 4160 3996), (4160 3896, 4150 3896))"},
	    {"along the edge",
	     "LINESTRING (4100 100, 4160 100, 4160 200, 4160 300, 4100 300)",
	     "LINESTRING (4100 3996, 4160 3996, 4160 3796, 4100 3796)"},
	    {"far out and back",
	     "LINESTRING (100 100, 5000000 100, 200 100, 300 200, 400 300, 500 300)",
	     "MULTILINESTRING ((100 3996, 4160 3996), (4160 3996, 200 3996, 400 3796, 500 3796))"},
	    {"far out and back without clipping",
	     "LINESTRING (100 100, 3000000 100, 200 100, 300 200)",
	     "LINESTRING (100 3996, 3000000 3996, 200 3996, 300 3896)"},
	};
	for (auto &c : cases) {
		bool clip = std::string(c.what).find("without clipping") == std::string::npos;
		EXPECT_EQ(ToText(Run(FromText(c.input), 4096, 4096, 64, clip)), c.expected) << c.what;
	}
}

// Little-endian ISO WKB of a polygon in world units, rings closed here.
std::string PolygonWKB(const Polygon &rings) {
	std::string out;
	auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
	auto f64 = [&](double v) { out.append(reinterpret_cast<const char *>(&v), 8); };
	out.push_back(1);
	u32(3);
	u32(static_cast<uint32_t>(rings.size()));
	for (auto &ring : rings) {
		u32(static_cast<uint32_t>(ring.size() + 1));
		for (size_t i = 0; i <= ring.size(); i++) {
			f64(ring[i % ring.size()].x);
			f64(ring[i % ring.size()].y);
		}
	}
	return out;
}

// Loops whose exterior crosses itself, though GEOS names only the holes
// touching across the polygon, are filled again rather than kept.
TEST_F(MvtGeomAny, NestedFillNeverKeepsCrossingRings) {
	Polygon input = {{{3, 4096}, {11, 4088}, {-3, 4096}, {1, 4080}, {8, 4081}}, {{0, 4083}, {5, 4087}, {3, 4080}}};
	auto out = Run(PolygonWKB(input), 4097, 4097, 0, true);
	ASSERT_NE(out.rfind("error", 0), 0u) << out;
	ASSERT_NE(out, "NULL");
	EXPECT_EQ(Validity(out), "valid");
}

// Small rings of few corners drawn from a handful of points near the tile's
// corner, so that they touch and cross themselves and each other in every
// way, clipped there: whatever comes out is a valid (multi)polygon.
TEST_F(MvtGeomAny, RandomSelfTouchingPolygonsComeOutValid) {
	std::mt19937 random(20261218);
	std::uniform_int_distribution<int> corners(4, 8), pick(0, 5), coin(0, 2);
	int checked = 0;
	for (int n = 0; n < 400; n++) {
		// Six spots a ring's corners are drawn from, half-unit positions.
		std::vector<P> spots;
		std::uniform_int_distribution<int> half(-8, 28);
		for (int k = 0; k < 6; k++) spots.push_back({half(random) / 2.0, 4097 - half(random) / 2.0});
		Polygon poly;
		for (int r = 0, rings = coin(random) ? 1 : 2; r < rings; r++) {
			Ring ring;
			for (int k = 0, m = corners(random); k < m; k++) ring.push_back(spots[size_t(pick(random))]);
			poly.push_back(ring);
		}
		auto out = Run(PolygonWKB(poly), 4097, 4097, coin(random), true);
		ASSERT_NE(out.rfind("error", 0), 0u) << out << " (case " << n << ")";
		if (out == "NULL") continue;
		checked++;
		EXPECT_EQ(Validity(out), "valid") << "case " << n;
	}
	EXPECT_GT(checked, 100);
}

// Many rings in one polygon, nested five deep in sixteen places, plus two
// holes that touch each other and their square's sides across it: covered
// by the even-odd rule (each nest 40² - 32² + 24² - 16² + 8², the square
// less the holes 40² - 2 · 200); the split square needs the general fill,
// so both fills place every loop among all the others.
TEST_F(MvtGeomAny, DeeplyNestedRingsCoverByEvenOdd) {
	std::string wkt = "POLYGON(";
	auto square = [&](double cx, double cy, double half) {
		wkt += "(" + std::to_string(cx - half) + " " + std::to_string(cy - half) + "," + std::to_string(cx + half) + " " +
		       std::to_string(cy - half) + "," + std::to_string(cx + half) + " " + std::to_string(cy + half) + "," +
		       std::to_string(cx - half) + " " + std::to_string(cy + half) + "," + std::to_string(cx - half) + " " +
		       std::to_string(cy - half) + "),";
	};
	for (int i = 0; i < 4; i++) {
		for (int j = 0; j < 4; j++) {
			for (int half = 20; half > 0; half -= 4) square(50 + 100 * i, 50 + 100 * j, half);
		}
	}
	// The split squares: across, and up.
	square(1020, 1020, 20);
	wkt += "(1000 1020,1010 1010,1020 1020,1010 1030,1000 1020),(1020 1020,1030 1010,1040 1020,1030 1030,1020 1020),";
	square(1120, 1020, 20);
	wkt += "(1120 1000,1130 1010,1120 1020,1110 1010,1120 1000),(1120 1020,1130 1030,1120 1040,1110 1030,1120 1020))";
	auto out = Run(FromText(wkt), 4096, 4096, 64, true);
	ASSERT_NE(out.rfind("error", 0), 0u) << out;
	ASSERT_NE(out, "NULL");
	EXPECT_EQ(Validity(out), "valid");
	auto reader = GEOSWKBReader_create_r(geos_);
	auto g = GEOSWKBReader_read_r(geos_, reader, reinterpret_cast<const unsigned char *>(out.data()), out.size());
	GEOSWKBReader_destroy_r(geos_, reader);
	ASSERT_NE(g, nullptr);
	double area = 0;
	GEOSArea_r(geos_, g, &area);
	EXPECT_EQ(GEOSGetNumGeometries_r(geos_, g), 16 * 3 + 4);
	GEOSGeom_destroy_r(geos_, g);
	EXPECT_EQ(area, 16 * (1600 - 1024 + 576 - 256 + 64) + 2 * (1600 - 2 * 200));
}

// Without clipping, coordinates far past what a tile can hold are pulled to
// its limit before they become integers, and a very long edge is bent in
// as many steps as there are vertices near it, not cells along it.
TEST_F(MvtGeomAny, FarCoordinatesWithoutClipping) {
	for (double far : {-1e300, 1e300, -1e10, 1e10}) {
		Polygon input = {{{0, 0}, {100, 0}, {far, 50}, {0, 100}}};
		auto out = Run(PolygonWKB(input), 4096, 4096, 64, false);
		ASSERT_NE(out.rfind("error", 0), 0u) << out;
		ASSERT_NE(out, "NULL") << far;
		EXPECT_EQ(Validity(out), "valid") << far;
	}
}

} // namespace
