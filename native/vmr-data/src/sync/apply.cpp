#include "sync/apply.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sync/batch_merge.h"
#include "sync/catalogue.h"
#include "sync/collection_batch.h"
#include "sync/merge.h"
#include "sync/oplog.h"
#include "sync/sync_op.h"

namespace vmr::data {

namespace {

std::atomic<BatchMergePath> merge_path{BatchMergePath::automatic};

// The set-based merge is the faster one from a single operation on (it reads
// and writes the file directly; one at a time runs several engine statements
// per operation); an empty batch needs neither.
constexpr size_t kSetBasedFrom = 1;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// An NDJSON line of the usual shape, read straight into an operation: one
// object holding each of the seven members at most once, strings where
// strings belong, seq an integer, columns an object. None for any other line,
// which the general reader then reads (and refuses as it always has).
std::optional<SyncOp> read_plain_line(std::string_view line) {
  static constexpr std::string_view kMembers[] = {"columns", "device_key", "hlc", "op", "pk", "seq", "table_name"};
  JsonCursor c(line, false);
  if (!c.enter().ok()) return std::nullopt;
  if (!c.consume('{') || c.peek() == '}') return std::nullopt;
  SyncOp op;
  unsigned seen = 0;
  for (;;) {
    auto key = c.read_string();
    if (!key.ok() || !c.read_colon().ok()) return std::nullopt;
    size_t member = 0;
    while (member < std::size(kMembers) && kMembers[member] != *key) ++member;
    if (member == std::size(kMembers) || (seen & (1u << member))) return std::nullopt;
    seen |= 1u << member;
    if (member == 0) {
      if (c.peek() != '{') return std::nullopt;
      auto columns = c.read_value();
      if (!columns.ok()) return std::nullopt;
      op.columns = std::move(columns->as_object());
    } else if (member == 5) {
      const char first = c.peek();
      if (first != '-' && (first < '0' || first > '9')) return std::nullopt;
      auto seq = c.read_value();
      if (!seq.ok()) return std::nullopt;
      auto v = seq->get_i64();
      if (!v) return std::nullopt;
      op.seq = *v;
    } else {
      if (c.peek() != '"') return std::nullopt;
      auto text = c.read_string();
      if (!text.ok()) return std::nullopt;
      std::string& field = member == 1 ? op.device_key : member == 2 ? op.hlc : member == 3 ? op.op
                                                      : member == 4 ? op.pk : op.table_name;
      field = std::move(*text);
    }
    if (c.consume(',')) continue;
    if (!c.consume('}')) return std::nullopt;
    break;
  }
  c.leave();
  if (!c.finish().ok()) return std::nullopt;
  return op;
}

void parse_body(const SharedCollectionSet& collections, std::string_view body,
                std::vector<SyncOp>& accepted, std::vector<std::string>& refused) {
  if (auto whole = parse_json_text(trim(body)); whole.ok()) {
    if (whole->is_array()) {
      accepted.reserve(accepted.size() + whole->as_array().size());
      for (auto& v : whole->as_array()) parse_sync_op(collections, std::move(v), accepted, refused);
      return;
    }
    if (Json* ops = whole->find("ops")) {
      if (ops->is_array()) {
        accepted.reserve(accepted.size() + ops->as_array().size());
        for (auto& v : ops->as_array()) parse_sync_op(collections, std::move(v), accepted, refused);
      }
      return;
    }
  }
  accepted.reserve(accepted.size() + static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (trim(line).empty()) continue;
    if (auto plain = read_plain_line(line)) {
      accept_sync_op(collections, std::move(*plain), accepted, refused);
      continue;
    }
    auto value = parse_json_text(line);
    if (!value.ok()) {
      refused.push_back(value.message());
      continue;
    }
    parse_sync_op(collections, std::move(*value), accepted, refused);
  }
}

struct Counts {
  int64_t applied = 0, conflicts = 0, skipped = 0, stale = 0, held = 0;
};

// The batch one operation at a time, inside the caller's transaction.
Result<Counts> merge_each(StoreSession& session, CollectionBatch* coll, const std::vector<SyncOp>& ops) {
  Counts n;
  for (const SyncOp& op : ops) {
    Result<ApplyOutcome> outcome = ApplyOutcome();
    if (coll && op.table_name.rfind("c_", 0) == 0) {
      outcome = coll->apply(op);
    } else {
      outcome = apply_sync_op(session, op);
    }
    if (!outcome.ok()) return outcome.error();
    const std::string& o = *outcome;
    if (o == "stale") ++n.stale;
    else if (o == "conflict") ++n.conflicts;
    else if (o == "skipped") ++n.skipped;
    else if (o == "held") ++n.held;
    else ++n.applied;
  }
  return n;
}

// The batch set-based, in a transaction of its own on the records file;
// none, with nothing written, when the store or the batch does not suit
// that path. An error leaves nothing of the batch either.
Result<std::optional<Counts>> merge_set_based(StoreSession& session, const std::vector<SyncOp>& ops) {
  const std::optional<std::string> store = records_sqlite_path(session);
  if (!store) return std::optional<Counts>();
  VMR_ASSIGN_OR_RETURN(std::optional<MergeCounts> merged, merge_batch_set_based(*store, ops));
  if (!merged) return std::optional<Counts>();
  return std::optional<Counts>(Counts{merged->applied, merged->conflicts, merged->skipped, merged->stale, 0});
}

}  // namespace

namespace {
CollectionBatchFactory& factory_slot() {
  static CollectionBatchFactory f;
  return f;
}
}  // namespace

void set_collection_batch_factory(CollectionBatchFactory factory) { factory_slot() = std::move(factory); }
const CollectionBatchFactory& collection_batch_factory() { return factory_slot(); }

void set_batch_merge_path(BatchMergePath path) { merge_path.store(path); }

Result<Json> apply_sync_batch(const SharedDatabase& db, std::string_view body) {
  if (auto bad = utf8_error(body)) return make_error(*bad);
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  SharedCollectionSet collections;
  if (auto loaded = load_collections(guard.state()); loaded.ok()) collections = *loaded;

  std::vector<SyncOp> ops;
  std::vector<std::string> refused;
  parse_body(collections, body, ops, refused);
  const auto in_order = [](const SyncOp& a, const SyncOp& b) {
    if (int c = a.hlc.compare(b.hlc); c != 0) return c < 0;
    if (int c = a.device_key.compare(b.device_key); c != 0) return c < 0;
    return a.seq < b.seq;
  };
  // A log read in order needs no sort (nor the sort's copy of the batch).
  if (!std::is_sorted(ops.begin(), ops.end(), in_order)) std::stable_sort(ops.begin(), ops.end(), in_order);

  StoreSession session(guard.connection());
  const auto is_collection_op = [](const SyncOp& op) { return op.table_name.rfind("c_", 0) == 0; };
  std::unique_ptr<CollectionBatch> coll;
  if (std::any_of(ops.begin(), ops.end(), is_collection_op)) {
    if (const auto& make = collection_batch_factory()) {
      VMR_ASSIGN_OR_RETURN(coll, make(guard.state(), session, collections));
    } else {
      // Without the collections area nothing can keep them: refuse them.
      std::vector<SyncOp> kept;
      for (SyncOp& op : ops) {
        if (!is_collection_op(op)) {
          kept.push_back(std::move(op));
        } else if (Status st = check_collection_op(nullptr, std::string_view(op.table_name).substr(2), op.op);
                   !st.ok()) {
          refused.push_back(st.message());
        }
      }
      ops = std::move(kept);
    }
  }

  // Collection operations take their own merge, one at a time.
  const BatchMergePath path = merge_path.load();
  std::optional<Counts> counts;
  if (!coll &&
      (path == BatchMergePath::set_based || (path == BatchMergePath::automatic && ops.size() >= kSetBasedFrom))) {
    auto merged = merge_set_based(session, ops);
    if (merged.ok()) {
      counts = *merged;
    } else if (path == BatchMergePath::set_based) {
      return merged.error();
    } else {
      // Nothing of it remains: one operation at a time reports the failure
      // as that path always has, or applies the batch.
      log_line("sync: set-based merge failed (" + merged.message() + "); merging one operation at a time");
    }
  }
  if (!counts) {
    VMR_TRY(session.execute_batch("BEGIN TRANSACTION"));
    auto each = merge_each(session, coll.get(), ops);
    if (each.ok() && coll) {
      if (Status st = coll->finish(); !st.ok()) each = st.error();
    }
    if (!each.ok()) {
      (void)session.execute_batch("ROLLBACK");
      return each.error();
    }
    if (Status st = session.execute_batch("COMMIT"); !st.ok()) {
      // A failed COMMIT must not leave the transaction open for the next user.
      (void)session.execute_batch("ROLLBACK");
      return st.error();
    }
    if (coll) coll->committed();
    counts = *each;
  }
  const auto [applied, conflicts, skipped, stale, held] = *counts;

  Json::Object report;
  report.emplace("applied", Json(static_cast<long long>(applied)));
  report.emplace("conflicts", Json(static_cast<long long>(conflicts)));
  report.emplace("held", Json(static_cast<long long>(held)));
  report.emplace("ok", Json(true));
  report.emplace("rejected", strings_to_json_array(refused));
  report.emplace("skipped", Json(static_cast<long long>(skipped)));
  report.emplace("stale", Json(static_cast<long long>(stale)));
  report.emplace("total", Json(static_cast<long long>(ops.size())));
  return Json(std::move(report));
}

}  // namespace vmr::data
