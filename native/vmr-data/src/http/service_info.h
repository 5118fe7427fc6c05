// The bodies of GET /-/health, /-/status and /-/stats.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "http/server.h"
#include "vmr/common/json.h"

namespace vmr::data {

// SERVICE_START: the instant the accept loop began (taken on first read).
std::chrono::steady_clock::time_point service_start();
uint64_t uptime_s();

// Appends the health body as compact JSON, as write_json_value would render
// it as an object.
void write_health_json(const FrontState& state, std::string& out);
Json status_json(const FrontState& state);
Json stats_json(const FrontState& state);

}  // namespace vmr::data
