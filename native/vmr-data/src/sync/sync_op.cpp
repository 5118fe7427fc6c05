/*
 * Turns received JSON into SyncOps or refusal messages, and writes operations back out as JSON.
 * Both forms of parse_sync_op read the members leniently through parse_one, which hands the result
 * to accept_sync_op. There the checks run in a fixed order and stop at the first failure, so one
 * value adds exactly one entry, to one of the two lists. The collection rules are split between
 * what may be applied now and what may be kept for later, and check_target combines the two.
 */
#include "sync/sync_op.h"

#include "sync/catalogue.h"
#include "sync/hlc.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

namespace {

// The `c_` prefix is tested before the synced tables are looked up, so a name that begins with it
// is judged by the collection rules alone.
Status check_target(const SharedCollectionSet& collections, const std::string& table,
                    const std::string& op) {
  if (table.rfind("c_", 0) == 0) {
    // An operation of a collection this store cannot apply yet (none
    // declared, another policy) is kept and applied once a declaration takes
    // it; only a vocabulary error or a local-only collection refuses it.
    std::string_view name = std::string_view(table).substr(2);
    Status st = check_collection_op(collections, name, op);
    if (st.ok() || collection_op_can_wait(collections, name, op)) return {};
    // An unknown word is reported as such before `st` is used, since for an undeclared collection
    // `st` would only say that the collection is missing. With a known word, the one case left is
    // a collection declared replicate: false, and `st` says so.
    if (op != "put" && op != "remove" && op != "append" && op != "content")
      return make_error("op must be append, put or remove, not `" + op + "`");
    return st;
  }
  // An absent table name arrives here as empty text and is refused like an unknown table.
  auto t = synced_table(table);
  if (!t) return make_error("`" + table + "` is not a synced table");
  switch (t->policy) {
    case SyncPolicy::lww:
      if (op != "upsert" && op != "delete")
        return make_error("op must be `upsert` or `delete`, not `" + op + "`");
      break;
    case SyncPolicy::ledger:
      if (op != "insert")
        return make_error("`" + table + "` is append-only: `" + op +
                          "` is not an op it has — a correction is a new entry with `reverses`");
      break;
    case SyncPolicy::capture:
      if (op != "insert")
        return make_error("`" + table + "` is content-addressed and immutable: `" + op +
                          "` is not an op it has — record a new capture instead");
      break;
  }
  return {};
}

// A refused device key as its refusal shows it: at most 80 bytes, cut at a
// character's start.
std::string shown_key(const std::string& key) {
  constexpr size_t kMost = 80;
  if (key.size() <= kMost) return key;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back until it stands on a
  // first byte. With 79 ASCII bytes and then a two-byte character, byte 80 is that character's
  // second half, so the cut falls at 79 and drops the character whole.
  size_t end = kMost;
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  return key.substr(0, end) + "\xE2\x80\xA6";
}

}  // namespace

Status check_op_for_policy(CollectionPolicy policy, std::string_view op) {
  // The two word groups separate a known word under the wrong policy, which gets that policy's own
  // message, from an unknown word, which leaves the switch for the shared message at the end.
  bool put_remove = op == "put" || op == "remove";
  bool append_content = op == "append" || op == "content";
  switch (policy) {
    case CollectionPolicy::lww:
      if (put_remove) return {};
      if (append_content) return make_error("an lww collection takes put and remove");
      break;
    case CollectionPolicy::append:
      if (append_content) return {};
      if (put_remove) return make_error("an append collection never changes a row");
      break;
    case CollectionPolicy::content:
      if (append_content) return {};
      if (put_remove) return make_error("a content collection never changes a row");
      break;
  }
  return make_error("op must be append, put or remove, not `" + std::string(op) + "`");
}

Status check_collection_op(const SharedCollectionSet& collections, std::string_view name,
                           std::string_view op) {
  // A null set is treated like a set that lacks the name. Replication is checked before the
  // policy, so a local-only collection refuses whatever the word is.
  const CollectionDecl* decl = collections ? collections->find(name) : nullptr;
  std::string n(name);
  if (!decl) return make_error("`" + n + "` is not a collection in this namespace");
  if (!decl->replicate)
    return make_error("`" + n +
                      "` is declared replicate: false — its rows stay on the machine that wrote them");
  return check_op_for_policy(decl->policy, op);
}

bool collection_op_can_wait(const SharedCollectionSet& collections, std::string_view name,
                            std::string_view op) {
  if (op != "put" && op != "remove" && op != "append" && op != "content") return false;
  const CollectionDecl* decl = collections ? collections->find(name) : nullptr;
  // The policy is left out on purpose of this test: `append` for a collection declared lww fails
  // check_collection_op but can wait, because the declaration may change.
  return !decl || decl->replicate;
}

bool is_collection_stamp(std::string_view hlc) {
  // The length is 13 + 1 + 5, and testing it first keeps index 13 in range. Digits are compared by
  // range, so a sign or a space in a digit's place fails.
  if (hlc.size() != 19 || hlc[13] != '-') return false;
  for (size_t i = 0; i < hlc.size(); ++i)
    if (i != 13 && (hlc[i] < '0' || hlc[i] > '9')) return false;
  return true;
}

namespace {

// `value` may give up its columns when `take` is set.
void parse_one(const SharedCollectionSet& collections, Json& value, bool take, std::vector<SyncOp>& accepted,
               std::vector<std::string>& refused) {
  // A member that is absent or of the wrong type leaves its field empty or 0, which accept_sync_op
  // then refuses. Columns are the exception: unreadable ones become an empty object and the
  // operation can still be accepted.
  SyncOp op;
  op.table_name = text_member(value, "table_name");
  op.op = text_member(value, "op");
  if (const Json* cols = value.find("columns")) {
    if (cols->is_object()) {
      if (take) {
        // Writing through the const pointer is allowed because `take` is set only by the overload
        // that was given an rvalue; `value` is left without its columns.
        op.columns = std::move(const_cast<Json*>(cols)->as_object());
      } else {
        op.columns = cols->as_object();
      }
    } else if (cols->is_string()) {
      // Columns may also come as JSON text inside a string; text that doesn't parse to an object
      // is passed over.
      auto parsed = parse_json_text(cols->as_string());
      if (parsed.ok() && parsed->is_object()) op.columns = std::move(parsed->as_object());
    }
  }
  op.device_key = text_member(value, "device_key");
  if (const Json* seq = value.find("seq")) {
    // A seq of 1.0, "1" or 9223372036854775808 gives no integer here, so it stays 0 and fails the
    // `seq < 1` check.
    if (auto v = seq->get_i64()) op.seq = *v;
  }
  op.hlc = text_member(value, "hlc");
  op.pk = text_member(value, "pk");
  accept_sync_op(collections, std::move(op), accepted, refused);
}

}  // namespace

void accept_sync_op(const SharedCollectionSet& collections, SyncOp&& op, std::vector<SyncOp>& accepted,
                    std::vector<std::string>& refused) {
  if (Status target = check_target(collections, op.table_name, op.op); !target.ok()) {
    refused.push_back(target.message());
    return;
  }
  if (op.device_key.empty() || op.seq < 1 || op.hlc.empty() || op.pk.empty()) {
    refused.push_back("an op needs device_key, seq, hlc and pk");
    return;
  }
  // Every device writes its key as 64 lowercase hex digits; any other text
  // could not be named in a sync position ("<key>:<seq>" joined by commas).
  if (!is_lower_hex(op.device_key, 64)) {
    refused.push_back("device_key must be 64 lowercase hex digits, not `" + shown_key(op.device_key) + "`");
    return;
  }
  // The clock is read again for each operation, and the refusal text comes ready made from the
  // stamp check.
  if (auto bad = refuse_received_hlc(op.hlc, unix_ms_now())) {
    refused.push_back(std::move(*bad));
    return;
  }
  accepted.push_back(std::move(op));
}

void parse_sync_op(const SharedCollectionSet& collections, const Json& value,
                   std::vector<SyncOp>& accepted, std::vector<std::string>& refused) {
  // Casting const away is harmless only while `take` is false, since parse_one then copies the
  // columns and leaves `value` unchanged.
  parse_one(collections, const_cast<Json&>(value), false, accepted, refused);
}

void parse_sync_op(const SharedCollectionSet& collections, Json&& value,
                   std::vector<SyncOp>& accepted, std::vector<std::string>& refused) {
  parse_one(collections, value, true, accepted, refused);
}

// Must give the same members as append_sync_op_line: a member added to one belongs in the other
// too, at its place in byte order.
Json sync_op_to_json(const SyncOp& op) {
  Json::Object o;
  o.emplace("columns", Json(op.columns));
  o.emplace("device_key", Json(op.device_key));
  o.emplace("hlc", Json(op.hlc));
  o.emplace("op", Json(op.op));
  o.emplace("pk", Json(op.pk));
  o.emplace("seq", Json(static_cast<long long>(op.seq)));
  o.emplace("table_name", Json(op.table_name));
  return Json(std::move(o));
}

std::string columns_json_text(const Json::Object& columns) {
  std::string out;
  write_json_object(columns, out);
  return out;
}

void append_sync_op_line(const SyncOp& op, std::string& out) {
  // Written member by member (keys already in byte order) so a large export
  // does not build a Json tree per line.
  out.append("{\"columns\":");
  write_json_object(op.columns, out);
  out.append(",\"device_key\":");
  write_json_string(op.device_key, out);
  out.append(",\"hlc\":");
  write_json_string(op.hlc, out);
  out.append(",\"op\":");
  write_json_string(op.op, out);
  out.append(",\"pk\":");
  write_json_string(op.pk, out);
  out.append(",\"seq\":");
  out.append(std::to_string(op.seq));
  out.append(",\"table_name\":");
  write_json_string(op.table_name, out);
  out.append("}\n");
}

std::optional<std::string> utf8_error(std::string_view v) {
  const size_t len = v.size();
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(v[k]); };
  auto invalid = [&](size_t start, int n) {
    return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(start);
  };
  auto incomplete = [&](size_t start) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(start);
  };
  auto cont = [&](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < len) {
    unsigned char first = byte(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    // Bytes 80 to C1 and F5 to FF can't begin a character: they are continuation bytes, starts of
    // overlong forms, or starts of values past U+10FFFF. They get width 0 and are reported as one
    // bad byte.
    int width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (width == 0) return invalid(start, 1);
    if (start + 1 >= len) return incomplete(start);
    unsigned char second = byte(start + 1);
    if (width == 2) {
      if (!cont(second)) return invalid(start, 1);
      i = start + 2;
      continue;
    }
    // Four lead bytes narrow the second byte's range: E0 and F0 to shut out overlong forms, ED to
    // shut out surrogates, F4 to stay at or below U+10FFFF.
    bool second_ok;
    if (width == 3) {
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && cont(second));
    } else {
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    // The count reported is the number of bytes before the one that doesn't fit: E2 82 78 fails at
    // its third byte, so it is 2. The length is tested before each further byte is read, which
    // makes a text that ends early incomplete and not invalid.
    if (!second_ok) return invalid(start, 1);
    if (start + 2 >= len) return incomplete(start);
    if (!cont(byte(start + 2))) return invalid(start, 2);
    if (width == 4) {
      if (start + 3 >= len) return incomplete(start);
      if (!cont(byte(start + 3))) return invalid(start, 3);
    }
    i = start + static_cast<size_t>(width);
  }
  return std::nullopt;
}

}  // namespace vmr::data
