/*
 * Takes one parsed HTTP request to its written answer. route_request settles origin, preflight,
 * the open health and status routes, token, namespace grant, method and route existence in that
 * order, and opens the namespace's database only after these have passed. The outcome travels in
 * an NsContext to route_in_namespace, which picks the handler. Handlers answer with the writer,
 * keep-alive flag and CORS details held by Reply, and queries, calls and tiles are also timed for
 * the route statistics.
 */
#include "http/router.h"

#include <unistd.h>

#include <chrono>

#include "collections/apply.h"
#include "collections/query.h"
#include "collections/write.h"
#include "http/changes.h"
#include "http/response.h"
#include "http/route_stats.h"
#include "http/service_info.h"
#include "http/target.h"
#include "process/dispatcher.h"
#include "geo/layers.h"
#include "sql/sql.h"
#include "ns/namespace.h"
#include "sync/apply.h"
#include "sync/conflicts.h"
#include "sync/export.h"
#include "sync/tracked.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut off and not rounded, so work of under one millisecond counts as 0.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Everything a handler needs to answer on this request.
struct Reply {
  // Only references are held, so a Reply must not outlive the route_request call that made it.
  BufWriter& w;
  const HttpRequest& req;
  const std::optional<CorsInfo>& cors;

  Result<bool> json(uint16_t status, const Json& value) const {
    return write_json_response(w, status, value, req.keep_alive, cors);
  }
  Result<bool> error(uint16_t status, std::string_view message) const {
    return json(status, error_body(message));
  }
  Result<bool> raw(uint16_t status, std::string content_type, std::string body,
                   std::vector<std::string> extra) const {
    HttpResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    r.keep_alive = req.keep_alive;
    r.extra_lines = std::move(extra);
    r.cors = cors;
    return write_response(w, r);
  }
  // A handler's error: the pressure or time-out reply when it is one, else 400.
  Result<bool> handler_error(const std::string& message, bool is_tile, uint64_t zoom) const {
    // Status, body and the optional Retry-After line come from the classification of the error
    // text; is_tile and zoom matter only for running out of memory.
    if (auto p = pressure_error_reply(message, is_tile, zoom)) {
      std::vector<std::string> extra;
      if (!p->extra_line.empty()) extra.push_back(p->extra_line);
      return raw(p->status, "application/json", to_json_text(p->body), std::move(extra));
    }
    return error(400, message);
  }
};

// What route_request has decided for this request, held mostly by reference. mode is the token's
// own grant while write_allowed also takes in the service-wide setting; both are kept because a
// refusal is worded from the mode.
struct NsContext {
  const Reply& reply;
  const FrontState& state;
  const Grant& grant;
  const std::string& ns;
  GrantMode mode;
  bool write_allowed;
};

Result<bool> refuse_write(const NsContext& c) {
  return c.reply.json(403, write_refused_body(c.ns, c.mode, c.state.access->lan, c.state.access->lan_write));
}

// Parses a POST body; none after answering 400 when it is not JSON.
std::optional<Json> parse_body(const Reply& reply, std::string_view body, bool empty_is_object,
                               Result<bool>& answered) {
  // With empty_is_object a body of no bytes counts as {}; otherwise it goes to the parser like
  // other text.
  if (empty_is_object && body.empty()) return Json::object();
  Result<Json> parsed = parse_json_bytes(body);
  if (!parsed.ok()) {
    // The caller must return `answered` as it is when it gets no body: the 400 is already written,
    // and a second reply would corrupt the connection.
    answered = reply.error(400, bad_json_body_error(parsed.message()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

Result<bool> route_query(const NsContext& c, const SharedDatabase& db) {
  Result<bool> answered = false;
  std::optional<Json> body = parse_body(c.reply, c.reply.req.body, false, answered);
  if (!body) return answered;
  const Json* write = body->find("write");
  // Only the JSON boolean true counts as a request to write; write_allowed is passed on to the
  // query as well.
  bool wants_write = write && write->is_bool() && write->as_bool();
  if (wants_write && !c.write_allowed) return refuse_write(c);
  const Json* format = body->find("format");
  // Either the Accept header or "format": "json" in the body selects JSON; without them the reply
  // is an Arrow stream.
  bool as_json = accepts_json(c.reply.req.accept) ||
                 (format && format->is_string() && format->as_string() == "json");

  {
    // A namespace that declares collections refuses SQL writes from its
    // first request on: loading them marks its records as managed.
    auto guard = db->lock();
    if (guard.ok()) (void)load_collections(guard->state());
  }
  // Started after the collections are loaded, so that step and its wait for the lock are not part
  // of the recorded latency.
  Clock::time_point start = Clock::now();
  Result<HttpQueryReply> result =
      run_query_for_http(db, *body, as_json ? OutputChoice::Json : OutputChoice::Arrow, c.write_allowed);
  uint64_t ms = elapsed_ms(start);
  if (!result.ok()) {
    record_route_stats(RouteClass::Query, 0, 0, result.message());
    return c.reply.handler_error(result.message(), false, 0);
  }
  record_route_stats(RouteClass::Query, ms, result->size(), std::nullopt);
  HttpResponse r;
  r.content_type = as_json ? "application/json" : "application/vnd.apache.arrow.stream";
  r.keep_alive = c.reply.req.keep_alive;
  r.extra_lines.push_back("Cache-Control: no-store");
  if (result->truncated) r.extra_lines.push_back("X-Velmora-Truncated: true");
  r.cors = c.reply.cors;
  // The body goes out as three pieces, with the middle one a view into the result, so `result` has
  // to live until the write returns.
  return write_response(c.reply.w, r, {result->head, result->body.view(), result->tail});
}

Result<bool> route_call(const NsContext& c, const SharedDatabase& db) {
  Result<bool> answered = false;
  std::optional<Json> body = parse_body(c.reply, c.reply.req.body, false, answered);
  if (!body) return answered;
  // A missing or non-string method stays empty and is left to dispatch_command; params that are
  // not an object are replaced by an empty one.
  std::string method;
  if (const Json* m = body->find("method"); m && m->is_string()) method = m->as_string();
  Json params = Json::object();
  if (const Json* p = body->find("params"); p && p->is_object()) params = *p;

  if (method == "open" || method == "close") {
    return c.reply.error(403, "`" + method +
                                  "` is not available over HTTP: this service serves the data root it "
                                  "was started on, and its lifetime belongs to whoever started it");
  }
  // write_allowed is not passed to dispatch_command, so a method that writes has to be refused
  // before the dispatch.
  if (method == "import" && !c.write_allowed) return refuse_write(c);
  if (method == "query") {
    const Json* w = params.find("write");
    if (w && w->is_bool() && w->as_bool() && !c.write_allowed) return refuse_write(c);
  }
  bool is_tile = method == "tile";
  uint64_t zoom = 0;
  if (is_tile) {
    // Overrides what the client sent: the answer here is JSON text, and the `binary` output of the
    // dispatch is not read afterwards.
    params.set("binary", false);
    // Used only to suggest a coarser zoom in an error reply, so an unreadable value may fall back
    // to 0.
    if (const Json* z = params.find("z")) zoom = z->get_u64().value_or(0);
  }
  // Every method other than `tile` is counted with the queries.
  RouteClass cls = is_tile ? RouteClass::Tile : RouteClass::Query;

  Clock::time_point start = Clock::now();
  std::optional<std::string> binary;
  Result<Json> result = dispatch_command(db, method, params, binary);
  uint64_t ms = elapsed_ms(start);
  if (!result.ok()) {
    record_route_stats(cls, 0, 0, result.message());
    return c.reply.handler_error(result.message(), is_tile, zoom);
  }
  Json reply = Json::object();
  reply.set("result", std::move(*result));
  std::string text = to_json_text(reply);
  // The byte count is that of the whole JSON reply, wrapper included, so a successful call never
  // counts as empty.
  record_route_stats(cls, ms, text.size(), std::nullopt);
  return c.reply.raw(200, "application/json", std::move(text), {"Cache-Control: no-store"});
}

Result<bool> route_tile(const NsContext& c, const SharedDatabase& db, const std::vector<std::string>& seg) {
  // Drops `ns`, the namespace and `tiles`: /ns/a/tiles/roads/5/3/2.mvt leaves roads, 5, 3 and
  // 2.mvt. The caller ensures there are at least three segments.
  std::vector<std::string> after(seg.begin() + 3, seg.end());
  std::optional<Json> params = parse_tile_path(after);
  if (!params) return c.reply.error(404, "expected /ns/{ns}/tiles/{layer}/{z}/{x}/{y}.mvt");
  if (!check_layer_name(*params).ok()) {
    return c.reply.error(400, "layer must be 1-64 chars of letters, digits, _ or -");
  }
  // Dereferenced without a check, which relies on parse_tile_path setting `z` whenever it
  // succeeds.
  uint64_t zoom = params->find("z")->as_uint();
  // Decided before the clock starts and before rendering, so a refused tile costs no database work
  // and leaves the statistics alone.
  if (std::optional<Json> refusal = reduced_tile_refusal(zoom)) {
    return c.reply.raw(503, "application/json", to_json_text(*refusal), {"Retry-After: 1"});
  }
  Clock::time_point start = Clock::now();
  std::optional<std::string> bytes;
  Result<Json> result = render_tile(db, *params, bytes);
  uint64_t ms = elapsed_ms(start);
  if (!result.ok()) {
    record_route_stats(RouteClass::Tile, 0, 0, result.message());
    return c.reply.handler_error(result.message(), true, zoom);
  }
  // No bytes from the renderer means an empty tile, which is recorded as an empty success and
  // answered 204 below.
  std::string body = bytes ? std::move(*bytes) : std::string();
  record_route_stats(RouteClass::Tile, ms, body.size(), std::nullopt);
  std::string layer;
  if (const Json* l = result->find("layer"); l && l->is_string()) layer = l->as_string();
  // The body's digest is part of the tag: a re-import may change a tile
  // without changing its length.
  std::string digest = sha256_hex(body).substr(0, 16);
  // The length and digest must be read here, before the body is moved into the reply.
  std::vector<std::string> extra{"ETag: \"" + layer + "-" + std::to_string(body.size()) + "-" + digest + "\"",
                                 "Cache-Control: no-store", "Server-Timing: db;dur=" + std::to_string(ms)};
  uint16_t status = body.empty() ? 204 : 200;
  return c.reply.raw(status, "application/vnd.mapbox-vector-tile", std::move(body), std::move(extra));
}

Result<bool> json_or_400(const Reply& reply, Result<Json> result) {
  // Unlike handler_error this does not classify the message, so on these routes a time-out is also
  // a 400.
  if (!result.ok()) return reply.error(400, result.message());
  return reply.json(200, *result);
}

// A `limit` query value: digits only, 1 or more, within int64.
std::optional<int64_t> parse_op_limit(std::string_view text) {
  // At most 18 digits keeps the value below 10^18, well inside int64, so the loop cannot overflow.
  // Longer text is refused even if it is only padded with zeros.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  // "0" and "000" parse but are refused here, while "007" gives 7.
  if (value < 1) return std::nullopt;
  return value;
}

// Nothing when the namespace keeps an operation log to sync; else why not.
Status keeps_records(const NsContext& c, const SharedDatabase& db) {
  // The guard lives only for this call, so the handler that runs next is not blocked by it.
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  return check_keeps_records(guard.state(), c.ns);
}

// Routes under /ns/{ns}/ once the namespace is open. seg[0] == "ns".
Result<bool> route_in_namespace(const NsContext& c, const SharedDatabase& db,
                                const std::vector<std::string>& seg, GatePermit& slot) {
  const HttpRequest& req = c.reply.req;
  const std::string& r = seg[2];
  size_t n = seg.size();
  // route_request has already turned away methods other than GET and POST, so the else branch
  // below is POST.
  if (req.method == "GET") {
    if (n == 3 && r == "layers") return json_or_400(c.reply, list_layers(db));
    if (n == 3 && r == "changes") {
      std::string since = query_param(req.target, "since").value_or("");
      std::optional<std::string> follow_param = query_param(req.target, "follow");
      // Following is the default; only the exact value "0" turns it off.
      bool follow = !(follow_param && *follow_param == "0");
      // The slot is passed on because a follower may stay connected for long and gives it back
      // early; the other handlers leave it with the caller.
      return stream_changes(c.reply.w, db, since, follow, slot, req.keep_alive, c.reply.cors);
    }
    if (n == 4 && r == "sync") {
      // One check ahead of the GET sync routes, so a namespace without an operation log gets its
      // reason before a handler runs.
      if (Status kept = keeps_records(c, db); !kept.ok()) return c.reply.error(400, kept.message());
    }
    if (n == 4 && r == "sync" && seg[3] == "ops") {
      std::string since = query_param(req.target, "since").value_or("");
      std::optional<int64_t> limit;
      if (std::optional<std::string> text = query_param(req.target, "limit")) {
        // An absent limit stays empty and is passed on as such, but a malformed one is answered
        // 400 and not ignored.
        limit = parse_op_limit(*text);
        if (!limit) return c.reply.error(400, "limit must be a whole number of operations, 1 or more");
      }
      Result<std::string> ops = export_sync_ops(db, since, limit);
      if (!ops.ok()) return c.reply.error(400, ops.message());
      return c.reply.raw(200, "application/x-ndjson", std::move(*ops), {"Cache-Control: no-store"});
    }
    if (n == 4 && r == "sync" && seg[3] == "state") return json_or_400(c.reply, sync_state(db));
    if (n == 4 && r == "sync" && seg[3] == "conflicts") {
      return json_or_400(c.reply, list_pending_conflicts(db));
    }
    if (n >= 3 && r == "tiles") return route_tile(c, db, seg);
  } else {
    if (n == 3 && r == "query") return route_query(c, db);
    if (n == 3 && r == "call") return route_call(c, db);
    if (n == 4 && r == "records") {
      if (!c.write_allowed) return refuse_write(c);
      Result<bool> answered = false;
      std::optional<Json> body = parse_body(c.reply, req.body, false, answered);
      if (!body) return answered;
      return json_or_400(c.reply, write_tracked_record(db, seg[3], *body));
    }
    if (n == 4 && r == "sync" && seg[3] == "apply") {
      if (!c.write_allowed) return refuse_write(c);
      // Any namespace takes collection operations, holding those it has not
      // declared (which gives it an operation log); a batch that failed in a
      // namespace still without one failed for that reason.
      Result<Json> applied = apply_sync_batch(db, req.body, make_collection_batch);
      if (!applied.ok()) {
        if (Status kept = keeps_records(c, db); !kept.ok()) return c.reply.error(400, kept.message());
      }
      return json_or_400(c.reply, std::move(applied));
    }
    if (n == 4 && r == "sync" && seg[3] == "conflicts") {
      // Resolving needs the root token and write permission, so even root is refused while writes
      // are off.
      if (!c.grant.root) {
        return c.reply.error(403, "only the owner resolves a ledger collision — this needs the root token");
      }
      if (!c.write_allowed) return refuse_write(c);
      if (Status kept = keeps_records(c, db); !kept.ok()) return c.reply.error(400, kept.message());
      Result<bool> answered = false;
      std::optional<Json> body = parse_body(c.reply, req.body, false, answered);
      if (!body) return answered;
      // A missing or non-string field is passed on as an empty string and left for
      // resolve_conflict to judge.
      std::string pk, choice;
      if (const Json* v = body->find("pk"); v && v->is_string()) pk = v->as_string();
      if (const Json* v = body->find("choice"); v && v->is_string()) choice = v->as_string();
      return json_or_400(c.reply, resolve_conflict(db, pk, choice));
    }
    if (n == 5 && r == "collections" && (seg[4] == "query" || seg[4] == "write")) {
      if (seg[4] == "write" && !c.write_allowed) return refuse_write(c);
      Result<bool> answered = false;
      // Here alone an empty body stands for {}, so a query without options can be posted with no
      // body.
      std::optional<Json> body = parse_body(c.reply, req.body, true, answered);
      if (!body) return answered;
      Result<Json> result = seg[4] == "write" ? write_collection(db, seg[3], *body)
                                              : query_collection(db, seg[3], *body);
      // Goes through handler_error so that running out of memory or time gives 507 or 504, not a
      // plain 400.
      if (!result.ok()) return c.reply.handler_error(result.message(), false, 0);
      return c.reply.json(200, *result);
    }
  }
  return c.reply.error(404, "no such route");
}

constexpr std::string_view kForeignHost =
    "this service answers without a token only requests addressed to localhost or a loopback address";
constexpr std::string_view kForeignHostLan =
    "this service answers without a token only requests addressed to localhost, a loopback address or this "
    "machine's LAN address or name";

// The routes that need no token answer only a Host naming this machine
// (none at all is a client that is not a browser): loopback and localhost,
// and with --lan the address the request came in on and the machine's name.
// A token route needs no such check: a page cannot learn the token.
bool open_route_host_allowed(const HttpRequest& req, const AccessConfig& access) {
  // A request without a Host is let through.
  if (!req.host) return true;
  if (!access.lan) {
    // A client sends the same Host on every request: each thread keeps its
    // last answer.
    thread_local std::optional<std::pair<std::string, bool>> last;
    // One remembered Host per thread is enough, and the answer depends on nothing but that Host.
    // The LAN case below also depends on the address the request came in on, so it is worked out
    // each time.
    if (!last || last->first != *req.host) last.emplace(*req.host, host_names_this_machine(*req.host));
    return last->second;
  }
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char buf[256] = "";
    // The length passed leaves the last byte of the zeroed buffer alone, so the name is terminated
    // even when it is cut. The list is built once per process, and a failed lookup leaves it empty
    // from then on.
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
      out.emplace_back(buf);
      out.push_back(std::string(buf) + ".local");
    }
    return out;
  }();
  std::vector<std::string> also = names;
  also.push_back(req.local_address);
  return host_names_this_machine(*req.host, also);
}

// Whether a row of the route table matches (before the namespace opens).
bool ns_route_exists(const std::string& method, const std::vector<std::string>& seg) {
  // Must be kept in step with route_in_namespace: a route added only there is answered 404 before
  // its database is opened.
  size_t n = seg.size();
  if (n < 3 || seg[0] != "ns") return false;
  const std::string& r = seg[2];
  if (method == "GET") {
    if (n == 3) return r == "layers" || r == "changes";
    if (n == 4 && r == "sync") return seg[3] == "ops" || seg[3] == "state" || seg[3] == "conflicts";
    return r == "tiles";  // the tile path itself is checked after the open
  }
  if (n == 3) return r == "query" || r == "call";
  if (n == 4 && r == "records") return true;
  if (n == 4 && r == "sync") return seg[3] == "apply" || seg[3] == "conflicts";
  return n == 5 && r == "collections" && (seg[4] == "query" || seg[4] == "write");
}

}  // namespace

bool is_open_route(const HttpRequest& req, const std::vector<std::string>& segments) {
  // Comparing the raw target first settles the common health request without looking at the
  // segments. `stats` is left out because it needs a token.
  return req.method == "GET" &&
         (req.target == "/-/health" ||
          (segments.size() == 2 && segments[0] == "-" && (segments[1] == "health" || segments[1] == "status")));
}

bool is_open_route(const HttpRequest& req) {
  return req.method == "GET" && (req.target == "/-/health" || is_open_route(req, path_segments(req.target)));
}

Json namespaces_for_token(const Json& summaries, const Grant& grant) {
  // Root sees the list unchanged and without a `mode` field; other tokens get copies of only the
  // namespaces they hold, each marked `rw` or `ro`.
  if (grant.root) return summaries;
  Json out = Json::array();
  if (!summaries.is_array()) return out;
  for (const Json& s : summaries.as_array()) {
    const Json* name = s.find("name");
    if (!name || !name->is_string()) continue;
    GrantMode mode = grant.mode_for(name->as_string());
    if (mode == GrantMode::None) continue;
    Json copy = s;
    copy.set("mode", mode == GrantMode::Rw ? "rw" : "ro");
    out.push_back(std::move(copy));
  }
  return out;
}

Result<bool> route_request(const HttpRequest& req, const FrontState& state, BufWriter& w, GatePermit& slot) {
  const AccessConfig& access = *state.access;
  std::optional<CorsInfo> cors;
  if (req.origin) {
    if (!access.origin_allowed(*req.origin)) {
      // Answered without CORS details, so a browser does not let the refused page read the reply.
      return write_json_response(w, 403, error_body("this origin is not on the allow-list"), req.keep_alive,
                                 std::nullopt);
    }
    cors = CorsInfo{*req.origin, req.private_network};
  }
  Reply reply{w, req, cors};

  // Must come before the token check, because browsers send preflight requests without
  // credentials.
  if (req.method == "OPTIONS") return reply.raw(204, "text/plain", "", {});

  if (req.method == "GET" && req.target == "/-/health") {
    // The common spelling of health, answered before the path is split.
    if (!open_route_host_allowed(req, access)) return reply.error(403, access.lan ? kForeignHostLan : kForeignHost);
    // One body buffer per thread, reused by every health answer it writes.
    thread_local std::string body;
    // The buffer still holds the text of this thread's previous health answer.
    body.clear();
    write_health_json(state, body);
    return write_json_text_response(w, 200, body, req.keep_alive, cors);
  }

  std::vector<std::string> seg = path_segments(req.target);
  if (is_open_route(req, seg) && !open_route_host_allowed(req, access)) {
    return reply.error(403, access.lan ? kForeignHostLan : kForeignHost);
  }

  if (req.method == "GET" && seg.size() == 2 && seg[0] == "-") {
    if (seg[1] == "health") {
      std::string body;
      write_health_json(state, body);
      return write_json_text_response(w, 200, body, req.keep_alive, cors);
    }
    if (seg[1] == "status") return reply.json(200, status_json(state));
  }

  // Held for the whole request, since the NsContext made below refers to the grant by reference.
  std::shared_ptr<const Grant> grant = access.find_token(req.token.value_or(""));
  if (!grant) {
    return reply.raw(401, "application/json",
                     to_json_text(error_body("a token is required — send X-Velmora-Token or Authorization: Bearer")),
                     {"WWW-Authenticate: Bearer realm=\"vmr-data\"", "Cache-Control: no-store"});
  }

  GrantMode mode = GrantMode::None;
  if (seg.size() >= 2 && seg[0] == "ns") {
    // Checked before the namespace is looked up, so a token without the grant gets the same 403
    // whether or not the namespace exists.
    mode = grant->mode_for(seg[1]);
    if (mode == GrantMode::None) return reply.json(403, namespace_not_granted_body(seg[1], *grant));
  }

  if (req.method != "GET" && req.method != "POST") return reply.error(405, "GET, POST and OPTIONS only");

  if (req.method == "GET" && seg.size() == 2 && seg[0] == "-" && seg[1] == "stats") {
    return reply.json(200, stats_json(state));
  }
  if (req.method == "GET" && seg.size() == 1 && seg[0] == "ns") {
    Json body = Json::object();
    body.set("namespaces", namespaces_for_token(namespace_summaries(*state.registry), *grant));
    return reply.json(200, body);
  }
  // Tested before the open, so an unknown path does not cause a database to be opened.
  if (!ns_route_exists(req.method, seg)) return reply.error(404, "no such route");

  const std::string& ns = seg[1];
  SharedDatabase db = open_namespace(*state.registry, ns);
  if (!db) return reply.json(404, no_such_namespace_body(ns));
  // Both must agree: an `rw` token is still refused while the service itself does not allow
  // writes.
  bool write_allowed = mode == GrantMode::Rw && access.writes_allowed();
  NsContext c{reply, state, *grant, ns, mode, write_allowed};
  return route_in_namespace(c, db, seg, slot);
}

}  // namespace vmr::data
