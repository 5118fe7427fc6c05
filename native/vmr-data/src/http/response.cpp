/*
 * Builds the JSON bodies for refusals by namespace, grant and write mode, and turns database error
 * texts and fine tile requests into pressure replies, where an empty optional tells the caller
 * that no such reply applies.
 */
#include "http/response.h"

#include <cstdio>

#include "auth/access.h"
#include "limits/limits.h"
#include "pressure/watchdog.h"

namespace vmr::data {

Json no_such_namespace_body(std::string_view ns) {
  return error_body("no namespace `" + std::string(ns) + "`");
}

Json namespace_not_granted_body(std::string_view ns, const Grant& grant) {
  Json g = grant.to_json();
  Json inner = Json::object();
  // The list is taken from the grant's own JSON, so the refusal shows namespaces and modes in the
  // same form as the grant does.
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
  // A token with `rw` would have been let through, so the refusal must then come from the LAN
  // setting; any other mode is explained by the token.
  std::string reason = mode == GrantMode::Rw ? "--lan is on and --lan-write is not"
                                             : "this token holds the namespace `ro`";
  return error_body("write refused in `" + std::string(ns) + "`: " + reason);
}

}  // namespace vmr::data

namespace vmr::data {

std::optional<PressureReply> pressure_error_reply(std::string_view error, bool is_tile, uint64_t zoom) {
  DbErrorClass cls = classify_db_error(error);
  if (cls == DbErrorClass::Other) return std::nullopt;
  Json inner = Json::object();
  inner.set("message", error);
  PressureReply r;
  // The time-out is tested before is_tile, so a tile that timed out gets 504 and no retry_zoom.
  if (cls == DbErrorClass::Timeout) {
    inner.set("code", "timeout");
    r.status = 504;
  } else if (is_tile) {
    inner.set("code", "out_of_memory");
    // zoom is unsigned, so subtracting below 2 would wrap: zoom 15 suggests 13, zoom 1 suggests 0.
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
