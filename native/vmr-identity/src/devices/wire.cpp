/*
 * Converts the identity records to and from JSON. A table for each record lists its fields in
 * order, and two readers follow those tables: one walks a parsed JSON value, the other reads text
 * through a cursor and adds positions and duplicate checks. Both fill a vector of values with one
 * slot for each field, from which the record is then built by index. Writing does not use the
 * tables, so a change to a field has to be made in the table, the index-based construction and the
 * writers alike.
 */
#include "vmr/identity/wire.h"

#include <algorithm>
#include <array>

namespace vmr::identity {

namespace {

// ---------------------------------------------------------------------------
// Record shapes shared by the value reader and the text reader.

enum class FieldType { Text, U64, OpEnum, KindEnum };

// One row of a record's table; the type selects the parser and the member of FieldValue that
// receives the result.
struct FieldSpec {
  const char* name;
  FieldType type;
  bool defaults_empty;  // may be absent; then the empty text
};

struct RecordSpec {
  const char* expecting;  // "struct Entry"
  std::vector<FieldSpec> fields;
};

// The order here is the element order of the array form and the index order that entry_of relies
// on, so a field cannot be moved on its own.
const RecordSpec kEntrySpec{"struct Entry",
                            {{"op", FieldType::OpEnum, false},
                             {"device_key", FieldType::Text, false},
                             {"name", FieldType::Text, false},
                             {"kind", FieldType::KindEnum, false},
                             {"hlc", FieldType::Text, false},
                             {"seq", FieldType::U64, false},
                             {"sig", FieldType::Text, false}}};
const RecordSpec kSealedSpec{"struct Sealed",
                             {{"epk", FieldType::Text, false},
                              {"nonce", FieldType::Text, false},
                              {"ct", FieldType::Text, false}}};
// The default for bind matters only in the object form. In an array sig comes after bind, so four
// elements put the fourth into bind and fail with "invalid length 4, expected struct Response with
// 5 elements".
const RecordSpec kResponseSpec{"struct Response",
                               {{"device_key", FieldType::Text, false},
                                {"nonce", FieldType::Text, false},
                                {"audience", FieldType::Text, false},
                                {"bind", FieldType::Text, true},
                                {"sig", FieldType::Text, false}}};

// Holds one parsed field: text, number or variant is used according to the field's type. The set
// flag tells a field that was given as empty text or 0 from one that never appeared.
struct FieldValue {
  bool set = false;
  std::string text;
  uint64_t number = 0;
  int variant = 0;
};
using Values = std::vector<FieldValue>;

struct EnumSpec {
  std::vector<const char*> names;
  const char* expected;
};
// The position of a name is cast straight to Op or Kind, so these lists must follow the numeric
// order of the enumerators.
const EnumSpec kOpEnum{{"add", "revoke"}, "`add` or `revoke`"};
const EnumSpec kKindEnum{{"phone", "reader", "kivo"}, "one of `phone`, `reader`, `kivo`"};

// Meant for the two enum field types only: whatever is not OpEnum gets the kind names.
const EnumSpec& enum_of(FieldType t) { return t == FieldType::OpEnum ? kOpEnum : kKindEnum; }

Result<int> variant_index(const EnumSpec& e, std::string_view name) {
  for (size_t i = 0; i < e.names.size(); ++i)
    if (name == e.names[i]) return static_cast<int>(i);
  return make_error("unknown variant `" + std::string(name) + "`, expected " + e.expected);
}

std::string invalid_type(const std::string& found, std::string_view expected) {
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------
// From a JSON value (no positions).

Result<int> enum_from_value(const EnumSpec& e, const Json& v) {
  // An enum may be written as a plain name or as an object with that name as its single key and
  // null as its value, so "add" and {"add":null} give the same index.
  if (v.is_string()) return variant_index(e, v.as_string());
  if (v.is_object()) {
    // This also rules out the empty object, for which begin() below would have no member to refer
    // to.
    if (v.size() != 1) return make_error("invalid value: map, expected map with a single key");
    const auto& [name, unit] = *v.as_object().begin();
    VMR_ASSIGN_OR_RETURN(int index, variant_index(e, name));
    if (!unit.is_null()) return make_error(invalid_type(unit.describe(), "unit"));
    return index;
  }
  return make_error(invalid_type(v.describe(), "string or map"));
}

Status field_from_value(const FieldSpec& f, const Json& v, FieldValue& out) {
  switch (f.type) {
    case FieldType::Text:
      if (!v.is_string()) return make_error(invalid_type(v.describe(), "a string"));
      out.text = v.as_string();
      break;
    case FieldType::U64:
      // A value held as a signed integer is reported as out of range, not as a wrong type: -1
      // gives "invalid value: integer `-1`, expected u64".
      if (v.is_int()) return make_error("invalid value: integer `" + std::to_string(v.as_int()) + "`, expected u64");
      if (!v.is_uint()) return make_error(invalid_type(v.describe(), "u64"));
      out.number = v.as_uint();
      break;
    case FieldType::OpEnum:
    case FieldType::KindEnum: {
      VMR_ASSIGN_OR_RETURN(int index, enum_from_value(enum_of(f.type), v));
      out.variant = index;
      break;
    }
  }
  out.set = true;
  return {};
}

// Fills one slot for each field of the spec or returns the first fault. In the object form, faults
// inside members surface in key order and before any missing field, while missing fields are
// reported in spec order. With both kind and seq malformed, the error is therefore about kind.
// Keys that match no field are ignored.
Result<Values> record_from_value(const RecordSpec& spec, const Json& v) {
  Values values(spec.fields.size());
  if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {  // ascending byte order
      for (size_t i = 0; i < spec.fields.size(); ++i) {
        if (key != spec.fields[i].name) continue;
        VMR_TRY(field_from_value(spec.fields[i], member, values[i]));
      }
    }
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (values[i].set || spec.fields[i].defaults_empty) continue;
      return make_error("missing field `" + std::string(spec.fields[i].name) + "`");
    }
    return values;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    // A short array fails at the first required field without an element: two items for Sealed
    // give "invalid length 2, expected struct Sealed with 3 elements". Surplus items are checked
    // only after the loop, so a bad element is reported first.
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (i < items.size()) {
        VMR_TRY(field_from_value(spec.fields[i], items[i], values[i]));
      } else if (!spec.fields[i].defaults_empty) {
        return make_error("invalid length " + std::to_string(i) + ", expected " + spec.expecting + " with " +
                          std::to_string(spec.fields.size()) + " elements");
      }
    }
    if (items.size() > spec.fields.size())
      return make_error("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    return values;
  }
  return make_error(invalid_type(v.describe(), spec.expecting));
}

// ---------------------------------------------------------------------------
// From text, field by field, with positions and duplicate-field checks.

class TextReader {
 public:
  explicit TextReader(std::string_view text) : c_(text) {}

  // Reads one record from the text. The byte from peek() counts only when at_end() is false, hence
  // the pairing of the two calls throughout this class. A failed read leaves the cursor midway
  // with its container still entered, so a reader is not to be reused after an error.
  Result<Values> record(const RecordSpec& spec) {
    Values values(spec.fields.size());
    char ch = c_.peek();
    if (c_.at_end()) return c_.peek_error("EOF while parsing a value");
    if (ch == '{') {
      VMR_TRY(c_.enter());
      c_.consume('{');
      VMR_TRY(object_fields(spec, values));
      c_.leave();
    } else if (ch == '[') {
      VMR_TRY(c_.enter());
      c_.consume('[');
      VMR_TRY(array_fields(spec, values));
      c_.leave();
    } else {
      return invalid_type_here(spec.expecting);
    }
    // Runs last, so a fault inside the record is reported ahead of anything that follows it.
    VMR_TRY(c_.finish());
    return values;
  }

 private:
  // The found value is described the way the reader sees it: scalars are
  // read first, arrays and maps are named from their opening byte.
  Error invalid_type_here(std::string_view expected) {
    char ch = c_.peek();
    if (c_.at_end()) return c_.peek_error("EOF while parsing a value");
    if (ch == '[') return c_.error_here(invalid_type("sequence", expected));
    if (ch == '{') return c_.error_here(invalid_type("map", expected));
    // The scalar is read so that the message can show its value. If it is malformed, its own
    // syntax error is returned in place of the type error.
    auto v = c_.read_value();
    if (!v.ok()) return std::move(v).error();
    return c_.error_here(invalid_type(v->describe(), expected));
  }

  Status text_field(FieldValue& out) {
    if (c_.peek() != '"' || c_.at_end()) return invalid_type_here("a string");
    VMR_ASSIGN_OR_RETURN(out.text, c_.read_string());
    return {};
  }

  Status u64_field(FieldValue& out) {
    char ch = c_.peek();
    // Only a minus sign or a digit can begin a number; other bytes go to the type error. A number
    // such as 1.0 passes this test and is refused below by its parsed type.
    if (c_.at_end() || !(ch == '-' || (ch >= '0' && ch <= '9'))) return invalid_type_here("u64");
    VMR_ASSIGN_OR_RETURN(Json v, c_.read_value());
    if (v.is_int())
      return c_.error_here("invalid value: integer `" + std::to_string(v.as_int()) + "`, expected u64");
    if (!v.is_uint()) return c_.error_here(invalid_type(v.describe(), "u64"));
    out.number = v.as_uint();
    return {};
  }

  Status enum_field(const EnumSpec& e, FieldValue& out) {
    char ch = c_.peek();
    if (c_.at_end()) return c_.peek_error("EOF while parsing a value");
    if (ch == '"') {
      VMR_ASSIGN_OR_RETURN(std::string name, c_.read_string());
      auto index = variant_index(e, name);
      // variant_index knows no positions, so its message is wrapped here with the cursor's place
      // after the name.
      if (!index.ok()) return c_.error_here(index.message());
      out.variant = *index;
      return {};
    }
    if (ch != '{') return c_.peek_error("expected value");
    // {"<name>":null}: exactly one key whose value is null.
    VMR_TRY(c_.enter());
    c_.consume('{');
    char k = c_.peek();
    if (c_.at_end()) return c_.peek_error("EOF while parsing a value");
    if (k == '}') return c_.peek_error("expected value");
    if (k != '"') return invalid_type_here("variant identifier");
    VMR_ASSIGN_OR_RETURN(std::string name, c_.read_string());
    auto index = variant_index(e, name);
    if (!index.ok()) return c_.error_here(index.message());
    VMR_TRY(c_.read_colon());
    // Once the first byte is n, the only value that read_value can accept is null, so its result
    // needs no check.
    if (c_.peek() != 'n' || c_.at_end()) return invalid_type_here("unit");
    VMR_ASSIGN_OR_RETURN(Json unit, c_.read_value());
    (void)unit;
    if (c_.at_end()) return c_.error_here("EOF while parsing an object");
    if (!c_.consume('}')) return c_.error_here("expected value");
    c_.leave();
    out.variant = *index;
    return {};
  }

  Status field(const FieldSpec& f, FieldValue& out) {
    switch (f.type) {
      case FieldType::Text: VMR_TRY(text_field(out)); break;
      case FieldType::U64: VMR_TRY(u64_field(out)); break;
      case FieldType::OpEnum:
      case FieldType::KindEnum: VMR_TRY(enum_field(enum_of(f.type), out)); break;
    }
    // Set only after the value has parsed; object_fields uses the flag to find both repeated and
    // missing fields.
    out.set = true;
    return {};
  }

  // Reads members up to the closing brace, in whatever order they come. Each round after the first
  // must begin with a comma, and a brace directly after that comma is a trailing comma, not the
  // end.
  Status object_fields(const RecordSpec& spec, Values& values) {
    for (bool first = true;; first = false) {
      char ch = c_.peek();
      if (c_.at_end()) return c_.peek_error("EOF while parsing an object");
      if (ch == '}') break;
      if (!first) {
        if (ch != ',') return c_.peek_error("expected `,` or `}`");
        c_.consume(',');
        ch = c_.peek();
      }
      if (c_.at_end()) return c_.peek_error("EOF while parsing a value");
      if (ch == '}') return c_.peek_error("trailing comma");
      if (ch != '"') return c_.peek_error("key must be a string");
      VMR_ASSIGN_OR_RETURN(std::string key, c_.read_string());
      // The field count serves as the mark for an unknown key. Such keys may repeat, since only
      // known fields are checked for duplicates.
      size_t index = spec.fields.size();
      for (size_t i = 0; i < spec.fields.size(); ++i)
        if (key == spec.fields[i].name) index = i;
      // Checked before the colon and the value, so a repeated field is refused without parsing its
      // second value.
      if (index < spec.fields.size() && values[index].set)
        return c_.error_here("duplicate field `" + key + "`");
      VMR_TRY(c_.read_colon());
      if (index == spec.fields.size()) {
        VMR_TRY(c_.read_value());  // a key that names no field is skipped
      } else {
        VMR_TRY(field(spec.fields[index], values[index]));
      }
    }
    c_.consume('}');
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (values[i].set || spec.fields[i].defaults_empty) continue;
      return c_.error_here("missing field `" + std::string(spec.fields[i].name) + "`");
    }
    return {};
  }

  // Reads the elements in spec order. An early closing bracket is left unread while optional
  // fields are passed over, so each later round sees it again until a required field fails: two
  // elements for Entry give "invalid length 2, expected struct Entry with 7 elements".
  Status array_fields(const RecordSpec& spec, Values& values) {
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      char ch = c_.peek();
      if (c_.at_end()) return c_.peek_error("EOF while parsing a list");
      bool more = ch != ']';
      if (more && i > 0) {
        if (ch != ',') return c_.peek_error("expected `,` or `]`");
        c_.consume(',');
        ch = c_.peek();
        if (c_.at_end()) return c_.peek_error("EOF while parsing a value");
        if (ch == ']') return c_.peek_error("trailing comma");
      }
      if (!more) {
        if (spec.fields[i].defaults_empty) continue;
        c_.consume(']');
        return c_.error_here("invalid length " + std::to_string(i) + ", expected " + spec.expecting + " with " +
                             std::to_string(spec.fields.size()) + " elements");
      }
      VMR_TRY(field(spec.fields[i], values[i]));
    }
    char ch = c_.peek();
    if (c_.at_end()) return c_.peek_error("EOF while parsing a list");
    if (ch == ']') {
      c_.consume(']');
      return {};
    }
    // All fields are filled by now. A comma followed by the bracket is a trailing comma; a comma
    // followed by another element is reported as trailing characters.
    if (ch == ',') {
      c_.consume(',');
      if (c_.peek() == ']' && !c_.at_end()) return c_.peek_error("trailing comma");
    }
    return c_.peek_error("trailing characters");
  }

  JsonCursor c_;
};

// The indices follow kEntrySpec. The texts are moved out, so the values are spent afterwards.
Entry entry_of(Values& v) {
  Entry e;
  e.op = static_cast<Op>(v[0].variant);
  e.device_key = std::move(v[1].text);
  e.name = std::move(v[2].text);
  e.kind = static_cast<Kind>(v[3].variant);
  e.hlc = std::move(v[4].text);
  e.seq = v[5].number;
  e.sig = std::move(v[6].text);
  return e;
}

}  // namespace

Result<Op> op_from_json(const Json& value) {
  VMR_ASSIGN_OR_RETURN(int index, enum_from_value(kOpEnum, value));
  return static_cast<Op>(index);
}

Result<Kind> kind_from_json(const Json& value) {
  VMR_ASSIGN_OR_RETURN(int index, enum_from_value(kKindEnum, value));
  return static_cast<Kind>(index);
}

Json kind_to_json(Kind kind) { return Json(kind_name(kind)); }

Result<Entry> entry_from_json(const Json& value) {
  VMR_ASSIGN_OR_RETURN(Values v, record_from_value(kEntrySpec, value));
  return entry_of(v);
}

Result<Entry> entry_from_text(std::string_view text) {
  TextReader reader(text);
  VMR_ASSIGN_OR_RETURN(Values v, reader.record(kEntrySpec));
  return entry_of(v);
}

// The order of the set calls does not reach the output, because objects are written with sorted
// keys; entry_write_json is the form that keeps field order.
Json entry_to_json(const Entry& e) {
  Json o = Json::object();
  o.set("op", Json(op_name(e.op)));
  o.set("device_key", Json(e.device_key));
  o.set("name", Json(e.name));
  o.set("kind", kind_to_json(e.kind));
  o.set("hlc", Json(e.hlc));
  o.set("seq", Json(static_cast<unsigned long long>(e.seq)));
  o.set("sig", Json(e.sig));
  return o;
}

// Appends to out without clearing it and adds no line feed; callers that write list lines add
// their own.
void entry_write_json(const Entry& e, std::string& out) {
  out += "{\"op\":";
  write_json_string(op_name(e.op), out);
  out += ",\"device_key\":";
  write_json_string(e.device_key, out);
  out += ",\"name\":";
  // Escaping turns a line feed in the name into \n, so the entry stays on one line, as
  // read_entries needs when it splits the file.
  write_json_string(e.name, out);
  out += ",\"kind\":";
  write_json_string(kind_name(e.kind), out);
  out += ",\"hlc\":";
  write_json_string(e.hlc, out);
  out += ",\"seq\":";
  out += std::to_string(e.seq);
  out += ",\"sig\":";
  write_json_string(e.sig, out);
  out += "}";
}

Result<Sealed> sealed_from_json(const Json& value) {
  VMR_ASSIGN_OR_RETURN(Values v, record_from_value(kSealedSpec, value));
  return Sealed{std::move(v[0].text), std::move(v[1].text), std::move(v[2].text)};
}

Json sealed_to_json(const Sealed& s) {
  Json o = Json::object();
  o.set("epk", Json(s.epk));
  o.set("nonce", Json(s.nonce));
  o.set("ct", Json(s.ct));
  return o;
}

Result<Response> response_from_json(const Json& value) {
  VMR_ASSIGN_OR_RETURN(Values v, record_from_value(kResponseSpec, value));
  // An absent bind arrives as empty text, the same value that response_to_json leaves out, so the
  // two agree on a round trip.
  return Response{std::move(v[0].text), std::move(v[1].text), std::move(v[2].text), std::move(v[3].text),
                  std::move(v[4].text)};
}

Json response_to_json(const Response& r) {
  Json o = Json::object();
  o.set("device_key", Json(r.device_key));
  o.set("nonce", Json(r.nonce));
  o.set("audience", Json(r.audience));
  if (!r.bind.empty()) o.set("bind", Json(r.bind));
  o.set("sig", Json(r.sig));
  return o;
}

Result<Entry> entry_from_json_row(const Json& row) {
  auto e = entry_from_json(row);
  if (!e.ok()) return make_error("device list row: " + e.message());
  return e;
}

// All or nothing: one bad row discards the entries collected so far and returns that row's error.
Result<std::vector<Entry>> collect_device_rows(const std::vector<Json>& rows) {
  std::vector<Entry> entries;
  entries.reserve(std::max<size_t>(4, rows.size()));
  for (const auto& row : rows) {
    VMR_ASSIGN_OR_RETURN(Entry e, entry_from_json_row(row));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Compares only the positions both lists share: with 5 local rows and 3 received entries, the
// first 3 are compared and the other 2 do not count as a difference. If either list is empty the
// result is false. Rows are compared as JSON values, so a local row in the array form or with an
// extra key differs even when its fields agree.
bool list_prefix_differs(const std::vector<Json>& local_rows, const std::vector<Entry>& received) {
  size_t n = std::min(local_rows.size(), received.size());
  for (size_t i = 0; i < n; ++i)
    if (!(local_rows[i] == entry_to_json(received[i]))) return true;
  return false;
}

}  // namespace vmr::identity
