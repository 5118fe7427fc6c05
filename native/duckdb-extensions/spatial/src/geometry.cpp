// WKB decoding and encoding, bounding boxes and the GEOS bridge.
#include "spatial.hpp"

#include <cmath>
#include <cstring>
#include <mutex>

namespace vmr_spatial {

using namespace duckdb;

// The storage is a plain BLOB; the alias alone marks it as a geometry, and IsGeometryType compares
// that exact text, so the two must change together.
LogicalType GeometryType() {
	LogicalType type(LogicalTypeId::BLOB);
	type.SetAlias("GEOMETRY");
	return type;
}

LogicalType Box2DType() {
	child_list_t<LogicalType> members {{"min_x", LogicalType::DOUBLE},
	                                   {"min_y", LogicalType::DOUBLE},
	                                   {"max_x", LogicalType::DOUBLE},
	                                   {"max_y", LogicalType::DOUBLE}};
	auto type = LogicalType::STRUCT(std::move(members));
	type.SetAlias("BOX_2D");
	return type;
}

bool IsGeometryType(const LogicalType &type) {
	return type.id() == LogicalTypeId::BLOB && type.HasAlias() && type.GetAlias() == "GEOMETRY";
}

// Kinds up to POLYGON keep their points in `rings`, the later ones their members in `parts`. A
// polygon whose rings hold no points is empty, and so is a collection made only of empty members.
bool Geometry::IsEmpty() const {
	if (kind <= POLYGON) {
		for (auto &r : rings) {
			if (!r.empty()) return false;
		}
		return true;
	}
	for (auto &p : parts) {
		if (!p.IsEmpty()) return false;
	}
	return true;
}

Box Geometry::Bounds() const {
	Box b;
	for (auto &r : rings) {
		for (auto &p : r) b.Add(p.x, p.y);
	}
	for (auto &p : parts) b.Add(p.Bounds());
	return b;
}

// Goes by the kind, not the content, so an empty polygon still counts as 2. A collection takes the
// largest of its members: a point and a polygon give 2, no members give -1.
int Geometry::Dimension() const {
	switch (kind) {
	case POINT:
	case MULTIPOINT:
		return 0;
	case LINESTRING:
	case MULTILINESTRING:
		return 1;
	case POLYGON:
	case MULTIPOLYGON:
		return 2;
	default: {
		int d = -1;
		for (auto &p : parts) d = std::max(d, p.Dimension());
		return d;
	}
	}
}

namespace {

// Limits the recursion of Decode and Bounds. A nested collection costs only 9 bytes a level
// (order, type, count), so without it a small value could exhaust the stack.
constexpr int kMaxDepth = 64;

// Walks WKB once; `Sink` receives the structure. Both the full decoder and
// the bounding-box pass use it.
struct WKBCursor {
	const unsigned char *p;
	const unsigned char *end;
	// Set anew by each Header, since every nested geometry names its own byte order. A parent
	// reads its count before its members and no number of its own after them, so the order need
	// not be restored.
	bool little = true;

	// Compares against the bytes left instead of forming `p + n`, which could point past the
	// buffer. Each read must pass through here before `p` moves.
	void Need(idx_t n) {
		if (static_cast<idx_t>(end - p) < n) throw InvalidInputException("invalid WKB: the geometry is truncated");
	}
	uint32_t U32() {
		Need(4);
		uint32_t v;
		// Copied rather than cast: numbers in WKB follow a single byte and are seldom aligned.
		memcpy(&v, p, 4);
		p += 4;
		return little ? v : __builtin_bswap32(v);
	}
	double F64() {
		Need(8);
		uint64_t v;
		memcpy(&v, p, 8);
		p += 8;
		if (!little) v = __builtin_bswap64(v);
		double d;
		memcpy(&d, &v, 8);
		return d;
	}
	// Reads the header: returns the base kind and the number of extra
	// ordinates (Z, M) per point.
	uint32_t Header(idx_t &extra) {
		Need(1);
		auto order = *p++;
		if (order > 1) throw InvalidInputException("invalid WKB: unknown byte order %d", int(order));
		little = order == 1;
		uint32_t type = U32();
		bool z = (type & 0x80000000u) != 0;
		bool m = (type & 0x40000000u) != 0;
		// The value is dropped but has to be consumed, or the next read would take it for a count
		// or a coordinate.
		if (type & 0x20000000u) U32();  // EWKB SRID
		// Clears the flag bits so that the ISO ranges can be tested. Polygon Z arrives either as
		// 1003 or as 0x80000003; both end as type 3 with `extra` 1.
		type &= 0x0FFFFFFFu;
		if (type >= 3000 && type < 4000) {
			z = m = true;
			type -= 3000;
		} else if (type >= 2000 && type < 3000) {
			m = true;
			type -= 2000;
		} else if (type >= 1000 && type < 2000) {
			z = true;
			type -= 1000;
		}
		if (type < POINT || type > COLLECTION) throw InvalidInputException("invalid WKB: unknown geometry type %d", int(type));
		extra = (z ? 1 : 0) + (m ? 1 : 0);
		return type;
	}
	Point ReadPoint(idx_t extra) {
		// Braced initialisation evaluates left to right, so x is read before y; as plain function
		// arguments the order would be unspecified.
		Point pt {F64(), F64()};
		for (idx_t i = 0; i < extra; i++) F64();
		return pt;
	}
	uint32_t Count(idx_t min_bytes_each) {
		uint32_t n = U32();
		// A count larger than the bytes left can hold is malformed; check
		// before reserving memory for it.
		if (min_bytes_each && static_cast<idx_t>(end - p) / min_bytes_each < n) {
			throw InvalidInputException("invalid WKB: the geometry is truncated");
		}
		return n;
	}
};

// Covers x and y only; Z and M were read past by ReadPoint and are not kept.
void CheckCoordinate(const Point &pt) {
	if (std::isnan(pt.x) || std::isnan(pt.y) || std::isinf(pt.x) || std::isinf(pt.y)) {
		throw InvalidInputException("invalid WKB: coordinates must be finite numbers");
	}
}

// A counted run of points (a line string, or one ring of a polygon).
std::vector<Point> ReadPoints(WKBCursor &c, idx_t extra) {
	auto n = c.Count(16 + 8 * extra);
	std::vector<Point> pts;
	pts.reserve(n);
	for (uint32_t i = 0; i < n; i++) {
		pts.push_back(c.ReadPoint(extra));
		CheckCoordinate(pts.back());
	}
	return pts;
}

// Sets the layout the rest of the code relies on: a point is one ring of one point, or no ring
// when empty; a line string is one ring, possibly without points; a polygon has its exterior
// first; other kinds fill `parts` and leave `rings` empty.
Geometry Decode(WKBCursor &c, int depth) {
	if (depth > kMaxDepth) throw InvalidInputException("invalid WKB: collections nested too deeply");
	idx_t extra;
	Geometry g;
	g.kind = c.Header(extra);
	switch (g.kind) {
	case POINT: {
		auto pt = c.ReadPoint(extra);
		// The empty point is written with NaN coordinates.
		if (std::isnan(pt.x) && std::isnan(pt.y)) break;
		// Reached with at most one NaN, which is an error rather than an empty point.
		CheckCoordinate(pt);
		g.rings.push_back({pt});
		break;
	}
	case LINESTRING:
		g.rings.push_back(ReadPoints(c, extra));
		break;
	case POLYGON: {
		// Each ring takes at least the 4 bytes of its own point count.
		auto nr = c.Count(4);
		for (uint32_t r = 0; r < nr; r++) {
			g.rings.push_back(ReadPoints(c, extra));
		}
		break;
	}
	default: {
		// Each member takes at least 5 bytes, its byte order and its type.
		auto n = c.Count(5);
		g.parts.reserve(n);
		for (uint32_t i = 0; i < n; i++) {
			g.parts.push_back(Decode(c, depth + 1));
			auto member = g.parts.back().kind;
			if ((g.kind == MULTIPOINT && member != POINT) || (g.kind == MULTILINESTRING && member != LINESTRING) ||
			    (g.kind == MULTIPOLYGON && member != POLYGON)) {
				throw InvalidInputException("invalid WKB: a multi geometry holds a member of another kind");
			}
		}
		break;
	}
	}
	return g;
}

// The same walk as Decode without storing points. It checks lengths, types and depth but neither
// the kinds of members nor that coordinates are finite, so a result here does not mean that
// ReadWKB accepts the bytes.
void Bounds(WKBCursor &c, Box &box, int depth) {
	if (depth > kMaxDepth) throw InvalidInputException("invalid WKB: collections nested too deeply");
	idx_t extra;
	auto kind = c.Header(extra);
	idx_t point_bytes = 16 + 8 * extra;
	auto add = [&]() {
		auto pt = c.ReadPoint(extra);
		// Leaves out the NaN pair of an empty point, so empty members do not affect the box.
		if (!std::isnan(pt.x) && !std::isnan(pt.y)) box.Add(pt.x, pt.y);
	};
	switch (kind) {
	case POINT:
		add();
		break;
	case LINESTRING: {
		auto n = c.Count(point_bytes);
		for (uint32_t i = 0; i < n; i++) add();
		break;
	}
	case POLYGON: {
		auto nr = c.Count(4);
		for (uint32_t r = 0; r < nr; r++) {
			auto n = c.Count(point_bytes);
			// The exterior bounds the polygon; holes lie inside it.
			if (r == 0) {
				for (uint32_t i = 0; i < n; i++) add();
			} else {
				c.Need(n * point_bytes);
				c.p += n * point_bytes;
			}
		}
		break;
	}
	default: {
		auto n = c.Count(5);
		for (uint32_t i = 0; i < n; i++) Bounds(c, box, depth + 1);
		break;
	}
	}
}

void PutU32(std::string &out, uint32_t v) {
	char b[4];
	memcpy(b, &v, 4);
	out.append(b, 4);
}

void PutPoint(std::string &out, const Point &p) {
	char b[16];
	memcpy(b, &p.x, 8);
	memcpy(b + 8, &p.y, 8);
	out.append(b, 16);
}

// Writes 2D type codes only, with no SRID. The leading 1 declares little endian and the numbers
// are copied as they lie in memory, so this relies on a little-endian host, as WKBCursor does.
// Every member gets a header of its own through the recursion.
void Encode(std::string &out, const Geometry &g) {
	out.push_back(1);
	PutU32(out, g.kind);
	switch (g.kind) {
	case POINT:
		if (g.rings.empty() || g.rings[0].empty()) {
			// A WKB point has no count that could be zero; the NaN pair is what Decode turns back
			// into an empty point.
			double nan = std::numeric_limits<double>::quiet_NaN();
			PutPoint(out, {nan, nan});
		} else {
			PutPoint(out, g.rings[0][0]);
		}
		break;
	case LINESTRING:
		if (g.rings.empty()) {
			PutU32(out, 0);
		} else {
			PutU32(out, static_cast<uint32_t>(g.rings[0].size()));
			for (auto &p : g.rings[0]) PutPoint(out, p);
		}
		break;
	case POLYGON:
		PutU32(out, static_cast<uint32_t>(g.rings.size()));
		for (auto &r : g.rings) {
			PutU32(out, static_cast<uint32_t>(r.size()));
			for (auto &p : r) PutPoint(out, p);
		}
		break;
	default:
		PutU32(out, static_cast<uint32_t>(g.parts.size()));
		for (auto &p : g.parts) Encode(out, p);
		break;
	}
}

}  // namespace

Geometry ReadWKB(const char *data, idx_t size) {
	WKBCursor c {reinterpret_cast<const unsigned char *>(data), reinterpret_cast<const unsigned char *>(data) + size};
	auto g = Decode(c, 0);
	if (c.p != c.end) throw InvalidInputException("invalid WKB: %d bytes after the geometry", int(c.end - c.p));
	return g;
}

Box WKBBounds(const char *data, idx_t size) {
	WKBCursor c {reinterpret_cast<const unsigned char *>(data), reinterpret_cast<const unsigned char *>(data) + size};
	Box box;
	Bounds(c, box, 0);
	return box;
}

std::string WriteWKB(const Geometry &g) {
	std::string out;
	Encode(out, g);
	return out;
}

// The ring starts at the lower corner, goes up first and repeats its first point to close: 0, 0,
// 2, 1 gives (0,0) (0,1) (2,1) (2,0) (0,0).
std::string EnvelopeWKB(double min_x, double min_y, double max_x, double max_y) {
	Geometry g;
	g.kind = POLYGON;
	g.rings.push_back({{min_x, min_y}, {min_x, max_y}, {max_x, max_y}, {max_x, min_y}, {min_x, min_y}});
	return WriteWKB(g);
}

// --- a rectangle against a geometry ------------------------------------------

namespace {

// The side of c from the line a->b: 1 left, -1 right, 0 on it. The floating
// point determinant decides when it is clear of its rounding error; else
// GEOS's own orientation (double-double arithmetic) does, so this agrees
// with GEOS's predicates.
int Orientation(const Point &a, const Point &b, const Point &c) {
	double left = (b.x - a.x) * (c.y - a.y);
	double right = (b.y - a.y) * (c.x - a.x);
	double det = left - right;
	// The bound grows with the two products. Both comparisons below are strict, so a determinant
	// of exactly 0 also goes to GEOS.
	double bound = 3.3306690738754716e-16 * (std::abs(left) + std::abs(right));
	if (det > bound) return 1;
	if (det < -bound) return -1;
	return GEOSOrientationIndex_r(GeosContext::Get().handle, a.x, a.y, b.x, b.y, c.x, c.y);
}

bool InBox(const Point &p, const Box &r) {
	return r.min_x <= p.x && p.x <= r.max_x && r.min_y <= p.y && p.y <= r.max_y;
}

// The closed segment a-b meets the closed rectangle: their boxes overlap and
// the corners do not all lie strictly on one side of the segment's line.
bool SegmentMeetsBox(const Point &a, const Point &b, const Box &r) {
	// The corner test below treats the segment as an endless line, so boxes that are apart must be
	// ruled out first.
	if (std::max(a.x, b.x) < r.min_x || std::min(a.x, b.x) > r.max_x || std::max(a.y, b.y) < r.min_y ||
	    std::min(a.y, b.y) > r.max_y) {
		return false;
	}
	// Also settles a segment of no length: once its box overlaps the rectangle, its point lies
	// inside.
	if (InBox(a, r) || InBox(b, r)) return true;
	const Point corners[4] = {{r.min_x, r.min_y}, {r.min_x, r.max_y}, {r.max_x, r.max_y}, {r.max_x, r.min_y}};
	// For (0,3)-(3,0) against the rectangle 0..1 by 0..1 the boxes overlap, but every corner has x
	// + y of at most 2, below the line's 3, so all four sides agree and the answer is false.
	int first = Orientation(a, b, corners[0]);
	if (first == 0) return true;
	for (int i = 1; i < 4; i++) {
		if (Orientation(a, b, corners[i]) != first) return true;
	}
	return false;
}

bool PathMeetsBox(const std::vector<Point> &pts, const Box &r) {
	// A lone point forms no segment, so the loop would miss it. An empty path meets nothing.
	if (pts.size() == 1) return InBox(pts[0], r);
	for (idx_t i = 0; i + 1 < pts.size(); i++) {
		if (SegmentMeetsBox(pts[i], pts[i + 1], r)) return true;
	}
	return false;
}

// Whether p lies inside the closed ring, for a point on none of its edges:
// the crossings of the ray from p toward +x, counted with half-open spans in
// y so a vertex on the ray counts once.
bool InsideRing(const std::vector<Point> &ring, const Point &p) {
	bool inside = false;
	for (idx_t i = 0; i + 1 < ring.size(); i++) {
		const Point *lo = &ring[i];
		const Point *hi = &ring[i + 1];
		// With the lower end first, a positive orientation means p is left of the edge, so the ray
		// crosses it. For p (1,1) in a square 0..2, the right side counts and the left does not:
		// one crossing, inside. Horizontal edges fail the half-open test below.
		if (lo->y > hi->y) std::swap(lo, hi);
		if (!(lo->y <= p.y && p.y < hi->y)) continue;
		if (Orientation(*lo, *hi, p) > 0) inside = !inside;
	}
	return inside;
}

}  // namespace

// Tests the shape limits without building anything in GEOS: no line string of a single point, and
// each non-empty ring closed exactly with at least four points, as a triangle has. One refused
// member refuses the whole geometry.
bool GeosAccepts(const Geometry &g) {
	switch (g.kind) {
	case POINT:
		return true;
	case LINESTRING:
		return g.rings.empty() || g.rings[0].size() != 1;
	case POLYGON:
		for (auto &ring : g.rings) {
			if (ring.empty()) continue;
			if (ring.size() < 4 || ring.front().x != ring.back().x || ring.front().y != ring.back().y) return false;
		}
		return true;
	default:
		for (auto &part : g.parts) {
			if (!GeosAccepts(part)) return false;
		}
		return true;
	}
}

namespace {

bool MeetsBox(const Geometry &g, const Box &r) {
	switch (g.kind) {
	case POINT:
	case LINESTRING:
		for (auto &ring : g.rings) {
			if (PathMeetsBox(ring, r)) return true;
		}
		return false;
	case POLYGON: {
		if (g.rings.empty() || g.rings[0].empty()) return false;
		// Holes are included, because touching the edge of a hole touches the polygon too.
		for (auto &ring : g.rings) {
			if (PathMeetsBox(ring, r)) return true;
		}
		// No edge meets the rectangle: it lies wholly inside or outside each
		// ring, so one corner tells.
		Point corner {r.min_x, r.min_y};
		if (!InsideRing(g.rings[0], corner)) return false;
		// With an exterior 0..10 and a hole 2..8, the rectangle 4..5 lies in the hole and gives
		// false, while 0.5..1 lies in the exterior alone and gives true.
		for (idx_t h = 1; h < g.rings.size(); h++) {
			if (InsideRing(g.rings[h], corner)) return false;
		}
		return true;
	}
	default:
		for (auto &part : g.parts) {
			if (MeetsBox(part, r)) return true;
		}
		return false;
	}
}

}  // namespace

// Returns false both for "does not meet" and for "not decided", so callers must look at `decided`
// before using the result.
bool RectangleIntersects(const Box &rectangle, const Geometry &g, bool &decided) {
	decided = GeosAccepts(g);
	return decided && MeetsBox(g, rectangle);
}

// --- GEOS -------------------------------------------------------------------

namespace {
// `userdata` is the context given to GEOS in the GeosContext constructor. The text stays there
// until ThrowGeosError reports and clears it.
void GeosMessage(const char *message, void *userdata) {
	static_cast<GeosContext *>(userdata)->last_error = message ? message : "";
}

// GEOS calls this before it looks at its (process-wide) interrupt request,
// on the thread doing the work; only that thread's statement is asked for.
void GeosInterruptCheck() {
	if (TileWork::Interrupted()) GEOS_interruptRequest();
}
}  // namespace

// --- tile work ------------------------------------------------------------------

namespace {
// The innermost TileWork of this thread, or null. Each one remembers the one before it, so they
// form a stack and must end in reverse order, on the thread that made them.
thread_local TileWork *current_work = nullptr;
}  // namespace

TileWork::TileWork(const std::atomic<bool> &interrupted, idx_t byte_limit)
    : interrupted_(&interrupted), limit_(byte_limit), previous_(current_work) {
	current_work = this;
}

TileWork::~TileWork() {
	current_work = previous_;
}

void TileWork::Check() {
	// Relaxed order is enough, as no other data is read on the strength of the flag.
	if (current_work && current_work->interrupted_->load(std::memory_order_relaxed)) throw InterruptException();
}

// The form of Check that does not throw, for GeosInterruptCheck, which is called from inside GEOS,
// and for ThrowGeosError.
bool TileWork::Interrupted() {
	return current_work && current_work->interrupted_->load(std::memory_order_relaxed);
}

void TileWork::Charge(idx_t bytes) {
	auto w = current_work;
	if (!w) return;
	Check();
	// A limit of 0 means none. The first test keeps the subtraction from wrapping, and no sum is
	// formed that could overflow: with a limit of 100 and 60 held, a charge of 50 fails as 60 >
	// 50. A refused charge is not added to `held_`.
	if (w->limit_ > 0 && (bytes > w->limit_ || w->held_ > w->limit_ - bytes)) {
		throw OutOfMemoryException("this tile needs more than %llu MiB of working memory, the most one tile may hold",
		                           static_cast<unsigned long long>(w->limit_ >> 20));
	}
	w->held_ += bytes;
}

void TileWork::Release(idx_t bytes) {
	auto w = current_work;
	if (!w) return;
	// Capped at what is held, since an unsigned count would wrap below zero.
	w->held_ -= std::min(bytes, w->held_);
}

GeosContext::GeosContext() {
	static std::once_flag interrupt_callback;
	// The callback belongs to the whole process while contexts are made per thread, hence
	// registration once.
	std::call_once(interrupt_callback, [] { GEOS_interruptRegisterCallback(GeosInterruptCheck); });
	handle = GEOS_init_r();
	// GEOS keeps this address, so the context must stay where it is; Get hands out a reference to
	// it.
	GEOSContext_setErrorMessageHandler_r(handle, GeosMessage, this);
	GEOSContext_setNoticeMessageHandler_r(handle, nullptr, nullptr);
}

GeosContext::~GeosContext() {
	GEOS_finish_r(handle);
}

// Each thread has its own handle and error text, made on first use and freed when the thread ends.
GeosContext &GeosContext::Get() {
	static thread_local GeosContext ctx;
	return ctx;
}

GeosGeometry::~GeosGeometry() {
	if (g_) GEOSGeom_destroy_r(GeosContext::Get().handle, g_);
}

// Call it on the thread whose GEOS call failed, before another one replaces the message. The text
// is cleared on both ways out, so a later failure without a message does not report an old one.
void ThrowGeosError(const std::string &what) {
	auto &ctx = GeosContext::Get();
	if (TileWork::Interrupted()) {  // GEOS stopped because the statement was interrupted
		ctx.last_error.clear();
		throw InterruptException();
	}
	std::string message = what + ": " + (ctx.last_error.empty() ? "unknown GEOS error" : ctx.last_error);
	ctx.last_error.clear();
	throw InvalidInputException(message);
}

namespace {

GEOSCoordSequence *Sequence(GEOSContextHandle_t h, const std::vector<Point> &pts) {
	// Reads the points as a flat run of x, y doubles, so Point must remain exactly two doubles.
	// The two zeros say that there is no Z and no M.
	auto seq = GEOSCoordSeq_copyFromBuffer_r(h, reinterpret_cast<const double *>(pts.data()),
	                                         static_cast<unsigned int>(pts.size()), 0, 0);
	if (!seq) ThrowGeosError("could not build a coordinate sequence");
	return seq;
}

// Returns null when GEOS refuses a shape, for ToGeos to report. Creating a line, ring, polygon or
// collection hands the pieces passed in over to GEOS.
GEOSGeometry *Build(GEOSContextHandle_t h, const Geometry &g) {
	switch (g.kind) {
	case POINT:
		if (g.rings.empty() || g.rings[0].empty()) return GEOSGeom_createEmptyPoint_r(h);
		return GEOSGeom_createPointFromXY_r(h, g.rings[0][0].x, g.rings[0][0].y);
	case LINESTRING:
		if (g.rings.empty()) return GEOSGeom_createEmptyLineString_r(h);
		return GEOSGeom_createLineString_r(h, Sequence(h, g.rings[0]));
	case POLYGON: {
		if (g.rings.empty()) return GEOSGeom_createEmptyPolygon_r(h);
		std::vector<GEOSGeometry *> rings;
		for (auto &r : g.rings) {
			auto ring = GEOSGeom_createLinearRing_r(h, Sequence(h, r));
			if (!ring) {
				// The rings made so far still belong to this function, as no polygon has taken
				// them over yet.
				for (auto made : rings) GEOSGeom_destroy_r(h, made);
				return nullptr;
			}
			rings.push_back(ring);
		}
		// The first ring becomes the shell and the others its holes, matching the order Decode
		// stores.
		return GEOSGeom_createPolygon_r(h, rings[0], rings.size() > 1 ? rings.data() + 1 : nullptr,
		                                static_cast<unsigned int>(rings.size() - 1));
	}
	default: {
		std::vector<GEOSGeometry *> parts;
		for (auto &p : g.parts) {
			auto made = Build(h, p);
			if (!made) {
				for (auto m : parts) GEOSGeom_destroy_r(h, m);
				return nullptr;
			}
			parts.push_back(made);
		}
		int type = g.kind == MULTIPOINT        ? GEOS_MULTIPOINT
		           : g.kind == MULTILINESTRING ? GEOS_MULTILINESTRING
		           : g.kind == MULTIPOLYGON    ? GEOS_MULTIPOLYGON
		                                       : GEOS_GEOMETRYCOLLECTION;
		return GEOSGeom_createCollection_r(h, type, parts.data(), static_cast<unsigned int>(parts.size()));
	}
	}
}

std::vector<Point> Points(GEOSContextHandle_t h, const GEOSCoordSequence *seq) {
	unsigned int n = 0;
	GEOSCoordSeq_getSize_r(h, seq, &n);
	std::vector<Point> pts(n);
	if (n && !GEOSCoordSeq_copyToBuffer_r(h, seq, reinterpret_cast<double *>(pts.data()), 0, 0)) {
		ThrowGeosError("could not read a coordinate sequence");
	}
	return pts;
}

}  // namespace

GeosGeometry ToGeos(const Geometry &g) {
	auto &ctx = GeosContext::Get();
	auto made = Build(ctx.handle, g);
	if (!made) ThrowGeosError("invalid geometry");
	return GeosGeometry(made);
}

// `geom` remains the caller's. The rings, sequences and members fetched from it are borrowed parts
// of it and must not be destroyed here; their points are copied out.
Geometry FromGeos(const GEOSGeometry *geom) {
	auto h = GeosContext::Get().handle;
	Geometry g;
	// GEOS numbers its types differently from WKB, with a point as 0 rather than 1, so the id
	// cannot serve as the kind.
	int type = GEOSGeomTypeId_r(h, geom);
	switch (type) {
	case GEOS_POINT:
		g.kind = POINT;
		// An empty point has no coordinates to fetch; leaving `rings` empty is the form Encode
		// writes as NaN.
		if (!GEOSisEmpty_r(h, geom)) {
			double x, y;
			GEOSGeomGetX_r(h, geom, &x);
			GEOSGeomGetY_r(h, geom, &y);
			g.rings.push_back({{x, y}});
		}
		break;
	case GEOS_LINESTRING:
	// WKB has no kind for a separate ring, so it becomes a closed line string.
	case GEOS_LINEARRING:
		g.kind = LINESTRING;
		if (!GEOSisEmpty_r(h, geom)) g.rings.push_back(Points(h, GEOSGeom_getCoordSeq_r(h, geom)));
		break;
	case GEOS_POLYGON: {
		g.kind = POLYGON;
		if (GEOSisEmpty_r(h, geom)) break;
		g.rings.push_back(Points(h, GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, geom))));
		int holes = GEOSGetNumInteriorRings_r(h, geom);
		for (int i = 0; i < holes; i++) {
			g.rings.push_back(Points(h, GEOSGeom_getCoordSeq_r(h, GEOSGetInteriorRingN_r(h, geom, i))));
		}
		break;
	}
	default: {
		g.kind = type == GEOS_MULTIPOINT        ? MULTIPOINT
		         : type == GEOS_MULTILINESTRING ? MULTILINESTRING
		         : type == GEOS_MULTIPOLYGON    ? MULTIPOLYGON
		                                        : COLLECTION;
		int n = GEOSGetNumGeometries_r(h, geom);
		for (int i = 0; i < n; i++) g.parts.push_back(FromGeos(GEOSGetGeometryN_r(h, geom, i)));
		break;
	}
	}
	return g;
}

}  // namespace vmr_spatial
