// Encoded vector tiles of one database, bounded by a byte budget
// (VMR_DATA_TILE_CACHE_MB, default 64, at most 1024; 0 disables the cache) and
// evicting the least recently used tile first. Tiles are shared, never copied,
// so a tile handed out stays valid after eviction. Invariant: bytes <= cap.
// Every clear() bumps a generation: a renderer reads it before it reads the
// data and stores its tile only while it is unchanged, so a render that
// overlapped a write or an import never puts back an old tile.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vmr/common/json.h"

namespace vmr::data {

using Tile = std::shared_ptr<const std::string>;

class TileCache {
 public:
  static std::shared_ptr<TileCache> create();
  explicit TileCache(uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}

  Tile get(const std::string& key);
  void put(const std::string& key, Tile tile);
  // Stores only while no clear() happened since `generation` was read.
  void put_if_current(const std::string& key, Tile tile, uint64_t generation);
  uint64_t generation() const;
  void clear();
  // {"bytes","cap_bytes","entries","hits","misses"}
  Json stats_json() const;
  uint64_t cap_bytes() const { return cap_bytes_; }

 private:
  void store_locked(const std::string& key, Tile tile);
  mutable std::mutex mu_;
  std::map<std::string, Tile, std::less<>> entries_;
  std::deque<std::string> order_;  // least recently used at the front
  uint64_t bytes_ = 0;
  uint64_t generation_ = 0;  // guarded by mu_
  const uint64_t cap_bytes_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vmr::data
