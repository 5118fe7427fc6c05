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
  std::lock_guard<std::mutex> g(g_stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void write_reply_line(const Json& value) {
  std::string line = to_json_text(value);
  line.push_back('\n');
  write_locked(line, {});
}

void write_reply_with_binary(const Json& value, std::string_view bytes) {
  std::string line = to_json_text(value);
  line.push_back('\n');
  write_locked(line, bytes);
}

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
  reply.set("result", std::move(result).value());
  if (binary) {
    reply.set("binary", static_cast<uint64_t>(binary->size()));
    write_reply_with_binary(reply, *binary);
  } else {
    write_reply_line(reply);
  }
  return method == "close";
}

}  // namespace vmr::data
