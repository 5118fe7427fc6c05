// A tiny loadable extension for the tests of extension loading. The engine
// derives the entry point from the file name, so the tests install this one
// file under the names the service looks for (spatial.duckdb_extension,
// sqlite_scanner.duckdb_extension); each entry point registers one function
// that tells which name it was loaded under.
#include "duckdb.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace {

template <const char* kName>
void loaded_as(duckdb::DataChunk&, duckdb::ExpressionState&, duckdb::Vector& result) {
  result.SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
  duckdb::ConstantVector::GetData<duckdb::string_t>(result)[0] = duckdb::StringVector::AddString(result, kName);
}

constexpr char kSpatial[] = "spatial";
constexpr char kSqlite[] = "sqlite_scanner";
constexpr char kSelf[] = "vmr_test_ext";

template <const char* kName>
void register_probe(duckdb::ExtensionLoader& loader) {
  loader.SetDescription("test probe");
  loader.RegisterFunction(
      duckdb::ScalarFunction("vmr_test_loaded_as", {}, duckdb::LogicalType::VARCHAR, loaded_as<kName>));
}

}  // namespace

extern "C" {
DUCKDB_CPP_EXTENSION_ENTRY(spatial, loader) { register_probe<kSpatial>(loader); }
DUCKDB_CPP_EXTENSION_ENTRY(sqlite_scanner, loader) { register_probe<kSqlite>(loader); }
DUCKDB_CPP_EXTENSION_ENTRY(vmr_test_ext, loader) { register_probe<kSelf>(loader); }
}
