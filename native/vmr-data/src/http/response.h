// The data service's own response bodies and fixed replies; the generic
// response writer and chunk framing live in vmr/common/http_response.h.
// Every byte the HTTP front sends goes through write_response, except the
// fixed reply to a refused socket (vmr/common/http_connection.h) and the head
// of the change stream (which reuse the pieces there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/http_io.h"
#include "vmr/common/http_response.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct Grant;
enum class GrantMode;

Json no_such_namespace_body(std::string_view ns);
Json namespace_not_granted_body(std::string_view ns, const Grant& grant);
Json write_refused_body(std::string_view ns, GrantMode mode, bool lan, bool lan_write);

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
