// The extra read connections of one database, cloned from its main
// connection, each behind its own lock and lent in rotation. Tile rendering
// reads through them without holding the database lock; when `pick` gives
// nothing the caller falls back to the main connection under that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/connection.h"

namespace vmr::data {

class ReadPool;

// One lent reader: the held lock of one slot. Dropping it gives the slot back.
// A fault escaping while it is held marks the slot abandoned.
class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();
  const Connection& connection() const;
  size_t slot() const { return index_; }

 private:
  friend class ReadPool;
  Reader(std::shared_ptr<ReadPool> pool, size_t index);
  std::shared_ptr<ReadPool> pool_;
  size_t index_;
  int uncaught_;
};

class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  // Clones `main` VMR_DATA_READERS times (capped at 32), else the available
  // parallelism clamped to 2..8; the first failing clone is logged and ends
  // the cloning.
  static std::shared_ptr<ReadPool> create(const Connection& main);
  // The number of readers the default rule gives on this machine.
  static size_t reader_count();

  // A held reader, or none: the pool is empty, or the slot waited for was
  // abandoned.
  std::optional<Reader> pick();
  // A sound reader that is free now, tried in rotation from the shared
  // counter; none when every one is busy (or abandoned). Never waits.
  std::optional<Reader> try_pick();
  size_t size() const { return slots_.size(); }

 private:
  friend class Reader;
  std::optional<Reader> first_free(uint64_t start);
  struct Slot {
    std::mutex mu;
    bool abandoned = false;
    Connection con;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace vmr::data
