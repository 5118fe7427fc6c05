// Fuzz harness for what peer sync reads off the wire: a sync message's
// members (kind, refusal, counts, positions, the NDJSON of a push or of ops),
// the positions it names, and the cut of operation lines into batches. The
// input is read as one message and, as it stands, as NDJSON and as a
// position text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_client/batches.h"
#include "sync/positions.h"
#include "sync/protocol.h"
#include "sync/responder.h"
#include "vmr/common/json.h"

namespace {

using namespace vmr;
using namespace vmr::p2p;

// A position reads back from its text, and its text is one fixed point.
void check_position(std::string_view text) {
  Position p = parse_position(text);
  std::string out = format_position(p);
  if (parse_position(out) != p || format_position(parse_position(out)) != out) __builtin_trap();
}

// The batches hold the non-blank lines, in order, each ended by "\n", within
// the cap unless one line alone is longer, and cutting them again changes
// nothing (but for a line that still ends in CR: its batch ends in CR LF, which
// reads back without the CR; operation lines are JSON, so that CR is blank).
void check_batches(std::string_view text, size_t cap) {
  std::string lines;
  uint64_t count = 0;
  bool ends_in_cr = false;
  for_each_ndjson_line(text, [&](std::string_view l) {
    if (is_blank_line(l)) return;
    lines.append(l).push_back('\n');
    ++count;
    ends_in_cr = ends_in_cr || l.back() == '\r';
  });
  if (count_ndjson_lines(text) != count) __builtin_trap();
  std::vector<std::string> batches = split_ndjson_batches(text, cap);
  std::string joined;
  for (const std::string& b : batches) {
    if (b.empty() || b.back() != '\n') __builtin_trap();
    if (b.size() > cap && count_ndjson_lines(b) != 1) __builtin_trap();
    joined += b;
  }
  if (joined != lines) __builtin_trap();
  if (!ends_in_cr && split_ndjson_batches(joined, cap) != batches) __builtin_trap();
  Position at;
  (void)advance_position(at, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_position(text);
  check_batches(text, 64);
  check_batches(text, SYNC_BATCH_CAP);

  // A refusal carries its reason back, whatever the text.
  auto refused = sync_refusal_error(sync_refusal(text));
  if (!refused || refused->message != text) __builtin_trap();

  auto parsed = parse_json_text(text);
  if (!parsed.ok()) return 0;
  const Json& message = *parsed;
  (void)sync_refusal_error(message);
  (void)count_member(message, "count");
  (void)count_member(message, "applied");
  (void)text_member(message, "sync");
  (void)text_member(message, "ns", "records");
  for (const char* key : {"vector", "since"}) check_position(text_member(message, key));
  const std::string ndjson = text_member(message, "ndjson");
  check_batches(ndjson, 64);
  Position from = parse_position(text_member(message, "since"));
  (void)advance_position(from, ndjson);
  if (sync_push_joins_run({}, message) != (text_member(message, "sync") == "push" && message.find("ndjson") &&
                                           message.find("ndjson")->is_string() && ndjson.size() <= SYNC_PUSH_LIMIT))
    __builtin_trap();
  (void)sync_push_joins_run({message}, message);
  return 0;
}
