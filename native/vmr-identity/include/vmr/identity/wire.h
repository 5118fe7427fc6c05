// The identity records as JSON: Entry (device-list rows), Sealed (the person
// key sealed for a joiner) and Response (a signed challenge answer).
//
// Two shapes are written: Entry's text form (entry_write_json: compact, keys
// in field order; the lines of devices.jsonl) and every record's value form
// (*_to_json: a JSON object, so written with sorted keys). Reading accepts
// the object form and the array form (fields in declared order).
//
// Readers from a JSON value report the first fault without a position, in
// the serde-style wording peers and callers see ("missing field `op`",
// "invalid type: floating point `1.0`, expected u64", ...). entry_from_text
// reads one devices.jsonl line directly and also refuses duplicate fields;
// its messages end in " at line L column C".
#pragma once

#include <string>
#include <vector>

#include "vmr/common/json.h"
#include "vmr/identity/device_list.h"

namespace vmr::identity {

struct Sealed {
  std::string epk;
  std::string nonce;
  std::string ct;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

struct Response {
  std::string device_key;
  std::string nonce;
  std::string audience;
  std::string bind;  // empty when nothing is bound; left out of the value form then
  std::string sig;
  friend bool operator==(const Response&, const Response&) = default;
};

Json kind_to_json(Kind kind);

Result<Entry> entry_from_json(const Json& value);
Result<Entry> entry_from_text(std::string_view text);
Json entry_to_json(const Entry& entry);
void entry_write_json(const Entry& entry, std::string& out);

Result<Sealed> sealed_from_json(const Json& value);
Json sealed_to_json(const Sealed& sealed);

Result<Response> response_from_json(const Json& value);
Json response_to_json(const Response& response);

// entry_from_json with "device list row: " before its error.
Result<Entry> entry_from_json_row(const Json& row);
// Each row in order through entry_from_json_row; the first failure ends it.
Result<std::vector<Entry>> collect_device_rows(const std::vector<Json>& rows);
// True when, at some position both lists have, the local row differs as a
// JSON value from the received entry's value form.
bool list_prefix_differs(const std::vector<Json>& local_rows, const std::vector<Entry>& received);

}  // namespace vmr::identity
