// A QueryResult leaves the service as JSON rows with column descriptors or as
// one Arrow IPC stream (metadata V5, uncompressed). The result is taken from
// the engine in Arrow form (the C data interface); the JSON rows and the IPC
// stream are written from those arrays here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/arrow_batches.h"
#include "core/rows.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct CollectedBatches {
  SharedSchema schema;
  std::vector<RecordBatch> batches;
};

// The bytes the buffers of one Arrow array hold (its children and
// dictionary included), read from the schema's formats and the offsets.
uint64_t arrow_array_bytes(const ArrowSchema& schema, const ArrowArray& array);

// The most bytes of Arrow data one reply may carry: an eighth of the memory
// budget, so that the reply and its encodings (IPC stream, base64, JSON text)
// stay well inside the budget together.
uint64_t reply_byte_bound();

// Fetches the chunks of the executed result and converts them with the
// result's Arrow options: all of them, or with `max_rows` only the first
// `max_rows` rows (the rest of a streaming result is never computed). A
// result whose batches pass `max_bytes` fails as soon as they do, with
// "this result is larger than <n> bytes, the most one reply carries — select
// fewer rows or columns".
Result<CollectedBatches> collect_arrow_batches(duckdb_result* result,
                                               std::optional<uint64_t> max_rows = std::nullopt,
                                               std::optional<uint64_t> max_bytes = std::nullopt);

// The display text of one Arrow field's type ("Int64", "Utf8", "List(Int32)").
std::string arrow_type_display(const ArrowSchema& field);
// [{"name","type"}...] in column order.
Json column_descriptors(const ArrowSchema& schema);
// One JSON object per row, row order kept across batches; NULLs leave their
// key out.
Result<std::vector<Json>> batches_to_json_rows(const ArrowSchema& schema,
                                               const std::vector<RecordBatch>& batches);
// The same rows written straight to one compact JSON array text, byte for
// byte what write_json_value writes for batches_to_json_rows' values, without
// a value tree per row.
Result<std::string> batches_to_json_rows_text(const ArrowSchema& schema,
                                              const std::vector<RecordBatch>& batches);
// The bytes of one Arrow IPC stream: schema, dictionaries, batches, end mark.
Result<std::string> batches_to_arrow_ipc(const ArrowSchema& schema,
                                         const std::vector<RecordBatch>& batches);

struct QueryResult;
// The query reply of the command channel: JSON form for format "json", else
// the Arrow form with the stream in base64.
Result<Json> query_reply_json_form(const QueryResult& result);
Result<Json> query_reply_arrow_form(const QueryResult& result);

}  // namespace vmr::data
