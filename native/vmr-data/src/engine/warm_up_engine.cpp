// The engine's buffer memory, read from its buffer manager.
#include <exception>

#include "engine/engine_internals.h"
#include "engine/warm_up.h"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/storage/buffer_manager.hpp"

namespace vmr::data {

Result<EngineBufferMemory> engine_buffer_memory(const Connection& con) {
  // An error here counts as full memory in the warm-up's loop, which then ends instead of reading
  // on blindly.
  if (!con.is_open()) return make_error("the connection is closed");
  try {
    // The buffer manager belongs to the database instance, so blocks loaded through its other
    // connections count too.
    auto& buffers = duckdb::BufferManager::GetBufferManager(*engine_connection(con.get()).context);
    return EngineBufferMemory{static_cast<uint64_t>(buffers.GetUsedMemory()),
                              static_cast<uint64_t>(buffers.GetMaxMemory())};
  } catch (const std::exception& e) {
    // DuckDB exceptions can carry their text as JSON in what(); ErrorData unpacks the readable
    // message.
    return make_error(duckdb::ErrorData(e).Message());
  }
}

}  // namespace vmr::data
