/*
 * Sizes each gate once, on its first call; a concurrency of 3 gives 16 connections, 8 gives 32.
 */
#include "pressure/gate.h"

#include <algorithm>

#include "limits/limits.h"

namespace vmr::data {

PressureGate& init_connection_gate() {
  static PressureGate gate(std::max<uint64_t>(4 * http_concurrency(), 16));
  return gate;
}

PressureGate& init_request_gate() {
  static PressureGate gate(http_concurrency());
  return gate;
}

}  // namespace vmr::data
