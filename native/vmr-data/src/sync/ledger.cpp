/*
 * Ledger entries are reduced to six optional texts, which can then be shown as JSON or hashed to
 * tell whether two versions are equal.
 */
#include "sync/ledger.h"

#include "vmr/common/encoding.h"

namespace vmr::data {

std::optional<std::string> value_to_opt_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.as_string();
  // A number and its string form end alike: 1200 and "1200" both give the text 1200, hence the
  // same digest.
  return to_json_text(value);
}

LedgerFields ledger_fields_from_columns(const Json::Object* columns) {
  LedgerFields fields;
  if (!columns) return fields;
  for (size_t i = 0; i < kLedgerFieldNames.size(); ++i) {
    auto it = columns->find(std::string_view(kLedgerFieldNames[i]));
    // A JSON null leaves the field empty, just as a missing member does.
    if (it != columns->end()) fields[i] = value_to_opt_text(it->second);
  }
  return fields;
}

Json ledger_fields_json(const LedgerFields& fields) {
  Json::Object o;
  for (size_t i = 0; i < kLedgerFieldNames.size(); ++i)
    o.emplace(kLedgerFieldNames[i], fields[i] ? Json(*fields[i]) : Json());
  return Json(std::move(o));
}

std::string ledger_fields_digest(const LedgerFields& fields) {
  std::string bytes;
  for (const auto& f : fields) {
    if (f) {
      bytes.push_back('\x01');
      bytes.append(*f);
    } else {
      bytes.push_back('\x00');
    }
    bytes.push_back('\x1f');
  }
  return sha256_hex(bytes);
}

}  // namespace vmr::data
