// ST_Transform(geometry, source CRS, target CRS) through PROJ. Each thread
// keeps its own PROJ context and its transformations by (source, target,
// axis order); a point PROJ cannot transform is an error, never inf or NaN.
#include "spatial.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

#include <proj.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

namespace vmr_spatial {

using namespace duckdb;

namespace {

// Owns one PROJ context and the transformations created in it. The instance is thread_local and a
// PROJ context must not be used by two threads at once, so nothing here takes a lock. No Op or PJ
// may be handed to another thread.
class ProjThread {
public:
	ProjThread() {
		ctx_ = proj_context_create();
		proj_log_level(ctx_, PJ_LOG_NONE);
		// With the network off, PROJ fetches no grids remotely while a query runs.
		proj_context_set_enable_network(ctx_, 0);
	}
	~ProjThread() {
		// The transformations were created in ctx_, so they go before it does.
		for (auto &e : cache_) proj_destroy(e.second.pj);
		proj_context_destroy(ctx_);
	}
	ProjThread(const ProjThread &) = delete;
	ProjThread &operator=(const ProjThread &) = delete;

	static ProjThread &Get() {
		static thread_local ProjThread t;
		return t;
	}

	struct Op {
		PJ *pj;
		// Geographic source, projected target: the poles have no position
		// there (PROJ answers them with huge but finite numbers).
		bool poles_undefined;
		bool always_xy;
	};

	// The returned Op borrows its PJ from cache_. It holds only until the next call on this
	// thread, which may empty the cache, so callers finish with one Op before they ask for
	// another. A pair that fails throws before anything is cached.
	Op Transformation(const std::string &from, const std::string &to, bool always_xy) {
		auto key = std::make_tuple(from, to, always_xy);
		auto it = cache_.find(key);
		if (it != cache_.end()) return it->second;
		bool geographic_source = IsGeographic(from);
		bool geographic_target = IsGeographic(to);
		PJ *p = proj_create_crs_to_crs(ctx_, from.c_str(), to.c_str(), nullptr);
		if (!p) {
			int err = proj_context_errno(ctx_);
			std::string why = err ? proj_context_errno_string(ctx_, err) : "unknown reason";
			throw InvalidInputException("cannot transform from %s to %s: %s", from, to, why);
		}
		// Without this step the axes follow each CRS's own definition: EPSG:4326 then has latitude
		// in x. Normalizing returns a new PJ, so the first one is destroyed whether or not it
		// succeeds.
		if (always_xy) {
			PJ *normal = proj_normalize_for_visualization(ctx_, p);
			proj_destroy(p);
			if (!normal) throw InvalidInputException("cannot transform from %s to %s: no x/y axis order", from, to);
			p = normal;
		}
		// The cache is emptied whole, not entry by entry: with 65 entries held, the next new key
		// destroys them all and is then stored alone. This must come before the insert, or the PJ
		// about to be returned would be destroyed too.
		if (cache_.size() > 64) {
			for (auto &e : cache_) proj_destroy(e.second.pj);
			cache_.clear();
		}
		Op op {p, geographic_source && !geographic_target, always_xy};
		cache_.emplace(key, op);
		return op;
	}

private:
	// A CRS that PROJ cannot parse counts as not geographic here; the error comes from creating
	// the transformation.
	bool IsGeographic(const std::string &crs) {
		PJ *c = proj_create(ctx_, crs.c_str());
		if (!c) return false;
		auto type = proj_get_type(c);
		proj_destroy(c);
		return type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS || type == PJ_TYPE_GEOGRAPHIC_CRS;
	}

	PJ_CONTEXT *ctx_;
	std::map<std::tuple<std::string, std::string, bool>, Op> cache_;
};

void TransformRing(const ProjThread::Op &op, std::vector<Point> &ring, const std::string &from,
                   const std::string &to) {
	if (ring.empty()) return;
	// PROJ overwrites the ring in place, so the error message needs this copy for the source
	// coordinates.
	std::vector<Point> before = ring;
	auto p = op.pj;
	if (op.poles_undefined) {
		for (auto &pt : ring) {
			// Latitude is y in x/y order, otherwise x, the first axis of the source.
			double lat = op.always_xy ? pt.y : pt.x;
			if (std::fabs(lat) >= 90) {
				throw InvalidInputException("cannot transform point (%s %s) from %s to %s: latitude %s has no position there",
				                            std::to_string(pt.x), std::to_string(pt.y), from, to, std::to_string(lat));
			}
		}
	}
	proj_errno_reset(p);
	// x and y are read and written in place with a stride of one Point. The null z and t arrays
	// keep the call 2D. Failed points are found by the loop below, as the return value is not
	// used.
	proj_trans_generic(p, PJ_FWD, &ring[0].x, sizeof(Point), ring.size(), &ring[0].y, sizeof(Point), ring.size(),
	                   nullptr, 0, 0, nullptr, 0, 0);
	for (idx_t i = 0; i < ring.size(); i++) {
		if (!std::isfinite(ring[i].x) || !std::isfinite(ring[i].y) || std::fabs(ring[i].x) == HUGE_VAL) {
			throw InvalidInputException("cannot transform point (%s %s) from %s to %s", std::to_string(before[i].x),
			                            std::to_string(before[i].y), from, to);
		}
	}
}

// Visits rings, then parts, depth first: the order in which PointRuns lists its runs.
void TransformGeometry(const ProjThread::Op &p, Geometry &g, const std::string &from, const std::string &to) {
	for (auto &r : g.rings) TransformRing(p, r, from, to);
	for (auto &part : g.parts) TransformGeometry(p, part, from, to);
}

bool AlwaysXY(ExpressionState &state) {
	Value v;
	if (state.GetContext().TryGetCurrentSetting("geometry_always_xy", v) && !v.IsNull()) {
		return v.GetValue<bool>();
	}
	return false;
}

// The runs of points of WKB in the form this extension writes (little
// endian, 2D ISO, finite coordinates, members of their multi kind), as
// (offset, count) pairs in order. False for anything else, which takes the
// decoding path and its checks.
bool PointRuns(const unsigned char *base, const unsigned char *&p, const unsigned char *end, int depth,
               std::vector<std::pair<uint32_t, uint32_t>> &runs, uint32_t &kind) {
	auto u32 = [&](uint32_t &v) {
		if (end - p < 4) return false;
		std::memcpy(&v, p, 4);
		p += 4;
		return true;
	};
	auto points = [&](uint32_t n) {
		// Dividing the bytes left avoids an overflow from multiplying an untested count: with 40
		// bytes left, 40 / 16 = 2, so n = 3 is refused.
		if (static_cast<size_t>(end - p) / 16 < n) return false;
		for (uint32_t i = 0; i < n; i++) {
			double xy[2];
			std::memcpy(xy, p + 16 * i, 16);
			if (!std::isfinite(xy[0]) || !std::isfinite(xy[1])) return false;
		}
		if (n) runs.emplace_back(static_cast<uint32_t>(p - base), n);
		p += 16 * static_cast<size_t>(n);
		return true;
	};
	// On false, p and runs may already have advanced, so the caller must drop the runs added for
	// this row.
	if (depth > 32 || end - p < 5 || *p != 1) return false;
	p++;
	if (!u32(kind) || kind < POINT || kind > COLLECTION) return false;
	uint32_t n;
	switch (kind) {
	case POINT:
		return points(1);
	case LINESTRING:
		return u32(n) && points(n);
	case POLYGON: {
		if (!u32(n)) return false;
		for (uint32_t r = 0; r < n; r++) {
			uint32_t m;
			if (!u32(m) || !points(m)) return false;
		}
		return true;
	}
	default: {
		if (!u32(n)) return false;
		for (uint32_t i = 0; i < n; i++) {
			uint32_t member;
			if (!PointRuns(base, p, end, depth + 1, runs, member)) return false;
			// A multi kind is its member kind plus 3: a multipolygon (6) takes only polygons (3).
			// A collection takes members of any kind.
			if (kind != COLLECTION && member != kind - 3) return false;
		}
		return true;
	}
	}
}

void TransformEach(DataChunk &args, ExpressionState &state, Vector &result);

// Constant systems: every row in the form this extension writes is
// transformed in place, all points of the chunk in one PROJ call; other rows
// take the decoding path. Rows are checked, and fail, in order.
void Transform(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &from_v = args.data[1];
	auto &to_v = args.data[2];
	// The executor in TransformEach deals with NULL systems and with all-constant input; the code
	// below writes a flat result.
	if (args.AllConstant() || from_v.GetVectorType() != VectorType::CONSTANT_VECTOR ||
	    to_v.GetVectorType() != VectorType::CONSTANT_VECTOR || ConstantVector::IsNull(from_v) ||
	    ConstantVector::IsNull(to_v)) {
		TransformEach(args, state, result);
		return;
	}
	auto source = ConstantVector::GetData<string_t>(from_v)[0].GetString();
	auto target = ConstantVector::GetData<string_t>(to_v)[0].GetString();
	auto &proj = ProjThread::Get();
	auto op = proj.Transformation(source, target, AlwaysXY(state));
	idx_t count = args.size();
	UnifiedVectorFormat in;
	args.data[0].ToUnifiedFormat(count, in);
	auto blobs = UnifiedVectorFormat::GetData<string_t>(in);

	std::vector<std::pair<uint32_t, uint32_t>> runs;
	// Row i owns runs first_run[i] up to first_run[i + 1]. For a polygon with rings of 5 and 4
	// points, a NULL and a point, this holds 0, 2, 2, 3, and pts holds 10 points.
	std::vector<idx_t> first_run(count + 1, 0);
	std::vector<uint8_t> fast(count, 0);
	std::vector<Point> pts;
	for (idx_t i = 0; i < count; i++) {
		first_run[i] = runs.size();
		auto k = in.sel->get_index(i);
		if (!in.validity.RowIsValid(k)) continue;
		auto data = reinterpret_cast<const unsigned char *>(blobs[k].GetData());
		auto p = data;
		auto end = data + blobs[k].GetSize();
		uint32_t kind;
		// Bytes left after the geometry also send the row to the decoding path.
		if (PointRuns(data, p, end, 0, runs, kind) && p == end) {
			fast[i] = 1;
			for (idx_t r = first_run[i]; r < runs.size(); r++) {
				auto at = pts.size();
				pts.resize(at + runs[r].second);
				std::memcpy(&pts[at], data + runs[r].first, 16 * static_cast<size_t>(runs[r].second));
			}
		} else {
			runs.resize(first_run[i]);
		}
	}
	first_run[count] = runs.size();
	if (!pts.empty()) {
		proj_errno_reset(op.pj);
		proj_trans_generic(op.pj, PJ_FWD, &pts[0].x, sizeof(Point), pts.size(), &pts[0].y, sizeof(Point), pts.size(),
		                   nullptr, 0, 0, nullptr, 0, 0);
	}

	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto out = FlatVector::GetData<string_t>(result);
	// Index in pts of the next unchecked point. NULL and decoded rows put nothing in pts, so they
	// leave it alone.
	idx_t next = 0;
	for (idx_t i = 0; i < count; i++) {
		auto k = in.sel->get_index(i);
		if (!in.validity.RowIsValid(k)) {
			FlatVector::SetNull(result, i, true);
			continue;
		}
		auto &blob = blobs[k];
		if (!fast[i]) {
			auto g = ReadWKB(blob.GetData(), blob.GetSize());
			TransformGeometry(op, g, source, target);
			out[i] = StringVector::AddStringOrBlob(result, WriteWKB(g));
			continue;
		}
		auto data = blob.GetData();
		auto row = next;
		for (idx_t r = first_run[i]; r < first_run[i + 1]; r++) {
			for (uint32_t j = 0; j < runs[r].second; j++) {
				Point before;
				std::memcpy(&before, data + runs[r].first + 16 * j, 16);
				// As in TransformRing, a whole run is tested for poles before its results are
				// looked at, so both paths report the same point first.
				if (op.poles_undefined) {
					double lat = op.always_xy ? before.y : before.x;
					if (std::fabs(lat) >= 90) {
						throw InvalidInputException(
						    "cannot transform point (%s %s) from %s to %s: latitude %s has no position there",
						    std::to_string(before.x), std::to_string(before.y), source, target, std::to_string(lat));
					}
				}
			}
			for (uint32_t j = 0; j < runs[r].second; j++) {
				auto &pt = pts[next + j];
				if (!std::isfinite(pt.x) || !std::isfinite(pt.y) || std::fabs(pt.x) == HUGE_VAL) {
					Point before;
					std::memcpy(&before, data + runs[r].first + 16 * j, 16);
					throw InvalidInputException("cannot transform point (%s %s) from %s to %s", std::to_string(before.x),
					                            std::to_string(before.y), source, target);
				}
			}
			next += runs[r].second;
		}
		// Only coordinates change, so the result has the blob's size and keeps its headers and
		// counts. row starts again at this row's first point, since next has already moved past
		// them.
		auto copy = StringVector::EmptyString(result, blob.GetSize());
		auto w = copy.GetDataWriteable();
		std::memcpy(w, data, blob.GetSize());
		for (idx_t r = first_run[i]; r < first_run[i + 1]; r++) {
			std::memcpy(w + runs[r].first, &pts[row], 16 * static_cast<size_t>(runs[r].second));
			row += runs[r].second;
		}
		// Finalize comes after the last write because string_t keeps a prefix of the data. Storing
		// comes after that: up to 12 bytes live inside copy itself, such as a 9-byte empty
		// multipoint.
		copy.Finalize();
		out[i] = copy;
	}
}

// Systems may differ by row, so each row looks up its transformation and uses it up before the
// next lookup.
void TransformEach(DataChunk &args, ExpressionState &state, Vector &result) {
	bool always_xy = AlwaysXY(state);
	auto &proj = ProjThread::Get();
	TernaryExecutor::Execute<string_t, string_t, string_t, string_t>(
	    args.data[0], args.data[1], args.data[2], result, args.size(), [&](string_t wkb, string_t from, string_t to) {
		    auto g = ReadWKB(wkb.GetData(), wkb.GetSize());
		    auto source = from.GetString();
		    auto target = to.GetString();
		    auto p = proj.Transformation(source, target, always_xy);
		    TransformGeometry(p, g, source, target);
		    return StringVector::AddStringOrBlob(result, WriteWKB(g));
	    });
}

}  // namespace

void RegisterTransform(ExtensionLoader &loader) {
	loader.RegisterFunction(ScalarFunction("ST_Transform", {GeometryType(), LogicalType::VARCHAR, LogicalType::VARCHAR},
	                                       GeometryType(), Transform));
}

}  // namespace vmr_spatial
