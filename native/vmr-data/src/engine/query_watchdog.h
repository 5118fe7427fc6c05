// The statement watchdog (pressure/watchdog.h) on a Connection: the timer
// interrupts the connection through its InterruptHandle, which never touches
// a connection that has gone.
#pragma once

#include <cstdint>

#include "engine/connection.h"
#include "pressure/watchdog.h"

namespace vmr::data {

// A limit of 0 watches nothing (fired stays false).
inline Watchdog start_query_watchdog(const Connection& con, uint64_t timeout_s) {
  return start_watchdog(timeout_s, [handle = con.interrupt_handle()] { handle.interrupt(); });
}

}  // namespace vmr::data
