// Fuzz harness for the geometry readers of the spatial extension: WKB (both
// byte orders, ISO and EWKB) as every GEOMETRY value is read, and the tile
// geometry ST_AsMVTGeom makes of it. What reads must write WKB that reads
// back equal and writes the same bytes; the bounding-box pass agrees with the
// decoded geometry; the rectangle test answers as GEOS does; tile geometry
// lies on whole tile units, within the buffered square when clipped, and
// keeps the dimension of what it was made from.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "spatial.hpp"

namespace {

using namespace vmr_spatial;

bool SameGeometry(const Geometry &a, const Geometry &b) {
	if (a.kind != b.kind || a.rings.size() != b.rings.size() || a.parts.size() != b.parts.size()) return false;
	for (size_t r = 0; r < a.rings.size(); r++) {
		if (a.rings[r].size() != b.rings[r].size()) return false;
		for (size_t i = 0; i < a.rings[r].size(); i++) {
			if (a.rings[r][i].x != b.rings[r][i].x || a.rings[r][i].y != b.rings[r][i].y) return false;
		}
	}
	for (size_t i = 0; i < a.parts.size(); i++) {
		if (!SameGeometry(a.parts[i], b.parts[i])) return false;
	}
	return true;
}

bool OnTileUnits(const Geometry &g, const Box *clip) {
	for (auto &ring : g.rings) {
		for (auto &p : ring) {
			if (p.x != std::nearbyint(p.x) || p.y != std::nearbyint(p.y)) return false;
			if (clip && !(p.x >= clip->min_x && p.x <= clip->max_x && p.y >= clip->min_y && p.y <= clip->max_y)) {
				return false;
			}
		}
	}
	for (auto &part : g.parts) {
		if (!OnTileUnits(part, clip)) return false;
	}
	return true;
}

void CheckTile(const Geometry &g, const Box &bounds, int32_t extent, int32_t buffer, bool clip) {
	Geometry tiled;
	try {
		if (!MVTGeometry(g, bounds, extent, buffer, clip, tiled)) return;
	} catch (duckdb::Exception &) {
		return;  // over the tile work's byte limit
	}
	Box square;
	square.min_x = square.min_y = -static_cast<double>(buffer);
	square.max_x = square.max_y = static_cast<double>(extent) + buffer;
	if (!OnTileUnits(tiled, clip ? &square : nullptr)) __builtin_trap();
	if (tiled.IsEmpty() || tiled.Dimension() != g.Dimension()) __builtin_trap();
}

void CheckRectangle(const Box &rectangle, const Geometry &g) {
	bool decided = false;
	bool meets = RectangleIntersects(rectangle, g, decided);
	if (!decided || !GeosAccepts(g) || g.IsEmpty()) return;
	auto &ctx = GeosContext::Get();
	auto rect_wkb = EnvelopeWKB(rectangle.min_x, rectangle.min_y, rectangle.max_x, rectangle.max_y);
	char geos = 2;
	try {
		auto rect = ToGeos(ReadWKB(rect_wkb.data(), rect_wkb.size()));
		auto other = ToGeos(g);
		geos = GEOSIntersects_r(ctx.handle, rect.get(), other.get());
	} catch (duckdb::Exception &) {
		return;  // GEOS refused to build one of them
	}
	if (geos == 2) return;  // GEOS could not tell
	if ((geos == 1) != meets) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	const char *bytes = reinterpret_cast<const char *>(data);
	Geometry g;
	try {
		g = ReadWKB(bytes, size);
	} catch (duckdb::InvalidInputException &) {
		try {
			(void)WKBBounds(bytes, size);
		} catch (duckdb::InvalidInputException &) {
		}
		return 0;
	}
	std::string written = WriteWKB(g);
	Geometry again = ReadWKB(written.data(), written.size());
	if (!SameGeometry(g, again) || WriteWKB(again) != written) __builtin_trap();

	Box whole = g.Bounds();
	Box quick = WKBBounds(bytes, size);
	if (whole.Empty() && !quick.Empty()) __builtin_trap();
	if (!quick.Empty() && !whole.Contains(quick)) __builtin_trap();
	if (whole.Empty()) return 0;

	std::atomic<bool> interrupted {false};
	TileWork work(interrupted, 64ull << 20);
	// A tile around the geometry, clipped, and a fixed one, not clipped.
	Box around = whole;
	double pad = std::max({around.max_x - around.min_x, around.max_y - around.min_y, 1.0}) / 8;
	around.min_x -= pad;
	around.min_y -= pad;
	around.max_x += pad;
	around.max_y += pad;
	if (std::isfinite(around.min_x) && std::isfinite(around.min_y) && std::isfinite(around.max_x) &&
	    std::isfinite(around.max_y) && around.max_x > around.min_x && around.max_y > around.min_y) {
		CheckTile(g, around, 4096, 64, true);
		CheckRectangle(around, g);
		Box half = around;
		half.max_x = (around.min_x + around.max_x) / 2;
		CheckTile(g, half, 256, 8, true);
		CheckRectangle(half, g);
	}
	Box fixed;
	fixed.min_x = 0;
	fixed.min_y = 0;
	fixed.max_x = 100;
	fixed.max_y = 100;
	CheckTile(g, fixed, 256, 8, false);
	CheckRectangle(fixed, g);
	if (g.kind == POINT && !g.IsEmpty() && std::isfinite(around.max_x - around.min_x) && around.max_x > around.min_x &&
	    std::isfinite(around.max_y - around.min_y) && around.max_y > around.min_y) {
		Point tile_point;
		if (MVTPoint(g.rings[0][0], around, 4096, 64, tile_point) &&
		    (tile_point.x != std::nearbyint(tile_point.x) || tile_point.y != std::nearbyint(tile_point.y))) {
			__builtin_trap();
		}
	}
	return 0;
}
