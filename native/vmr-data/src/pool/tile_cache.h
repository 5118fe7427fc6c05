// Encoded vector tiles of one database, bounded by a byte budget
// (VMR_DATA_TILE_CACHE_MB, default 64, at most 1024; 0 disables the cache) and
// evicting the least recently used tile first. Tiles are shared, never copied,
// so a tile handed out stays valid after eviction. Invariant: bytes <= cap.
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
  void clear();
  // {"bytes","cap_bytes","entries","hits","misses"}
  Json stats_json() const;
  uint64_t cap_bytes() const { return cap_bytes_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Tile, std::less<>> entries_;
  std::deque<std::string> order_;  // least recently used at the front
  uint64_t bytes_ = 0;
  const uint64_t cap_bytes_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vmr::data
