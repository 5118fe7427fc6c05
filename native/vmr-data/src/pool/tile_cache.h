// Encoded vector tiles of one database, bounded by a byte budget
// (VMR_DATA_TILE_CACHE_MB, default 64, at most 1024; 0 disables the cache) and
// evicting the least recently used tile first. Tiles are shared, never copied,
// so a tile handed out stays valid after eviction. Invariant: bytes <= cap.
// Every clear() bumps a generation: a renderer reads it before it reads the
// data and stores its tile only while it is unchanged, so a render that
// overlapped a write or an import never puts back an old tile. The same
// rule keeps each layer's catalogue texts (props, tile columns) between
// renders: valid for the generation they were read in, gone at clear().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vmr/common/json.h"

namespace vmr::data {

using Tile = std::shared_ptr<const std::string>;

// A layer's catalogue texts the renderer needs.
struct LayerMeta {
  std::string props;
  std::string tile_columns;
};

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
  // The layer's texts when stored in this same generation.
  std::optional<LayerMeta> layer_meta(const std::string& layer, uint64_t generation) const;
  // Stores only while no clear() happened since `generation` was read.
  void put_layer_meta_if_current(const std::string& layer, LayerMeta meta, uint64_t generation);
  // {"bytes","cap_bytes","entries","hits","misses"}
  Json stats_json() const;
  uint64_t cap_bytes() const { return cap_bytes_; }
  // What the spatial extension's tile renderer may keep of decoded
  // geometries for the tiles of one generation: a quarter of the cap.
  uint64_t geometry_budget() const { return cap_bytes_ / 4; }

 private:
  void store_locked(const std::string& key, Tile tile);
  mutable std::mutex mu_;
  std::map<std::string, Tile, std::less<>> entries_;
  std::deque<std::string> order_;  // least recently used at the front
  uint64_t bytes_ = 0;
  uint64_t generation_ = 0;  // guarded by mu_
  std::map<std::string, LayerMeta, std::less<>> metas_;  // of generation_
  const uint64_t cap_bytes_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace vmr::data
