// ST_Intersects of a table's geometries with a constant rectangle (the tile
// statement's filter), through DuckDB's C API with the built extension
// loaded, against GEOS's own answer for the same pair. Coordinates sit on a
// small grid so that corners, edges and vertices touch often.
#include <gtest/gtest.h>

#include <geos_c.h>

#include <random>
#include <string>
#include <vector>

#include "duckdb.h"

namespace {

struct Case {
	std::string wkt;
	double rect[4];  // min x, min y, max x, max y
};

class Geos {
public:
	Geos() : h_(GEOS_init_r()) {
		reader_ = GEOSWKTReader_create_r(h_);
		writer_ = GEOSWKBWriter_create_r(h_);
	}
	~Geos() {
		GEOSWKTReader_destroy_r(h_, reader_);
		GEOSWKBWriter_destroy_r(h_, writer_);
		GEOS_finish_r(h_);
	}
	// WKB of the text, and whether GEOS finds it meets the rectangle.
	bool Read(const Case &c, std::string &wkb) {
		GEOSGeometry *g = GEOSWKTReader_read_r(h_, reader_, c.wkt.c_str());
		EXPECT_NE(g, nullptr) << c.wkt;
		size_t size = 0;
		unsigned char *bytes = GEOSWKBWriter_write_r(h_, writer_, g, &size);
		wkb.assign(reinterpret_cast<char *>(bytes), size);
		GEOSFree_r(h_, bytes);
		GEOSGeometry *r = GEOSGeom_createRectangle_r(h_, c.rect[0], c.rect[1], c.rect[2], c.rect[3]);
		char meets = GEOSIntersects_r(h_, g, r);
		GEOSGeom_destroy_r(h_, g);
		GEOSGeom_destroy_r(h_, r);
		EXPECT_NE(meets, 2) << c.wkt;
		return meets == 1;
	}

private:
	GEOSContextHandle_t h_;
	GEOSWKTReader *reader_;
	GEOSWKBWriter *writer_;
};

class Db {
public:
	Db() {
		duckdb_config config;
		duckdb_create_config(&config);
		duckdb_set_config(config, "allow_unsigned_extensions", "true");
		EXPECT_EQ(duckdb_open_ext(nullptr, &db_, config, nullptr), DuckDBSuccess);
		duckdb_destroy_config(&config);
		EXPECT_EQ(duckdb_connect(db_, &con_), DuckDBSuccess);
		Run(std::string("LOAD '") + SPATIAL_EXTENSION_PATH + "'");
		Run("CREATE TABLE g (id INTEGER, rect DOUBLE[], geom GEOMETRY)");
	}
	~Db() {
		duckdb_disconnect(&con_);
		duckdb_close(&db_);
	}
	void Run(const std::string &sql) {
		duckdb_result r;
		bool ok = duckdb_query(con_, sql.c_str(), &r) == DuckDBSuccess;
		EXPECT_TRUE(ok) << sql << ": " << (duckdb_result_error(&r) ? duckdb_result_error(&r) : "");
		duckdb_destroy_result(&r);
	}
	void Insert(int id, const std::string &wkb) {
		duckdb_prepared_statement stmt;
		ASSERT_EQ(duckdb_prepare(con_, "INSERT INTO g VALUES (?, NULL, ST_GeomFromWKB(?))", &stmt), DuckDBSuccess);
		duckdb_bind_int32(stmt, 1, id);
		duckdb_bind_blob(stmt, 2, wkb.data(), wkb.size());
		duckdb_result r;
		EXPECT_EQ(duckdb_execute_prepared(stmt, &r), DuckDBSuccess) << duckdb_prepare_error(stmt);
		duckdb_destroy_result(&r);
		duckdb_destroy_prepare(&stmt);
	}
	// Ids of the rows whose geometry meets the constant rectangle.
	std::vector<bool> Meets(const double rect[4], size_t rows) {
		std::string sql = "SELECT id FROM g WHERE ST_Intersects(geom, ST_MakeEnvelope(" + std::to_string(rect[0]) +
		                  ", " + std::to_string(rect[1]) + ", " + std::to_string(rect[2]) + ", " +
		                  std::to_string(rect[3]) + "))";
		duckdb_result r;
		EXPECT_EQ(duckdb_query(con_, sql.c_str(), &r), DuckDBSuccess) << duckdb_result_error(&r);
		std::vector<bool> out(rows, false);
		for (idx_t i = 0; i < duckdb_row_count(&r); i++) out[duckdb_value_int32(&r, 0, i)] = true;
		duckdb_destroy_result(&r);
		return out;
	}

private:
	duckdb_database db_;
	duckdb_connection con_;
};

TEST(RectangleIntersects, TouchingCrossingAndEnclosingCases) {
	// The rectangle is (2, 2)-(6, 6) unless a case says otherwise.
	const std::vector<std::pair<std::string, bool>> cases = {
	    {"POINT (6 4)", true},                                                     // on an edge
	    {"POINT (6.5 4)", false},
	    {"LINESTRING (0 8, 8 0)", true},                                           // through, no vertex inside
	    {"LINESTRING (0 4, 4 0)", true},                                           // touches the corner (2, 2)
	    {"LINESTRING (0 3, 3 0)", false},
	    {"LINESTRING (0 12, 12 0)", true},                                         // touches the corner (6, 6)
	    {"LINESTRING (0 13, 13 0)", false},
	    {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))", true},                         // encloses it
	    {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (1 1, 8 1, 8 8, 1 8, 1 1))", false},  // inside the hole
	    {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 6 2, 6 6, 2 6, 2 2))", true},   // the hole's edge is its own
	    {"POLYGON ((6 6, 9 6, 9 9, 6 9, 6 6))", true},                             // corner on corner
	    {"POLYGON ((7 0, 9 0, 9 9, 7 9, 7 0))", false},
	    {"MULTIPOLYGON (((20 20, 21 20, 21 21, 20 20)), ((3 3, 4 3, 4 4, 3 3)))", true},
	    {"MULTIPOLYGON (((20 20, 21 20, 21 21, 20 20)), ((0 0, 10 0, 10 1, 0 0)))", false},
	    {"POLYGON ((0 0, 10 10, 10 0, 0 10, 0 0))", true},                         // a bow tie crossing it
	    {"GEOMETRYCOLLECTION (POINT (20 20), POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0)))", true},
	};
	Geos geos;
	Db db;
	std::vector<bool> expected;
	for (size_t i = 0; i < cases.size(); i++) {
		std::string wkb;
		Case c {cases[i].first, {2, 2, 6, 6}};
		bool by_geos = geos.Read(c, wkb);
		EXPECT_EQ(by_geos, cases[i].second) << "the table's answer disagrees with GEOS for " << c.wkt;
		expected.push_back(by_geos);
		db.Insert(static_cast<int>(i), wkb);
	}
	double rect[4] = {2, 2, 6, 6};
	auto got = db.Meets(rect, cases.size());
	for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(got[i], expected[i]) << cases[i].first;
}

// Random points, lines and (possibly self-crossing) polygons with holes on a
// grid of 12 x 12 units, each against random rectangles on the same grid.
TEST(RectangleIntersects, AgreesWithGeosOnRandomGridGeometries) {
	std::mt19937 rnd(20261217);
	auto coord = [&]() { return static_cast<int>(rnd() % 13); };
	auto ring = [&](int n) {
		std::string s = "(";
		int x0 = coord(), y0 = coord();
		s += std::to_string(x0) + " " + std::to_string(y0);
		for (int i = 1; i < n; i++) s += ", " + std::to_string(coord()) + " " + std::to_string(coord());
		return s + ", " + std::to_string(x0) + " " + std::to_string(y0) + ")";
	};
	std::vector<std::string> shapes;
	for (int i = 0; i < 300; i++) {
		switch (i % 5) {
		case 0:
			shapes.push_back("POINT (" + std::to_string(coord()) + " " + std::to_string(coord()) + ")");
			break;
		case 1: {
			std::string s = "LINESTRING (" + std::to_string(coord()) + " " + std::to_string(coord());
			for (int k = 0, n = 1 + static_cast<int>(rnd() % 3); k < n; k++) {
				s += ", " + std::to_string(coord()) + " " + std::to_string(coord());
			}
			shapes.push_back(s + ")");
			break;
		}
		case 2:
			shapes.push_back("POLYGON (" + ring(3 + static_cast<int>(rnd() % 4)) + ")");
			break;
		case 3:
			shapes.push_back("POLYGON ((0 0, 12 0, 12 12, 0 12, 0 0), " + ring(3 + static_cast<int>(rnd() % 3)) + ")");
			break;
		default:
			shapes.push_back("MULTIPOLYGON ((" + ring(3) + "), (" + ring(4) + "))");
		}
	}
	Geos geos;
	Db db;
	for (size_t i = 0; i < shapes.size(); i++) {
		std::string wkb;
		geos.Read(Case {shapes[i], {0, 0, 1, 1}}, wkb);
		db.Insert(static_cast<int>(i), wkb);
	}
	for (int trial = 0; trial < 40; trial++) {
		int x0 = coord(), y0 = coord();
		double rect[4] = {double(x0), double(y0), double(x0 + 1 + rnd() % 4), double(y0 + 1 + rnd() % 4)};
		auto got = db.Meets(rect, shapes.size());
		for (size_t i = 0; i < shapes.size(); i++) {
			std::string wkb;
			bool want = geos.Read(Case {shapes[i], {rect[0], rect[1], rect[2], rect[3]}}, wkb);
			EXPECT_EQ(got[i], want) << shapes[i] << " against (" << rect[0] << " " << rect[1] << ", " << rect[2]
			                        << " " << rect[3] << ")";
		}
	}
}

}  // namespace
