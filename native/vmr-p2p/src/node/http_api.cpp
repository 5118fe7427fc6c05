#include "node/http_api.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "vmr/common/files.h"
#include "vmr/common/gate.h"
#include "vmr/common/http_io.h"
#include "vmr/common/http_request.h"
#include "vmr/common/http_response.h"
#include "vmr/common/http_server.h"
#include "vmr/common/text.h"
#include "node/commands.h"
#include "node/run_files.h"

namespace vmr::p2p {

namespace {

// The socket slots of the API: taken by the accept thread, given back by a
// connection's thread when it ends.
PressureGate g_connections(kMaxHttpConnections);

void set_timeout(int fd, int opt, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

Status write_json(BufWriter& w, uint16_t status, const Json& body, bool keep_alive) {
  std::string text = to_json_text(body);
  std::string head = "HTTP/1.1 ";
  head += status_text(status);
  head += "\r\nContent-Type: application/json\r\nContent-Length: ";
  head += std::to_string(text.size());
  head += "\r\nCache-Control: no-store\r\nConnection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\n\r\n";
  VMR_TRY(w.write(head));
  VMR_TRY(w.write(text));
  return w.flush();
}

bool token_matches(const std::optional<std::string>& given, const std::string& token) {
  if (!given) return false;
  std::string_view t = trim_unicode_space(*given);
  if (t.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < t.size(); ++i) diff |= static_cast<unsigned char>(t[i] ^ token[i]);
  return diff == 0;
}

Json status_object(const ServiceContext& ctx) {
  Json s = Json::object();
  s.set("detail", ctx.status_line ? ctx.status_line() : std::string());
  s.set("lan", false);
  s.set("managed", ctx.managed);
  s.set("ok", true);
  s.set("pid", static_cast<uint64_t>(::getpid()));
  s.set("port", static_cast<uint64_t>(ctx.port));
  s.set("root", ctx.root);
  s.set("service", "p2p");
  s.set("uptime_s", static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started)
                            .count()));
  s.set("version", std::string(kVersion));
  s.set("writes", true);
  return s;
}

void stream_events(int fd, const ServiceContext& ctx) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
      "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
  if (!send_all_fd(fd, kHead).ok()) return;
  set_timeout(fd, SO_RCVTIMEO, 0);
  set_timeout(fd, SO_SNDTIMEO, 30);  // a reader that takes nothing for 30 s is dropped
  Broadcast::Receiver rx = ctx.sink->channel->subscribe();
  std::optional<std::string> ready;
  {
    std::lock_guard<std::mutex> lock(ctx.sink->ready_mu);
    ready = ctx.sink->ready_line;
  }
  if (ready && !send_all_fd(fd, frame_event_chunk(*ready)).ok()) return;
  while (true) {
    Broadcast::Item item = rx.recv(ctx.heartbeat);
    std::string out;
    if (auto* line = std::get_if<std::string>(&item)) {
      out = frame_event_chunk(*line);
    } else if (auto* lag = std::get_if<Broadcast::Lagged>(&item)) {
      Json e = Json::object();
      e.set("event", "lagged");
      e.set("missed", lag->missed);
      out = frame_event_chunk(to_json_text(e));
    } else {
      out = std::string(kHeartbeatChunk);
    }
    if (!send_all_fd(fd, out).ok()) return;
  }
}

// One request; false once the connection is to close (after an event
// stream, which ends only with its socket).
Result<bool> handle_request(const HttpRequest& req, BufWriter& writer, int fd, const ServiceContext& ctx) {
  std::string path = req.target.substr(0, req.target.find_first_of("?#"));
  bool keep_alive = req.keep_alive;
  if (req.method == "GET" && path == "/-/status") {
    // Open to any local client, but not to a page whose name was rebound to
    // this machine (no Host at all is a client that is not a browser).
    if (req.host && !host_names_this_machine(*req.host)) {
      VMR_TRY(write_json(writer, 403,
                         error_body("this service answers without a token only requests addressed to localhost or "
                                    "a loopback address"),
                         keep_alive));
    } else {
      VMR_TRY(write_json(writer, 200, status_object(ctx), keep_alive));
    }
  } else if ((req.method == "POST" && path == "/op") || (req.method == "GET" && path == "/events")) {
    if (!token_matches(req.token, ctx.token)) {
      VMR_TRY(write_json(writer, 401,
                         error_body("a token is required \xE2\x80\x94 send X-Velmora-Token or Authorization: Bearer"),
                         keep_alive));
    } else if (req.method == "GET") {
      stream_events(fd, ctx);
      return false;
    } else {
      auto body = parse_json_text(req.body);
      if (!body.ok()) {
        VMR_TRY(write_json(writer, 400, error_body("the body is not JSON"), keep_alive));
      } else {
        const Json& b = body.value();
        const Json* id = b.find("id");
        const Json* method = b.find("method");
        const Json* params = b.find("params");
        std::string m = method && method->is_string() ? method->as_string() : std::string();
        Result<Json> outcome = ctx.handle_command(m, params ? *params : Json::object());
        VMR_TRY(write_json(writer, 200, make_reply(id ? *id : Json(), outcome), keep_alive));
      }
    }
  } else {
    VMR_TRY(write_json(writer, 404, error_body("no such route"), keep_alive));
  }
  return keep_alive;
}

}  // namespace

std::string frame_event_chunk(std::string_view line) { return change_chunk(line); }

Status http_accept_loop(int listener, std::shared_ptr<ServiceContext> ctx) {
  auto options = std::make_shared<HttpServerOptions>();
  options->deadlines = ctx->deadlines;
  options->connections = &g_connections;
  options->log = log_line;
  options->handle = [ctx](HttpRequest& req, BufWriter& writer, int fd) { return handle_request(req, writer, fd, *ctx); };
  // The open status route is answered by the server's reading thread, so
  // clients that hold sockets with slow heads or bodies never keep it from
  // answering.
  options->answer_at_once = [ctx](HttpRequest& req, BufWriter& writer) -> std::optional<Result<bool>> {
    if (req.method != "GET" || req.target.substr(0, req.target.find_first_of("?#")) != "/-/status") {
      return std::nullopt;
    }
    return handle_request(req, writer, -1, *ctx);
  };
  // A body that cannot be framed is answered; an oversized one closes the
  // connection without an answer, like an oversized head.
  options->refuse = [](BufWriter& writer, uint16_t status, std::string_view message) {
    if (status != 413) (void)write_json(writer, status, error_body(message), false);
  };
  return run_http_server(listener, std::move(options));
}

}  // namespace vmr::p2p
