// The admission gates that bound the HTTP front (vmr/common/gate.h):
// CONNECTION_GATE (sockets, never waits) and REQUEST_GATE (requests in work,
// waits up to TimeLimits::gate_wait, 2.5 s).
#pragma once

#include <chrono>

#include "vmr/common/gate.h"

namespace vmr::data {

// The process-wide gates, created on first use from http_concurrency():
// CONNECTION_GATE admits max(4 x http_concurrency, 16), REQUEST_GATE
// http_concurrency.
PressureGate& init_connection_gate();
PressureGate& init_request_gate();
#define CONNECTION_GATE (::vmr::data::init_connection_gate())
#define REQUEST_GATE (::vmr::data::init_request_gate())

}  // namespace vmr::data
