// Field captures: immutable records addressed by their content.
//
// A capture's id is the lowercase hex SHA-256 of its canonical JSON, so every
// device computes the same id and relayed copies collapse into one row. Only
// the eight known keys are allowed: a key the hash does not cover would be
// content nobody vouched for.
#pragma once

#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// The canonical capture: kind, at, author_key, fix, subject, body always
// (null when absent); media and track only when present and not null.
Json canonical_capture(const Json* capture);

// Checks keys, kind, at, author_key and the given id against the content;
// answers the computed id (lowercase). `capture` may be null (no columns).
Result<std::string> validate_capture(const Json* capture, std::string_view given_id);

}  // namespace vmr::data
