#include "engine/warm_up.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/query_watchdog.h"
#include "engine/rows.h"
#include "limits/time_limits.h"
#include "vmr/common/text.h"

namespace vmr::data {

namespace {

// Rows read by one statement: a few vectors, so a step takes milliseconds
// and the engine's scan prunes the rest of the table by row id.
constexpr int64_t kStepRows = 4096;

struct LayerColumns {
  std::string layer;                 // as the catalogue names it
  LayerMeta meta;                    // its catalogue texts, as a tile reads them
  std::string table;                 // quoted
  std::vector<std::string> columns;  // quoted: fid, geom, the tile columns
};

// The layers of the catalogue with the columns a default tile reads; none
// when the database has no catalogue.
std::vector<LayerColumns> read_layers(const Connection& con) {
  std::vector<LayerColumns> out;
  auto stmt = prepare(con, "SELECT layer, props, coalesce(tile_columns, '') FROM layers ORDER BY layer");
  if (!stmt.ok()) return out;
  auto cursor = query_rows_no_params(*stmt);
  if (!cursor.ok()) return out;
  while (true) {
    auto row = rows_next(*cursor);
    if (!row.ok() || !*row) break;
    auto layer = (*row)->text(0);
    auto props = (*row)->text(1);
    auto tile_columns = (*row)->text(2);
    if (!layer.ok() || !props.ok() || !tile_columns.ok()) continue;
    auto table = quote_sql_name(*layer);
    if (!table.ok()) continue;
    LayerColumns l;
    l.layer = *layer;
    l.meta = LayerMeta{*props, *tile_columns};
    l.table = *table;
    std::vector<std::string> names{"fid", "geom"};
    for (auto& c : split_comma_list(tile_columns->empty() ? *props : *tile_columns)) names.push_back(c);
    bool ok = true;
    for (auto& n : names) {
      auto q = quote_sql_name(n);
      if (!q.ok()) {
        ok = false;
        break;
      }
      l.columns.push_back(*q);
    }
    if (ok) out.push_back(std::move(l));
  }
  return out;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<WarmUp> WarmUp::start(const Connection& main, std::shared_ptr<TileCache> tiles, std::string label) {
  auto con = main.clone();
  if (!con.ok()) {
    log_line(label + ": no warm-up: " + con.message());
    return nullptr;
  }
  std::unique_ptr<WarmUp> w(new WarmUp());
  w->con_ = std::move(con).value();
  w->interrupt_ = w->con_.interrupt_handle();
  w->tiles_ = std::move(tiles);
  // The open that starts it is part of a client request.
  w->last_client_ns_.store(steady_ns());
  w->label_ = std::move(label);
  w->thread_ = std::thread([p = w.get()] {
    WarmUpReport report = p->run();
    std::lock_guard<std::mutex> g(p->mu_);
    p->report_ = std::move(report);
    p->done_ = true;
    p->done_cv_.notify_all();
  });
  return w;
}

void WarmUp::client_arrived() {
  last_client_ns_.store(steady_ns());
  if (in_step_.load()) interrupt_.interrupt();
}

bool WarmUp::wait_for_quiet(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (stopping()) return false;
    auto now = std::chrono::steady_clock::now();
    auto quiet_at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_client_ns_.load())) + kQuiet;
    if (now >= quiet_at) return true;
    if (now >= deadline) return false;
    wake_.wait_until(l, std::min(quiet_at, deadline));
  }
}

WarmUpReport WarmUp::stop() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> g(mu_);
    wake_.notify_all();
  }
  {
    std::unique_lock<std::mutex> l(mu_);
    // An interrupt between two statements finds none running: repeated
    // until the thread has ended.
    while (!done_) {
      interrupt_.interrupt();
      done_cv_.wait_for(l, std::chrono::milliseconds(5));
    }
  }
  return wait();
}

WarmUpReport WarmUp::wait() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  return report_;
}

WarmUp::~WarmUp() {
  stop();
  con_.close();
}

WarmUpReport WarmUp::run() {
  // The lowest CPU priority for this thread alone: client work goes first.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + time_limits().statement;
  const uint64_t generation = tiles_ ? tiles_->generation() : 0;
  if (!wait_for_quiet(deadline)) {
    return WarmUpReport{0, 0, 0, stopping() ? "stopped by the close" : "stopped at the time bound"};
  }
  std::vector<LayerColumns> layers = read_layers(con_);
  if (layers.empty()) return {};
  // The texts the first tile of each layer would read from the catalogue
  // (kept only while no write moved the generation since it was read).
  if (tiles_) {
    for (const auto& layer : layers) tiles_->put_layer_meta_if_current(layer.layer, layer.meta, generation);
  }

  uint64_t rows = 0, steps = 0, tables = 0, yielded = 0;
  int64_t longest_us = 0;
  std::string ended = "all read";
  auto memory_full = [&]() {
    auto m = engine_buffer_memory(con_);
    return !m.ok() || m->limit == 0 || m->used >= m->limit / 2;
  };
  for (const auto& layer : layers) {
    if (stopping()) break;
    auto bound_stmt = prepare(con_, "SELECT coalesce(max(rowid) + 1, 0) FROM " + layer.table);
    if (!bound_stmt.ok()) continue;  // a catalogue row without its table
    int64_t bound = 0;
    {
      auto cursor = query_rows_no_params(*bound_stmt);
      if (!cursor.ok()) continue;
      auto row = rows_next(*cursor);
      if (!row.ok() || !*row) continue;
      auto n = (*row)->integer(0);
      if (!n.ok()) continue;
      bound = *n;
    }
    std::string list;
    for (auto& c : layer.columns) list += (list.empty() ? "" : ", ") + c;
    auto step = prepare(con_, "SELECT bit_xor(hash(" + list + ")) FROM " + layer.table +
                                  " WHERE rowid >= ? AND rowid < ?");
    if (!step.ok()) continue;  // a layer without one of the columns
    // The layer's RTREE index first: its nodes are read from storage
    // buffer by buffer on first use, each costing the tile that needs it
    // milliseconds; walking its leaves reads them all at once (as the import
    // does after its checkpoint). A layer without it is read all the same.
    auto walk = prepare(con_, "SELECT count(*) FROM rtree_index_row_ids(" + quote_sql_literal(layer.layer) + ", " +
                                  quote_sql_literal(layer.layer + "_geom_rtree") + ")");
    bool index_read = !walk.ok();
    ++tables;
    for (int64_t from = 0; from < bound;) {
      if (!wait_for_quiet(deadline) || std::chrono::steady_clock::now() >= deadline) {
        if (!stopping()) ended = "stopped at the time bound";
        break;
      }
      if (tiles_ && tiles_->generation() != generation) {
        ended = "stopped by a write";
        break;
      }
      if (memory_full()) {
        ended = "stopped at half the memory limit";
        break;
      }
      // Marked running before the last look at the clients: a request that
      // arrives from here on interrupts the statement.
      const int64_t step_ns = steady_ns();
      in_step_.store(true);
      if (last_client_ns_.load() + std::chrono::nanoseconds(kQuiet).count() > step_ns) {
        in_step_.store(false);
        continue;
      }
      const auto step_started = std::chrono::steady_clock::now();
      Watchdog watchdog = start_query_watchdog(con_, watchdog_seconds(time_limits().tile));
      auto cursor = index_read
                        ? query_rows_with_params(*step, {BindValue::bigint(from), BindValue::bigint(from + kStepRows)})
                        : query_rows_no_params(*walk);
      Status read;
      if (cursor.ok()) {
        auto row = rows_next(*cursor);
        if (!row.ok()) read = row.error();
      } else {
        read = cursor.error();
      }
      watchdog.finish();
      in_step_.store(false);
      longest_us = std::max<int64_t>(longest_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - step_started)
                                                     .count());
      if (stopping()) break;
      if (!read.ok() && !watchdog.fired() && last_client_ns_.load() >= step_ns) {
        ++yielded;
        continue;  // interrupted for a client: read again once quiet
      }
      if (!read.ok() && !index_read && !watchdog.fired()) {
        index_read = true;  // a layer without its index: its rows are read all the same
        continue;
      }
      if (!read.ok()) {
        ended = "stopped: " + (watchdog.fired() ? std::string("a step ran past the tile time limit") : read.message());
        break;
      }
      ++steps;
      if (!index_read) {
        index_read = true;
        continue;
      }
      rows += static_cast<uint64_t>(std::min<int64_t>(kStepRows, bound - from));
      from += kStepRows;
    }
    if (ended != "all read") break;
  }
  if (stopping()) ended = "stopped by the close";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  uint64_t used_mib = 0;
  if (auto m = engine_buffer_memory(con_); m.ok()) used_mib = m->used >> 20;
  log_line(label_ + ": layers warmed: " + std::to_string(tables) + " tables, " + std::to_string(rows) + " rows in " +
           std::to_string(steps) + " steps (the longest " + std::to_string(longest_us / 1000) + " ms; " +
           std::to_string(yielded) + " given up to clients), " +
           std::to_string(ms) + " ms, buffer pool " + std::to_string(used_mib) +
           " MiB; " + ended);
  return WarmUpReport{tables, rows, steps, ended};
}

}  // namespace vmr::data
