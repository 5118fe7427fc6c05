// The tile renderer the `spatial` extension leaves in its database's object
// cache when it loads, for a host program linked to the same DuckDB library
// to call on one of its connections:
//
//   auto r = duckdb::ObjectCache::GetObjectCache(context)
//                .Get<vmr_spatial::TileRenderer>(vmr_spatial::TileRenderer::ObjectType());
//
// Render gives the bytes of this statement with the query's values, on the
// calling thread, without planning it or handing it to the engine's workers:
//
//   WITH cand AS MATERIALIZED (
//       SELECT <columns>, geom FROM <table>
//       WHERE ST_Intersects(geom, ST_MakeEnvelope(<filter>)))
//   SELECT ST_AsMVT(t, <layer>, <extent>, 'geom', 'fid') FROM (
//       SELECT <columns>, ST_AsMVTGeom(geom, ST_Extent(ST_MakeEnvelope(<bounds>)), <extent>, <buffer>, true) AS geom
//       FROM cand) t WHERE t.geom IS NOT NULL
//
// This header is shared by the extension and its host; it names DuckDB types
// only.
#pragma once

#include "duckdb/main/client_context.hpp"
#include "duckdb/storage/object_cache.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vmr_spatial {

struct TileQuery {
	std::string table;                 // a table of the connection's search path
	std::string layer;                 // the name written into the tile
	std::vector<std::string> columns;  // selected before geom, "fid" among them
	double filter[4];                  // the ST_Intersects envelope: min x, min y, max x, max y
	double bounds[4];                  // the tile's square, same order
	int32_t extent = 4096;
	int32_t buffer = 64;
	// Large geometries, once read and decoded for a tile, are kept for later
	// tiles of the same `generation`, up to `geometry_cache_bytes` over all
	// tables (0 keeps none). The caller moves the generation on whenever
	// anything may have written to the database, before that write commits,
	// and reads it before the render's transaction begins; a render of an
	// older generation than the latest one seen neither reads nor keeps
	// geometries. (A row's geometry cannot change under its row id while the
	// RTREE index covers it: the engine turns an UPDATE of an indexed column
	// into a delete and an insert.)
	uint64_t generation = 0;
	uint64_t geometry_cache_bytes = 0;
	// The most bytes the tile's working geometry and features may hold at
	// once; past it the render fails with an out-of-memory error (0: the
	// database's memory limit).
	uint64_t work_bytes = 0;
	// The generation as it stands now. It is read again once the render's
	// transaction has begun: if it has moved since `generation` was read, a
	// write (a table made anew under the same name, say) may have committed
	// in between and be seen by this render, so kept geometries are neither
	// read nor kept. Without it nothing is kept.
	std::function<uint64_t()> current_generation;
};

class TileRenderer : public duckdb::ObjectCacheEntry {
public:
	static std::string ObjectType() {
		return "vmr_spatial_tile_renderer";
	}
	std::string GetObjectType() override {
		return ObjectType();
	}
	// Runs in the connection's transaction (an auto-commit one when none is
	// open) under its context lock; an interrupt of the connection stops it
	// with DuckDB's interrupt error. False, with `tile` untouched, when it
	// cannot answer for the statement (the table is missing or not DuckDB's,
	// holds no RTREE index on `geom`, a column is missing, or the transaction
	// has rows of its own in the table): the caller then runs the statement.
	// Errors are DuckDB exceptions, the ones the statement would raise.
	virtual bool Render(duckdb::ClientContext &context, const TileQuery &query, std::string &tile) = 0;
};

}  // namespace vmr_spatial
