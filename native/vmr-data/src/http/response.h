// Every byte the HTTP front sends goes through write_response, except the
// fixed reply to a refused socket and the head of the change stream (which
// reuse the pieces below). A response is: the status line, the CORS block
// for an allowed origin, Content-Type, Content-Length, Connection, the extra
// lines in order, a blank line and the body. No Date, Server or
// Transfer-Encoding header is ever written by write_response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/io.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct Grant;
enum class GrantMode;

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

// "200 OK", "404 Not Found", ...; the front sends no other code.
std::string_view status_text(uint16_t status);

// Appends the CORS lines (each ending in CR LF).
void append_cors_block(const CorsInfo& cors, std::string& out);

// Writes one response into the writer (no flush) and returns its keep-alive
// flag, or the write error.
Result<bool> write_response(BufWriter& w, const HttpResponse& r);

// Compact JSON, "application/json" and "Cache-Control: no-store".
Result<bool> write_json_response(BufWriter& w, uint16_t status, const Json& value, bool keep_alive,
                                 const std::optional<CorsInfo>& cors);

Json error_body(std::string_view message);
Json no_such_namespace_body(std::string_view ns);
Json namespace_not_granted_body(std::string_view ns, const Grant& grant);
Json write_refused_body(std::string_view ns, GrantMode mode, bool lan, bool lan_write);
std::string bad_json_body_error(std::string_view parser_error);

// Whether the (already lower-cased) Accept value names application/json.
bool accepts_json(std::string_view accept);

// The exact bytes sent to a socket that gets no connection slot.
const std::string& refused_socket_reply();

// Chunked framing of the change stream: one NDJSON line per chunk.
std::string change_chunk(std::string_view json_line);
inline constexpr std::string_view kHeartbeatChunk = "1\r\n\n\r\n";
inline constexpr std::string_view kEndChunk = "0\r\n\r\n";

}  // namespace vmr::data

namespace vmr::data {

struct PressureReply {
  uint16_t status = 0;
  Json body;
  std::string extra_line;  // "" or "Retry-After: 1"
};

// The memory-pressure and time-out replies; none for any other error, which
// the caller answers 400.
std::optional<PressureReply> pressure_error_reply(std::string_view error, bool is_tile, uint64_t zoom);

// The refusal of a fine tile (zoom 14 and more) when the process runs
// reduced (no durable spill volume); none otherwise.
std::optional<Json> reduced_tile_refusal(uint64_t zoom);
// Same rule with the reduced flag given (tests).
std::optional<Json> reduced_tile_refusal_for(uint64_t zoom, bool reduced);

}  // namespace vmr::data
