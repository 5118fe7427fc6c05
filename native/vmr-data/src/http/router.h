// route_request: what one admitted request does.
//
// Order of checks, each answering ends the request: the Origin against the
// allow-list; the CORS preflight; the two open service routes (403 unless
// the Host names this machine, or is absent); the token;
// the namespace grant (before the route is matched, for every method); the
// method; the route table; opening the namespace; the route's own checks
// (write permission, body, tile path); the handler. The router owns the
// request's REQUEST_GATE slot: it is released when the reply is written,
// except by the change stream, which releases it after its first batch.
#pragma once

#include <string>
#include <vector>

#include "vmr/common/http_io.h"
#include "vmr/common/http_request.h"
#include "http/server.h"
#include "pressure/gate.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// Writes exactly one reply (or one streamed reply) and returns the
// keep-alive decision, or the write error.
Result<bool> route_request(const HttpRequest& req, const FrontState& state, BufWriter& w,
                           GatePermit& slot);

// Whether the request is for one of the routes that need no token (GET
// /-/health and /-/status), given the target's path segments or not.
bool is_open_route(const HttpRequest& req, const std::vector<std::string>& segments);
bool is_open_route(const HttpRequest& req);

// The summaries the grant may see: all of them for the root grant, else the
// carried ones with their `mode` added.
Json namespaces_for_token(const Json& summaries, const Grant& grant);

}  // namespace vmr::data
