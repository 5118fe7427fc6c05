// Ledger entry fields as texts.
//
// Entries of `accounting_entry` never merge: two versions of one key are
// compared by a digest over their six fields as texts, in a fixed order, with
// a presence byte per field, so an absent field, an empty text and a text
// differ, and so does "+1200" from "1200".
#pragma once

#include <array>
#include <optional>
#include <string>

#include "vmr/common/json.h"

namespace vmr::data {

// entry_date, account, amount_cents, currency, memo, reverses (in this order).
using LedgerFields = std::array<std::optional<std::string>, 6>;
inline constexpr std::array<const char*, 6> kLedgerFieldNames{
    "entry_date", "account", "amount_cents", "currency", "memo", "reverses"};

// None for null, the text of a string, the compact JSON of anything else.
std::optional<std::string> value_to_opt_text(const Json& value);
// The six fields of an operation's columns; none for absent members.
LedgerFields ledger_fields_from_columns(const Json::Object* columns);
// {"account","amount_cents","currency","entry_date","memo","reverses"}, each a
// string or null.
Json ledger_fields_json(const LedgerFields& fields);
// SHA-256 (lowercase hex) of, per field: 0x00 when absent or 0x01 and the
// text, then 0x1F.
std::string ledger_fields_digest(const LedgerFields& fields);

}  // namespace vmr::data
