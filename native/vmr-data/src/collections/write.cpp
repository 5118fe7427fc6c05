/*
 * Turns one write request into log operations and applies them as a single transaction. Under the
 * database lock, write_collection finds the declaration, reads the clock and the next number, has
 * build_ops check and number the writes, applies the operations in order and stores the clock
 * before COMMIT. The first refused write rolls all of them back. The kept row copies move forward,
 * and followers are told, only after COMMIT has succeeded.
 */
#include "collections/write.h"

#include <vector>

#include "collections/apply.h"
#include "collections/clock.h"
#include "collections/declarations.h"
#include "collections/feed.h"
#include "collections/row_cache.h"
#include "engine/rows.h"
#include "sync/device_key.h"
#include "vmr/common/files.h"

namespace vmr::data {

// Texts come out without quotes, so the key 7 and the key "7" are the same row key. Arrays recurse
// without brackets: [1,[2,3],null] gives "1,2,3,", the null leaving an empty last part.
std::string json_value_text(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->as_string();
  if (v->is_array()) {
    std::string out;
    bool first = true;
    for (const Json& e : v->as_array()) {
      if (!first) out += ",";
      first = false;
      out += json_value_text(&e);
    }
    return out;
  }
  if (v->is_object()) return "[object Object]";
  return canonical_json(*v);
}

namespace {

// An explicit null counts as absent, so {"pk": null} is handled like a write without pk.
const Json* member(const Json& o, std::string_view key) {
  const Json* m = o.find(key);
  return m && !m->is_null() ? m : nullptr;
}

// The request's writes as operations numbered from `seq`, stamped from
// `clock`; the first refused write is the error.
Result<std::vector<SyncOp>> build_ops(const CollectionDecl& decl, std::string_view name, const Json::Array& writes,
                                      const std::string& device_key, int64_t seq,
                                      std::optional<std::string>& clock) {
  const std::string key_field = decl.key.value_or("id");
  const std::string n(name);

  // The whole request is scanned first, because whether a group is generated depends on all its
  // writes: one non-null group anywhere turns generation off.
  size_t appends = 0;
  bool any_group = false;
  for (const Json& w : writes) {
    const Json* op = w.find("op");
    if (op && op->is_string() && op->as_string() == "append") ++appends;
    if (member(w, "group")) any_group = true;
  }
  std::optional<std::string> generated;
  // Two or more appends of one request thus share a group. With device key "d" and first number 7
  // it is "g:d:7".
  if (!any_group && appends >= 2) generated = "g:" + device_key + ":" + std::to_string(seq);

  std::vector<SyncOp> ops;
  for (const Json& w : writes) {
    const Json* opv = w.find("op");
    const std::string op = opv && opv->is_string() ? opv->as_string() : std::string();
    if (decl.policy == CollectionPolicy::lww && op == "append") return make_error(n + " is an lww collection: put, not append");
    if (decl.policy != CollectionPolicy::lww && (op == "put" || op == "remove"))
      return make_error(n + " is " + (decl.policy == CollectionPolicy::append ? "an append" : "a content") +
                        " collection: rows never change");
    // The two checks above word the common mistakes; any other op, including a missing one (read
    // as an empty text), is left to this check.
    VMR_TRY(check_op_for_policy(decl.policy, op));
    std::optional<Json::Object> doc;
    if (const Json* d = member(w, "doc")) {
      if (!d->is_object()) return make_error("`doc` must be an object");
      doc = d->as_object();
    }
    std::optional<std::string> given;
    if (const Json* p = member(w, "pk")) given = json_value_text(p);
    std::string pk;
    switch (decl.policy) {
      case CollectionPolicy::append:
        // The number is this write's own, as seq is raised further down and once per write. With
        // device key "d" and first number 7, a third write without pk gets "d:9".
        pk = given ? *given : device_key + ":" + std::to_string(seq);
        break;
      case CollectionPolicy::content:
        if (!doc) return make_error(n + ": a content row needs its `doc`");
        // The key is derived from the document alone, so writing an equal document again addresses
        // the same row.
        pk = canonical_json_sha256(Json(*doc));
        if (given && *given != pk) return make_error(n + ": a content row's key is the hash of its doc, not the one given");
        break;
      case CollectionPolicy::lww: {
        std::optional<std::string> doc_key;
        if (doc) {
          auto f = doc->find(key_field);
          if (f != doc->end() && !f->second.is_null()) doc_key = json_value_text(&f->second);
        }
        // Both sides are compared in text form: pk "7" agrees with a doc holding the number 7.
        if (given && doc_key && *given != *doc_key)
          return make_error(n + ": `pk` " + *given + " and the doc's \"" + key_field + "\" " + *doc_key + " disagree");
        pk = given ? *given : doc_key.value_or("");
        if (pk.empty()) return make_error(n + ": a row needs its key \"" + key_field + "\"");
        // A doc without its key field gets the key as text, so that the stored document names its
        // own row.
        if (doc && doc->find(key_field) == doc->end()) doc->emplace(key_field, Json(pk));
        break;
      }
    }
    if (op != "remove" && !doc) return make_error(n + ": `" + op + "` needs a `doc`");
    std::optional<std::string> group;
    if (const Json* g = w.find("group"); g && g->is_string()) {
      group = g->as_string();
    } else {
      group = generated;
    }
    SyncOp o;
    o.device_key = device_key;
    o.seq = seq++;
    VMR_ASSIGN_OR_RETURN(o.hlc, next_collection_stamp(clock));
    o.table_name = "c_" + n;
    o.pk = std::move(pk);
    o.op = op;
    // The document is moved out here, so the key hash and the checks that read it have to come
    // before this line.
    if (doc) o.columns.emplace("doc", Json(std::move(*doc)));
    // A group is carried by appends only; one given with another op is left out of the operation.
    if (op == "append" && group) o.columns.emplace("group", Json(*group));
    ops.push_back(std::move(o));
  }

  return ops;
}

}  // namespace

Result<Json> write_collection(const SharedDatabase& db, std::string_view name, const Json& body) {
  const Json* writes = body.find("writes");
  if (!writes || !writes->is_array()) return make_error("a write is { writes: [{ op, pk?, doc?, group? }] }");
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  DatabaseState& state = guard.state();
  VMR_ASSIGN_OR_RETURN(FoundCollection found, find_collection(state, name));
  VMR_ASSIGN_OR_RETURN(std::string device_key, load_or_create_device_key(parent_dir(state.path)));
  // Writes that never leave this device are numbered apart from those that
  // do: a receiver takes no operation far past the last it holds of its
  // writer, so the numbers others see must not jump over local-only writes.
  if (!found.decl.replicate) device_key = local_only_device_key(device_key);
  StoreSession& s = collections_session(state);

  // The operation numbers and the clock are read inside the transaction,
  // whose first statement takes the store's write lock: no other writer of
  // the file can log a number or a stamp between the reading and the COMMIT.
  VMR_TRY(s.execute_batch("BEGIN TRANSACTION"));
  std::vector<ChangeEntry> changes;
  RowCacheCommit kept(state);
  // The steps run in a lambda so that the early returns of the macros leave only the lambda. Every
  // failure then reaches the one ROLLBACK below instead of leaving write_collection with the
  // transaction open.
  auto run = [&]() -> Status {
    VMR_ASSIGN_OR_RETURN(std::optional<std::string> clock, read_collection_clock(s));
    VMR_ASSIGN_OR_RETURN(const int64_t seq, next_op_seq(s, device_key));
    VMR_ASSIGN_OR_RETURN(std::vector<SyncOp> ops,
                         build_ops(found.decl, name, writes->as_array(), device_key, seq, clock));
    for (const SyncOp& op : ops)
      VMR_TRY(apply_collection_op(s, *found.set, name, op, OpSource::local, clock, changes));
    VMR_TRY(write_collection_clock(s, clock));
    kept.before_commit(s, changes);
    return {};
  };
  if (Status st = run(); !st.ok()) {
    (void)s.execute_batch("ROLLBACK");
    return st.error();
  }
  if (Status st = s.execute_batch("COMMIT"); !st.ok()) {
    // Nothing was stored: leave no transaction open and tell nobody.
    (void)s.execute_batch("ROLLBACK");
    return st.error();
  }
  kept.committed(changes);
  // The changes are moved away here, so the kept copies have to take them first.
  std::vector<ChangeLine> lines = notify_collection_followers(state.path, std::move(changes));
  Json::Object reply;
  reply.emplace("removed", Json::array());
  reply.emplace("rows", Json::array());
  // The request writes to one collection, so the first line is its reply. With no line, both
  // arrays stay in the reply, empty.
  if (!lines.empty()) {
    reply["removed"] = *lines.front().value.find("removed");
    reply["rows"] = *lines.front().value.find("rows");
  }
  return Json(std::move(reply));
}

}  // namespace vmr::data
