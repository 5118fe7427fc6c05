/*
 * Answers a collection query in memory. The request body is checked before the database is locked;
 * then the live rows are fetched and passed, still under the lock, to the filter, order and window
 * steps. Those steps work on row positions and pointers into the cached rows, and only the rows
 * inside the window are copied into the reply. One watchdog spans the read and the later passes,
 * which poll it and give up with a time-out error. The text and number comparisons shared by
 * filter and order are defined here too.
 */
#include "collections/query.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "collections/declarations.h"
#include "collections/row_cache.h"
#include "collections/rows.h"
#include "collections/write.h"
#include "limits/limits.h"
#include "engine/rows.h"
#include "engine/query_watchdog.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace {

// Decodes one UTF-8 code point (input is valid UTF-8: it came through the
// JSON reader or the store).
char32_t next_cp(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_unicode_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_unicode_space(next_cp(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: walk code points and remember the end of the last non-space.
  size_t end = 0, k = 0;
  // Spaces between words are passed over without moving end, so only the final run is cut; a text
  // of spaces alone gives an empty view.
  while (k < s.size()) {
    if (!is_unicode_space(next_cp(s, k))) end = k;
  }
  return s.substr(0, end);
}

// Only a is lower-cased, so b must already be lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The grammar is checked by hand because strtod alone would accept a numeric prefix or
// hexadecimal. "5.", ".5" and "1e3" pass; ".", "1e" and "0x10" give none.
std::optional<double> parse_float_literal(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(body, "nan")) return std::nan("");
  size_t i = 0, before = 0, after = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++before;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++after;
  }
  if (before + after == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(std::string(t).c_str(), nullptr);
}

// Strict by kind, unlike compare_values: the text "1" does not equal the number 1, and true does
// not equal 1. Arrays and objects equal nothing, not even themselves.
bool equals(const Json& v, const Json& c) {
  if (v.is_number() && c.is_number()) return v.as_double() == c.as_double();
  if (v.is_null() && c.is_null()) return true;
  if (v.is_bool() && c.is_bool()) return v.as_bool() == c.as_bool();
  if (v.is_string() && c.is_string()) return v.as_string() == c.as_string();
  return false;
}

// -1, 0, 1, or none when the two do not compare.
std::optional<int> compare_values(const Json* a, const Json* b) {
  if (!a || !b) return std::nullopt;
  if (a->is_string() && b->is_string()) return compare_text_utf16(a->as_string(), b->as_string());
  auto x = json_as_number(a), y = json_as_number(b);
  if (!x || !y || std::isnan(*x) || std::isnan(*y)) return std::nullopt;
  return *x < *y ? -1 : *x > *y ? 1 : 0;
}

// One `where` condition with its `has` operand lower-cased once per query
// rather than once per row.
struct Condition {
  size_t field;
  const Json* cond;
  std::optional<std::string> has_lower;
};

// The operators present in a condition object must all hold, so an empty object accepts every row.
// A condition that is not an object is a plain equality test, which a missing field fails.
bool holds(const Json* v, const Json& cond, const std::optional<std::string>& has_lower) {
  if (cond.is_array()) return false;
  if (!cond.is_object()) return v && equals(*v, cond);
  const Json::Object& ops = cond.as_object();
  if (auto in = ops.find(std::string_view("in")); in != ops.end()) {
    if (!v || !in->second.is_array()) return false;
    bool any = false;
    for (const Json& e : in->second.as_array())
      if (!e.is_array() && !e.is_object() && equals(*v, e)) any = true;
    if (!any) return false;
  }
  struct Cmp {
    const char* name;
    bool (*ok)(int);
  } cmps[] = {{"gt", [](int c) { return c > 0; }},
              {"gte", [](int c) { return c >= 0; }},
              {"lt", [](int c) { return c < 0; }},
              {"lte", [](int c) { return c <= 0; }}};
  for (const Cmp& c : cmps) {
    auto it = ops.find(std::string_view(c.name));
    if (it == ops.end()) continue;
    // A missing field or values that do not compare give none, which fails the operator rather
    // than counting as equal.
    auto r = compare_values(v, &it->second);
    if (!r || !c.ok(*r)) return false;
  }
  if (has_lower && lower_text(json_value_text(v)).find(*has_lower) == std::string::npos) return false;
  return true;
}

// A stable merge sort of indices: inconsistent comparisons (mixed kinds) can
// only misplace rows, never lose or repeat one, and ties keep their order.
// False when `stop` said so (asked every few thousand comparisons); the
// order is then unfinished.
template <class Less, class Stop>
bool merge_sort(std::vector<size_t>& idx, Less less, Stop stop) {
  std::vector<size_t> tmp(idx.size());
  uint32_t steps = 0;
  for (size_t width = 1; width < idx.size(); width *= 2) {
    for (size_t lo = 0; lo < idx.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, idx.size()), hi = std::min(lo + 2 * width, idx.size());
      size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) {
        // The mask makes this true once in 4096 comparisons, which keeps the stop check cheap.
        if ((++steps & 0xFFF) == 0 && stop()) return false;
        // The right-hand item goes first only when strictly less; on a tie the left one is taken,
        // and this is what makes the sort stable.
        tmp[o++] = less(idx[j], idx[i]) ? idx[j++] : idx[i++];
      }
      while (i < mid) tmp[o++] = idx[i++];
      while (j < hi) tmp[o++] = idx[j++];
    }
    // Each pass fills tmp completely before the swap, so idx stays a full permutation even when a
    // later pass is stopped. Five items take three passes, at widths 1, 2 and 4.
    idx.swap(tmp);
  }
  return true;
}

uint64_t to_u64_saturating(double d) {
  // Written as a negation so that NaN also gives 0.
  if (!(d > 0)) return 0;
  // As a double this constant is 2 to the power 64, the first value that does not fit; casting it
  // or anything larger would be undefined.
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

}  // namespace

std::string lower_text(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's language settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// An empty or blank text counts as 0 and " 12 " as 12. Other texts that are not numbers, as well
// as arrays, objects and missing values, give none.
std::optional<double> json_as_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_null()) return 0.0;
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  if (v->is_number()) return v->as_double();
  if (v->is_string()) {
    std::string_view t = trim_unicode(v->as_string());
    if (t.empty()) return 0.0;
    return parse_float_literal(t);
  }
  return std::nullopt;
}

int compare_text_utf16(std::string_view a, std::string_view b) {
  // Code points order like UTF-16 units except that U+E000..U+FFFF sort
  // after every supplementary character (whose high surrogate is lower).
  auto key = [](char32_t cp) -> uint32_t { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = next_cp(a, i), y = next_cp(b, j);
    if (x == y) continue;
    uint32_t kx = key(x), ky = key(y);
    if (kx != ky) return kx < ky ? -1 : 1;
    // Both supplementary with the same high surrogate: the low one decides.
    return x < y ? -1 : 1;
  }
  // One text is a prefix of the other here, and the longer one sorts after.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::vector<OrderKey> parse_order_spec(const Json::Array& order) {
  std::vector<OrderKey> keys;
  for (const Json& e : order) {
    if (!e.is_string()) continue;
    const std::string& t = e.as_string();
    // Only the first dash is a marker: "-age" means age descending, and "--age" means the field
    // "-age" descending.
    if (!t.empty() && t[0] == '-') keys.push_back({t.substr(1), true});
    else keys.push_back({t, false});
  }
  return keys;
}

// Sorts positions first and moves each row once at the end. A pair that ties or does not compare
// on one key is decided by the next, and failing all keys keeps its input order.
void sort_rows(std::vector<Json>& rows, const std::vector<OrderKey>& keys) {
  if (keys.empty() || rows.size() < 2) return;
  std::vector<size_t> idx(rows.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  merge_sort(
      idx,
      [&](size_t a, size_t b) {
        for (const OrderKey& k : keys) {
          auto c = compare_values(rows[a].find(k.field), rows[b].find(k.field));
          if (!c || *c == 0) continue;
          return k.descending ? *c > 0 : *c < 0;
        }
        return false;
      },
      [] { return false; });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (size_t i : idx) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

namespace {

Error timed_out(const Watchdog& watchdog) {
  return make_error("this query ran longer than " + std::to_string(watchdog.timeout_s()) + "s and was interrupted");
}

Json row_reply(const std::string& pk, const CachedRow& r) {
  Json::Object o = r.doc;
  // Set after the document's own members are copied, so the stored key and stamp replace document
  // fields of the same names.
  o.insert_or_assign("_pk", Json(pk));
  o.insert_or_assign("_at", Json(r.hlc));
  if (r.grp) o.insert_or_assign("_group", Json(*r.grp));
  return Json(std::move(o));
}

}  // namespace

Result<Json> query_collection(const SharedDatabase& db, std::string_view name, const Json& body) {
  if (!body.is_object() && !body.is_null()) return make_error("a query is { where?, order?, limit?, offset? }");
  // Problems are collected rather than returned at the first one, so a single reply names them
  // all, joined by "; ".
  std::vector<std::string> complaints;
  if (body.is_object()) {
    for (const auto& [k, v] : body.as_object())
      if (k != "where" && k != "order" && k != "limit" && k != "offset")
        complaints.push_back("query: unknown key \"" + k + "\"");
    if (const Json* o = body.find("order")) {
      bool ok = o->is_array();
      if (ok)
        for (const Json& e : o->as_array())
          if (!e.is_string()) ok = false;
      if (!ok) complaints.push_back("query.order is a list of fields (\"-field\" = descending)");
      else if (o->as_array().size() > kMaxOrderKeys)
        complaints.push_back("query.order has " + std::to_string(o->as_array().size()) + " fields, more than the " +
                             std::to_string(kMaxOrderKeys) + " a query may order by");
    }
    for (const char* k : {"limit", "offset"}) {
      const Json* v = body.find(k);
      // Numbers are tested as doubles, so 5.0 passes while 1.5 and -1 are refused.
      if (v && !(v->is_number() && v->as_double() >= 0 && v->as_double() == std::trunc(v->as_double())))
        complaints.push_back(std::string("query.") + k + " is a whole number");
    }
    if (const Json* w = body.find("where"); w && w->is_object()) {
      const size_t bytes = to_json_text(*w).size();
      if (bytes > kMaxWhereBytes)
        complaints.push_back("query.where is " + std::to_string(bytes) + " bytes of JSON, more than the " +
                             std::to_string(kMaxWhereBytes) + " a query may carry");
    }
  }
  if (!complaints.empty()) {
    std::string msg;
    for (size_t i = 0; i < complaints.size(); ++i) msg += (i ? "; " : "") + complaints[i];
    return make_error(std::move(msg));
  }

  // Taken only after the body has passed, so a malformed query never waits for the database.
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  VMR_TRY(find_collection(guard.state(), name));
  StoreSession s(guard.connection());
  // One time limit for the whole query: the row read (which the watchdog
  // interrupts) and the filter, order and window (which look at it).
  Watchdog watchdog = start_query_watchdog(guard.connection(), watchdog_seconds(time_limits().statement));
  auto current = current_collection_rows(guard.state(), s, name);
  if (!current.ok()) {
    // Checked before the read's own error, so that an interrupted read is reported as a time-out.
    if (watchdog.fired()) return timed_out(watchdog);
    return current.error();
  }
  // The rows are used under the lock: commits change them in place.
  return query_collection_rows(**current, body, watchdog);
}

// Gathers the fields named by where and order, looks up each row's values for them once, then
// filters, sorts and cuts by position. The rows must not change during the call, since the tables
// built here point into them.
Result<Json> query_collection_rows(const CachedCollection& live, const Json& body, const Watchdog& watchdog) {
  // The fields the filter and the order look at, each once.
  const Json* where_v = body.find("where");
  // A named object, because where is a reference and needs something that lives as long as the
  // function.
  const Json::Object empty;
  const Json::Object& where = where_v && where_v->is_object() ? where_v->as_object() : empty;
  std::vector<OrderKey> keys;
  if (const Json* o = body.find("order"); o && o->is_array()) keys = parse_order_spec(o->as_array());
  std::vector<std::string> fields;
  // Returns the field's column, adding it on first use. With where on age and order "-age",
  // "name", the columns are age 0 and name 1, and the order becomes (0, descending), (1,
  // ascending).
  auto index_of = [&](const std::string& f) {
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == f) return i;
    fields.push_back(f);
    return fields.size() - 1;
  };
  std::vector<Condition> conditions;
  for (const auto& [field, cond] : where) {
    Condition c{index_of(field), &cond, std::nullopt};
    if (cond.is_object())
      if (const Json* has = cond.find("has")) c.has_lower = lower_text(json_value_text(has));
    conditions.push_back(std::move(c));
  }
  std::vector<std::pair<size_t, bool>> order;
  for (const OrderKey& k : keys) order.emplace_back(index_of(k.field), k.descending);

  // Asked at every row of each pass (one atomic read): the watchdog has fired
  // once the time limit passed.
  auto expired = [&] { return watchdog.fired(); };

  std::vector<const std::pair<const std::string, CachedRow>*> rows;
  rows.reserve(live.rows.size());
  for (const auto& entry : live.rows) rows.push_back(&entry);  // key order (bytes)

  // The named values of each row, as its row JSON would hold them.
  enum class Source { doc, pk, at, group };
  std::vector<Source> sources;
  size_t special = 0;
  for (const std::string& f : fields) {
    sources.push_back(f == "_pk" ? Source::pk : f == "_at" ? Source::at : f == "_group" ? Source::group : Source::doc);
    if (sources.back() != Source::doc) ++special;
  }
  std::vector<Json> made;  // values of _pk, _at and _group (never reallocated)
  // The table below keeps pointers into this vector, so growing it would leave them dangling. The
  // room reserved is the most that can be made: 1000 rows with _pk and _at named need 2000 values.
  made.reserve(rows.size() * special);
  // One flat table, row by row: with three fields, row 2 and field 1 sit at 2 * 3 + 1 = 7. A null
  // pointer means the row has no such value.
  std::vector<const Json*> values(rows.size() * fields.size(), nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (expired()) return timed_out(watchdog);
    const auto& [pk, row] = *rows[i];
    for (size_t f = 0; f < fields.size(); ++f) {
      const Json*& v = values[i * fields.size() + f];
      switch (sources[f]) {
        case Source::doc:
          if (auto it = row.doc.find(fields[f]); it != row.doc.end()) v = &it->second;
          break;
        case Source::pk:
          v = &made.emplace_back(pk);
          break;
        case Source::at:
          v = &made.emplace_back(row.hlc);
          break;
        case Source::group:
          if (row.grp) v = &made.emplace_back(*row.grp);
          break;
      }
    }
  }
  auto value = [&](size_t r, size_t f) { return values[r * fields.size() + f]; };
  // Positions of the rows that pass, gathered in key order; that is the reply's order when none is
  // asked for, and it also settles ties in the sort.
  std::vector<size_t> idx;
  idx.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (expired()) return timed_out(watchdog);
    bool ok = true;
    for (const Condition& c : conditions)
      if (!holds(value(i, c.field), *c.cond, c.has_lower)) {
        ok = false;
        break;
      }
    if (ok) idx.push_back(i);
  }
  if (!order.empty() && idx.size() > 1) {
    // Each value's text or number view, worked out once rather than at every
    // comparison; compared as compare_values does.
    struct SortValue {
      const std::string* text = nullptr;  // a text value
      std::optional<double> number;       // the number view of any other value
      bool present = false;
    };
    // Indexed by the row's position in rows, not in idx, because the sort rearranges idx while
    // these entries stay put. Entries of rows that were filtered out stay unused.
    std::vector<SortValue> sv(rows.size() * order.size());
    for (size_t n = 0; n < idx.size(); ++n) {
      if (expired()) return timed_out(watchdog);
      const size_t i = idx[n];
      for (size_t k = 0; k < order.size(); ++k) {
        SortValue& out = sv[i * order.size() + k];
        const Json* v = value(i, order[k].first);
        if (!v) continue;
        out.present = true;
        if (v->is_string()) out.text = &v->as_string();
        // Worked out for texts too, since a text may meet a number in another row.
        out.number = json_as_number(v);
      }
    }
    auto compare = [](const SortValue& a, const SortValue& b) -> std::optional<int> {
      if (!a.present || !b.present) return std::nullopt;
      if (a.text && b.text) return compare_text_utf16(*a.text, *b.text);
      if (!a.number || !b.number || std::isnan(*a.number) || std::isnan(*b.number)) return std::nullopt;
      return *a.number < *b.number ? -1 : *a.number > *b.number ? 1 : 0;
    };
    const bool sorted = merge_sort(
        idx,
        [&](size_t a, size_t b) {
          for (size_t k = 0; k < order.size(); ++k) {
            auto c = compare(sv[a * order.size() + k], sv[b * order.size() + k]);
            // A tie, or two values that do not compare, leaves the decision to the next key.
            if (!c || *c == 0) continue;
            return order[k].second ? *c > 0 : *c < 0;
          }
          return false;
        },
        [&] { return watchdog.fired(); });
    // A stopped sort is reported as a time-out, so a half-ordered list is never returned.
    if (!sorted) return timed_out(watchdog);
  }
  const uint64_t n = idx.size();
  uint64_t offset = 0, end = n;
  if (const Json* o = body.find("offset"); o && o->is_number()) offset = to_u64_saturating(o->as_double());
  // Clamping the offset to the row count keeps start at or below end, so the subtraction in
  // reserve cannot wrap. With 10 rows, offset 4 and limit 3 give rows 4 to 6, and offset 20 gives
  // none.
  const uint64_t start = std::min(offset, n);
  if (const Json* l = body.find("limit"); l && l->is_number()) {
    uint64_t limit = to_u64_saturating(l->as_double());
    // Saturates instead of wrapping, so a huge limit means everything up to the last row.
    uint64_t stop = limit > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max() : start + limit;
    end = std::min(stop, n);
  }
  Json::Array window;
  window.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) {
    if (expired()) return timed_out(watchdog);
    window.push_back(row_reply(rows[idx[i]]->first, rows[idx[i]]->second));
  }
  Json::Object reply;
  reply.emplace("rows", Json(std::move(window)));
  return Json(std::move(reply));
}

}  // namespace vmr::data
