/*
 * Turns one input line into a call of dispatch_command and writes the outcome to standard output.
 * Bad lines become error events, failed commands become replies with an error message, and
 * successes go through write_success_reply, which assembles the JSON text by hand around a large
 * member. Every write here takes the same mutex and flushes before releasing it, so output from
 * several threads stays whole.
 */
#include "process/channel.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "output/result_stream.h"
#include "process/dispatcher.h"
#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::data {

namespace {

std::mutex g_stdout_mu;

void write_locked(const std::string& line) {
  std::lock_guard<std::mutex> g(g_stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Writes a success Reply. A query's Arrow stream (a large base64 text) or
// JSON rows come as an inline member: its text goes to the output as it is,
// neither scanned nor copied.
void write_success_reply(const Json& id, const Json& result, const std::optional<std::string>& binary,
                         const std::optional<InlineMember>& member) {
  std::string head = "{";
  if (binary) {
    head += "\"binary\":";
    // Announces the exact number of raw bytes that follow the line, which is how a reader finds
    // their end.
    write_json_value(Json(static_cast<uint64_t>(binary->size())), head);
    head += ',';
  }
  head += "\"id\":";
  write_json_value(id, head);
  head += ",\"result\":";
  std::string tail;
  if (member) {
    // The result's text is split where the member's value belongs: the first part joins head, the
    // rest becomes tail, and the value is written between them.
    auto [before, after] = object_text_around(result, member->key, member->quoted);
    head += before;
    tail = std::move(after);
  } else {
    write_json_value(result, head);
  }
  tail += '}';
  // Taken only once head and tail are built, then held across the line and its binary bytes so
  // that no other line lands between them.
  std::lock_guard<std::mutex> g(g_stdout_mu);
  std::fwrite(head.data(), 1, head.size(), stdout);
  if (member) std::fwrite(member->text.data(), 1, member->text.size(), stdout);
  std::fwrite(tail.data(), 1, tail.size(), stdout);
  std::fputc('\n', stdout);
  // These bytes come after the line feed and have none of their own behind them.
  if (binary && !binary->empty()) std::fwrite(binary->data(), 1, binary->size(), stdout);
  std::fflush(stdout);
}

void write_reply_line(const Json& value) {
  write_locked(to_json_text(value));
}

bool handle_command_line(const SharedDatabase& db, std::string_view line) {
  // Trimming is done only on valid UTF-8; an invalid line stays as it is and gets its error event
  // below.
  if (is_valid_utf8(line)) line = trim_unicode_space(line);
  if (line.empty()) return false;
  Json event = Json::object();
  if (!is_valid_utf8(line)) {
    // A line that is not UTF-8 is answered like any other bad line; the
    // channel keeps serving.
    event.set("error", "bad JSON line: stream did not contain valid UTF-8");
    event.set("event", "error");
    write_reply_line(event);
    return false;
  }
  auto parsed = parse_json_text(line);
  if (!parsed.ok()) {
    event.set("error", "bad JSON line: " + parsed.message());
    event.set("event", "error");
    write_reply_line(event);
    return false;
  }
  const Json& cmd = *parsed;
  // Valid JSON that is not an object, such as 5, keeps these defaults; the empty method then makes
  // the dispatcher answer with an error under a default id.
  Json id;
  std::string method;
  Json params = Json::object();
  if (cmd.is_object()) {
    if (const Json* v = cmd.find("id")) id = *v;
    if (const Json* v = cmd.find("method"); v && v->is_string()) method = v->as_string();
    if (const Json* v = cmd.find("params")) params = *v;
  }
  std::optional<std::string> binary;
  std::optional<InlineMember> member;
  auto result = dispatch_command(db, method, params, binary, member);
  Json reply = Json::object();
  reply.set("id", std::move(id));
  if (!result.ok()) {
    Json err = Json::object();
    err.set("message", result.message());
    reply.set("error", std::move(err));
    write_reply_line(reply);
    return false;
  }
  // The id was moved into reply above, so it is read back from there.
  write_success_reply(*reply.find("id"), *result, binary, member);
  // Reached only on success, so a failed command never ends the loop.
  return method == "close";
}

}  // namespace vmr::data
