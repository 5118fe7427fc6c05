// Geometry in tile space, for ST_AsMVTGeom and the tile renderer: a
// geometry put into tile units with y down, rounded to the nearest unit
// (halves to even), clipped to the square buffered by `buffer` units when
// `clip`. Points and lines are clipped after rounding. Polygons are rounded
// ring by ring, cut to the square on the grid (cut points truncated toward
// zero), edges passing through a vertex's pixel bent through it, and then
// filled by the even-odd rule over all their rings (see TilePolygons): rings
// crossing themselves, overlapping parts and stray holes come out as polygons
// whose rings do not cross (holes may touch each other and their exterior at
// corners). Repeated points, points in the middle of a straight run,
// zero-width spikes and parts that collapse are dropped (a sliver of half a
// square unit collapses when its long edge is bent through the opposite
// corner); polygon exteriors get a positive area in tile coordinates and
// holes a negative one; collections keep only their members of the highest
// dimension; none (NULL in SQL) when nothing is left.
#include "spatial.hpp"
#include "grid_fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace vmr_spatial {

using namespace duckdb;

void CollectDimension(const Geometry &g, int dim, std::vector<const Geometry *> &out) {
	switch (g.kind) {
	case POINT:
		if (dim == 0 && !g.IsEmpty()) out.push_back(&g);
		break;
	case LINESTRING:
		if (dim == 1 && !g.IsEmpty()) out.push_back(&g);
		break;
	case POLYGON:
		if (dim == 2 && !g.IsEmpty()) out.push_back(&g);
		break;
	default:
		for (auto &p : g.parts) CollectDimension(p, dim, out);
	}
}

namespace {

double SignedArea(const std::vector<Point> &ring) {
	double sum = 0;
	for (idx_t i = 0; i + 1 < ring.size(); i++) sum += ring[i].x * ring[i + 1].y - ring[i + 1].x * ring[i].y;
	return sum / 2;
}

// Snaps to whole tile units (halves to even) and drops consecutive repeats.
void SnapAndDedupe(std::vector<Point> &pts) {
	idx_t out = 0;
	for (idx_t i = 0; i < pts.size(); i++) {
		Point p {std::nearbyint(pts[i].x), std::nearbyint(pts[i].y)};
		if (out > 0 && pts[out - 1].x == p.x && pts[out - 1].y == p.y) continue;
		pts[out++] = p;
	}
	pts.resize(out);
}

double DistanceSq(const Point &a, const Point &b) {
	return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
}

// Squared distance from p to the segment a-b.
double SegmentDistanceSq(const Point &p, const Point &a, const Point &b) {
	double dx = b.x - a.x, dy = b.y - a.y;
	double len = dx * dx + dy * dy;
	if (len == 0) return DistanceSq(p, a);
	double r = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len;
	if (r <= 0) return DistanceSq(p, a);
	if (r >= 1) return DistanceSq(p, b);
	Point q {a.x + r * dx, a.y + r * dy};
	return DistanceSq(p, q);
}

bool SamePoint(const Point &a, const Point &b) {
	return a.x == b.x && a.y == b.y;
}

// b lies on the line through a and c: a straight run or a spike folding back.
bool OnLine(const Point &a, const Point &b, const Point &c) {
	return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x) == 0;
}

// Whole numbers of at most 2^20 either way: OnLine is exact on them, and a
// point off a chord is never computed at distance 0 from it (the distance
// is at least 2^-22, the rounding of SegmentDistanceSq far below that).
bool OnSmallGrid(const std::vector<Point> &pts) {
	constexpr double kLimit = 1048576;
	for (auto &p : pts) {
		if (!(std::abs(p.x) <= kLimit && std::abs(p.y) <= kLimit) || p.x != std::nearbyint(p.x) ||
		    p.y != std::nearbyint(p.y))
			return false;
	}
	return true;
}

// Douglas-Peucker: keeps the points farther than `tolerance` from the
// simplified line.
//
// With tolerance 0, a point that turns (off the line through its two
// neighbours) is always kept: a range holding it between its ends holds its
// neighbours too, so one of the three lies off the range's chord and the
// range is split, never dropped whole. A range whose inner points all turn
// is therefore kept as it is without searching it, which gives the same
// points; on a line without straight runs nothing is searched at all. Only
// on the small grid (OnSmallGrid), where that reasoning holds exactly.
void Simplify(std::vector<Point> &pts, double tolerance) {
	if (pts.size() < 3) return;
	double tol = tolerance * tolerance;
	// straight[i]: the points before i that do not turn (the ends turn).
	std::vector<idx_t> straight;
	if (tolerance == 0 && OnSmallGrid(pts)) {
		straight.assign(pts.size() + 1, 0);
		for (idx_t i = 0; i < pts.size(); i++) {
			bool turns = i == 0 || i + 1 == pts.size() || !OnLine(pts[i - 1], pts[i], pts[i + 1]);
			straight[i + 1] = straight[i] + (turns ? 0 : 1);
		}
		if (straight.back() == 0) return;
	}
	std::vector<bool> keep(pts.size(), false);
	keep.front() = keep.back() = true;
	std::vector<std::pair<idx_t, idx_t>> stack {{0, pts.size() - 1}};
	idx_t countdown = 0;
	while (!stack.empty()) {
		auto [a, b] = stack.back();
		stack.pop_back();
		if (!straight.empty() && straight[b] == straight[a + 1]) {
			for (idx_t k = a + 1; k < b; k++) keep[k] = true;
			continue;
		}
		double far = -1;
		idx_t split = 0;
		for (idx_t k = a + 1; k < b; k++) {
			TileWork::CheckNow(countdown);
			double d = SegmentDistanceSq(pts[k], pts[a], pts[b]);
			if (d > far) {
				far = d;
				split = k;
			}
		}
		if (far > tol) {
			keep[split] = true;
			stack.push_back({a, split});
			stack.push_back({split, b});
		}
	}
	idx_t out = 0;
	for (idx_t i = 0; i < pts.size(); i++) {
		if (keep[i]) pts[out++] = pts[i];
	}
	pts.resize(out);
}


// A snapped ring without repeated points, points on a straight run and spikes
// (zero-width folds), closed again; fewer than four points when it collapsed.
void CleanRing(std::vector<Point> &pts) {
	if (!pts.empty()) pts.pop_back();  // the closing point
	std::vector<Point> out;
	out.reserve(pts.size() + 1);
	for (auto &p : pts) {
		if (!out.empty() && SamePoint(out.back(), p)) continue;
		out.push_back(p);
		while (out.size() >= 3 && OnLine(out[out.size() - 3], out[out.size() - 2], out.back())) {
			out.erase(out.end() - 2);
			if (SamePoint(out[out.size() - 2], out.back())) out.pop_back();
		}
	}
	// Around the seam.
	bool changed = true;
	while (changed && out.size() >= 3) {
		TileWork::Check();
		changed = true;
		auto n = out.size();
		if (SamePoint(out.front(), out.back()) || OnLine(out[n - 2], out[n - 1], out[0])) {
			out.pop_back();
		} else if (OnLine(out[n - 1], out[0], out[1])) {
			out.erase(out.begin());
		} else {
			changed = false;
		}
	}
	if (out.size() >= 3) out.push_back(out.front());
	pts = std::move(out);
}


struct TileSpace {
	double min_x, max_y, sx, sy;
	double lo, hi;  // the clip square, in tile units
	bool clip;

	// Without clipping, coordinates past what a tile can hold are pulled to
	// its limit, so that every later step works on 32-bit integers (clipping
	// cuts everything to the square instead).
	Point Map(const Point &p) const {
		Point m {(p.x - min_x) * sx, (max_y - p.y) * sy};
		if (!clip) {
			m.x = std::clamp(m.x, kTileMin, kTileMax);
			m.y = std::clamp(m.y, kTileMin, kTileMax);
		}
		return m;
	}
	Box ClipBox() const {
		Box b;
		b.min_x = b.min_y = lo;
		b.max_x = b.max_y = hi;
		return b;
	}
};

// Drops zero-width spikes of a line without repeated points: where it goes
// to a point and straight back to the one before, both the turn and the
// return go (and so on outward, as a spike folded more than once unfolds).
void DropSpikes(std::vector<Point> &pts) {
	idx_t out = 0;
	for (idx_t i = 0; i < pts.size(); i++) {
		const Point p = pts[i];
		if (out >= 2 && SamePoint(pts[out - 2], p)) {
			out--;  // the turn goes; the point before it is p again
			continue;
		}
		if (out >= 1 && SamePoint(pts[out - 1], p)) continue;
		pts[out++] = p;
	}
	pts.resize(out);
}

// Snaps a line string in tile units: repeated points and zero-width spikes
// go, so a line that only runs out and back collapses; false when fewer
// than two points are left.
bool SnapLine(Geometry &g) {
	SnapAndDedupe(g.rings[0]);
	DropSpikes(g.rings[0]);
	Simplify(g.rings[0], 0);
	return g.rings[0].size() >= 2;
}

// Maps a line string into tile units and snaps it; false when it collapsed.
bool PrepareLine(const Geometry &source, const TileSpace &ts, Geometry &out) {
	out.kind = LINESTRING;
	std::vector<Point> line;
	line.reserve(source.rings[0].size());
	for (auto &p : source.rings[0]) line.push_back(ts.Map(p));
	out.rings.push_back(std::move(line));
	return SnapLine(out);
}

Geometry Multi(std::vector<Geometry> singles, int dim) {
	if (singles.size() == 1) return std::move(singles[0]);
	Geometry g;
	g.kind = dim == 1 ? MULTILINESTRING : MULTIPOLYGON;
	g.parts = std::move(singles);
	return g;
}

// The line strings of `g`, snapped; the rest dropped.
void CollectSnappedLines(const Geometry &g, std::vector<Geometry> &out) {
	std::vector<const Geometry *> singles;
	CollectDimension(g, 1, singles);
	for (auto s : singles) {
		Geometry copy = *s;
		if (SnapLine(copy)) out.push_back(std::move(copy));
	}
}

// Clips snapped lines to the square by the rectangle clipper.
void ClipLines(const TileSpace &ts, std::vector<Geometry> &lines) {
	auto box = ts.ClipBox();
	std::vector<Geometry> out;
	auto h = GeosContext::Get().handle;
	for (auto &line : lines) {
		TileWork::Check();
		auto bounds = line.Bounds();
		if (box.Contains(bounds)) {
			out.push_back(std::move(line));
			continue;
		}
		if (!box.Intersects(bounds)) continue;
		auto geos = ToGeos(line);
		GeosGeometry clipped(GEOSClipByRect_r(h, geos.get(), ts.lo, ts.lo, ts.hi, ts.hi));
		if (!clipped.get()) ThrowGeosError("ST_AsMVTGeom could not clip a line");
		CollectSnappedLines(FromGeos(clipped.get()), out);
	}
	lines = std::move(out);
}

// Cuts a ring (closed, at least four points) to one side of an axis-aligned
// line, Sutherland-Hodgman style: `axis` 0 cuts x, 1 cuts y; `keep_above`
// keeps the side where the coordinate is >= `at`, else <= `at`. Where the
// ring leaves and comes back, the result runs along the line. Cut points are
// exact (as far as doubles go); see ToGrid.
std::vector<Point> CutRing(const std::vector<Point> &ring, int axis, double at, bool keep_above) {
	auto coord = [axis](const Point &p) { return axis == 0 ? p.x : p.y; };
	auto inside = [&](const Point &p) { return keep_above ? coord(p) >= at : coord(p) <= at; };
	auto crossing = [&](const Point &a, const Point &b) {
		double t = (at - coord(a)) / (coord(b) - coord(a));
		return axis == 0 ? Point {at, a.y + t * (b.y - a.y)} : Point {a.x + t * (b.x - a.x), at};
	};
	std::vector<Point> out;
	for (idx_t i = 0; i + 1 < ring.size(); i++) {
		const Point &a = ring[i];
		const Point &b = ring[i + 1];
		bool ia = inside(a), ib = inside(b);
		if (ia) out.push_back(a);
		if (ia != ib) out.push_back(crossing(a, b));
	}
	if (!out.empty()) out.push_back(out.front());
	return out;
}

// Puts the cut points of a ring cut on the grid back on it, truncated toward
// zero; a coordinate within rounding error of a whole unit is that unit.
void ToGrid(std::vector<Point> &ring) {
	auto grid = [](double v) {
		double near = std::nearbyint(v);
		return std::abs(v - near) < 1e-7 ? near : std::trunc(v);
	};
	for (auto &p : ring) p = {grid(p.x), grid(p.y)};
}

using Ring = std::vector<Point>;

__extension__ typedef __int128 Int128;

// The closed square of side 1 around the grid point `v` (its pixel) meets
// the segment a-b. All three are on the grid; the test is exact.
bool SegmentMeetsPixel(const Point &a, const Point &b, const Point &v) {
	// Doubled coordinates make the pixel's sides whole numbers.
	auto ax = static_cast<int64_t>(a.x) * 2, ay = static_cast<int64_t>(a.y) * 2;
	auto bx = static_cast<int64_t>(b.x) * 2, by = static_cast<int64_t>(b.y) * 2;
	auto vx = static_cast<int64_t>(v.x) * 2, vy = static_cast<int64_t>(v.y) * 2;
	if (std::max(ax, bx) < vx - 1 || std::min(ax, bx) > vx + 1 || std::max(ay, by) < vy - 1 ||
	    std::min(ay, by) > vy + 1)
		return false;
	// The segment's line separates no two corners: all on one side, none on it.
	int sides = 0;
	for (int cx = -1; cx <= 1; cx += 2) {
		for (int cy = -1; cy <= 1; cy += 2) {
			Int128 cross = Int128(bx - ax) * (vy + cy - ay) - Int128(by - ay) * (vx + cx - ax);
			sides |= cross > 0 ? 1 : cross < 0 ? 2 : 3;
		}
	}
	return sides == 3;
}

// Bends every edge that passes through the pixel of a vertex (of any ring)
// other than its own ends through that vertex, in order along the edge, so
// that after the snap no edge runs within half a unit of a vertex it does not
// meet; `more` adds grid points whose pixels count as well. The rings are on
// the grid with coordinates within 32 bits (see TileSpace).
void BendThroughPixels(std::vector<Ring> &rings, const std::vector<Point> &more = {}) {
	constexpr double cell = 16;
	struct Vertex {
		int64_t cx, cy;
		Point p;
		bool operator<(const Vertex &o) const {
			if (cx != o.cx) return cx < o.cx;
			if (cy != o.cy) return cy < o.cy;
			if (p.x != o.p.x) return p.x < o.p.x;
			return p.y < o.p.y;
		}
	};
	auto cell_of = [&](double v) { return static_cast<int64_t>(std::floor(v / cell)); };
	WorkBytes held;
	idx_t corners = more.size();
	for (auto &ring : rings) corners += ring.size();
	held.AddItems<Vertex>(corners);
	std::vector<Vertex> vertices;
	vertices.reserve(corners);
	for (auto &ring : rings) {
		for (idx_t i = 0; i + 1 < ring.size(); i++) vertices.push_back({cell_of(ring[i].x), cell_of(ring[i].y), ring[i]});
	}
	for (auto &p : more) vertices.push_back({cell_of(p.x), cell_of(p.y), p});
	std::sort(vertices.begin(), vertices.end());
	vertices.erase(std::unique(vertices.begin(), vertices.end(),
	                           [](const Vertex &a, const Vertex &b) { return SamePoint(a.p, b.p); }),
	               vertices.end());
	std::vector<Point> hits;
	idx_t countdown = 0;
	for (auto &ring : rings) {
		Ring bent;
		for (idx_t i = 0; i + 1 < ring.size(); i++) {
			TileWork::CheckNow(countdown);
			const Point &a = ring[i];
			const Point &b = ring[i + 1];
			bent.push_back(a);
			hits.clear();
			// The cells the segment's pixels can reach, column by column,
			// visiting only the columns that hold vertices.
			double lo_x = std::min(a.x, b.x) - 0.5, hi_x = std::max(a.x, b.x) + 0.5;
			int64_t last_cx = cell_of(hi_x);
			auto column = std::lower_bound(vertices.begin(), vertices.end(),
			                               Vertex {cell_of(lo_x), INT64_MIN, {-INFINITY, -INFINITY}});
			while (column != vertices.end() && column->cx <= last_cx) {
				TileWork::CheckNow(countdown);
				int64_t cx = column->cx;
				column = std::lower_bound(column, vertices.end(), Vertex {cx + 1, INT64_MIN, {-INFINITY, -INFINITY}});
				// Where the segment can reach the pixels of this column's vertices.
				double x0 = cx * cell - 0.5, x1 = (cx + 1) * cell + 0.5;
				double y0, y1;
				if (a.x == b.x) {
					y0 = std::min(a.y, b.y);
					y1 = std::max(a.y, b.y);
				} else {
					double t0 = std::clamp((x0 - a.x) / (b.x - a.x), 0.0, 1.0);
					double t1 = std::clamp((x1 - a.x) / (b.x - a.x), 0.0, 1.0);
					y0 = std::min(a.y + t0 * (b.y - a.y), a.y + t1 * (b.y - a.y));
					y1 = std::max(a.y + t0 * (b.y - a.y), a.y + t1 * (b.y - a.y));
				}
				Vertex from {cx, cell_of(y0 - 0.5), {-INFINITY, -INFINITY}};
				Vertex to {cx, cell_of(y1 + 0.5), {INFINITY, INFINITY}};
				auto end = std::upper_bound(vertices.begin(), vertices.end(), to);
				for (auto it = std::lower_bound(vertices.begin(), vertices.end(), from); it != end; ++it) {
					if (SamePoint(it->p, a) || SamePoint(it->p, b) || !SegmentMeetsPixel(a, b, it->p)) continue;
					hits.push_back(it->p);
				}
			}
			// In the order the edge meets them row by row: by y, then by x, both
			// in the edge's direction (pixels met at one corner come by row).
			double sy = b.y > a.y ? 1 : -1, sx = b.x > a.x ? 1 : -1;
			std::sort(hits.begin(), hits.end(), [&](const Point &p, const Point &q) {
				if (a.y != b.y && p.y != q.y) return (p.y - q.y) * sy < 0;
				return (p.x - q.x) * sx < 0;
			});
			if (!hits.empty()) held.AddItems<Point>(hits.size());
			for (auto &h : hits) {
				if (!SamePoint(bent.back(), h)) bent.push_back(h);
			}
		}
		bent.push_back(bent.front());
		ring = std::move(bent);
	}
}

// Rings crossed by the ray from (x, y) toward +x, counted half-open in y.
bool OddlyCovered(const std::vector<Ring> &rings, double x, double y) {
	bool odd = false;
	idx_t countdown = 0;
	for (auto &ring : rings) {
		for (idx_t i = 0; i + 1 < ring.size(); i++) {
			TileWork::CheckNow(countdown);
			const Point &a = ring[i];
			const Point &b = ring[i + 1];
			if ((a.y > y) == (b.y > y)) continue;
			double cx = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
			if (cx > x) odd = !odd;
		}
	}
	return odd;
}

// Cleans the rings of a polygon on the grid: repeated points, straight runs
// and spikes go, and so do rings left without area (the polygon too when that
// is its exterior). Exteriors get a positive area in tile coordinates (y
// down), holes a negative one. False when nothing is left.
bool FinishPolygon(Geometry &poly) {
	idx_t out = 0;
	for (idx_t r = 0; r < poly.rings.size(); r++) {
		auto &ring = poly.rings[r];
		CleanRing(ring);
		double area = ring.size() >= 4 ? SignedArea(ring) : 0;
		if (area == 0) {
			if (r == 0) return false;
			continue;
		}
		if ((r == 0 && area < 0) || (r > 0 && area > 0)) std::reverse(ring.begin(), ring.end());
		if (out != r) poly.rings[out] = std::move(ring);
		out++;
	}
	poly.rings.resize(out);
	return true;
}

// Rounds every coordinate off the grid half up; true when one moved.
bool RoundCrossings(Geometry &g) {
	bool moved = false;
	for (auto &ring : g.rings) {
		for (auto &p : ring) {
			Point q {std::floor(p.x + 0.5), std::floor(p.y + 0.5)};
			moved = moved || !SamePoint(p, q);
			p = q;
		}
	}
	for (auto &part : g.parts) moved = RoundCrossings(part) || moved;
	return moved;
}

// Puts valid polygons whose corners are grid points or crossings of edges
// between them on the grid: the crossings round half up. When that leaves
// them invalid they are snap-rounded instead (an edge passing within half a
// unit of a vertex is bent through it), which keeps them valid; parts that
// collapse go. `exact` is `polygons` for GEOS when the caller has it at
// hand. Appends the cleaned polygons.
void AddOnGrid(Geometry polygons, const GEOSGeometry *exact, std::vector<Geometry> &out) {
	auto h = GeosContext::Get().handle;
	auto result = polygons;
	if (RoundCrossings(result)) {
		auto rounded = ToGeos(result);
		char valid = GEOSisValid_r(h, rounded.get());
		if (valid == 2) ThrowGeosError("ST_AsMVTGeom could not check a polygon");
		if (!valid) {
			GeosGeometry own;
			if (!exact) {
				own = ToGeos(polygons);
				exact = own.get();
			}
			GeosGeometry snapped(GEOSGeom_setPrecision_r(h, exact, 1.0, 0));
			if (!snapped.get()) ThrowGeosError("ST_AsMVTGeom could not snap a polygon");
			result = FromGeos(snapped.get());
		}
	}
	std::vector<const Geometry *> polys;
	CollectDimension(result, 2, polys);
	for (auto p : polys) {
		Geometry poly = *p;
		if (FinishPolygon(poly)) out.push_back(std::move(poly));
	}
}

bool PointBefore(const Point &p, const Point &q) {
	return p.x != q.x ? p.x < q.x : p.y < q.y;
}

// Puts polygons in one order, whichever way they were built: each ring
// starts at its least corner (by x, then y), holes and then polygons sorted
// by their rings' corners.
void SortPolygons(std::vector<Geometry>::iterator begin, std::vector<Geometry>::iterator end) {
	auto ring_before = [](const Ring &a, const Ring &b) {
		return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), PointBefore);
	};
	for (auto it = begin; it != end; ++it) {
		for (auto &ring : it->rings) {
			ring.pop_back();
			std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end(), PointBefore), ring.end());
			ring.push_back(ring.front());
		}
		std::sort(it->rings.begin() + 1, it->rings.end(), ring_before);
	}
	std::sort(begin, end, [&](const Geometry &a, const Geometry &b) {
		return std::lexicographical_compare(a.rings.begin(), a.rings.end(), b.rings.begin(), b.rings.end(),
		                                    ring_before);
	});
}

// FillEvenOdd by GEOS: the rings are noded together, the faces between them
// that an odd number of rings cover are kept and merged, and the result is
// put back on the grid (AddOnGrid).
void FillEvenOddByGeos(const std::vector<Ring> &rings, std::vector<Geometry> &out) {
	auto h = GeosContext::Get().handle;
	std::vector<GEOSGeometry *> lines;
	for (auto &ring : rings) {
		auto seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(ring.size()), 2);
		for (idx_t i = 0; i < ring.size(); i++) GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), ring[i].x, ring[i].y);
		lines.push_back(GEOSGeom_createLineString_r(h, seq));
	}
	GeosGeometry linework(
	    GEOSGeom_createCollection_r(h, GEOS_MULTILINESTRING, lines.data(), static_cast<unsigned>(lines.size())));
	GeosGeometry noded(GEOSUnaryUnion_r(h, linework.get()));
	if (!noded.get()) ThrowGeosError("ST_AsMVTGeom could not node a polygon's rings");
	const GEOSGeometry *edges = noded.get();
	GeosGeometry faces(GEOSPolygonize_r(h, &edges, 1));
	if (!faces.get()) ThrowGeosError("ST_AsMVTGeom could not build a polygon's faces");
	std::vector<GEOSGeometry *> kept;
	int n = GEOSGetNumGeometries_r(h, faces.get());
	for (int i = 0; i < n; i++) {
		TileWork::Check();
		auto face = GEOSGetGeometryN_r(h, faces.get(), i);
		GeosGeometry inner(GEOSPointOnSurface_r(h, face));
		double x = 0, y = 0;
		if (!inner.get() || GEOSisEmpty_r(h, inner.get()) || !GEOSGeomGetX_r(h, inner.get(), &x) ||
		    !GEOSGeomGetY_r(h, inner.get(), &y))
			continue;
		if (OddlyCovered(rings, x, y)) kept.push_back(GEOSGeom_clone_r(h, face));
	}
	if (kept.empty()) return;
	GeosGeometry filled(
	    GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, kept.data(), static_cast<unsigned>(kept.size())));
	GeosGeometry merged(GEOSUnaryUnion_r(h, filled.get()));
	if (!merged.get()) ThrowGeosError("ST_AsMVTGeom could not merge a polygon's faces");
	AddOnGrid(FromGeos(merged.get()), merged.get(), out);
}

// The area covered by an odd number of the rings (on the grid), as polygons
// on the grid, in the order of SortPolygons: the rings are noded together,
// the faces between them that an odd number of rings cover are kept and
// merged (FillEvenOddOnGrid; GEOS where that cannot be exact), and the result
// is put back on the grid (AddOnGrid).
void FillEvenOdd(const std::vector<Ring> &rings, std::vector<Geometry> &out) {
	auto first = out.size();
	std::vector<Geometry> filled;
	if (FillEvenOddOnGrid(rings, filled)) {
		if (!filled.empty()) AddOnGrid(Multi(std::move(filled), 2), nullptr, out);
	} else {
		FillEvenOddByGeos(rings, out);
	}
	SortPolygons(out.begin() + std::ptrdiff_t(first), out.end());
}

// The polygons form a valid multipolygon (GEOS's rules); when not, GEOS's
// reason goes to `reason` if given.
bool IsValid(const std::vector<Geometry> &polygons, std::string *reason = nullptr) {
	if (polygons.empty()) return true;
	Geometry whole;
	whole.kind = MULTIPOLYGON;
	whole.parts = polygons;
	auto geos = ToGeos(whole);
	auto h = GeosContext::Get().handle;
	char *why = nullptr;
	char valid = GEOSisValidDetail_r(h, geos.get(), 0, reason ? &why : nullptr, nullptr);
	if (valid == 2) ThrowGeosError("ST_AsMVTGeom could not check a polygon");
	if (why) {
		if (valid != 1) *reason = why;
		GEOSFree_r(h, why);
	}
	return valid == 1;
}

// Where `p` lies against the closed ring: 1 inside, -1 outside, 0 on it.
int RingSide(const Ring &ring, const Point &p) {
	bool odd = false;
	for (idx_t i = 0; i + 1 < ring.size(); i++) {
		const Point &a = ring[i];
		const Point &b = ring[i + 1];
		double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
		if (cross == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
		    p.y <= std::max(a.y, b.y))
			return 0;
		if ((a.y > p.y) == (b.y > p.y)) continue;
		double cx = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
		if (cx > p.x) odd = !odd;
	}
	return odd ? 1 : -1;
}

// For each ring not yet `placed`, the rings around it whose bounds hold
// its own (the ones RingSide finds it inside, tested at a corner of its own
// on no other ring), by sweeps upward over all edges: a sweep takes one
// corner of each ring, the first in the first sweep, the next in the next
// where a corner lay on another ring. Edges are active while the sweep is
// within their span in y (ends included, to see a corner lying on one).
// Marks the rings done in `placed`; their `around` lists come in increasing
// order. Rings whose first corners all lie on other rings stay unplaced.
void RingsAround(const std::vector<Ring> &rings, const std::vector<Box> &bounds, std::vector<bool> &placed,
                 std::vector<std::vector<idx_t>> &around) {
	constexpr idx_t kSweeps = 4;
	idx_t n = rings.size();
	struct Edge {
		const Point *a, *b;
		double lo, hi;
		idx_t ring;
	};
	struct Probe {
		Point p;
		idx_t ring;
	};
	idx_t corners = 0;
	for (auto &ring : rings) corners += ring.size();
	WorkBytes held;
	held.Add(2 * corners * sizeof(Edge) + n * (sizeof(Probe) + 2 * sizeof(idx_t)));
	std::vector<Edge> rising;
	rising.reserve(corners);
	for (idx_t j = 0; j < n; j++) {
		for (idx_t k = 0; k + 1 < rings[j].size(); k++) {
			auto &a = rings[j][k];
			auto &b = rings[j][k + 1];
			rising.push_back({&a, &b, std::min(a.y, b.y), std::max(a.y, b.y), j});
		}
	}
	std::sort(rising.begin(), rising.end(), [](const Edge &e, const Edge &f) { return e.lo < f.lo; });
	std::vector<Edge> active;
	std::vector<char> odd(n, 0), seen(n, 0);
	std::vector<idx_t> crossed;
	std::vector<Probe> probes;
	idx_t countdown = 0;
	for (idx_t sweep = 0; sweep < kSweeps; sweep++) {
		probes.clear();
		for (idx_t i = 0; i < n; i++) {
			if (!placed[i] && sweep + 1 < rings[i].size()) probes.push_back({rings[i][sweep], i});
		}
		if (probes.empty()) return;
		std::sort(probes.begin(), probes.end(), [](const Probe &a, const Probe &b) { return a.p.y < b.p.y; });
		active.clear();
		idx_t next = 0;
		for (auto &probe : probes) {
			auto &p = probe.p;
			for (; next < rising.size() && rising[next].lo <= p.y; next++) active.push_back(rising[next]);
			crossed.clear();
			bool on = false;
			for (idx_t k = 0; k < active.size();) {
				TileWork::CheckNow(countdown);
				auto &e = active[k];
				if (e.hi < p.y) {  // below the sweep for good
					e = active.back();
					active.pop_back();
					continue;
				}
				k++;
				if (e.ring == probe.ring) continue;
				const Point &a = *e.a;
				const Point &b = *e.b;
				double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
				if (cross == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x)) {
					on = true;  // the corner lies on that ring
					break;
				}
				if ((a.y > p.y) == (b.y > p.y)) continue;
				double cx = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
				if (cx > p.x) {
					if (!seen[e.ring]) crossed.push_back(e.ring);
					seen[e.ring] = 1;
					odd[e.ring] ^= 1;
				}
			}
			auto &out = around[probe.ring];
			for (auto j : crossed) {
				if (!on && odd[j] && bounds[j].Contains(bounds[probe.ring])) out.push_back(j);
				odd[j] = seen[j] = 0;
			}
			if (on) {
				out.clear();
				continue;
			}
			std::sort(out.begin(), out.end());
			placed[probe.ring] = true;
		}
	}
}

// The even-odd fill of rings on the grid that cross nowhere but may touch
// themselves or each other at corners or run along each other (after
// BendThroughPixels an edge that meets a corner passes through it, so edges
// that overlap are equal): edges that occur an even number of times cancel,
// the rest are joined into loops that never cross (at each corner the edges
// pair up with their neighbours in angle), and the loops nest, those inside
// an even number of others being exteriors and the rest holes of the loop
// just around them. False (nothing appended) when that does not give a valid
// multipolygon (the rings cross, or holes touch in a chain across a polygon,
// whose interior the fill must split), for FillEvenOdd to do. In the second
// case the loops, which cover by the even-odd rule what the rings cover but
// neither cross nor run along each other, go to `loops` for that fill.
bool FillByNesting(const std::vector<Ring> &rings, std::vector<Geometry> &out, std::vector<Ring> &loops_left) {
	auto before = [](const Point &p, const Point &q) { return p.x != q.x ? p.x < q.x : p.y < q.y; };
	WorkBytes held;
	idx_t corners = 0;
	for (auto &ring : rings) corners += ring.size();
	// The edges, their ends and the loops made of them.
	held.Add(corners * (2 * sizeof(std::pair<Point, Point>) + 2 * sizeof(idx_t) + 8 * sizeof(Point)));
	std::vector<std::pair<Point, Point>> edges;
	for (auto &ring : rings) {
		for (idx_t i = 0; i + 1 < ring.size(); i++) {
			Point a = ring[i], b = ring[i + 1];
			if (SamePoint(a, b)) continue;
			if (before(b, a)) std::swap(a, b);
			edges.push_back({a, b});
		}
	}
	auto edge_before = [&](const std::pair<Point, Point> &e, const std::pair<Point, Point> &f) {
		if (!SamePoint(e.first, f.first)) return before(e.first, f.first);
		return before(e.second, f.second);
	};
	std::sort(edges.begin(), edges.end(), edge_before);
	std::vector<std::pair<Point, Point>> odd;
	for (idx_t i = 0; i < edges.size();) {
		idx_t j = i;
		while (j < edges.size() && SamePoint(edges[j].first, edges[i].first) && SamePoint(edges[j].second, edges[i].second)) j++;
		if ((j - i) % 2) odd.push_back(edges[i]);
		i = j;
	}
	// The edge ends around each corner, by angle; partners pair up.
	struct End {
		Point at, to;
		double angle;
		idx_t edge;
	};
	std::vector<End> ends;
	for (idx_t e = 0; e < odd.size(); e++) {
		auto &[a, b] = odd[e];
		ends.push_back({a, b, std::atan2(b.y - a.y, b.x - a.x), e});
		ends.push_back({b, a, std::atan2(a.y - b.y, a.x - b.x), e});
	}
	std::sort(ends.begin(), ends.end(), [&](const End &x, const End &y) {
		if (!SamePoint(x.at, y.at)) return before(x.at, y.at);
		return x.angle < y.angle;
	});
	// partner[k]: the end leaving the same corner that end k pairs with.
	std::vector<idx_t> partner(ends.size());
	for (idx_t i = 0; i < ends.size();) {
		idx_t j = i;
		while (j < ends.size() && SamePoint(ends[j].at, ends[i].at)) j++;
		if ((j - i) % 2) return false;
		for (idx_t k = i; k < j; k += 2) {
			partner[k] = k + 1;
			partner[k + 1] = k;
		}
		i = j;
	}
	// For each edge, its two ends.
	std::vector<std::array<idx_t, 2>> end_of(odd.size(), {0, 0});
	std::vector<int> filled(odd.size(), 0);
	for (idx_t k = 0; k < ends.size(); k++) end_of[ends[k].edge][filled[ends[k].edge]++] = k;
	std::vector<bool> used(odd.size(), false);
	std::vector<Ring> loops;
	idx_t countdown = 0;
	for (idx_t e = 0; e < odd.size(); e++) {
		if (used[e]) continue;
		Ring loop;
		idx_t k = end_of[e][0];  // leave by this end
		while (true) {
			TileWork::CheckNow(countdown);
			auto edge = ends[k].edge;
			if (used[edge]) break;
			used[edge] = true;
			loop.push_back(ends[k].at);
			// Arrive at the other end of the edge, leave by its partner.
			idx_t arrive = end_of[edge][0] == k ? end_of[edge][1] : end_of[edge][0];
			k = partner[arrive];
		}
		// Split where the loop comes back to a corner it passed: the pieces
		// touch there without crossing.
		Ring path;
		std::map<std::pair<double, double>, idx_t> at;
		for (auto &p : loop) {
			auto seen = at.find({p.x, p.y});
			if (seen == at.end()) {
				at.emplace(std::make_pair(p.x, p.y), path.size());
				path.push_back(p);
				continue;
			}
			Ring piece(path.begin() + static_cast<std::ptrdiff_t>(seen->second), path.end());
			piece.push_back(p);
			for (idx_t i = seen->second + 1; i < path.size(); i++) at.erase({path[i].x, path[i].y});
			path.resize(seen->second + 1);
			loops.push_back(std::move(piece));
		}
		path.push_back(path.front());
		loops.push_back(std::move(path));
	}
	std::vector<Ring> kept;
	for (auto &loop : loops) {
		CleanRing(loop);
		if (loop.size() < 4) continue;
		if (SignedArea(loop) == 0) return false;  // it crosses itself
		kept.push_back(std::move(loop));
	}
	idx_t n = kept.size();
	std::vector<Box> bounds(n);
	std::vector<double> area(n);
	for (idx_t i = 0; i < n; i++) {
		for (auto &p : kept[i]) bounds[i].Add(p.x, p.y);
		area[i] = std::abs(SignedArea(kept[i]));
	}
	// For each loop, the loops around it: for most at once by sweeps from
	// their corners, for the rest loop by loop.
	std::vector<std::vector<idx_t>> around(n);
	std::vector<bool> placed(n, false);
	RingsAround(kept, bounds, placed, around);
	for (idx_t i = 0; i < n; i++) {
		if (placed[i]) continue;
		for (idx_t j = 0; j < n; j++) {
			TileWork::CheckNow(countdown);
			if (i == j || !bounds[j].Contains(bounds[i])) continue;
			countdown = 0;  // a walk around a ring follows
			int side = 0;
			for (idx_t k = 0; k + 1 < kept[i].size() && side == 0; k++) side = RingSide(kept[j], kept[i][k]);
			// A loop touching the other at all its corners: its edges' middles.
			for (idx_t k = 0; k + 1 < kept[i].size() && side == 0; k++) {
				auto &a = kept[i][k];
				auto &b = kept[i][k + 1];
				side = RingSide(kept[j], Point {(a.x + b.x) / 2, (a.y + b.y) / 2});
			}
			if (side == 0) return false;  // the same outline twice
			if (side > 0) around[i].push_back(j);
		}
	}
	std::vector<Geometry> polys;
	std::vector<idx_t> poly_of(n, n);
	for (idx_t i = 0; i < n; i++) {
		if (around[i].size() % 2 != 0) continue;
		poly_of[i] = polys.size();
		Geometry poly;
		poly.kind = POLYGON;
		poly.rings.push_back(kept[i]);
		polys.push_back(std::move(poly));
	}
	for (idx_t i = 0; i < n; i++) {
		if (around[i].size() % 2 == 0) continue;
		idx_t parent = n;
		for (auto j : around[i]) {
			if (around[j].size() + 1 == around[i].size() && (parent == n || area[j] < area[parent])) parent = j;
		}
		if (parent == n || poly_of[parent] == n) return false;
		polys[poly_of[parent]].rings.push_back(kept[i]);
	}
	std::string reason;
	if (!IsValid(polys, &reason)) {
		// Checked last: nothing crosses, no ring lies in the wrong place.
		if (reason == "Interior is disconnected") loops_left = std::move(kept);
		return false;
	}
	for (auto &poly : polys) {
		if (FinishPolygon(poly)) out.push_back(std::move(poly));
	}
	return true;
}


// The grid points nearest (halves up) to where edges of the rings cross
// (CrossingPixelsOnGrid; GEOS's noding where that cannot be exact).
std::vector<Point> CrossingPixels(const std::vector<Ring> &rings) {
	std::vector<Point> found;
	if (CrossingPixelsOnGrid(rings, found)) return found;
	auto h = GeosContext::Get().handle;
	auto before = [](const Point &p, const Point &q) { return p.x != q.x ? p.x < q.x : p.y < q.y; };
	std::vector<Point> corners;
	std::vector<GEOSGeometry *> lines;
	for (auto &ring : rings) {
		corners.insert(corners.end(), ring.begin(), ring.end());
		auto seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(ring.size()), 2);
		for (idx_t i = 0; i < ring.size(); i++) GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), ring[i].x, ring[i].y);
		lines.push_back(GEOSGeom_createLineString_r(h, seq));
	}
	std::sort(corners.begin(), corners.end(), before);
	GeosGeometry linework(
	    GEOSGeom_createCollection_r(h, GEOS_MULTILINESTRING, lines.data(), static_cast<unsigned>(lines.size())));
	GeosGeometry noded(GEOSNode_r(h, linework.get()));
	if (!noded.get()) ThrowGeosError("ST_AsMVTGeom could not node a polygon's rings");
	std::vector<const Geometry *> pieces;
	auto split = FromGeos(noded.get());
	CollectDimension(split, 1, pieces);
	for (auto piece : pieces) {
		for (auto &p : piece->rings[0]) {
			if (std::binary_search(corners.begin(), corners.end(), p, before)) continue;
			found.push_back({std::floor(p.x + 0.5), std::floor(p.y + 0.5)});
		}
	}
	std::sort(found.begin(), found.end(), before);
	found.erase(std::unique(found.begin(), found.end(), SamePoint), found.end());
	return found;
}

// Polygons: every ring is mapped into tile units and snapped to the grid
// (halves to even), then cut to the square ring by ring on the grid (cut
// points truncated toward zero), cleaned, and bent through the pixels of the
// vertices its edges pass (BendThroughPixels). What the rings cover is read
// by the even-odd rule over all rings of all parts together, so a ring
// crossing itself, parts overlapping each other or a hole outside its
// exterior cover what their outlines enclose an odd number of times: the
// parts of such a set that are invalid, with those near them, are rebuilt
// (FillByNesting, else FillEvenOdd); a set that already forms a valid
// (multi)polygon covers exactly that and is kept as it is. Cutting ring
// by ring reads nothing from how rings lie to each other, so a ring crossing
// itself is never read as covering the whole square.
void TilePolygons(const std::vector<const Geometry *> &sources, const TileSpace &ts, std::vector<Geometry> &out) {
	auto box = ts.ClipBox();
	std::vector<Geometry> parts;
	for (auto source : sources) {
		Geometry poly;
		poly.kind = POLYGON;
		for (idx_t r = 0; r < source->rings.size(); r++) {
			TileWork::Check();
			Ring ring;
			ring.reserve(source->rings[r].size());
			for (auto &p : source->rings[r]) ring.push_back(ts.Map(p));
			SnapAndDedupe(ring);
			if (ring.size() < 4) {
				if (r == 0) break;  // the exterior collapsed
				continue;
			}
			if (ts.clip) {
				Box bounds;
				for (auto &p : ring) bounds.Add(p.x, p.y);
				if (!box.Intersects(bounds)) continue;
				if (!box.Contains(bounds)) {
					ring = CutRing(ring, 0, ts.lo, true);
					ring = CutRing(ring, 0, ts.hi, false);
					ring = CutRing(ring, 1, ts.lo, true);
					ring = CutRing(ring, 1, ts.hi, false);
					ToGrid(ring);
				}
			}
			CleanRing(ring);
			if (ring.size() < 4) continue;
			poly.rings.push_back(std::move(ring));
		}
		if (!poly.rings.empty()) parts.push_back(std::move(poly));
	}
	if (parts.empty()) return;
	{
		std::vector<Ring> rings;
		for (auto &poly : parts) {
			for (auto &ring : poly.rings) rings.push_back(std::move(ring));
		}
		BendThroughPixels(rings);
		idx_t next = 0;
		for (auto &poly : parts) {
			for (auto &ring : poly.rings) ring = std::move(rings[next++]);
		}
	}
	// A set whose first rings enclose the rest and nothing crosses or overlaps
	// is valid as it stands.
	if (IsValid(parts)) {
		for (auto &poly : parts) {
			if (FinishPolygon(poly)) out.push_back(std::move(poly));
		}
		return;
	}
	// Else only the parts that are invalid themselves, and the parts whose
	// bounds meet theirs, directly or through others, are filled anew: the
	// rest cannot change what they cover.
	std::vector<Box> bounds;
	std::vector<bool> refill;
	for (auto &poly : parts) {
		TileWork::Check();
		bounds.push_back(poly.Bounds());
		refill.push_back(!IsValid({poly}));
	}
	for (bool grew = true; grew;) {
		grew = false;
		for (idx_t i = 0; i < parts.size(); i++) {
			TileWork::Check();
			if (refill[i]) continue;
			for (idx_t j = 0; j < parts.size() && !refill[i]; j++) {
				if (refill[j] && bounds[i].Intersects(bounds[j])) refill[i] = grew = true;
			}
		}
	}
	std::vector<Geometry> kept;
	std::vector<Ring> rings;
	for (idx_t i = 0; i < parts.size(); i++) {
		if (refill[i]) {
			for (auto &ring : parts[i].rings) rings.push_back(std::move(ring));
		} else {
			kept.push_back(std::move(parts[i]));
		}
	}
	if (!IsValid(kept)) {  // parts valid alone overlap each other
		for (auto &poly : kept) {
			for (auto &ring : poly.rings) rings.push_back(std::move(ring));
		}
		kept.clear();
	}
	for (auto &poly : kept) {
		if (FinishPolygon(poly)) out.push_back(std::move(poly));
	}
	// Rings that only touch are filled by how they nest; where edges cross,
	// they are bent through the pixels of the crossings first.
	// Loops that only touch but split a polygon's interior are filled by the
	// general fill as they are: nothing crosses there to bend.
	std::vector<Ring> loops;
	bool nested = FillByNesting(rings, out, loops);
	if (!nested && loops.empty()) {
		auto crossings = CrossingPixels(rings);
		if (!crossings.empty()) {
			BendThroughPixels(rings, crossings);
			nested = FillByNesting(rings, out, loops);
		}
	}
	if (!nested) FillEvenOdd(loops.empty() ? rings : loops, out);
}

// The members of the highest dimension `dim` of a geometry, in tile units.
bool TileMembers(const std::vector<const Geometry *> &singles, int dim, const TileSpace &ts, Geometry &result) {
	auto box = ts.ClipBox();
	if (dim == 0) {
		std::vector<Point> pts;
		for (auto s : singles) {
			auto m = ts.Map(s->rings[0][0]);
			Point p {std::nearbyint(m.x), std::nearbyint(m.y)};
			if (ts.clip && !(p.x >= box.min_x && p.x <= box.max_x && p.y >= box.min_y && p.y <= box.max_y)) continue;
			bool seen = false;
			for (auto &q : pts) seen = seen || (q.x == p.x && q.y == p.y);
			if (!seen) pts.push_back(p);
		}
		if (pts.empty()) return false;
		if (pts.size() == 1) {
			result.kind = POINT;
			result.rings = {pts};
			return true;
		}
		result.kind = MULTIPOINT;
		for (auto &p : pts) {
			Geometry one;
			one.kind = POINT;
			one.rings = {{p}};
			result.parts.push_back(std::move(one));
		}
		return true;
	}
	std::vector<Geometry> kept;
	if (dim == 1) {
		for (auto s : singles) {
			Geometry g;
			if (PrepareLine(*s, ts, g)) kept.push_back(std::move(g));
		}
		if (ts.clip) ClipLines(ts, kept);
	} else {
		TilePolygons(singles, ts, kept);
	}
	if (kept.empty()) return false;
	result = Multi(std::move(kept), dim);
	return true;
}

// Lines and polygons whose bounds are under half a unit across both ways
// give nothing: whatever their snapped points, they are less than a pixel.
bool UnderHalfUnit(const Box &box, const TileSpace &ts) {
	return (box.max_x - box.min_x) * ts.sx < 0.5 && (box.max_y - box.min_y) * ts.sy < 0.5;
}

bool TileGeometry(const Geometry &input, const TileSpace &ts, Geometry &result) {
	int dim = input.Dimension();
	if (dim < 0) return false;
	if (dim > 0 && UnderHalfUnit(input.Bounds(), ts)) return false;
	std::vector<const Geometry *> singles;
	CollectDimension(input, dim, singles);
	return TileMembers(singles, dim, ts, result);
}

TileSpace MakeTileSpace(const Box &bounds, int32_t extent, int32_t buffer, bool clip) {
	if (extent <= 0) throw InvalidInputException("ST_AsMVTGeom: extent must be greater than 0");
	if (!(bounds.max_x > bounds.min_x) || !(bounds.max_y > bounds.min_y)) {
		throw InvalidInputException("ST_AsMVTGeom: the bounds have no area");
	}
	TileSpace ts;
	ts.min_x = bounds.min_x;
	ts.max_y = bounds.max_y;
	ts.sx = extent / (bounds.max_x - bounds.min_x);
	ts.sy = extent / (bounds.max_y - bounds.min_y);
	ts.lo = -static_cast<double>(buffer);
	ts.hi = static_cast<double>(extent) + buffer;
	ts.clip = clip;
	return ts;
}

}  // namespace

bool MVTGeometry(const Geometry &g, const Box &bounds, int32_t extent, int32_t buffer, bool clip, Geometry &result) {
	return TileGeometry(g, MakeTileSpace(bounds, extent, buffer, clip), result);
}

bool MVTPoint(const Point &p, const Box &bounds, int32_t extent, int32_t buffer, Point &result) {
	auto ts = MakeTileSpace(bounds, extent, buffer, true);
	auto m = ts.Map(p);
	result = {std::nearbyint(m.x), std::nearbyint(m.y)};
	auto box = ts.ClipBox();
	return result.x >= box.min_x && result.x <= box.max_x && result.y >= box.min_y && result.y <= box.max_y;
}

bool MVTGeometryOfMembers(const std::vector<const Geometry *> &members, int dim, const Box &whole, const Box &bounds,
                          int32_t extent, int32_t buffer, bool clip, Geometry &result) {
	auto ts = MakeTileSpace(bounds, extent, buffer, clip);
	if (dim > 0 && UnderHalfUnit(whole, ts)) return false;
	return TileMembers(members, dim, ts, result);
}

}  // namespace vmr_spatial
