#include "sql/sql.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "engine/query_watchdog.h"
#include "engine/statement_check.h"
#include "limits/limits.h"
#include "output/result_stream.h"
#include "vmr/common/text.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace {

constexpr std::array<std::string_view, 5> REFUSED_LEADING_WORDS = {"force", "attach", "detach", "install", "load"};
constexpr std::array<std::string_view, 3> REFUSED_TABLE_FUNCTIONS = {"sqlite_scan", "sqlite_query", "sqlite_attach"};
constexpr std::array<std::string_view, 9> READ_ONLY_LEADING_WORDS = {
    "select", "with", "show", "from", "table", "pragma", "explain", "describe", "summarize"};
constexpr std::array<std::string_view, 4> BOUNDABLE_LEADING_WORDS = {"select", "with", "from", "table"};
constexpr std::array<std::string_view, 8> UNBOUNDED_MARKERS = {"limit", "count(", "sum(", "avg(",
                                                               "min(", "max(", "group by", "distinct"};
constexpr std::array<std::string_view, 4> WRITE_TARGET_PREFIXES = {"insert into ", "insert or replace into ",
                                                                   "update ", "delete from "};

template <size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

size_t space_len(std::string_view s, size_t at) { return unicode_space_len(s, at); }
std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view strip_trailing_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

// Skips white space, "(" and comments from `at`; returns the new position.
size_t skip_noise(std::string_view s, size_t at, bool comments) {
  while (at < s.size()) {
    size_t n = space_len(s, at);
    if (n) {
      at += n;
    } else if (s[at] == '(') {
      ++at;
    } else if (comments && s.substr(at, 2) == "--") {
      size_t nl = s.find('\n', at);
      at = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (comments && s.substr(at, 2) == "/*") {
      // Block comments nest in the engine's grammar.
      int depth = 0;
      while (at < s.size()) {
        if (s.substr(at, 2) == "/*") {
          ++depth;
          at += 2;
        } else if (s.substr(at, 2) == "*/") {
          at += 2;
          if (--depth == 0) break;
        } else {
          ++at;
        }
      }
    } else {
      break;
    }
  }
  return at;
}

std::string keyword_at(std::string_view s, size_t at, bool comments) {
  size_t end = at;
  while (end < s.size() && space_len(s, end) == 0 && s[end] != '(') {
    if (comments && (s.substr(end, 2) == "--" || s.substr(end, 2) == "/*")) break;
    ++end;
  }
  return lower(s.substr(at, end - at));
}

Error quoted_word_error(std::string_view k, std::string_view tail) {
  std::string msg;
  msg.reserve(k.size() + tail.size() + 2);
  msg.push_back('`');
  msg.append(k);
  msg.push_back('`');
  msg.append(tail);
  return make_error(std::move(msg));
}

Error refused_word(std::string_view k) {
  return quoted_word_error(k, " is not allowed: extensions and attachments are vmr-data's own");
}

Error not_read_only(std::string_view k) {
  return quoted_word_error(k, " is not a read-only statement — pass write: true to run it");
}

// Prepares exactly one statement without running anything: a text the
// engine splits into several statements is refused (preparing such a text
// would run all but the last). The statement rules that need the parsed
// statement are decided here, before anything is planned; the read-only rule
// of the leading keyword comes after them, so a statement that is never
// allowed is named as such and not sent off to pass `write`.
// A client statement once its rules passed: prepared, or already started
// (`ran`: the engine's state, the result in the caller's duckdb_result).
struct Started {
  std::optional<PreparedStatement> stmt;
  std::optional<duckdb_state> ran;
};

// With `run_values` (a read), a statement that takes parameters is planned
// with them and started at once (Connection::run_with_values): preparing it
// first would plan it twice, once without and once with the values.
Result<Started> prepare_single(const Connection& con, const std::string& text, const ClientSqlPolicy& policy,
                               const std::string& k, const BindValues* run_values, duckdb_result* out) {
  const bool text_read_only = policy.write || member(READ_ONLY_LEADING_WORDS, k);
  duckdb_extracted_statements extracted = nullptr;
  idx_t n = duckdb_extract_statements(con.get(), text.c_str(), &extracted);
  struct Guard {
    duckdb_extracted_statements* e;
    ~Guard() { duckdb_destroy_extracted(e); }
  } guard{&extracted};
  if (n == 0) {
    if (!text_read_only) return not_read_only(k);
    const char* e = extracted ? duckdb_extract_statements_error(extracted) : nullptr;
    return make_error(e && *e ? e : "query needs sql");
  }
  if (n != 1) return make_error("one statement per query");
  if (auto refusal = refuse_parsed_statement(extracted, 0, policy, k)) return *refusal;
  if (!text_read_only) return not_read_only(k);
  if (run_values) {
    if (auto ran = con.run_with_values(extracted, 0, *run_values, true, out)) return Started{std::nullopt, ran};
  }
  duckdb_prepared_statement stmt = nullptr;
  if (duckdb_prepare_extracted_statement(con.get(), extracted, 0, &stmt) != DuckDBSuccess) {
    const char* e = stmt ? duckdb_prepare_error(stmt) : nullptr;
    std::string msg = e ? e : "could not prepare the statement";
    if (stmt) duckdb_destroy_prepare(&stmt);
    return make_error(std::move(msg));
  }
  return Started{PreparedStatement(stmt), std::nullopt};
}

}  // namespace

std::string normalize_sql(std::string_view sql) {
  std::string joined;
  size_t start = 0;
  bool first = true;
  while (start < sql.size()) {
    size_t nl = sql.find('\n', start);
    std::string_view line = sql.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? sql.size() : nl + 1;
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    size_t dash = line.find("--");
    if (dash != std::string_view::npos) line = line.substr(0, dash);
    if (!first) joined += '\n';
    joined.append(line);
    first = false;
  }
  return std::string(strip_trailing_semicolons(trim(joined)));
}

std::string leading_keyword(std::string_view text) { return keyword_at(text, skip_noise(text, 0, false), false); }

std::string leading_keyword_after_comments(std::string_view text) {
  return keyword_at(text, skip_noise(text, 0, true), true);
}

BindValue json_to_sql_value(const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: return BindValue::null();
    case Json::Type::Bool: return BindValue::boolean(v.as_bool());
    case Json::Type::Int: return BindValue::bigint(v.as_int());
    case Json::Type::UInt:
      if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return BindValue::bigint(static_cast<int64_t>(v.as_uint()));
      return BindValue::dbl(static_cast<double>(v.as_uint()));
    case Json::Type::Float: return BindValue::dbl(v.as_double());
    case Json::Type::String: return BindValue::text(v.as_string());
    default: return BindValue::text(to_json_text(v));
  }
}

BindValues json_params_to_values(const Json* params) {
  BindValues out;
  if (!params || !params->is_array()) return out;
  for (const auto& v : params->as_array()) out.push_back(json_to_sql_value(v));
  return out;
}

Result<QueryResult> run_query_into(const SharedDatabase& db, const Json& params, ResultSink& sink) {
  // The rules that read only the text (its presence, NUL characters, one
  // statement, refused keywords and table functions) run before the lock.
  const Json* sql_json = params.find("sql");
  if (!sql_json || !sql_json->is_string()) return make_error("query needs sql");
  const std::string& raw = sql_json->as_string();
  // The engine reads the text up to its first NUL: what it would run is not
  // what the rules below checked.
  if (raw.find('\0') != std::string::npos) return make_error("sql must not hold a NUL character");
  const Json* write_json = params.find("write");
  const bool write = write_json && write_json->is_bool() && write_json->as_bool();

  const std::string c = normalize_sql(raw);
  if (c.empty()) return make_error("query needs sql");
  if (c.find(';') != std::string::npos) return make_error("one statement per query");
  // The leading keyword is read past comments, so a comment cannot hide it.
  const std::string k = leading_keyword_after_comments(c);
  if (k.empty()) return make_error("query needs sql");
  if (member(REFUSED_LEADING_WORDS, k)) return refused_word(k);
  const std::string lc = lower(c);
  for (auto fn : REFUSED_TABLE_FUNCTIONS) {
    if (lc.find(fn) != std::string::npos) {
      return quoted_word_error(fn, " is not allowed: the records store is attached by vmr-data itself");
    }
  }
  // The read-only rule of the leading keyword is applied with the parsed
  // statement (prepare_single), after the rules that refuse it in any case.
  BindValues values = json_params_to_values(params.find("params"));

  // The database lock. A read may run beside other statements on a free
  // connection of the read pool when the main connection's session holds
  // nothing that connection would lack: no temporary objects (a client's or
  // an attached Parquet file's view) and no reseeded random numbers; its
  // session settings are made the main connection's. A write committed
  // before the read began is visible there as well. Otherwise the lock is
  // held to the end and the statement runs on the main connection.
  VMR_ASSIGN_OR_RETURN(DatabaseGuard main_guard, db->lock());
  std::optional<DatabaseGuard> guard(std::move(main_guard));
  if (lower(raw).find("setseed") != std::string::npos) (*guard)->session_seeded = true;
  std::optional<Reader> reader = [&]() -> std::optional<Reader> {
    if (write || (*guard)->session_seeded || !(*guard)->readers) return std::nullopt;
    if (guard->connection().holds_session_objects()) return std::nullopt;
    return (*guard)->readers->try_pick();
  }();
  if (reader) reader->connection().copy_session_settings(guard->connection());
  const bool managed_records = (*guard)->managed_records;
  const bool file_writes_refused = (*guard)->file_writes_refused;
  if (reader) guard.reset();
  const Connection& con = reader ? reader->connection() : guard->connection();

  const std::string_view trimmed_raw = strip_trailing_semicolons(trim(raw));
  if (managed_records) {
    if (write) {
      return make_error(
          "managed records accept writes only through the tracked records API; use a separate namespace for scratch SQL");
    }
    if (trimmed_raw.find(';') != std::string_view::npos) {
      return make_error("managed records queries accept exactly one statement");
    }
  }

  // A file holding RTREE indexes must not be written without the spatial
  // extension: the engine hangs on the second write to such a table and
  // fails fatally on any checkpoint.
  if (write && (*guard)->spatial.writes_refused) return make_error(*(*guard)->spatial.writes_refused);

  // Every read runs in a read-only transaction that is always rolled back,
  // so nothing a read does (a writing CTE, EXPLAIN ANALYZE of a write) can
  // persist.
  if (!write) VMR_TRY(con.begin_read_only());

  // A write empties the tile cache unless it targets the records store,
  // whose tables no tile reads.
  if (write) {
    std::string w = lower(trim(raw));
    std::optional<std::string> target;
    for (auto prefix : WRITE_TARGET_PREFIXES) {
      if (w.rfind(prefix, 0) == 0) {
        std::string_view rest = trim(std::string_view(w).substr(prefix.size()));
        size_t end = 0;
        while (end < rest.size() && space_len(rest, end) == 0 && rest[end] != '(') ++end;
        target = std::string(rest.substr(0, end));
        break;
      }
    }
    bool records_target = target && (target->rfind("records.", 0) == 0 || target->rfind("\"records\".", 0) == 0);
    if (!records_target) (*guard)->tiles->clear();
  }

  // A plain read (a leading keyword that can be bounded, none of the markers
  // of a statement that needs every row) is bounded to QUERY_ROW_BOUND rows.
  // The statement runs as sent and its result streams; collecting stops
  // after the bound, so the engine never computes the rows past it.
  // (Wrapping the text in an outer SELECT ... LIMIT would cost a second plan
  // on every small read, rename duplicate column names, and let a text close
  // the wrapper's parenthesis early.)
  bool bounded = false;
  if (!write) {
    std::string l = lower(raw);
    bounded = member(BOUNDABLE_LEADING_WORDS, leading_keyword_after_comments(l));
    for (auto m : UNBOUNDED_MARKERS) {
      if (l.find(m) != std::string::npos) bounded = false;
    }
  }

  // Prepare, bind, run and stream the result under the query watchdog; a
  // failure is worded as the time-out or the plan check's refusal when one
  // of those caused it.
  Watchdog watchdog = start_query_watchdog(con, watchdog_seconds(time_limits().statement));
  auto timeout_or = [&](std::string msg) {
    if (watchdog.fired()) {
      return make_error("this query ran longer than " + std::to_string(watchdog.timeout_s()) + "s and was interrupted");
    }
    return make_error(std::move(msg));
  };
  const ClientSqlPolicy policy{write, !file_writes_refused};
  PlanCheckScope plan_check(con, policy);
  auto plan_refused_or = [&](std::string msg) {
    if (auto r = plan_check.refusal()) return make_error(*r);
    return timeout_or(std::move(msg));
  };
  Result<QueryResult> outcome = [&]() -> Result<QueryResult> {
    duckdb_result res;
    auto started = prepare_single(con, raw, policy, k, write ? nullptr : &values, &res);
    if (!started.ok()) return plan_refused_or(started.message());
    duckdb_state state;
    if (started->ran) {
      state = *started->ran;
    } else {
      PreparedStatement& stmt = *started->stmt;
      Status bound = bind_json_params(stmt, values);
      if (!bound.ok()) return timeout_or(bound.message());
      // A read streams: its chunks are converted as the engine produces them
      // instead of after a full copy of the result, and a bounded read stops
      // the engine at the bound. Every chunk is fetched before the read's
      // transaction ends below.
      state = write ? duckdb_execute_prepared(stmt.get(), &res) : duckdb_execute_prepared_streaming(stmt.get(), &res);
    }
    if (state != DuckDBSuccess) {
      const char* e = duckdb_result_error(&res);
      std::string msg = e ? e : "could not execute the statement";
      duckdb_destroy_result(&res);
      return plan_refused_or(std::move(msg));
    }
    auto streamed = stream_arrow_batches(
        &res, sink, bounded ? std::optional<uint64_t>(QUERY_ROW_BOUND) : std::nullopt, reply_byte_bound());
    duckdb_destroy_result(&res);
    if (!streamed.ok()) return timeout_or(streamed.message());
    QueryResult qr;
    qr.schema = std::move(streamed->schema);
    qr.columns = column_descriptors(*qr.schema);
    qr.count = streamed->rows;
    qr.truncated = bounded && qr.count >= QUERY_ROW_BOUND;
    return qr;
  }();
  watchdog.finish();
  // A client never leaves a transaction open on the shared connection: ours
  // is rolled back, and so is any the statement itself left behind (after a
  // write there is normally none, and the call only finds that out).
  (void)con.rollback();
  return outcome;
}

Result<QueryResult> run_query(const SharedDatabase& db, const Json& params) {
  CollectingSink sink;
  VMR_ASSIGN_OR_RETURN(QueryResult result, run_query_into(db, params, sink));
  result.batches = std::move(sink.batches);
  return result;
}

Result<QueryReply> run_query_reply(const SharedDatabase& db, const Json& params, ReplyForm form) {
  QueryReply reply;
  std::unique_ptr<ResultSink> sink;
  ArrowStreamSink* arrow = nullptr;
  if (form == ReplyForm::JsonRows) {
    sink = std::make_unique<JsonRowsSink>(reply.body);
  } else {
    auto a = std::make_unique<ArrowStreamSink>(reply.body, form == ReplyForm::ArrowBase64);
    arrow = a.get();
    sink = std::move(a);
  }
  VMR_ASSIGN_OR_RETURN(QueryResult result, run_query_into(db, params, *sink));
  Json fields = Json::object();
  if (form == ReplyForm::JsonRows) {
    fields.set("count", result.count);
    fields.set("format", "json");
  } else {
    fields.set("bytes", arrow->stream_bytes());
    fields.set("format", "arrow");
    fields.set("rows", result.count);
  }
  fields.set("schema", std::move(result.columns));
  fields.set("truncated", result.truncated);
  reply.fields = std::move(fields);
  reply.truncated = result.truncated;
  return reply;
}

Result<HttpQueryReply> run_query_for_http(const SharedDatabase& db, const Json& body, OutputChoice output,
                                          bool write_permission) {
  const Json* w = body.find("write");
  if (w && w->is_bool() && w->as_bool() && !write_permission) {
    return make_error("a write needs a token carrying this namespace `rw`");
  }
  const bool json = output == OutputChoice::Json;
  VMR_ASSIGN_OR_RETURN(QueryReply q, run_query_reply(db, body, json ? ReplyForm::JsonRows : ReplyForm::ArrowIpc));
  HttpQueryReply reply;
  reply.truncated = q.truncated;
  if (json) std::tie(reply.head, reply.tail) = object_text_around(q.fields, "rows", false);
  reply.body = std::move(q.body);
  return reply;
}

}  // namespace vmr::data
