#include "http/server.h"

#include <chrono>
#include <string>

#include "engine/errors.h"
#include "http/response.h"
#include "http/router.h"
#include "http/service_info.h"
#include "vmr/common/http_response.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace {

Result<bool> write_busy(BufWriter& w, const HttpRequest& req) {
  uint64_t n = REQUEST_GATE.max();
  Json inner = Json::object();
  inner.set("code", "busy");
  inner.set("concurrency", n);
  inner.set("message", "this service runs " + std::to_string(n) +
                           " requests at a time — retry in a moment");
  Json body = Json::object();
  body.set("error", std::move(inner));
  HttpResponse r;
  r.status = 503;
  r.content_type = "application/json";
  write_json_value(body, r.body);
  r.keep_alive = req.keep_alive;
  r.extra_lines.push_back("Retry-After: 1");
  return write_response(w, r);  // never a CORS block: the request was not routed
}

// One request: routed within a REQUEST_GATE slot, or answered busy.
Result<bool> handle_request(const HttpRequest& req, BufWriter& writer, const FrontState& state) {
  std::optional<GatePermit> slot = REQUEST_GATE.acquire(time_limits().gate_wait);
  if (!slot) {
    VMR_TRY(write_busy(writer, req));
    return req.keep_alive;
  }
  Result<bool> routed = route_request(req, state, writer, *slot);
  slot.reset();  // given back on every path, the write error included
  return routed;
}

}  // namespace

Status run_accept_loop(int listener_fd, std::shared_ptr<const FrontState> state) {
  (void)service_start();
  auto options = std::make_shared<HttpServerOptions>();
  options->deadlines = time_limits().http;
  options->connections = &CONNECTION_GATE;
  options->listening_detail = " (concurrency " + std::to_string(REQUEST_GATE.max()) + ", sockets " +
                              std::to_string(CONNECTION_GATE.max()) + ")";
  options->log = log_line;
  options->handle = [state](HttpRequest& req, BufWriter& writer, int) {
    return handle_request(req, writer, *state);
  };
  // Health and status are answered by their reading thread when a request
  // slot is free at once, so slow clients that hold sockets never hold them
  // up; otherwise they wait for a slot on a worker like any request.
  options->answer_at_once = [state](HttpRequest& req, BufWriter& writer) -> std::optional<Result<bool>> {
    if (!is_open_route(req)) return std::nullopt;
    std::optional<GatePermit> slot = REQUEST_GATE.try_acquire();
    if (!slot) return std::nullopt;
    Result<bool> routed = route_request(req, *state, writer, *slot);
    slot.reset();
    return routed;
  };
  options->refuse = [](BufWriter& writer, uint16_t status, std::string_view message) {
    (void)write_json_response(writer, status, error_body(message), false, std::nullopt);
  };
  return run_http_server(listener_fd, std::move(options));
}

std::thread start_http_front(HttpListener listener, std::shared_ptr<const FrontState> state) {
  return std::thread([listener, state = std::move(state)]() mutable {
    Status s = run_accept_loop(listener.fd, std::move(state));
    if (!s.ok()) log_line("http: " + s.message());
  });
}

}  // namespace vmr::data
