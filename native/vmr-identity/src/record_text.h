// Reading records straight from JSON text, field by field, with the
// serde-style messages and positions that peers and callers see. Shared by the
// device-list line reader (wire.cpp) and the endpoint-address reader.
//
// Every error ends in " at line L column C" (JsonCursor's convention); a
// reader stops at the first one and its caller returns no partial record.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vmr/common/json.h"

namespace vmr::identity::detail {

struct FieldRule {
  std::string_view name;
  bool optional = false;  // may be absent (the caller keeps its default)
};

// "invalid type: <found>, expected <expected>".
std::string invalid_type(std::string_view found, std::string_view expected);

// The same for the value at the cursor.
// Scalars are read to describe them; arrays and objects are named from their
// opening byte without being read.
Error invalid_type_at(JsonCursor& c, std::string_view expected);

// A record in object form (keys in any order, a key naming no field skipped
// with its value, a repeated field refused, the first missing field in field
// order named at the closing brace) or array form (fields in order; a short
// array fails with "invalid length i, expected <expecting> with n elements",
// a long one with "trailing characters"). Anything else is an invalid type.
// read_field(i) reads the value of field i at the cursor. The record's own
// brackets count against the cursor's nesting limit.
Status read_record(JsonCursor& c, std::string_view expecting, std::span<const FieldRule> fields,
                   const std::function<Status(size_t)>& read_field);

// An externally tagged enumeration value: "<name>" or {"<name>": <content>}
// with exactly one key. Names match exactly; another name fails with
// "unknown variant `<name>`, expected <expected>". read_content(i, braced)
// reads variant i's content after the colon when braced, and otherwise
// decides whether a bare name is enough. Answers the variant's index.
Result<size_t> read_variant(JsonCursor& c, std::span<const std::string_view> names, std::string_view expected,
                            const std::function<Status(size_t, bool)>& read_content);

// A JSON array read element by element: read_element() reads one element at
// the cursor. Anything else is "invalid type: ..., expected <expected>".
Status read_sequence(JsonCursor& c, std::string_view expected, const std::function<Status()>& read_element);

// A JSON string ("invalid type: ..., expected <expected>" for anything else).
Result<std::string> read_text(JsonCursor& c, std::string_view expected = "a string");

// An integer from 0 to max: a negative or larger integer fails with
// "invalid value: integer `<n>`, expected <type_name>", any other value
// (floats included) with "invalid type: ..., expected <type_name>".
Result<uint64_t> read_unsigned(JsonCursor& c, uint64_t max, std::string_view type_name);

}  // namespace vmr::identity::detail
