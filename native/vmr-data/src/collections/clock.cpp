#include "collections/clock.h"

#include "engine/rows.h"
#include "sync/catalogue.h"
#include "sync/hlc.h"
#include "sync/sync_op.h"

namespace vmr::data {

namespace {

Result<std::optional<std::string>> one_optional_text(StoreSession& s, const std::string& sql,
                                                     const BindValues& values) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement * stmt, s.statement(sql));
  VMR_ASSIGN_OR_RETURN(RowCursor rows, query_rows_with_params(*stmt, values));
  VMR_ASSIGN_OR_RETURN(auto row, rows_next(rows));
  if (!row) return std::optional<std::string>();
  return row->opt_text(0);
}

}  // namespace

Result<std::optional<std::string>> read_collection_clock(StoreSession& s) {
  VMR_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                       one_optional_text(s, "SELECT last FROM records.coll_clock WHERE id = 1", {}));
  if (stored && !is_collection_stamp(*stored)) stored.reset();
  // Only log rows at or above the stored clock can raise it; the log is read
  // from there, and whole only when no clock is stored yet.
  std::optional<std::string> newest;
  if (stored) {
    VMR_ASSIGN_OR_RETURN(newest, one_optional_text(s, "SELECT max(hlc) FROM records.sync_ops WHERE hlc >= ?",
                                                   {BindValue::text(*stored)}));
  } else {
    VMR_ASSIGN_OR_RETURN(newest, one_optional_text(s, "SELECT max(hlc) FROM records.sync_ops", {}));
  }
  if (newest && !is_collection_stamp(*newest)) {
    // A tracked operation with a stamp of another shape sorts above the
    // rest: take the newest one of the exact shape instead.
    VMR_ASSIGN_OR_RETURN(newest, one_optional_text(s,
                                                   "SELECT max(hlc) FROM records.sync_ops WHERE hlc >= ? AND "
                                                   "regexp_full_match(hlc, '[0-9]{13}-[0-9]{5}')",
                                                   {BindValue::text(stored.value_or(""))}));
  }
  if (stored && (!newest || *newest < *stored)) return stored;
  return newest;
}

Status write_collection_clock(StoreSession& s, const std::optional<std::string>& clock) {
  if (!clock) return {};
  VMR_ASSIGN_OR_RETURN(uint64_t changed,
                       s.execute("UPDATE records.coll_clock SET last = ? WHERE id = 1", {BindValue::text(*clock)}));
  if (changed == 0) VMR_TRY(s.execute("INSERT INTO records.coll_clock VALUES (1, ?)", {BindValue::text(*clock)}));
  return {};
}

Result<std::string> next_collection_stamp_at(uint64_t now_ms, std::optional<std::string>& clock) {
  std::optional<std::string_view> last;
  if (clock && parse_hlc(*clock)) last = *clock;
  std::string next = hlc_tick(now_ms, last);
  // At the top the tick saturates and would hand out the same stamp again.
  if (clock && last && !(*clock < next)) return make_error(kClockSaturated);
  clock = next;
  return next;
}

Result<std::string> next_collection_stamp(std::optional<std::string>& clock) {
  return next_collection_stamp_at(unix_ms_now(), clock);
}

}  // namespace vmr::data
