// The tile renderer of vmr_spatial/tile_renderer.hpp: the tile statement's
// plan done by hand on the calling thread. The RTREE index gives the
// candidate row ids, the table fetches them by id, and each row goes through
// the same steps as in the statement: the exact ST_Intersects with the
// envelope, ST_AsMVTGeom, then the ST_AsMVT encoder. A statement runs as
// several pipelines that the engine's worker threads pick up one by one; for
// a tile, those hand-offs cost more than the work.
//
// Each row's geometry goes through its steps before its other columns are
// fetched: only the rows that give a feature are fetched whole, so rows that
// give nothing (bounds that only graze the tile, lines shorter than a tile
// unit) cost no reads of their columns' storage. The features keep the order
// of the statement's rows.
//
// Large geometries (country outlines of megabytes) are kept decoded, with the
// bounds of their members, for the later tiles of the caller's generation:
// their rows are then fetched without them, and the members far from a tile
// are left out of its steps. The cache belongs to the renderer, that is to
// one database instance; nothing of it is written to disk.
#include "spatial.hpp"
#include "vmr_spatial/tile_renderer.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/duck_table_entry.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/storage/buffer_manager.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/table/scan_state.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/transaction/local_storage.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace vmr_spatial {

using namespace duckdb;

namespace {

// Geometries at least this long in WKB are kept between tiles; shorter ones
// cost less to read again than to look up.
constexpr idx_t kCachedWKBBytes = 1024;

// A decoded geometry with the bounds the tile steps need: the WKB bounds
// (the exterior's, for polygons) that ST_Intersects starts from, and each
// point, line string and polygon member with the bounds of all its rings.
struct CachedGeometry {
	Geometry geometry;
	Box box;
	bool well_formed = true;  // GEOS would build it (see RectangleIntersects)
	int dim = -1;
	struct Member {
		const Geometry *geometry;
		Box box;
	};
	std::vector<Member> members;  // depth first, empty ones left out
	Box whole;                    // the bounds of all members
	idx_t bytes = 0;

	CachedGeometry(Geometry decoded, const Box &wkb_box) : geometry(std::move(decoded)), box(wkb_box) {
		dim = geometry.Dimension();
		Collect(geometry);
		bytes = sizeof(*this) + members.capacity() * sizeof(Member);
		CountBytes(geometry);
		well_formed = GeosAccepts(geometry);
	}
	CachedGeometry(const CachedGeometry &) = delete;
	CachedGeometry &operator=(const CachedGeometry &) = delete;

private:
	void Collect(const Geometry &g) {
		if (g.kind <= POLYGON) {
			if (g.IsEmpty()) return;
			Box b;
			for (auto &ring : g.rings) {
				for (auto &p : ring) b.Add(p.x, p.y);
			}
			members.push_back({&g, b});
			whole.Add(b);
			return;
		}
		for (auto &p : g.parts) Collect(p);
	}
	void CountBytes(const Geometry &g) {
		bytes += g.rings.capacity() * sizeof(std::vector<Point>) + g.parts.capacity() * sizeof(Geometry);
		for (auto &ring : g.rings) bytes += ring.capacity() * sizeof(Point) + 16;
		for (auto &p : g.parts) CountBytes(p);
	}
};

using GeometryRef = std::shared_ptr<const CachedGeometry>;

// Decoded geometries by table and row id, for one generation at a time,
// least recently used out first past the byte budget. Shared by the
// renders of all connections.
class GeometryCache {
public:
	// The kept geometry of each of `rows` (null where none).
	void Find(uint64_t generation, const std::string &table, const vector<row_t> &rows, std::vector<GeometryRef> &out) {
		out.assign(rows.size(), nullptr);
		std::lock_guard<std::mutex> guard(mu_);
		if (!Current(generation)) return;
		auto t = tables_.find(table);
		if (t == tables_.end()) return;
		for (idx_t i = 0; i < rows.size(); i++) {
			auto it = t->second.find(rows[i]);
			if (it == t->second.end()) continue;
			out[i] = it->second.entry;
			lru_.splice(lru_.end(), lru_, it->second.lru);
		}
	}
	void Put(uint64_t generation, idx_t budget, const std::string &table, row_t row, GeometryRef entry) {
		if (entry->bytes > budget) return;
		std::lock_guard<std::mutex> guard(mu_);
		if (!Current(generation)) return;
		auto known = tables_.find(table);
		if (known != tables_.end() && known->second.count(row)) return;
		// Room first: evicting may drop this table's map when it empties.
		while (bytes_ + entry->bytes > budget && !lru_.empty()) Evict();
		auto t = tables_.try_emplace(table).first;
		bytes_ += entry->bytes;
		lru_.emplace_back(&t->first, row);
		t->second.emplace(row, Slot {std::move(entry), std::prev(lru_.end())});
	}

private:
	using Lru = std::list<std::pair<const std::string *, row_t>>;
	struct Slot {
		GeometryRef entry;
		Lru::iterator lru;
	};

	// Whether `generation` is the latest; a newer one drops everything.
	bool Current(uint64_t generation) {
		if (generation < generation_) return false;
		if (generation > generation_) {
			tables_.clear();
			lru_.clear();
			bytes_ = 0;
			generation_ = generation;
		}
		return true;
	}
	void Evict() {
		auto [table, row] = lru_.front();
		lru_.pop_front();
		auto t = tables_.find(*table);
		auto it = t->second.find(row);
		bytes_ -= it->second.entry->bytes;
		t->second.erase(it);
		if (t->second.empty()) tables_.erase(t);
	}

	std::mutex mu_;
	uint64_t generation_ = 0;
	std::unordered_map<std::string, std::unordered_map<row_t, Slot>> tables_;
	Lru lru_;  // least recently used first
	idx_t bytes_ = 0;
};

// What one row's geometry gives the tile: a point, or a geometry.
struct TiledRow {
	row_t row;
	bool is_point = false;
	Point point;
	Geometry geometry;

	idx_t Bytes() const {
		idx_t n = sizeof(*this);
		Count(geometry, n);
		return n;
	}

private:
	static void Count(const Geometry &g, idx_t &n) {
		n += g.rings.capacity() * sizeof(std::vector<Point>) + g.parts.capacity() * sizeof(Geometry);
		for (auto &ring : g.rings) n += ring.capacity() * sizeof(Point);
		for (auto &p : g.parts) Count(p, n);
	}
};

// One tile's steps after the index search, row by row.
class TileBuilder {
public:
	TileBuilder(const TileQuery &q, const std::vector<std::string> &names, const std::vector<LogicalType> &member_types)
	    : q_(q), layer_(q.layer, static_cast<uint32_t>(q.extent), names, member_types, "geom", "fid") {
		filter_.min_x = q.filter[0];
		filter_.min_y = q.filter[1];
		filter_.max_x = q.filter[2];
		filter_.max_y = q.filter[3];
		bounds_.min_x = q.bounds[0];
		bounds_.min_y = q.bounds[1];
		bounds_.max_x = q.bounds[2];
		bounds_.max_y = q.bounds[3];
		// Members whose tile units miss the buffered square by a unit or more
		// give nothing (see MVTGeometryOfMembers).
		double ux = (bounds_.max_x - bounds_.min_x) / q.extent;
		double uy = (bounds_.max_y - bounds_.min_y) / q.extent;
		double bx = ux * q.buffer, by = uy * q.buffer;
		near_.min_x = bounds_.min_x - bx - ux;
		near_.max_x = bounds_.max_x + bx + ux;
		near_.min_y = bounds_.min_y - by - uy;
		near_.max_y = bounds_.max_y + by + uy;
	}

	const Box &Filter() const {
		return filter_;
	}

	// The tile geometry of a row whose geometry is the WKB `wkb`; false when
	// the row gives no feature.
	bool TileWKB(const string_t &wkb, TiledRow &out) {
		TileWork::CheckNow(countdown_);
		Point point;
		if (PlainPoint(wkb, point)) {
			// The same steps without building geometries: a point meets the
			// envelope when its box does.
			out.is_point = true;
			return filter_.min_x <= point.x && point.x <= filter_.max_x && filter_.min_y <= point.y &&
			       point.y <= filter_.max_y && MVTPoint(point, bounds_, q_.extent, q_.buffer, out.point);
		}
		// ST_Intersects(geom, envelope), decoding the geometry only once: a
		// geometry inside the envelope meets it.
		auto box = WKBBounds(wkb.GetData(), wkb.GetSize());
		if (box.Empty() || !filter_.Intersects(box)) return false;
		auto g = ReadWKB(wkb.GetData(), wkb.GetSize());
		if (!filter_.Contains(box) && !Meets(g)) return false;
		TileWork::Check();
		return MVTGeometry(g, bounds_, q_.extent, q_.buffer, true, out.geometry);
	}

	// The same for a row whose geometry was decoded before.
	bool TileCached(const CachedGeometry &c, TiledRow &out) {
		TileWork::Check();
		if (c.box.Empty() || !filter_.Intersects(c.box)) return false;
		if (!filter_.Contains(c.box)) {
			if (!c.well_formed) {
				if (!Meets(c.geometry)) return false;
			} else {
				bool meets = false;
				for (auto &m : c.members) {
					if (!filter_.Intersects(m.box)) continue;
					bool decided = true;
					if (filter_.Contains(m.box) || RectangleIntersects(filter_, *m.geometry, decided)) {
						meets = true;
						break;
					}
				}
				if (!meets) return false;
			}
		}
		std::vector<const Geometry *> near;
		for (auto &m : c.members) {
			if (m.geometry->Dimension() == c.dim && near_.Intersects(m.box)) near.push_back(m.geometry);
		}
		return !near.empty() &&
		       MVTGeometryOfMembers(near, c.dim, c.whole, bounds_, q_.extent, q_.buffer, true, out.geometry);
	}

	// Row `i` of `members` (its geometry member ignored) as the feature of `t`.
	void Add(const TiledRow &t, const std::vector<UnifiedVectorFormat> &members, idx_t i) {
		if (t.is_point) {
			layer_.AddPoint(t.point, members, i);
		} else {
			layer_.Add(t.geometry, members, i);
		}
	}

	std::string Finish() {
		return layer_.Finish();
	}

private:
	// A 2D little-endian point with finite coordinates, the common case,
	// read straight from its 21 bytes (anything else goes the general way).
	static bool PlainPoint(const string_t &wkb, Point &point) {
		if (wkb.GetSize() != 21) return false;
		auto data = wkb.GetData();
		uint32_t type;
		memcpy(&type, data + 1, 4);
		if (data[0] != 1 || type != POINT) return false;
		memcpy(&point.x, data + 5, 8);
		memcpy(&point.y, data + 13, 8);
		return std::isfinite(point.x) && std::isfinite(point.y);
	}

	bool Meets(const Geometry &g) {
		bool decided = false;
		bool meets = RectangleIntersects(filter_, g, decided);
		if (decided) return meets;
		// GEOS refuses the geometry: its error, as the statement gives it.
		if (!side_) {
			auto envelope = EnvelopeWKB(q_.filter[0], q_.filter[1], q_.filter[2], q_.filter[3]);
			side_ = std::make_unique<PreparedSide>(string_t(envelope.data(), static_cast<uint32_t>(envelope.size())));
		}
		return side_->Intersects(g);
	}

	const TileQuery &q_;
	Box filter_, bounds_, near_;
	MVTLayerBuilder layer_;
	std::unique_ptr<PreparedSide> side_;
	idx_t countdown_ = 0;
};

bool RenderInTransaction(ClientContext &context, GeometryCache &cache, const TileQuery &q, std::string &tile) {
	auto entry = Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA, q.table,
	                                                  OnEntryNotFound::RETURN_NULL);
	if (!entry || !entry->IsDuckTable()) return false;
	auto &table = entry->Cast<DuckTableEntry>();
	auto &storage = table.GetStorage();
	auto &transaction = DuckTransaction::Get(context, table.catalog);
	// Rows this transaction added live outside the index.
	if (LocalStorage::Get(transaction).Find(storage)) return false;

	// The row of the statement: the columns, then the tile geometry.
	std::vector<std::string> names = q.columns;
	names.push_back("geom");
	vector<StorageIndex> fetch_columns;
	vector<LogicalType> fetch_types;
	std::vector<LogicalType> member_types;
	for (idx_t i = 0; i < names.size(); i++) {
		if (!table.ColumnExists(names[i])) return false;
		auto &def = table.GetColumn(names[i]);
		if (def.Generated()) return false;
		fetch_columns.emplace_back(def.StorageOid());
		fetch_types.push_back(def.Type());
		member_types.push_back(i + 1 < names.size() ? def.Type() : GeometryType());
	}
	if (fetch_types.back().id() != LogicalTypeId::BLOB) return false;

	TileBuilder builder(q, names, member_types);
	if (builder.Filter().Empty()) return false;
	vector<row_t> rows;
	if (!SearchRTree(context, table, "geom", builder.Filter(), rows)) return false;

	// Rows with a kept geometry are fetched without it.
	// The transaction has begun (its snapshot is fixed): kept geometries
	// hold for it only if no write moved the generation since it was read.
	bool caching = q.geometry_cache_bytes > 0 && q.current_generation && q.current_generation() == q.generation;
	std::string cache_key = table.ParentCatalog().GetName() + "." + table.schema.name + "." + table.name;
	std::vector<GeometryRef> kept;
	if (caching) cache.Find(q.generation, cache_key, rows, kept);
	vector<row_t> fresh, known;
	std::vector<GeometryRef> known_geometries;
	for (idx_t i = 0; i < rows.size(); i++) {
		if (caching && kept[i]) {
			known.push_back(rows[i]);
			known_geometries.push_back(std::move(kept[i]));
		} else {
			fresh.push_back(rows[i]);
		}
	}

	// Fetches `ids` in chunks with `columns` (the row id last when `with_ids`)
	// and hands each chunk to `take`. Fetch leaves out the rows this
	// transaction cannot see.
	idx_t geom = names.size() - 1;
	std::vector<UnifiedVectorFormat> members(names.size());
	ColumnFetchState fetch_state;
	auto fetch = [&](const vector<row_t> &ids, vector<StorageIndex> columns, vector<LogicalType> types, bool with_ids,
	                 const std::function<void(DataChunk &)> &take) {
		if (ids.empty()) return;
		if (with_ids) {
			columns.emplace_back();  // the row id
			types.push_back(LogicalType::ROW_TYPE);
		}
		DataChunk chunk;
		chunk.Initialize(Allocator::Get(context), types, MinValue<idx_t>(ids.size(), STANDARD_VECTOR_SIZE));
		for (idx_t next = 0; next < ids.size();) {
			if (context.interrupted) throw InterruptException();
			auto n = MinValue<idx_t>(STANDARD_VECTOR_SIZE, ids.size() - next);
			Vector id_vector(LogicalType::ROW_TYPE, reinterpret_cast<data_ptr_t>(const_cast<row_t *>(ids.data() + next)));
			next += n;
			chunk.Reset();
			storage.Fetch(transaction, chunk, columns, id_vector, n, fetch_state);
			take(chunk);
		}
	};

	// The other columns of the rows that gave a feature, added in row order:
	// every column but the geometry, whose place the row ids take (the
	// builder does not read it).
	vector<StorageIndex> plain_columns(fetch_columns.begin(), fetch_columns.end() - 1);
	vector<LogicalType> plain_types(fetch_types.begin(), fetch_types.end() - 1);
	std::vector<TiledRow> pending;
	// What the rows waiting for their columns hold, counted as tile work.
	struct PendingBytes {
		idx_t held = 0;
		void Add(idx_t bytes) {
			TileWork::Charge(bytes);
			held += bytes;
		}
		void Clear() {
			TileWork::Release(held);
			held = 0;
		}
		~PendingBytes() {
			Clear();
		}
	} pending_bytes;
	auto add_pending = [&]() {
		vector<row_t> ids;
		ids.reserve(pending.size());
		for (auto &t : pending) ids.push_back(t.row);
		idx_t at = 0;
		fetch(ids, plain_columns, plain_types, true, [&](DataChunk &chunk) {
			for (idx_t c = 0; c < members.size(); c++) chunk.data[c].ToUnifiedFormat(chunk.size(), members[c]);
			auto fetched = FlatVector::GetData<row_t>(chunk.data[geom]);
			for (idx_t i = 0; i < chunk.size(); i++) {
				while (pending[at].row != fetched[i]) at++;  // rows it cannot see were left out
				builder.Add(pending[at], members, i);
			}
		});
		pending.clear();
		pending_bytes.Clear();
	};
	auto keep = [&](TiledRow &&t) {
		pending_bytes.Add(t.Bytes());
		pending.push_back(std::move(t));
	};

	// The fresh rows: their geometries (with their row ids) first.
	vector<StorageIndex> geom_column {fetch_columns.back()};
	vector<LogicalType> geom_type {fetch_types.back()};
	fetch(fresh, geom_column, geom_type, true, [&](DataChunk &chunk) {
		UnifiedVectorFormat wkb_format;
		chunk.data[0].ToUnifiedFormat(chunk.size(), wkb_format);
		auto wkbs = UnifiedVectorFormat::GetData<string_t>(wkb_format);
		auto ids = FlatVector::GetData<row_t>(chunk.data[1]);
		for (idx_t i = 0; i < chunk.size(); i++) {
			auto gi = wkb_format.sel->get_index(i);
			if (!wkb_format.validity.RowIsValid(gi)) continue;
			auto &wkb = wkbs[gi];
			TiledRow t;
			t.row = ids[i];
			if (!caching || wkb.GetSize() < kCachedWKBBytes) {
				if (builder.TileWKB(wkb, t)) keep(std::move(t));
				continue;
			}
			auto decoded = std::make_shared<const CachedGeometry>(ReadWKB(wkb.GetData(), wkb.GetSize()),
			                                                      WKBBounds(wkb.GetData(), wkb.GetSize()));
			if (builder.TileCached(*decoded, t)) keep(std::move(t));
			cache.Put(q.generation, q.geometry_cache_bytes, cache_key, ids[i], decoded);
		}
		add_pending();
	});

	// The kept ones, then.
	for (idx_t k = 0; k < known.size(); k++) {
		TiledRow t;
		t.row = known[k];
		if (builder.TileCached(*known_geometries[k], t)) keep(std::move(t));
		if (pending.size() == STANDARD_VECTOR_SIZE) add_pending();
	}
	add_pending();
	tile = builder.Finish();
	return true;
}

class DirectTileRenderer : public TileRenderer {
public:
	bool Render(ClientContext &context, const TileQuery &query, std::string &tile) override {
		// As at the start of a statement: an interrupt meant for an earlier
		// one is forgotten.
		context.interrupted = false;
		TileWork work(context.interrupted, query.work_bytes ? query.work_bytes
		                                                    : BufferManager::GetBufferManager(context).GetMaxMemory());
		bool answered = false;
		context.RunFunctionInTransaction([&]() { answered = RenderInTransaction(context, cache_, query, tile); });
		return answered;
	}

private:
	GeometryCache cache_;
};

}  // namespace

void RegisterTileRenderer(ExtensionLoader &loader) {
	loader.GetDatabaseInstance().GetObjectCache().Put(TileRenderer::ObjectType(),
	                                                  make_shared_ptr<DirectTileRenderer>());
}

}  // namespace vmr_spatial
