// GEOMETRY and BOX_2D, and the scalar functions over them: ST_GeomFromWKB,
// ST_MakeEnvelope, ST_Extent, ST_XMin/YMin/XMax/YMax and ST_Intersects.
#include "spatial.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

#include <cmath>

namespace vmr_spatial {

using namespace duckdb;

namespace {

// ST_GeomFromWKB: any WKB or EWKB becomes 2D ISO WKB in little-endian order.
void GeomFromWKB(DataChunk &args, ExpressionState &, Vector &result) {
	// WriteWKB returns a temporary, so its bytes are copied into the result vector's own string
	// storage. Malformed input makes ReadWKB throw rather than give NULL.
	UnaryExecutor::Execute<string_t, string_t>(args.data[0], result, args.size(), [&](string_t wkb) {
		auto g = ReadWKB(wkb.GetData(), wkb.GetSize());
		return StringVector::AddStringOrBlob(result, WriteWKB(g));
	});
}

// The four DOUBLE columns may each be flat, constant or dictionary encoded; the unified format
// hides that behind a selection index, so row i may sit at another position in each column. A NULL
// in any of the four makes the row NULL.
void MakeEnvelope(DataChunk &args, ExpressionState &, Vector &result) {
	idx_t count = args.size();
	UnifiedVectorFormat f[4];
	for (idx_t c = 0; c < 4; c++) args.data[c].ToUnifiedFormat(count, f[c]);
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto out = FlatVector::GetData<string_t>(result);
	for (idx_t i = 0; i < count; i++) {
		double v[4];
		bool valid = true;
		for (idx_t c = 0; c < 4; c++) {
			auto idx = f[c].sel->get_index(i);
			if (!f[c].validity.RowIsValid(idx)) {
				valid = false;
				break;
			}
			v[c] = UnifiedVectorFormat::GetData<double>(f[c])[idx];
		}
		if (!valid) {
			FlatVector::SetNull(result, i, true);
			continue;
		}
		out[i] = StringVector::AddStringOrBlob(result, EnvelopeWKB(v[0], v[1], v[2], v[3]));
	}
	// With constant inputs every row came out equal, so row 0 can stand for them all, which is how
	// DuckDB reads a constant vector.
	if (args.AllConstant()) result.SetVectorType(VectorType::CONSTANT_VECTOR);
}

// The result is a struct of four doubles, so the bounds go straight into its child vectors, in the
// order min x, min y, max x, max y.
void Extent(DataChunk &args, ExpressionState &, Vector &result) {
	idx_t count = args.size();
	UnifiedVectorFormat in;
	args.data[0].ToUnifiedFormat(count, in);
	auto geoms = UnifiedVectorFormat::GetData<string_t>(in);
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto &members = StructVector::GetEntries(result);
	double *cols[4];
	for (idx_t c = 0; c < 4; c++) cols[c] = FlatVector::GetData<double>(*members[c]);
	for (idx_t i = 0; i < count; i++) {
		auto idx = in.sel->get_index(i);
		Box b;
		// A NULL row leaves `b` as constructed and relies on that being an empty box: the single
		// Empty() test below then gives NULL for NULL rows and empty geometries alike.
		if (in.validity.RowIsValid(idx)) b = WKBBounds(geoms[idx].GetData(), geoms[idx].GetSize());
		if (b.Empty()) {
			FlatVector::SetNull(result, i, true);
			continue;
		}
		cols[0][i] = b.min_x;
		cols[1][i] = b.min_y;
		cols[2][i] = b.max_x;
		cols[3][i] = b.max_y;
	}
	if (args.AllConstant()) result.SetVectorType(VectorType::CONSTANT_VECTOR);
}

// WHICH picks min x, min y, max x or max y (0 to 3). An empty geometry has no bounds and becomes
// NULL; the 0.0 returned with it only fills the slot. NULL rows never reach the lambda.
template <int WHICH>
void BoundOf(DataChunk &args, ExpressionState &, Vector &result) {
	UnaryExecutor::ExecuteWithNulls<string_t, double>(
	    args.data[0], result, args.size(), [&](string_t g, ValidityMask &mask, idx_t i) {
		    auto b = WKBBounds(g.GetData(), g.GetSize());
		    if (b.Empty()) {
			    mask.SetInvalid(i);
			    return 0.0;
		    }
		    return WHICH == 0 ? b.min_x : WHICH == 1 ? b.min_y : WHICH == 2 ? b.max_x : b.max_y;
	    });
}

}  // namespace

// `box` may be written even when the answer is false, so it counts only on true. The ring (0,0),
// (4,0), (4,2), (0,2), (0,0) passes: each side keeps x or y, each point is a corner of the bounds,
// four differ and the fifth repeats the first. Starting corner and direction do not matter.
bool IsRectangle(const Geometry &g, Box &box) {
	if (g.kind != POLYGON || g.rings.size() != 1 || g.rings[0].size() != 5) return false;
	auto &r = g.rings[0];
	box = g.Bounds();
	for (idx_t i = 0; i < 4; i++) {
		bool vertical = r[i].x == r[i + 1].x;
		bool horizontal = r[i].y == r[i + 1].y;
		if (!vertical && !horizontal) return false;
		// A point partway along an edge, such as (2,0) between (0,0) and (4,0), is refused here:
		// it lies on the outline but is no corner.
		if ((r[i].x != box.min_x && r[i].x != box.max_x) || (r[i].y != box.min_y && r[i].y != box.max_y)) return false;
	}
	// Four different corners, closed: the ring goes round the rectangle.
	for (idx_t i = 0; i < 4; i++) {
		for (idx_t j = i + 1; j < 4; j++) {
			if (r[i].x == r[j].x && r[i].y == r[j].y) return false;
		}
	}
	if (r[4].x != r[0].x || r[4].y != r[0].y) return false;
	return box.max_x > box.min_x && box.max_y > box.min_y;
}

// Does the costly work once for a geometry that is tested against many rows. An empty one returns
// early with nothing prepared, so `empty` must be looked at before `prepared` is used.
PreparedSide::PreparedSide(string_t wkb) {
	auto g = ReadWKB(wkb.GetData(), wkb.GetSize());
	empty = g.IsEmpty();
	if (empty) return;
	rectangle = IsRectangle(g, box);
	if (!rectangle) box = g.Bounds();
	geom = ToGeos(g);
	prepared = GEOSPrepare_r(GeosContext::Get().handle, geom.get());
	if (!prepared) ThrowGeosError("could not prepare a geometry");
}

PreparedSide::~PreparedSide() {
	// A GEOS prepared geometry refers to the geometry it was made from; this body runs before the
	// member `geom` is released, which keeps that order.
	if (prepared) GEOSPreparedGeom_destroy_r(GeosContext::Get().handle, prepared);
}

// Goes from cheap to dear: bounds alone settle rows that are apart from this side, or that lie
// wholly within it when it is a rectangle. Only the rest are decoded.
bool PreparedSide::Intersects(string_t other) const {
	if (empty) return false;
	auto ob = WKBBounds(other.GetData(), other.GetSize());
	if (ob.Empty() || !box.Intersects(ob)) return false;
	if (rectangle && box.Contains(ob)) return true;
	return Intersects(ReadWKB(other.GetData(), other.GetSize()));
}

// The caller must have ruled out an empty side, as the overload above does. GEOS is asked only
// when the rectangle test leaves `decided` false or this side is no rectangle.
bool PreparedSide::Intersects(const Geometry &other) const {
	if (rectangle) {
		bool decided = false;
		bool meets = RectangleIntersects(box, other, decided);
		if (decided) return meets;
	}
	auto g = ToGeos(other);
	char r = GEOSPreparedIntersects_r(GeosContext::Get().handle, prepared, g.get());
	// GEOS answers 0 for no, 1 for yes and 2 for an exception, so 2 must not be taken for true.
	if (r == 2) ThrowGeosError("ST_Intersects failed");
	return r == 1;
}

namespace {

bool IntersectsPair(string_t a, string_t b) {
	auto ba = WKBBounds(a.GetData(), a.GetSize());
	auto bb = WKBBounds(b.GetData(), b.GetSize());
	if (ba.Empty() || bb.Empty() || !ba.Intersects(bb)) return false;
	auto ga = ReadWKB(a.GetData(), a.GetSize());
	auto gb = ReadWKB(b.GetData(), b.GetSize());
	Box rect;
	// Bounds inside a true rectangle mean the geometry itself is inside, so GEOS is not needed.
	// `rect` is read only after IsRectangle has said yes.
	if (IsRectangle(ga, rect) && rect.Contains(bb)) return true;
	if (IsRectangle(gb, rect) && rect.Contains(ba)) return true;
	auto xa = ToGeos(ga);
	auto xb = ToGeos(gb);
	char r = GEOSIntersects_r(GeosContext::Get().handle, xa.get(), xb.get());
	if (r == 2) ThrowGeosError("ST_Intersects failed");
	return r == 1;
}

void Intersects(DataChunk &args, ExpressionState &, Vector &result) {
	auto &left = args.data[0];
	auto &right = args.data[1];
	bool left_const = left.GetVectorType() == VectorType::CONSTANT_VECTOR && !ConstantVector::IsNull(left);
	bool right_const = right.GetVectorType() == VectorType::CONSTANT_VECTOR && !ConstantVector::IsNull(right);
	// Exactly one non-NULL constant side, such as a fixed envelope against a column, is prepared
	// once for the chunk. Swapping the sides is harmless because intersection is symmetric. Two
	// constants or two columns go pair by pair below.
	if (right_const != left_const) {
		auto &fixed = right_const ? right : left;
		auto &moving = right_const ? left : right;
		PreparedSide side(ConstantVector::GetData<string_t>(fixed)[0]);
		UnaryExecutor::Execute<string_t, bool>(moving, result, args.size(),
		                                       [&](string_t g) { return side.Intersects(g); });
		return;
	}
	BinaryExecutor::Execute<string_t, string_t, bool>(left, right, result, args.size(), IntersectsPair);
}

}  // namespace

void RegisterTypes(ExtensionLoader &loader) {
	loader.RegisterType("GEOMETRY", GeometryType());
	loader.RegisterType("BOX_2D", Box2DType());
	// A GEOMETRY is its WKB: reading it as a BLOB needs no work.
	loader.RegisterCastFunction(GeometryType(), LogicalType::BLOB, DefaultCasts::ReinterpretCast, 1);
	auto &config = DBConfig::GetConfig(loader.GetDatabaseInstance());
	config.AddExtensionOption("geometry_always_xy",
	                          "true: coordinates are always x east, y north, whatever the reference system's "
	                          "own axis order",
	                          LogicalType::BOOLEAN, Value::BOOLEAN(false));
}

void RegisterScalarFunctions(ExtensionLoader &loader) {
	auto geometry = GeometryType();
	loader.RegisterFunction(ScalarFunction("ST_GeomFromWKB", {LogicalType::BLOB}, geometry, GeomFromWKB));
	loader.RegisterFunction(ScalarFunction("ST_MakeEnvelope",
	                                       {LogicalType::DOUBLE, LogicalType::DOUBLE, LogicalType::DOUBLE,
	                                        LogicalType::DOUBLE},
	                                       geometry, MakeEnvelope));
	loader.RegisterFunction(ScalarFunction("ST_Extent", {geometry}, Box2DType(), Extent));
	loader.RegisterFunction(ScalarFunction("ST_XMin", {geometry}, LogicalType::DOUBLE, BoundOf<0>));
	loader.RegisterFunction(ScalarFunction("ST_YMin", {geometry}, LogicalType::DOUBLE, BoundOf<1>));
	loader.RegisterFunction(ScalarFunction("ST_XMax", {geometry}, LogicalType::DOUBLE, BoundOf<2>));
	loader.RegisterFunction(ScalarFunction("ST_YMax", {geometry}, LogicalType::DOUBLE, BoundOf<3>));
	loader.RegisterFunction(ScalarFunction("ST_Intersects", {geometry, geometry}, LogicalType::BOOLEAN, Intersects));
}

}  // namespace vmr_spatial
