// Statements on the operation log and the cell clocks of an attached records
// store (schema `records`).
//
// Every function here runs on a connection that the caller holds under its
// Database lock, usually inside the caller's transaction. A StoreSession
// keeps each fixed statement prepared for the length of one call (one write,
// one batch), so a batch of thousands of operations prepares each statement
// once; nothing outlives the call, so a connection swapped later is never
// touched through a stale statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/connection.h"
#include "engine/rows.h"
#include "sync/ledger.h"
#include "sync/sync_op.h"
#include "vmr/common/result.h"

namespace vmr::data {

class StoreSession {
 public:
  explicit StoreSession(const Connection& con) : con_(con) {}
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;

  const Connection& connection() const { return con_; }
  // The statement for `sql`, prepared on first use in this session.
  Result<PreparedStatement*> statement(const std::string& sql);
  // Runs a statement for its effect; the engine's changed-row count.
  Result<uint64_t> execute(const std::string& sql, const BindValues& values);
  // Runs a text of statements (BEGIN, COMMIT, ROLLBACK ...) unprepared.
  Status execute_batch(std::string_view sql) const { return con_.execute_batch(sql); }

 private:
  const Connection& con_;
  std::map<std::string, PreparedStatement, std::less<>> cache_;
};

// (hlc, device_key): a change wins a cell only when its stamp is strictly
// newer, hlc first, device_key on a tie, both compared byte by byte.
struct Stamp {
  std::string hlc;
  std::string device_key;
};
bool stamp_is_newer(std::string_view a_hlc, std::string_view a_device, std::string_view b_hlc,
                    std::string_view b_device);
inline bool stamp_is_newer(const Stamp& a, const Stamp& b) {
  return stamp_is_newer(a.hlc, a.device_key, b.hlc, b.device_key);
}

// Whether (device_key, seq) is in the log, or the read's error.
Result<bool> op_exists(StoreSession& s, std::string_view device_key, int64_t seq);
// Appends the operation to records.sync_ops with applied_at = now.
Status insert_sync_op(StoreSession& s, const SyncOp& op);
// An operation read from a row whose first columns are sync_ops' device_key,
// seq, hlc, table_name, pk and op; the caller reads `columns`.
Result<SyncOp> sync_op_without_columns(const Row& row);
// The greatest hlc of the log (none when it is empty), or the read's error:
// a stamp ticked from a log that could not be read might go backwards.
Result<std::optional<std::string>> max_op_hlc(StoreSession& s);
// max(seq) + 1 for the device (1 when it has none), or the read's error: a
// number guessed without the log might be one the device has used.
Result<int64_t> next_op_seq(StoreSession& s, std::string_view device_key);

// The stamp of one cell (none when it has none), or the read's error.
Result<std::optional<Stamp>> read_cell_clock(StoreSession& s, std::string_view table, std::string_view pk,
                                             std::string_view column);

// The six fields of a stored ledger entry (none when there is no such
// entry), or the read's error.
Result<std::optional<LedgerFields>> read_ledger_entry(StoreSession& s, std::string_view device_key,
                                                      int64_t seq);

}  // namespace vmr::data
