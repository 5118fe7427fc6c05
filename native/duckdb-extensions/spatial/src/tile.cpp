// The tile renderer of vmr_spatial/tile_renderer.hpp: the tile statement's
// plan done by hand on the calling thread. The RTREE index gives the
// candidate row ids, the table fetches them by id, and each row goes through
// the same steps as in the statement: the exact ST_Intersects with the
// prepared envelope, ST_AsMVTGeom, then the ST_AsMVT encoder. A statement
// runs as several pipelines that the engine's worker threads pick up one by
// one; for a tile, those hand-offs cost more than the work.
#include "spatial.hpp"
#include "vmr_spatial/tile_renderer.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/duck_table_entry.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/table/scan_state.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/transaction/local_storage.hpp"

namespace vmr_spatial {

using namespace duckdb;

namespace {

bool RenderInTransaction(ClientContext &context, const TileQuery &q, std::string &tile) {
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

	Box filter;
	filter.min_x = q.filter[0];
	filter.min_y = q.filter[1];
	filter.max_x = q.filter[2];
	filter.max_y = q.filter[3];
	if (filter.Empty()) return false;
	auto envelope = EnvelopeWKB(q.filter[0], q.filter[1], q.filter[2], q.filter[3]);
	// GEOS's side of the test, prepared once a geometry reaches past the
	// envelope.
	std::unique_ptr<PreparedSide> side;
	vector<row_t> rows;
	if (!SearchRTree(context, table, "geom", filter, rows)) return false;

	Box bounds;
	bounds.min_x = q.bounds[0];
	bounds.min_y = q.bounds[1];
	bounds.max_x = q.bounds[2];
	bounds.max_y = q.bounds[3];
	MVTLayerBuilder layer(q.layer, static_cast<uint32_t>(q.extent), names, member_types, "geom", "fid");
	DataChunk chunk;
	chunk.Initialize(Allocator::Get(context), fetch_types, MaxValue<idx_t>(1, MinValue<idx_t>(rows.size(), STANDARD_VECTOR_SIZE)));
	ColumnFetchState fetch_state;
	std::vector<UnifiedVectorFormat> members(names.size());
	idx_t geom = names.size() - 1;
	for (idx_t next = 0; next < rows.size();) {
		if (context.interrupted) throw InterruptException();
		auto n = MinValue<idx_t>(STANDARD_VECTOR_SIZE, rows.size() - next);
		Vector ids(LogicalType::ROW_TYPE, reinterpret_cast<data_ptr_t>(rows.data() + next));
		next += n;
		chunk.Reset();
		// Rows this transaction cannot see are left out.
		storage.Fetch(transaction, chunk, fetch_columns, ids, n, fetch_state);
		for (idx_t c = 0; c < members.size(); c++) chunk.data[c].ToUnifiedFormat(chunk.size(), members[c]);
		auto wkbs = UnifiedVectorFormat::GetData<string_t>(members[geom]);
		for (idx_t i = 0; i < chunk.size(); i++) {
			auto gi = members[geom].sel->get_index(i);
			if (!members[geom].validity.RowIsValid(gi)) continue;
			auto &wkb = wkbs[gi];
			// ST_Intersects(geom, envelope), decoding the geometry only once:
			// a geometry inside the envelope meets it.
			auto box = WKBBounds(wkb.GetData(), wkb.GetSize());
			if (box.Empty() || !filter.Intersects(box)) continue;
			auto g = ReadWKB(wkb.GetData(), wkb.GetSize());
			if (!filter.Contains(box)) {
				bool decided = false;
				bool meets = RectangleIntersects(filter, g, decided);
				if (!decided) {
					// GEOS refuses the geometry: its error, as the statement gives it.
					if (!side) side = std::make_unique<PreparedSide>(string_t(envelope.data(), static_cast<uint32_t>(envelope.size())));
					meets = side->Intersects(g);
				}
				if (!meets) continue;
			}
			Geometry tiled;
			if (!MVTGeometry(g, bounds, q.extent, q.buffer, true, tiled)) continue;
			layer.Add(tiled, members, i);
		}
	}
	tile = layer.Finish();
	return true;
}

class DirectTileRenderer : public TileRenderer {
public:
	bool Render(ClientContext &context, const TileQuery &query, std::string &tile) override {
		// As at the start of a statement: an interrupt meant for an earlier
		// one is forgotten.
		context.interrupted = false;
		bool answered = false;
		context.RunFunctionInTransaction([&]() { answered = RenderInTransaction(context, query, tile); });
		return answered;
	}
};

}  // namespace

void RegisterTileRenderer(ExtensionLoader &loader) {
	loader.GetDatabaseInstance().GetObjectCache().Put(TileRenderer::ObjectType(),
	                                                  make_shared_ptr<DirectTileRenderer>());
}

}  // namespace vmr_spatial
