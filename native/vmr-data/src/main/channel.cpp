/*
 * Serves the line-based command channel: one JSON command in, one JSON line out on stdout,
 * optionally followed by raw bytes. handle_command_line parses a line, passes it to
 * dispatch_command and writes the outcome, and every reply goes out through write_locked. Bad
 * input is answered with an error event and does not end the channel.
 */
#include "main/channel.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "main/dispatcher.h"
#include "main/text.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

namespace {

std::mutex g_stdout_mu;

void write_locked(const std::string& line, std::string_view bytes) {
  // Held over the line, its bytes and the flush, so replies from several threads cannot interleave
  // and split a line from its bytes.
  std::lock_guard<std::mutex> g(g_stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Writes a success Reply. A query's Arrow stream travels as a large base64
// text; base64 never needs JSON escaping, so that one value is copied as it
// is instead of being scanned by the general writer.
std::string reply_text(const Json& id, const Json& result, std::optional<uint64_t> binary) {
  std::string out = "{";
  if (binary) {
    // The byte count tells the reader how much to take after the newline: "binary":5 means five
    // raw bytes follow, with no newline after them.
    out += "\"binary\":";
    write_json_value(Json(*binary), out);
    out += ',';
  }
  out += "\"id\":";
  write_json_value(id, out);
  out += ",\"result\":";
  const Json* b64 = result.find("base64");
  if (!b64 || !b64->is_string()) {
    write_json_value(result, out);
  } else {
    out.reserve(out.size() + b64->as_string().size() + 512);
    out += '{';
    bool first = true;
    for (const auto& [key, value] : result.as_object()) {
      if (!first) out += ',';
      first = false;
      write_json_string(key, out);
      out += ':';
      // Compares addresses, not contents. This works because find and the loop both refer to the
      // value inside result; iterating over copies would break it.
      if (&value == b64) {
        out += '"';
        out += value.as_string();
        out += '"';
      } else {
        write_json_value(value, out);
      }
    }
    out += '}';
  }
  out += '}';
  return out;
}

void write_reply_line(const Json& value) {
  write_locked(to_json_text(value), {});
}

// Adds no byte count of its own, so the caller must already have put one in value.
void write_reply_with_binary(const Json& value, std::string_view bytes) {
  write_locked(to_json_text(value), bytes);
}

// Returns true only after a successful "close"; a failed one returns false. Blank lines get no
// reply.
bool handle_command_line(const SharedDatabase& db, std::string_view line) {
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
  Json id;
  std::string method;
  Json params = Json::object();
  // JSON that is not an object still goes to the dispatcher, with an empty method and empty
  // params.
  if (cmd.is_object()) {
    if (const Json* v = cmd.find("id")) id = *v;
    if (const Json* v = cmd.find("method"); v && v->is_string()) method = v->as_string();
    if (const Json* v = cmd.find("params")) params = *v;
  }
  std::optional<std::string> binary;
  auto result = dispatch_command(db, method, params, binary);
  Json reply = Json::object();
  reply.set("id", std::move(id));
  if (!result.ok()) {
    Json err = Json::object();
    err.set("message", result.message());
    reply.set("error", std::move(err));
    write_reply_line(reply);
    return false;
  }
  // id was moved into reply above, so it is read back from there.
  const Json& id_value = *reply.find("id");
  // Tests presence, not size: an empty binary is still announced, as "binary":0.
  if (binary) {
    write_locked(reply_text(id_value, *result, static_cast<uint64_t>(binary->size())), *binary);
  } else {
    write_locked(reply_text(id_value, *result, std::nullopt), {});
  }
  return method == "close";
}

}  // namespace vmr::data
