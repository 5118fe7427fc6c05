/*
 * Turns a method name and JSON params into a result or an error. dispatch_command wraps dispatch,
 * which compares the name with fixed strings and either runs a local command or calls the handler
 * held in ctx.methods, after checking that it is not empty. The param helpers accept params of any
 * JSON type, so each command decides for itself what a missing value means. make_reply then shapes
 * the outcome, with the caller's id, for the line protocol.
 */
#include "node/commands.h"

#include <cstdlib>
#include <exception>

#include "runtime/events.h"
#include "endpoint/ticket.h"
#include "vmr/common/encoding.h"

namespace vmr::p2p {

namespace {

const Json* param(const Json& params, std::string_view key) { return params.is_object() ? params.find(key) : nullptr; }

Result<Json> not_built(const std::string& method) {
  return make_error("`" + method + "` is not available in this build");
}

Result<Json> cmd_send(const CommandContext& ctx, const Json& params) {
  const Json* ticket = param(params, "ticket");
  if (!ticket || !ticket->is_string()) return make_error("send needs a ticket");
  Json body = json_param(params, "json");
  auto addr = decode_ticket(ticket->as_string());
  if (!addr.ok()) return make_error("that ticket does not decode");
  ctx.endpoint->remember(addr.value());
  VMR_ASSIGN_OR_RETURN(auto conn, ctx.endpoint->dial(addr.value()));
  VMR_ASSIGN_OR_RETURN(auto stream, conn->open_stream());
  std::string request = to_json_text(body);
  // The size is taken now because the move into write below leaves request with unspecified
  // content.
  size_t bytes = request.size();
  VMR_TRY(stream->write(std::move(request), true));
  VMR_ASSIGN_OR_RETURN(std::string answer, stream->read_to_end(kMessageCap));
  conn->close(0, "done");
  Json out = Json::object();
  out.set("bytes", static_cast<uint64_t>(bytes));
  out.set("peer", conn->remote_id_text());
  auto parsed = parse_json_bytes(answer);
  // An answer that is not JSON still counts as success: its text becomes the reply, as a JSON
  // string.
  out.set("reply", parsed.ok() ? std::move(parsed.value()) : Json(utf8_lossy(answer)));
  return out;
}

Result<Json> cmd_allow(const CommandContext& ctx, const Json& params) {
  // Without a boolean "open" this is false, so a command that omits it does not keep an earlier
  // true.
  bool open = flag_param(params, "open");
  std::vector<std::string> peers = ctx.allow->replace(allowed_peer_set(param(params, "peers")), open);
  log_line("allow: " + std::to_string(peers.size()) + " peer(s), open=" + (open ? "true" : "false"));
  Json out = Json::object();
  out.set("open", open);
  out.set("peers", strings_to_json_array(peers));
  return out;
}

Result<Json> cmd_reply(const CommandContext& ctx, const Json& params) {
  auto req = whole_param(params, "req");
  if (!req) return make_error("reply needs a req number");
  // A req that nobody takes is not an error: the command succeeds and reports delivered as false.
  bool delivered = ctx.pending->answer(*req, json_param(params, "json"));
  Json out = Json::object();
  out.set("delivered", delivered);
  out.set("req", *req);
  return out;
}

Result<Json> cmd_ticket(const CommandContext& ctx) {
  Json info = build_endpoint_info(ctx.endpoint->address());
  info.set("alpn", kAlpn);
  return info;
}

// Takes up to 64 bytes of ASCII letters, digits, `_` and `-`, so a name holds no slash or dot. The
// empty string passes too, but ns_param replaces it before this check.
bool valid_ns_name(std::string_view ns) {
  if (ns.size() > 64) return false;
  for (char c : ns) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Json> cmd_mailbox(const CommandContext& ctx, const std::string& method, const Json& params) {
  const AreaMethods& areas = *ctx.methods;
  std::string device_key;
  if (areas.device_key) {
    // A device key that cannot be had does not stop the command; the handler then gets an empty
    // string.
    if (auto k = areas.device_key(*ctx.node); k.ok()) device_key = k.value();
  }
  std::string ns = ns_param(params);
  if (!valid_ns_name(ns)) return make_error("`" + ns + "` is not a namespace name");
  std::string area;
  // A value that is not UTF-8 is treated like an unset variable, leaving area empty.
  if (const char* a = std::getenv("VELMORA_RECORDS_AREA"); a && is_valid_utf8(a)) area = a;
  // With no namespace_in_area handler, the default namespace is the one name let through.
  bool in_area = areas.namespace_in_area ? areas.namespace_in_area(ns, area) : ns == "velmora";
  if (!in_area) return make_error("`" + ns + "` is another profile's records");
  if (!areas.run_mailbox_command) return not_built(method);
  return areas.run_mailbox_command(*ctx.node, device_key, ns, method, params);
}

}  // namespace

// A value of another type, such as the string "5", gives nullopt just like a missing key, so
// callers cannot tell the two apart.
std::optional<uint64_t> whole_param(const Json& params, std::string_view key) {
  const Json* v = param(params, key);
  if (!v || !v->is_uint()) return std::nullopt;
  return v->as_uint();
}

// Nothing but a JSON true counts: 1, "true" and a missing key all give false.
bool flag_param(const Json& params, std::string_view key) {
  const Json* v = param(params, key);
  return v && v->is_bool() && v->as_bool();
}

Json json_param(const Json& params, std::string_view key) {
  const Json* v = param(params, key);
  return v ? *v : Json();
}

std::string ns_param(const Json& params) {
  const Json* v = param(params, "ns");
  return v && v->is_string() && !v->as_string().empty() ? v->as_string() : std::string("velmora");
}

namespace {

Result<Json> dispatch(const CommandContext& ctx, const std::string& method, const Json& params) {
  if (method.empty()) return make_error("a command line needs a method");
  const AreaMethods& areas = *ctx.methods;
  if (method == "send") return cmd_send(ctx, params);
  if (method == "allow") return cmd_allow(ctx, params);
  if (method == "reply") return cmd_reply(ctx, params);
  // This only answers. The callers in daemon.cpp end the process after seeing the ok outcome,
  // which gives the reply time to go out first.
  if (method == "close") {
    Json out = Json::object();
    out.set("closing", true);
    return out;
  }
  if (method == "ticket" || method == "status") return cmd_ticket(ctx);
  if (method == "sync.now") return areas.sync_now ? areas.sync_now(ctx, method, params) : not_built(method);
  if (method == "mailbox.set" || method == "mailbox.sync" || method == "mailbox.clear" || method == "mailbox.status") {
    return cmd_mailbox(ctx, method, params);
  }
  if (method == "identity.init" || method == "identity.status" || method == "identity.revoke") {
    return areas.identity ? areas.identity(ctx, method, params) : not_built(method);
  }
  if (method == "pair.offer" || method == "pair.join") {
    return areas.pairing ? areas.pairing(ctx, method, params) : not_built(method);
  }
  return make_error("unknown method " + method);
}

}  // namespace

Result<Json> dispatch_command(const CommandContext& ctx, const std::string& method, const Json& params) {
  // The text is copied out because the exception object is gone once its catch block ends. Both
  // branches then share the code below, so the log and the reply carry the same message.
  std::string fault;
  try {
    return dispatch(ctx, method, params);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "not a standard exception";
  }
  const std::string message = "`" + method + "` ended on an internal fault: " + fault;
  log_line(message);
  return make_error(message);
}

Json make_reply(const Json& id, const Result<Json>& outcome) {
  Json out = Json::object();
  if (outcome.ok()) {
    out.set("id", id);
    out.set("result", outcome.value());
  } else {
    Json err = Json::object();
    err.set("message", outcome.error().message);
    out.set("error", std::move(err));
    out.set("id", id);
  }
  return out;
}

}  // namespace vmr::p2p
