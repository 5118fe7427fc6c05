// HTTP/1.1 responses both fronts write. A response is: the status line, the
// CORS block for an allowed origin, Content-Type, Content-Length, Connection,
// the extra lines in order, a blank line and the body. No Date, Server or
// Transfer-Encoding header is ever written by write_response. Event and
// change streams use the chunked framing helpers below.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/http_io.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr {

struct CorsInfo {
  std::string origin;  // the request's Origin, trimmed, echoed back
  bool private_network = false;
};

struct HttpResponse {
  uint16_t status = 200;
  std::string content_type;
  std::string body;
  bool keep_alive = true;
  std::vector<std::string> extra_lines;  // without CR LF; empty ones skipped
  std::optional<CorsInfo> cors;
};

// "200 OK", "404 Not Found", ...; the fronts send no other code.
std::string_view status_text(uint16_t status);

// Appends the CORS lines (each ending in CR LF).
void append_cors_block(const CorsInfo& cors, std::string& out);

// Writes one response into the writer (no flush) and returns its keep-alive
// flag, or the write error.
Result<bool> write_response(BufWriter& w, const HttpResponse& r);
// The same with the body given in pieces (r.body is not sent): Content-Length
// is their total, and each is written as it is, in order.
Result<bool> write_response(BufWriter& w, const HttpResponse& r, std::initializer_list<std::string_view> body);

// Compact JSON, "application/json" and "Cache-Control: no-store".
Result<bool> write_json_response(BufWriter& w, uint16_t status, const Json& value, bool keep_alive,
                                 const std::optional<CorsInfo>& cors);
// The same with the body already written as compact JSON text.
Result<bool> write_json_text_response(BufWriter& w, uint16_t status, std::string_view json, bool keep_alive,
                                      const std::optional<CorsInfo>& cors);

// {"error":{"message":...}}
Json error_body(std::string_view message);
std::string bad_json_body_error(std::string_view parser_error);

// Whether the (already lower-cased) Accept value names application/json.
bool accepts_json(std::string_view accept);

// Chunked framing of a line stream: one NDJSON line per chunk.
std::string change_chunk(std::string_view json_line);
inline constexpr std::string_view kHeartbeatChunk = "1\r\n\n\r\n";
inline constexpr std::string_view kEndChunk = "0\r\n\r\n";

}  // namespace vmr
