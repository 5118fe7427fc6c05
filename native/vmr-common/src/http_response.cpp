/*
 * Writes HTTP responses into a BufWriter. write_head_start produces the status line and the common
 * header lines; the callers add what is left of the head, the blank line and the body. Nothing
 * here flushes, so the end of a response can stay in the writer until its owner does. The returned
 * bool repeats the keep-alive choice that was sent, and a failed write comes back as an error.
 */
#include "vmr/common/http_response.h"

#include <charconv>
#include <cstdio>

namespace vmr {

// A status without a case goes out as 500, number included, so a new status needs its own line
// here.
std::string_view status_text(uint16_t status) {
  switch (status) {
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 413: return "413 Content Too Large";
    case 501: return "501 Not Implemented";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    case 507: return "507 Insufficient Storage";
    default: return "500 Internal Server Error";  // never sent by the router
  }
}

// Adds whole lines without a closing blank line, so more header lines can follow. Vary keeps a
// cache from giving one origin's reply to another.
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

Result<bool> write_response(BufWriter& w, const HttpResponse& r) { return write_response(w, r, {r.body}); }

namespace {

// The status line, the CORS block, Content-Type, Content-Length and
// Connection lines, each ending in CR LF, then `after` (the first extra
// lines), written into the writer; in one piece unless the CORS block or
// the texts are long.
Status write_head_start(BufWriter& w, uint16_t status, const std::optional<CorsInfo>& cors,
                        std::string_view content_type, size_t length, bool keep_alive, std::string_view after = {}) {
  char head[512];
  size_t used = 0;
  // Appends to head; false (nothing appended) when it would not fit.
  auto put = [&](std::string_view text) {
    // Compares with the room left: at 500 bytes used, a text of 12 still fits and one of 13 does
    // not.
    if (text.size() > sizeof head - used) return false;
    text.copy(head + used, text.size());
    used += text.size();
    return true;
  };
  // When a text does not fit, the gathered part is written first to keep the order. A text longer
  // than the whole array then goes straight to the writer.
  auto add = [&](std::string_view text) -> Status {
    if (put(text)) return {};
    VMR_TRY(w.write(std::string_view(head, used)));
    used = 0;
    if (!put(text)) return w.write(text);
    return {};
  };
  VMR_TRY(add("HTTP/1.1 "));
  VMR_TRY(add(status_text(status)));
  VMR_TRY(add("\r\n"));
  if (cors) {
    std::string block;
    append_cors_block(*cors, block);
    VMR_TRY(add(block));
  }
  VMR_TRY(add("Content-Type: "));
  VMR_TRY(add(content_type));
  VMR_TRY(add("\r\nContent-Length: "));
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  (void)ec;  // 24 digits hold every size_t
  VMR_TRY(add(std::string_view(digits, static_cast<size_t>(end - digits))));
  VMR_TRY(add(keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n"));
  VMR_TRY(add(after));
  // Sends what is still gathered; without this a short head would never leave the local array.
  return w.write(std::string_view(head, used));
}

}  // namespace

// The pieces are summed before anything is written because Content-Length precedes them: pieces of
// 10, 0 and 5 bytes announce 15. The views must stay valid until the call returns.
Result<bool> write_response(BufWriter& w, const HttpResponse& r, std::initializer_list<std::string_view> body) {
  size_t length = 0;
  for (std::string_view piece : body) length += piece.size();
  VMR_TRY(write_head_start(w, r.status, r.cors, r.content_type, length, r.keep_alive));
  for (const std::string& line : r.extra_lines) {
    // An empty line would end the head early and turn the remaining headers into body.
    if (line.empty()) continue;
    VMR_TRY(w.write(line));
    VMR_TRY(w.write("\r\n"));
  }
  VMR_TRY(w.write("\r\n"));
  for (std::string_view piece : body) {
    if (!piece.empty()) VMR_TRY(w.write(piece));
  }
  return r.keep_alive;
}

Result<bool> write_json_text_response(BufWriter& w, uint16_t status, std::string_view json, bool keep_alive,
                                      const std::optional<CorsInfo>& cors) {
  // The text passed as after already holds the blank line, so the body must be the next thing
  // written.
  VMR_TRY(write_head_start(w, status, cors, "application/json", json.size(), keep_alive,
                           "Cache-Control: no-store\r\n\r\n"));
  VMR_TRY(w.write(json));
  return keep_alive;
}

Result<bool> write_json_response(BufWriter& w, uint16_t status, const Json& value, bool keep_alive,
                                 const std::optional<CorsInfo>& cors) {
  // The value is turned into text in full first, since its length goes into the head.
  std::string body;
  write_json_value(value, body);
  return write_json_text_response(w, status, body, keep_alive, cors);
}

// The message sits one level down, as in {"error":{"message":"..."}}.
Json error_body(std::string_view message) {
  Json inner = Json::object();
  inner.set("message", message);
  Json out = Json::object();
  out.set("error", std::move(inner));
  return out;
}

std::string bad_json_body_error(std::string_view parser_error) {
  return "bad JSON body: " + std::string(parser_error);
}

// Finds the type anywhere in the list, in lower case only; parse_request_head stores the Accept
// value that way.
bool accepts_json(std::string_view accept) {
  return accept.find("application/json") != std::string_view::npos;
}

std::string change_chunk(std::string_view json_line) {
  char size[32];
  // The size is in hex and counts the line feed added below: a line of 15 bytes gives 10, that is
  // 16. The CR LF that closes the chunk is not counted.
  int n = std::snprintf(size, sizeof size, "%zx\r\n", json_line.size() + 1);
  std::string out;
  out.reserve(static_cast<size_t>(n) + json_line.size() + 3);
  out.append(size, static_cast<size_t>(n));
  out.append(json_line);
  out += "\n\r\n";
  return out;
}

}  // namespace vmr
