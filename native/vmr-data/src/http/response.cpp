#include "http/response.h"

#include <cstdio>

#include "auth/access.h"
#include "limits/limits.h"
#include "pressure/watchdog.h"

namespace vmr::data {

std::string_view status_text(uint16_t status) {
  switch (status) {
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    case 507: return "507 Insufficient Storage";
    default: return "500 Internal Server Error";  // never sent by the router
  }
}

void append_cors_block(const CorsInfo& cors, std::string& out) {
  out += "Access-Control-Allow-Origin: ";
  out += cors.origin;
  out +=
      "\r\nVary: Origin\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Accept, Authorization, X-Velmora-Token\r\n"
      "Access-Control-Expose-Headers: ETag, Content-Length, Server-Timing\r\n"
      "Access-Control-Max-Age: 86400\r\n";
  if (cors.private_network) out += "Access-Control-Allow-Private-Network: true\r\n";
}

Result<bool> write_response(BufWriter& w, const HttpResponse& r) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += status_text(r.status);
  head += "\r\n";
  if (r.cors) append_cors_block(*r.cors, head);
  head += "Content-Type: ";
  head += r.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(r.body.size());
  head += r.keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
  for (const std::string& line : r.extra_lines) {
    if (line.empty()) continue;
    head += line;
    head += "\r\n";
  }
  head += "\r\n";
  VMR_TRY(w.write(head));
  if (!r.body.empty()) VMR_TRY(w.write(r.body));
  return r.keep_alive;
}

Result<bool> write_json_response(BufWriter& w, uint16_t status, const Json& value, bool keep_alive,
                                 const std::optional<CorsInfo>& cors) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  write_json_value(value, r.body);
  r.keep_alive = keep_alive;
  r.extra_lines.push_back("Cache-Control: no-store");
  r.cors = cors;
  return write_response(w, r);
}

Json error_body(std::string_view message) {
  Json inner = Json::object();
  inner.set("message", message);
  Json out = Json::object();
  out.set("error", std::move(inner));
  return out;
}

Json no_such_namespace_body(std::string_view ns) {
  return error_body("no namespace `" + std::string(ns) + "`");
}

Json namespace_not_granted_body(std::string_view ns, const Grant& grant) {
  Json g = grant.to_json();
  Json inner = Json::object();
  const Json* list = g.find("namespaces");
  inner.set("granted", list ? *list : Json::array());
  inner.set("message", "token `" + grant.id + "` does not carry namespace `" + std::string(ns) + "`");
  Json out = Json::object();
  out.set("error", std::move(inner));
  return out;
}

Json write_refused_body(std::string_view ns, GrantMode mode, bool lan, bool lan_write) {
  (void)lan;
  (void)lan_write;
  std::string reason = mode == GrantMode::Rw ? "--lan is on and --lan-write is not"
                                             : "this token holds the namespace `ro`";
  return error_body("write refused in `" + std::string(ns) + "`: " + reason);
}

std::string bad_json_body_error(std::string_view parser_error) {
  return "bad JSON body: " + std::string(parser_error);
}

bool accepts_json(std::string_view accept) {
  return accept.find("application/json") != std::string_view::npos;
}

const std::string& refused_socket_reply() {
  static const std::string bytes = [] {
    std::string body = to_json_text(error_body("this service is busy — retry in a moment"));
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  }();
  return bytes;
}

std::string change_chunk(std::string_view json_line) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", json_line.size() + 1);
  std::string out;
  out.reserve(static_cast<size_t>(n) + json_line.size() + 3);
  out.append(size, static_cast<size_t>(n));
  out.append(json_line);
  out += "\n\r\n";
  return out;
}

}  // namespace vmr::data

namespace vmr::data {

std::optional<PressureReply> pressure_error_reply(std::string_view error, bool is_tile, uint64_t zoom) {
  DbErrorClass cls = classify_db_error(error);
  if (cls == DbErrorClass::Other) return std::nullopt;
  Json inner = Json::object();
  inner.set("message", error);
  PressureReply r;
  if (cls == DbErrorClass::Timeout) {
    inner.set("code", "timeout");
    r.status = 504;
  } else if (is_tile) {
    inner.set("code", "out_of_memory");
    inner.set("retry_zoom", zoom >= 2 ? zoom - 2 : 0);
    r.status = 503;
    r.extra_line = "Retry-After: 1";
  } else {
    inner.set("code", "out_of_memory");
    r.status = 507;
  }
  r.body = Json::object();
  r.body.set("error", std::move(inner));
  return r;
}

std::optional<Json> reduced_tile_refusal_for(uint64_t zoom, bool reduced) {
  if (zoom < 14 || !reduced) return std::nullopt;
  Json inner = Json::object();
  inner.set("code", "reduced");
  inner.set("max_zoom", 13);
  inner.set("message", "this machine has no durable volume to spill onto and serves coarse tiles only");
  Json out = Json::object();
  out.set("error", std::move(inner));
  return out;
}

std::optional<Json> reduced_tile_refusal(uint64_t zoom) {
  if (zoom < 14) return std::nullopt;  // coarse tiles never touch the spill choice
  return reduced_tile_refusal_for(zoom, init_spill_dir().reduced);
}

}  // namespace vmr::data
