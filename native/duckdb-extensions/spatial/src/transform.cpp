// ST_Transform(geometry, source CRS, target CRS) through PROJ. Each thread
// keeps its own PROJ context and its transformations by (source, target,
// axis order); a point PROJ cannot transform is an error, never inf or NaN.
#include "spatial.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

#include <proj.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>

namespace vmr_spatial {

using namespace duckdb;

namespace {

class ProjThread {
public:
	ProjThread() {
		ctx_ = proj_context_create();
		proj_log_level(ctx_, PJ_LOG_NONE);
		proj_context_set_enable_network(ctx_, 0);
	}
	~ProjThread() {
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
		if (always_xy) {
			PJ *normal = proj_normalize_for_visualization(ctx_, p);
			proj_destroy(p);
			if (!normal) throw InvalidInputException("cannot transform from %s to %s: no x/y axis order", from, to);
			p = normal;
		}
		if (cache_.size() > 64) {
			for (auto &e : cache_) proj_destroy(e.second.pj);
			cache_.clear();
		}
		Op op {p, geographic_source && !geographic_target, always_xy};
		cache_.emplace(key, op);
		return op;
	}

private:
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
	std::vector<Point> before = ring;
	auto p = op.pj;
	if (op.poles_undefined) {
		for (auto &pt : ring) {
			double lat = op.always_xy ? pt.y : pt.x;
			if (std::fabs(lat) >= 90) {
				throw InvalidInputException("cannot transform point (%s %s) from %s to %s: latitude %s has no position there",
				                            std::to_string(pt.x), std::to_string(pt.y), from, to, std::to_string(lat));
			}
		}
	}
	proj_errno_reset(p);
	proj_trans_generic(p, PJ_FWD, &ring[0].x, sizeof(Point), ring.size(), &ring[0].y, sizeof(Point), ring.size(),
	                   nullptr, 0, 0, nullptr, 0, 0);
	for (idx_t i = 0; i < ring.size(); i++) {
		if (!std::isfinite(ring[i].x) || !std::isfinite(ring[i].y) || std::fabs(ring[i].x) == HUGE_VAL) {
			throw InvalidInputException("cannot transform point (%s %s) from %s to %s", std::to_string(before[i].x),
			                            std::to_string(before[i].y), from, to);
		}
	}
}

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

void Transform(DataChunk &args, ExpressionState &state, Vector &result) {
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
