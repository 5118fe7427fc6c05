/*
 * Keeps tiles in a map from key to shared pointer, with a separate deque of keys that records the
 * order of use. Lookups and stores move a key to the back of the deque, and eviction takes keys
 * from the front until the byte total fits the cap. Both containers, the byte total, the layer
 * texts and the generation change together under one mutex. A conditional store compares the
 * caller's generation under that same mutex, so a clear cannot slip in between the check and the
 * store.
 */
#include "pool/tile_cache.h"

#include <algorithm>
#include <cstdlib>

#include "limits/limits.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

std::shared_ptr<TileCache> TileCache::create() {
  uint64_t mb = 64;
  if (const char* v = std::getenv("VMR_DATA_TILE_CACHE_MB"); v && is_valid_utf8(v)) {
    // Unset, invalid UTF-8 or unparsable text leaves 64 in place.
    if (auto n = parse_whole_number(v)) mb = *n;
  }
  // The cut to 1024 comes before the multiplication, so a huge setting cannot overflow.
  return std::make_shared<TileCache>(std::min<uint64_t>(mb, 1024) * kMiB);
}

Tile TileCache::get(const std::string& key) {
  if (cap_bytes_ == 0) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    misses_.fetch_add(1);
    return nullptr;
  }
  // The pointer is copied while the lock is held, so the caller shares ownership before another
  // thread can evict the entry.
  Tile tile = it->second;
  // A linear search, so the cost of a hit grows with the number of stored tiles.
  auto pos = std::find(order_.begin(), order_.end(), key);
  if (pos != order_.end()) {
    order_.erase(pos);
    order_.push_back(key);
  }
  hits_.fetch_add(1);
  return tile;
}

void TileCache::put(const std::string& key, Tile tile) {
  if (cap_bytes_ == 0 || !tile || tile->size() > cap_bytes_) return;
  std::lock_guard<std::mutex> g(mu_);
  store_locked(key, std::move(tile));
}

void TileCache::put_if_current(const std::string& key, Tile tile, uint64_t generation) {
  if (cap_bytes_ == 0 || !tile || tile->size() > cap_bytes_) return;
  std::lock_guard<std::mutex> g(mu_);
  if (generation != generation_) return;
  store_locked(key, std::move(tile));
}

uint64_t TileCache::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  return generation_;
}

// The caller must hold mu_ and have refused null tiles and tiles larger than the cap.
void TileCache::store_locked(const std::string& key, Tile tile) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // The old size must be subtracted before the pointer is replaced, as it can't be read from the
    // entry afterwards.
    bytes_ -= it->second->size();
    it->second = std::move(tile);
    auto pos = std::find(order_.begin(), order_.end(), key);
    if (pos != order_.end()) order_.erase(pos);
    bytes_ += it->second->size();
  } else {
    bytes_ += tile->size();
    entries_.emplace(key, std::move(tile));
  }
  order_.push_back(key);
  // The new key is at the back and its tile fits alone, so the loop ends before evicting it.
  while (bytes_ > cap_bytes_ && !order_.empty()) {
    std::string front = std::move(order_.front());
    order_.pop_front();
    auto victim = entries_.find(front);
    if (victim != entries_.end()) {
      bytes_ -= victim->second->size();
      entries_.erase(victim);
    }
  }
}

void TileCache::clear() {
  std::lock_guard<std::mutex> g(mu_);
  entries_.clear();
  order_.clear();
  bytes_ = 0;
  metas_.clear();
  ++generation_;
}

std::optional<LayerMeta> TileCache::layer_meta(const std::string& layer, uint64_t generation) const {
  std::lock_guard<std::mutex> g(mu_);
  if (generation != generation_) return std::nullopt;
  auto it = metas_.find(layer);
  if (it == metas_.end()) return std::nullopt;
  return it->second;
}

void TileCache::put_layer_meta_if_current(const std::string& layer, LayerMeta meta, uint64_t generation) {
  constexpr size_t kMaxLayers = 4096;
  std::lock_guard<std::mutex> g(mu_);
  if (generation != generation_) return;
  // A new layer beyond 4096 drops all stored texts; updating a layer already present does not.
  if (metas_.size() >= kMaxLayers && metas_.find(layer) == metas_.end()) metas_.clear();
  metas_[layer] = std::move(meta);
}

Json TileCache::stats_json() const {
  uint64_t entries, bytes;
  {
    // Entries and bytes are read under one lock and so agree with each other; the counters are
    // read later and may already include newer lookups.
    std::lock_guard<std::mutex> g(mu_);
    entries = entries_.size();
    bytes = bytes_;
  }
  Json out = Json::object();
  out.set("bytes", bytes);
  out.set("cap_bytes", cap_bytes_);
  out.set("entries", entries);
  out.set("hits", hits_.load());
  out.set("misses", misses_.load());
  return out;
}

}  // namespace vmr::data
