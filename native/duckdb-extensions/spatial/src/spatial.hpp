// Our `spatial` DuckDB extension: the GEOMETRY type (a BLOB alias holding 2D
// ISO WKB, little endian), BOX_2D, the ST_* functions the data service's
// layers and tiles run, ST_Read over GDAL, and the RTREE index type with its
// optimizer rule.
//
// Contracts shared by the translation units:
// - Every GEOMETRY value this extension writes is 2D ISO WKB in little-endian
//   byte order; readers accept both byte orders, ISO and EWKB flags, and drop
//   Z and M.
// - GEOS, GDAL and PROJ are called through C APIs only; their errors are
//   collected as text and thrown as DuckDB exceptions after the C call has
//   returned, never from inside a C callback.
#pragma once

#include "duckdb.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <geos_c.h>

namespace duckdb {
class DuckTableEntry;
}

namespace vmr_spatial {

using duckdb::idx_t;
using duckdb::string_t;

duckdb::LogicalType GeometryType();
// STRUCT(min_x, min_y, max_x, max_y DOUBLE) named BOX_2D.
duckdb::LogicalType Box2DType();
bool IsGeometryType(const duckdb::LogicalType &type);

struct Point {
	double x;
	double y;
};

struct Box {
	double min_x = std::numeric_limits<double>::infinity();
	double min_y = std::numeric_limits<double>::infinity();
	double max_x = -std::numeric_limits<double>::infinity();
	double max_y = -std::numeric_limits<double>::infinity();

	bool Empty() const {
		return !(min_x <= max_x && min_y <= max_y);
	}
	void Add(double x, double y) {
		if (x < min_x) min_x = x;
		if (x > max_x) max_x = x;
		if (y < min_y) min_y = y;
		if (y > max_y) max_y = y;
	}
	void Add(const Box &o) {
		if (o.Empty()) return;
		Add(o.min_x, o.min_y);
		Add(o.max_x, o.max_y);
	}
	bool Intersects(const Box &o) const {
		return min_x <= o.max_x && o.min_x <= max_x && min_y <= o.max_y && o.min_y <= max_y;
	}
	bool Contains(const Box &o) const {
		return min_x <= o.min_x && o.max_x <= max_x && min_y <= o.min_y && o.max_y <= max_y;
	}
	double Area() const {
		return Empty() ? 0 : (max_x - min_x) * (max_y - min_y);
	}
};

enum GeometryKind : uint32_t {
	POINT = 1,
	LINESTRING = 2,
	POLYGON = 3,
	MULTIPOINT = 4,
	MULTILINESTRING = 5,
	MULTIPOLYGON = 6,
	COLLECTION = 7
};

// A decoded 2D geometry. Points, line strings and polygons keep their
// coordinates in `rings` (a point: one ring of one point, none when empty; a
// line string: one ring; a polygon: exterior then holes); the multi kinds
// and collections keep their members in `parts`.
struct Geometry {
	uint32_t kind = POINT;
	std::vector<std::vector<Point>> rings;
	std::vector<Geometry> parts;

	bool IsEmpty() const;
	Box Bounds() const;
	// 0 points, 1 lines, 2 polygons; -1 for an empty collection.
	int Dimension() const;
};

// Decodes WKB or EWKB of either byte order; throws InvalidInputException on
// malformed input (truncated, unknown type, NaN coordinates).
Geometry ReadWKB(const char *data, idx_t size);
// Bounding box without building the geometry; Empty() for empty geometries.
Box WKBBounds(const char *data, idx_t size);
// 2D ISO WKB, little endian.
std::string WriteWKB(const Geometry &g);
std::string EnvelopeWKB(double min_x, double min_y, double max_x, double max_y);

// The statement the calling thread turns geometries into tiles for: its
// interrupt flag and the bytes the tile work may hold at once. Installed for
// the life of the object on the calling thread (the previous one comes back
// after), so the loops of the tile steps, and GEOS calls made meanwhile, stop
// when the statement is interrupted, and the working geometry of one tile
// stays within its byte limit. Without one installed the checks do nothing.
class TileWork {
public:
	TileWork(const std::atomic<bool> &interrupted, idx_t byte_limit);
	~TileWork();
	TileWork(const TileWork &) = delete;
	TileWork &operator=(const TileWork &) = delete;

	// Throws DuckDB's InterruptException once the statement is interrupted.
	static void Check();
	// Check(), every 4096th call only: for the innermost loops.
	static void CheckNow(idx_t &countdown) {
		if (countdown-- > 0) return;
		countdown = 4096;
		Check();
	}
	// Counts `bytes` more held by the tile work; throws an
	// OutOfMemoryException past the limit (the bytes are not counted then).
	static void Charge(idx_t bytes);
	static void Release(idx_t bytes);
	// True when the installed statement was interrupted (for GEOS's check).
	static bool Interrupted();

private:
	const std::atomic<bool> *interrupted_;
	idx_t limit_;
	idx_t held_ = 0;
	TileWork *previous_;
};

// Bytes charged to the installed TileWork, given back when this ends.
class WorkBytes {
public:
	WorkBytes() = default;
	WorkBytes(const WorkBytes &) = delete;
	WorkBytes &operator=(const WorkBytes &) = delete;
	~WorkBytes() {
		TileWork::Release(bytes_);
	}
	void Add(idx_t bytes) {
		TileWork::Charge(bytes);
		bytes_ += bytes;
	}
	template <class T>
	void AddItems(idx_t count) {
		Add(count * sizeof(T));
	}

private:
	idx_t bytes_ = 0;
};

// One reentrant GEOS context per thread; its last error message is kept.
struct GeosContext {
	GEOSContextHandle_t handle;
	std::string last_error;
	GeosContext();
	~GeosContext();
	static GeosContext &Get();
};

// Owned GEOS geometry of the calling thread's context.
class GeosGeometry {
public:
	GeosGeometry() = default;
	explicit GeosGeometry(GEOSGeometry *g) : g_(g) {
	}
	GeosGeometry(GeosGeometry &&o) noexcept : g_(o.g_) {
		o.g_ = nullptr;
	}
	GeosGeometry &operator=(GeosGeometry &&o) noexcept {
		std::swap(g_, o.g_);
		return *this;
	}
	~GeosGeometry();
	GEOSGeometry *get() const {
		return g_;
	}
	GEOSGeometry *release() {
		auto g = g_;
		g_ = nullptr;
		return g;
	}

private:
	GEOSGeometry *g_ = nullptr;
};

GeosGeometry ToGeos(const Geometry &g);
Geometry FromGeos(const GEOSGeometry *g);
// Throws the GEOS error of this thread with `what` before it.
[[noreturn]] void ThrowGeosError(const std::string &what);

// True when `g` is one axis-aligned rectangle (a polygon of 5 points without
// holes); `box` then holds it.
bool IsRectangle(const Geometry &g, Box &box);

// ST_Intersects(<the closed rectangle>, g), exactly, without building g in
// GEOS: GEOS's orientation decides the near-degenerate cases, so the answer
// is GEOS's. `decided` is false, and the answer meaningless, for a geometry
// GEOS would refuse to build (a ring not closed or under four points, a line
// string of one point): the caller then asks GEOS for its error.
bool RectangleIntersects(const Box &rectangle, const Geometry &g, bool &decided);
// Whether GEOS builds g: line strings of none or at least two points, rings
// of none or at least four points, closed.
bool GeosAccepts(const Geometry &g);

// One side of ST_Intersects prepared once: GEOS's prepared geometry plus the
// bounding box and, for rectangles, the shortcut that a geometry whose box
// lies inside the rectangle intersects it. Used on one thread.
struct PreparedSide {
	Box box;
	bool rectangle = false;
	bool empty = true;
	GeosGeometry geom;
	const GEOSPreparedGeometry *prepared = nullptr;

	explicit PreparedSide(string_t wkb);
	~PreparedSide();
	PreparedSide(const PreparedSide &) = delete;
	PreparedSide &operator=(const PreparedSide &) = delete;

	// ST_Intersects(this side, other).
	bool Intersects(string_t other) const;
	// The exact test alone, for a decoded geometry that is not empty, whose
	// box meets `box` and, when this side is a rectangle, is not inside it.
	bool Intersects(const Geometry &other) const;
};

// The coordinates a tile can hold: 32-bit integers.
constexpr double kTileMin = -2147483648.0;
constexpr double kTileMax = 2147483647.0;

// The points, line strings or polygons of dimension `dim` in `g` that are
// not empty, in the order a depth-first walk meets them, appended to `out`.
void CollectDimension(const Geometry &g, int dim, std::vector<const Geometry *> &out);

// ST_AsMVTGeom(g, bounds, extent, buffer, clip) on a decoded geometry: false
// where the function gives NULL; throws its errors.
bool MVTGeometry(const Geometry &g, const Box &bounds, int32_t extent, int32_t buffer, bool clip, Geometry &result);
// The same, clipping, for the geometry POINT(p): false where it gives NULL,
// else `result` holds the tile point.
bool MVTPoint(const Point &p, const Box &bounds, int32_t extent, int32_t buffer, Point &result);
// The same for a geometry of dimension `dim` (Geometry::Dimension), given
// as its points, line strings or polygons of that dimension that are not
// empty, in the order a depth-first walk meets them, and `whole` the bounds
// of the whole geometry. When clipping, a member whose tile units lie wholly
// outside the buffered square gives nothing, so a caller may leave such
// members out.
bool MVTGeometryOfMembers(const std::vector<const Geometry *> &members, int dim, const Box &whole, const Box &bounds,
                          int32_t extent, int32_t buffer, bool clip, Geometry &result);

// One ST_AsMVT layer built from rows its caller reads itself: the same
// features, in the same order and bytes, as the aggregate over a row whose
// members have these names and types, the geometry member holding what
// MVTGeometry gave.
class MVTLayerBuilder {
public:
	MVTLayerBuilder(std::string name, uint32_t extent, const std::vector<std::string> &member_names,
	                const std::vector<duckdb::LogicalType> &member_types, const std::string &geom_member,
	                const std::string &fid_member);
	~MVTLayerBuilder();
	// Adds row `i` of `members` (one vector per member, the geometry's
	// ignored) with the tile geometry `tiled`.
	void Add(const Geometry &tiled, const std::vector<duckdb::UnifiedVectorFormat> &members, idx_t i);
	// The same for a tile POINT (what MVTPoint gave).
	void AddPoint(const Point &tiled, const std::vector<duckdb::UnifiedVectorFormat> &members, idx_t i);
	// The encoded tile; empty without features.
	std::string Finish();

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

// The row ids, in ascending order, whose boxes meet `box` in the RTREE index
// the optimizer would use for ST_Intersects on `column` of `table`; false
// when the column has no such index.
bool SearchRTree(duckdb::ClientContext &context, duckdb::DuckTableEntry &table, const std::string &column,
                 const Box &box, duckdb::vector<duckdb::row_t> &rows);

// Registration of each area, called from the entry point.
void RegisterTypes(duckdb::ExtensionLoader &loader);
void RegisterScalarFunctions(duckdb::ExtensionLoader &loader);
void RegisterTransform(duckdb::ExtensionLoader &loader);
void RegisterRead(duckdb::ExtensionLoader &loader);
void RegisterMvt(duckdb::ExtensionLoader &loader);
void RegisterRTree(duckdb::ExtensionLoader &loader);
// Leaves the tile renderer (vmr_spatial/tile_renderer.hpp) in the object cache.
void RegisterTileRenderer(duckdb::ExtensionLoader &loader);
// Binds every RTREE index of every attached database (see rtree.cpp).
void BindAllRTrees(duckdb::DatabaseInstance &db);

} // namespace vmr_spatial
