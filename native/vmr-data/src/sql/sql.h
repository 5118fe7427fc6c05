// Client SQL: one statement a client sends as a JSON parameters object, run
// against one Database under the service's statement rules and the query
// watchdog.
//
// The rules are enforced twice: by text before anything runs (leading
// keyword after white space and comments, one statement, no extension or
// attachment commands, no SQLite scanner functions) and by the type of the
// prepared statement. Reads without `write` run inside a read-only
// transaction that is always rolled back, and no transaction a client
// statement leaves open survives the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/rows.h"
#include "output/arrow_batches.h"
#include "vmr/common/byte_buffer.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

inline constexpr uint64_t QUERY_ROW_BOUND = 50000;

struct QueryResult {
  std::vector<RecordBatch> batches;
  Json columns = Json::array();  // column descriptors, in column order
  SharedSchema schema;
  uint64_t count = 0;
  bool truncated = false;
};

// JSON params -> bind values: null, boolean, BIGINT for integers in i64, DOUBLE
// for every other number, VARCHAR for strings, VARCHAR holding the compact
// JSON text for arrays and objects.
BindValue json_to_sql_value(const Json& value);
BindValues json_params_to_values(const Json* params);

class ResultSink;
// Takes the database lock itself: the caller must not hold it. The result's
// batches go to `sink` as they stream (the QueryResult has none of them).
Result<QueryResult> run_query_into(const SharedDatabase& db, const Json& params, ResultSink& sink);
// The same, keeping every batch in the QueryResult.
Result<QueryResult> run_query(const SharedDatabase& db, const Json& params);

enum class ReplyForm {
  JsonRows,     // body: the rows' JSON array; fields: count, format, schema, truncated
  ArrowIpc,     // body: the IPC stream; fields: bytes, format, rows, schema, truncated
  ArrowBase64,  // body: the IPC stream's base64; the same fields
};

struct QueryReply {
  Json fields = Json::object();
  ByteBuffer body;
  bool truncated = false;
};

// Runs one client query (run_query's rules) and writes its reply while the
// result streams.
Result<QueryReply> run_query_reply(const SharedDatabase& db, const Json& params, ReplyForm form);

enum class OutputChoice { Json, Arrow };
// The HTTP body is head + body + tail: the JSON reply object around its
// rows, or the raw Arrow IPC stream (head and tail empty).
struct HttpQueryReply {
  std::string head;
  ByteBuffer body;
  std::string tail;
  bool truncated = false;
  size_t size() const { return head.size() + body.size() + tail.size(); }
};
// The HTTP query route: refuses `write` without write permission, then
// run_query, then the JSON reply object or the raw Arrow IPC stream.
Result<HttpQueryReply> run_query_for_http(const SharedDatabase& db, const Json& body,
                                          OutputChoice output, bool write_permission);

// Text helpers of the statement rules, exposed for tests.
std::string normalize_sql(std::string_view sql);        // comments cut, trimmed, trailing ';' removed
std::string leading_keyword(std::string_view text);     // lower-cased; "" when none
// The leading keyword after skipping white space, "(" and SQL comments
// (line and block comments).
std::string leading_keyword_after_comments(std::string_view text);

}  // namespace vmr::data
