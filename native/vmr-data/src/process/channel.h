// The command channel on standard input and the lines written to standard
// output. Standard output is written only through these functions, under one
// lock, so a binary reply's line and its bytes are never split.
#pragma once

#include <string_view>

#include "engine/database.h"
#include "vmr/common/json.h"

namespace vmr::data {

// One compact JSON line, flushed.
void write_reply_line(const Json& value);

// Everything the loop does with one input line (already stripped of its line
// feed): nothing for a blank line, an `error` event for a line that is not
// JSON, else one Reply. Returns true when the line was a successful `close`.
bool handle_command_line(const SharedDatabase& db, std::string_view line);

}  // namespace vmr::data
