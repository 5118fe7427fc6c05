// The warm-up of a database's layer tables: after an open, a thread of its
// own reads the nodes of every layer's RTREE index and the columns tiles read
// (fid, the geometry and the layer's tile columns) into the engine's buffer
// pool, so that tiles after a restart find their blocks in memory as they do
// later on; the layers' catalogue texts go to the tile cache at its start.
//
// It runs on a connection of its own, never under the database's lock, one
// small range of rows per statement, on a thread at the lowest CPU priority,
// and only while no client request has arrived for a moment: a request
// interrupts the statement the warm-up runs and holds the next one back.
// It stops at the first of: every layer read; the engine's buffer memory
// reaching half its limit (what it loads is never what pushes out a client's
// blocks); its total time bound; a write or an import (the tile cache's
// generation moving); stop(). A step is bounded by the tile time limit.
// When it ends, having read something, it logs one line on standard error:
// "<label>: layers warmed: ..." (the benchmark waits for it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/connection.h"
#include "pool/tile_cache.h"

namespace vmr::data {

// What a warm-up did: the layer tables it read, their rows read, and how it
// ended ("all read", "stopped at half the memory limit", "stopped at the
// time bound", "stopped by a write", "stopped by the close", "stopped: <the
// engine's error>"); empty when the database has no layers. Stopped before
// it read the catalogue, it counts no table.
struct WarmUpReport {
  uint64_t tables = 0;
  uint64_t rows = 0;
  uint64_t steps = 0;
  std::string ended;
};

class WarmUp {
 public:
  // Starts the thread on a clone of `main`; nothing when the clone fails
  // (logged). `label` starts the log line.
  static std::unique_ptr<WarmUp> start(const Connection& main, std::shared_ptr<TileCache> tiles, std::string label);

  // Stops the thread and waits for it: the running statement is interrupted
  // (again until the thread ends, so an interrupt that arrives between two
  // statements is not lost). Idempotent.
  WarmUpReport stop();
  // Waits for the end without stopping it.
  WarmUpReport wait();
  // A client request arrived (the database's lock was taken): the running
  // statement is interrupted (its range is read again later) and the next
  // waits until no request has arrived for kQuiet.
  void client_arrived();
  static constexpr std::chrono::milliseconds kQuiet{100};
  ~WarmUp();

  WarmUp(const WarmUp&) = delete;
  WarmUp& operator=(const WarmUp&) = delete;

 private:
  WarmUp() = default;
  WarmUpReport run();
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  // Waits until no client request arrived for kQuiet; false when stopped or
  // past `deadline` first.
  bool wait_for_quiet(std::chrono::steady_clock::time_point deadline);

  Connection con_;
  InterruptHandle interrupt_;
  std::shared_ptr<TileCache> tiles_;
  std::string label_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> last_client_ns_{0};  // steady clock, of the last client_arrived
  std::atomic<bool> in_step_{false};        // a statement of the warm-up may be running
  std::condition_variable wake_;            // with mu_: stop() ends a wait_for_quiet
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // under mu_
  WarmUpReport report_;  // under mu_, once done_
  std::thread thread_;
};

// The engine's buffer memory in use and its limit (the memory_limit setting)
// on the connection's database.
struct EngineBufferMemory {
  uint64_t used = 0;
  uint64_t limit = 0;
};
Result<EngineBufferMemory> engine_buffer_memory(const Connection& con);

}  // namespace vmr::data
