// Entry point of the `spatial` extension: registers the types, functions,
// the ST_Read table function and the RTREE index type, then binds every
// RTREE index the database already holds (see rtree.cpp for why).
#include "spatial.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

extern "C" {
DUCKDB_CPP_EXTENSION_ENTRY(spatial, loader) {
	using namespace vmr_spatial;
	loader.SetDescription("geometries, vector tiles and R-tree indexes");
	RegisterTypes(loader);
	RegisterScalarFunctions(loader);
	RegisterTransform(loader);
	RegisterRead(loader);
	RegisterMvt(loader);
	RegisterRTree(loader);
	RegisterTileRenderer(loader);
	BindAllRTrees(loader.GetDatabaseInstance());
}
}
