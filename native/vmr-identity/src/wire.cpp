#include "vmr/identity/wire.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "record_text.h"

namespace vmr::identity {

namespace {

// ---------------------------------------------------------------------------
// Record shapes shared by the value reader and the text reader.

enum class FieldType { Text, U64, OpEnum, KindEnum };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool defaults_empty;  // may be absent; then the empty text
};

struct RecordSpec {
  std::string_view expecting;  // "struct Entry"
  std::vector<FieldSpec> fields;
};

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
const RecordSpec kResponseSpec{"struct Response",
                               {{"device_key", FieldType::Text, false},
                                {"nonce", FieldType::Text, false},
                                {"audience", FieldType::Text, false},
                                {"bind", FieldType::Text, true},
                                {"sig", FieldType::Text, false}}};

struct FieldValue {
  bool set = false;
  std::string text;
  uint64_t number = 0;
  int variant = 0;
};
using Values = std::vector<FieldValue>;

struct EnumSpec {
  std::vector<std::string_view> names;
  const char* expected;
};
const EnumSpec kOpEnum{{"add", "revoke"}, "`add` or `revoke`"};
const EnumSpec kKindEnum{{"phone", "reader", "kivo"}, "one of `phone`, `reader`, `kivo`"};

const EnumSpec& enum_of(FieldType t) { return t == FieldType::OpEnum ? kOpEnum : kKindEnum; }

Result<int> variant_index(const EnumSpec& e, std::string_view name) {
  for (size_t i = 0; i < e.names.size(); ++i)
    if (name == e.names[i]) return static_cast<int>(i);
  return make_error("unknown variant `" + std::string(name) + "`, expected " + e.expected);
}

// ---------------------------------------------------------------------------
// From a JSON value (no positions).

Result<int> enum_from_value(const EnumSpec& e, const Json& v) {
  if (v.is_string()) return variant_index(e, v.as_string());
  if (v.is_object()) {
    if (v.size() != 1) return make_error("invalid value: map, expected map with a single key");
    const auto& [name, unit] = *v.as_object().begin();
    VMR_ASSIGN_OR_RETURN(int index, variant_index(e, name));
    if (!unit.is_null()) return make_error(detail::invalid_type(unit.describe(), "unit"));
    return index;
  }
  return make_error(detail::invalid_type(v.describe(), "string or map"));
}

Status field_from_value(const FieldSpec& f, const Json& v, FieldValue& out) {
  switch (f.type) {
    case FieldType::Text:
      if (!v.is_string()) return make_error(detail::invalid_type(v.describe(), "a string"));
      out.text = v.as_string();
      break;
    case FieldType::U64:
      if (v.is_int()) return make_error("invalid value: integer `" + std::to_string(v.as_int()) + "`, expected u64");
      if (!v.is_uint()) return make_error(detail::invalid_type(v.describe(), "u64"));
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
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (i < items.size()) {
        VMR_TRY(field_from_value(spec.fields[i], items[i], values[i]));
      } else if (!spec.fields[i].defaults_empty) {
        return make_error("invalid length " + std::to_string(i) + ", expected " + std::string(spec.expecting) + " with " +
                          std::to_string(spec.fields.size()) + " elements");
      }
    }
    if (items.size() > spec.fields.size())
      return make_error("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    return values;
  }
  return make_error(detail::invalid_type(v.describe(), spec.expecting));
}

// ---------------------------------------------------------------------------
// From text, field by field, with positions and duplicate-field checks.

Status field_from_text(JsonCursor& c, const FieldSpec& f, FieldValue& out) {
  switch (f.type) {
    case FieldType::Text: {
      VMR_ASSIGN_OR_RETURN(out.text, detail::read_text(c));
      break;
    }
    case FieldType::U64: {
      VMR_ASSIGN_OR_RETURN(out.number, detail::read_unsigned(c, UINT64_MAX, "u64"));
      break;
    }
    case FieldType::OpEnum:
    case FieldType::KindEnum: {
      const EnumSpec& e = enum_of(f.type);
      // A unit variant: a bare name, or {"<name>":null}.
      auto unit = [&c](size_t, bool braced) -> Status {
        if (!braced) return {};
        if (c.peek() != 'n' || c.at_end()) return detail::invalid_type_at(c, "unit");
        VMR_TRY(c.read_value());
        return {};
      };
      VMR_ASSIGN_OR_RETURN(size_t index, detail::read_variant(c, e.names, e.expected, unit));
      out.variant = static_cast<int>(index);
      break;
    }
  }
  out.set = true;
  return {};
}

Result<Values> record_from_text(const RecordSpec& spec, std::string_view text) {
  JsonCursor c(text);
  Values values(spec.fields.size());
  std::vector<detail::FieldRule> rules;
  for (const auto& f : spec.fields) rules.push_back({f.name, f.defaults_empty});
  VMR_TRY(detail::read_record(c, spec.expecting, rules,
                              [&](size_t i) { return field_from_text(c, spec.fields[i], values[i]); }));
  VMR_TRY(c.finish());
  return values;
}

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

Json kind_to_json(Kind kind) { return Json(kind_name(kind)); }

Result<Entry> entry_from_json(const Json& value) {
  VMR_ASSIGN_OR_RETURN(Values v, record_from_value(kEntrySpec, value));
  return entry_of(v);
}

Result<Entry> entry_from_text(std::string_view text) {
  VMR_ASSIGN_OR_RETURN(Values v, record_from_text(kEntrySpec, text));
  return entry_of(v);
}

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

void entry_write_json(const Entry& e, std::string& out) {
  out += "{\"op\":";
  write_json_string(op_name(e.op), out);
  out += ",\"device_key\":";
  write_json_string(e.device_key, out);
  out += ",\"name\":";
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

Result<std::vector<Entry>> collect_device_rows(const std::vector<Json>& rows) {
  std::vector<Entry> entries;
  entries.reserve(std::max<size_t>(4, rows.size()));
  for (const auto& row : rows) {
    VMR_ASSIGN_OR_RETURN(Entry e, entry_from_json_row(row));
    entries.push_back(std::move(e));
  }
  return entries;
}

bool list_prefix_differs(const std::vector<Json>& local_rows, const std::vector<Entry>& received) {
  size_t n = std::min(local_rows.size(), received.size());
  for (size_t i = 0; i < n; ++i)
    if (!(local_rows[i] == entry_to_json(received[i]))) return true;
  return false;
}

}  // namespace vmr::identity
