#include "sync/apply.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sync/batch_merge.h"
#include "sync/catalogue.h"
#include "sync/collection_batch.h"
#include "sync/merge.h"
#include "sync/oplog.h"
#include "sync/receipt.h"
#include "sync/records_file.h"
#include "sync/sync_op.h"

namespace vmr::data {

namespace {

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

// The body's operations in the order they come, read a slice at a time: a
// whole JSON array, an object's `ops` array, or NDJSON lines. Each operation
// accepted passes the receipt check too, or is refused on its own.
class BodyReader {
 public:
  BodyReader(const SharedCollectionSet& collections, bool collections_only, ReceiptCheck& check,
             std::string_view body)
      : collections_(collections), collections_only_(collections_only), check_(check), body_(body) {
    if (auto whole = parse_json_text(trim(body)); whole.ok()) {
      if (whole->is_array()) {
        whole_ = std::move(whole->as_array());
        return;
      }
      if (Json* ops = whole->find("ops")) {
        if (ops->is_array()) whole_ = std::move(ops->as_array());
        else whole_.emplace();
        return;
      }
    }
  }

  // Appends the next operations to `accepted` (and what is refused to
  // `refused`) until `accepted` holds `up_to` or the body is read. An error
  // (the store could not be read for the receipt check) ends the batch.
  Status next(std::vector<SyncOp>& accepted, std::vector<std::string>& refused, size_t up_to) {
    if (whole_) {
      for (; at_ < whole_->size() && accepted.size() < up_to; ++at_) {
        const size_t before = accepted.size();
        parse_sync_op(collections_, std::move((*whole_)[at_]), accepted, refused);
        VMR_TRY(checked(before, accepted, refused));
      }
      return {};
    }
    while (at_ < body_.size() && accepted.size() < up_to) {
      size_t nl = body_.find('\n', at_);
      size_t end = nl == std::string_view::npos ? body_.size() : nl;
      std::string_view line = body_.substr(at_, end - at_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at_ = end + 1;
      if (trim(line).empty()) continue;
      const size_t before = accepted.size();
      if (auto plain = read_plain_line(line)) {
        accept_sync_op(collections_, std::move(*plain), accepted, refused);
        VMR_TRY(checked(before, accepted, refused));
        continue;
      }
      auto value = parse_json_text(line);
      if (!value.ok()) {
        refused.push_back(value.message());
        continue;
      }
      parse_sync_op(collections_, std::move(*value), accepted, refused);
      VMR_TRY(checked(before, accepted, refused));
    }
    return {};
  }
  bool done() const { return at_ >= (whole_ ? whole_->size() : body_.size()); }
  // Whether the body is one JSON value (parsed whole when the reader was made).
  bool parsed_whole() const { return whole_.has_value(); }
  // Whether anything has been read yet.
  bool started() const { return at_ > 0; }

  // Lines in the body, an upper bound of its operations.
  size_t line_bound() const {
    return whole_ ? whole_->size() : static_cast<size_t>(std::count(body_.begin(), body_.end(), '\n')) + 1;
  }

 private:
  // In a namespace without tracked tables, an operation just accepted is
  // refused unless it belongs to a collection (so `accepted` holds only
  // collection operations there).
  void keep_only_collections(std::vector<SyncOp>& accepted, std::vector<std::string>& refused) const {
    if (!collections_only_ || accepted.empty() || accepted.back().table_name.rfind("c_", 0) == 0) return;
    refused.push_back("`" + accepted.back().table_name +
                      "` is not synced in this namespace: it keeps collections, not tracked tables");
    accepted.pop_back();
  }

  // The namespace's own refusals of the operation just accepted, if any.
  Status checked(size_t before, std::vector<SyncOp>& accepted, std::vector<std::string>& refused) {
    keep_only_collections(accepted, refused);
    if (accepted.size() == before) return {};
    VMR_ASSIGN_OR_RETURN(std::optional<std::string> refusal, check_.refusal(accepted.back()));
    if (refusal) {
      refused.push_back(std::move(*refusal));
      accepted.pop_back();
    }
    return {};
  }

  const SharedCollectionSet& collections_;
  const bool collections_only_;
  ReceiptCheck& check_;
  std::string_view body_;
  std::optional<Json::Array> whole_;
  size_t at_ = 0;
};

// The order operations are applied in.
bool in_order(const SyncOp& a, const SyncOp& b) {
  if (int c = a.hlc.compare(b.hlc); c != 0) return c < 0;
  if (int c = a.device_key.compare(b.device_key); c != 0) return c < 0;
  return a.seq < b.seq;
}

bool is_collection_op(const SyncOp& op) { return op.table_name.rfind("c_", 0) == 0; }

struct Counts {
  int64_t applied = 0, conflicts = 0, skipped = 0, stale = 0, held = 0;
  int64_t total = 0;  // operations accepted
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
Result<std::optional<Counts>> merge_set_based(const std::optional<std::string>& store,
                                              const std::vector<SyncOp>& ops) {
  if (!store) return std::optional<Counts>();
  VMR_ASSIGN_OR_RETURN(std::optional<MergeCounts> merged, merge_batch_set_based(*store, ops));
  if (!merged) return std::optional<Counts>();
  return std::optional<Counts>(Counts{merged->applied, merged->conflicts, merged->skipped, merged->stale, 0, 0});
}


// What reading and merging a body slice by slice came to.
struct Streamed {
  enum Outcome {
    merged,      // the whole batch is merged: `counts`
    read_whole,  // nothing written; the body must be read whole (out of order, collection operations)
    declined,    // nothing written; the set-based merge does not suit the batch
    failed,      // nothing written; `error`
  } outcome = read_whole;
  Counts counts;
  std::string error;
};

// The batch read and merged set-based a slice at a time, so no more than a
// slice of its operations is ever held, when it comes in apply order (as a
// log is read) and holds no collection operation; any other batch leaves
// nothing written and the caller reads it whole. `slice` and `refused` are
// the caller's, reused. A body that is one JSON value is already held whole,
// so slices would save nothing: it is left to the caller, unread.
Streamed merge_streamed(const std::optional<std::string>& store, BodyReader& reader, std::vector<SyncOp>& slice,
                        std::vector<std::string>& refused) {
  Streamed out;
  if (reader.parsed_whole() || !store) return out;
  std::unique_ptr<SetBasedMerge> merge;  // rolls back unless committed
  SyncOp last;                           // the keys of the last operation merged
  int64_t total = 0;
  slice.reserve(std::min(kMergeSlice, reader.line_bound()));
  while (!reader.done()) {
    slice.clear();
    if (Status st = reader.next(slice, refused, kMergeSlice); !st.ok()) {
      out.outcome = Streamed::failed;
      out.error = st.message();
      return out;
    }
    if (slice.empty()) continue;
    if (std::any_of(slice.begin(), slice.end(), is_collection_op)) return out;
    if (!std::is_sorted(slice.begin(), slice.end(), in_order) || (total > 0 && in_order(slice.front(), last)))
      return out;
    if (!merge) {
      auto opened = SetBasedMerge::open(*store);
      if (!opened.ok()) {
        out.outcome = Streamed::failed;
        out.error = opened.message();
        return out;
      }
      merge = std::move(*opened);
    }
    auto added = merge->add(slice);
    if (!added.ok() || !*added) {
      out.outcome = added.ok() ? Streamed::declined : Streamed::failed;
      if (!added.ok()) out.error = added.message();
      return out;
    }
    last.hlc = slice.back().hlc;
    last.device_key = slice.back().device_key;
    last.seq = slice.back().seq;
    total += static_cast<int64_t>(slice.size());
  }
  if (merge) {
    if (Status st = merge->commit(); !st.ok()) {
      out.outcome = Streamed::failed;
      out.error = st.message();
      return out;
    }
    const MergeCounts& n = merge->counts();
    out.counts = Counts{n.applied, n.conflicts, n.skipped, n.stale, 0, 0};
  }
  out.counts.total = total;
  out.outcome = Streamed::merged;
  return out;
}

}  // namespace

Result<Json> apply_sync_batch(const SharedDatabase& db, std::string_view body,
                              const CollectionBatchFactory& make_collection_batch, BatchMergePath path) {
  if (auto bad = utf8_error(body)) return make_error(*bad);
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  SharedCollectionSet collections;
  if (auto loaded = load_collections(guard.state()); loaded.ok()) collections = *loaded;

  StoreSession session(guard.connection());
  std::vector<SyncOp> ops;
  std::vector<std::string> refused;
  std::optional<Counts> counts;
  bool set_based = path != BatchMergePath::per_operation;
  const bool collections_only = guard.state().managed_records && !guard.state().tracked_tables;
  ReceiptCheck check(guard.state(), collections);
  std::optional<BodyReader> reader(std::in_place, collections, collections_only, check, body);
  std::optional<std::string> store;
  if (set_based) {
    store = attached_records_file(guard.connection());
    const Streamed streamed = merge_streamed(store, *reader, ops, refused);
    switch (streamed.outcome) {
      case Streamed::merged:
        counts = streamed.counts;
        break;
      case Streamed::read_whole:
        break;
      case Streamed::declined:
        set_based = false;
        break;
      case Streamed::failed:
        if (path == BatchMergePath::set_based) return make_error(streamed.error);
        log_line("sync: set-based merge failed (" + streamed.error + "); merging one operation at a time");
        set_based = false;
        break;
    }
  }

  if (!counts) {
    ops.clear();
    refused.clear();
    if (reader->started()) {
      check.restart();
      reader.emplace(collections, collections_only, check, body);
    }
    ops.reserve(reader->line_bound());
    VMR_TRY(reader->next(ops, refused, SIZE_MAX));
    // A log read in order needs no sort (nor the sort's copy of the batch).
    if (!std::is_sorted(ops.begin(), ops.end(), in_order)) std::stable_sort(ops.begin(), ops.end(), in_order);
    std::unique_ptr<CollectionBatch> coll;
    if (std::any_of(ops.begin(), ops.end(), is_collection_op)) {
      if (!make_collection_batch) return make_error("collection operations reached a store wired without collections");
      VMR_ASSIGN_OR_RETURN(coll, make_collection_batch(guard.state(), session, collections));
    }
    // Collection operations take their own merge, one at a time.
    if (!coll && set_based && (path == BatchMergePath::set_based || ops.size() >= kSetBasedFrom)) {
      auto merged = merge_set_based(store, ops);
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
    counts->total = static_cast<int64_t>(ops.size());
  }
  const auto [applied, conflicts, skipped, stale, held, total] = *counts;

  Json::Object report;
  report.emplace("applied", Json(static_cast<long long>(applied)));
  report.emplace("conflicts", Json(static_cast<long long>(conflicts)));
  report.emplace("held", Json(static_cast<long long>(held)));
  report.emplace("ok", Json(true));
  report.emplace("rejected", strings_to_json_array(refused));
  report.emplace("skipped", Json(static_cast<long long>(skipped)));
  report.emplace("stale", Json(static_cast<long long>(stale)));
  report.emplace("total", Json(static_cast<long long>(total)));
  return Json(std::move(report));
}

}  // namespace vmr::data
