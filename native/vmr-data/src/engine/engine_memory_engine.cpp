#include "engine/engine_memory.h"

#include <atomic>
#include <mutex>
#include <string>

#include "duckdb.hpp"
#include "duckdb/common/allocator.hpp"
#include "duckdb/common/exception.hpp"

namespace vmr::data {

namespace {

constexpr uint64_t kRefusableBytes = uint64_t{1} << 20;

std::atomic<int64_t> g_live{0};
std::atomic<uint64_t> g_limit{0};

void refuse_past_limit(uint64_t more) {
  if (more < kRefusableBytes) return;
  const uint64_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == 0) return;
  const int64_t live = g_live.load(std::memory_order_relaxed);
  if (static_cast<uint64_t>(live > 0 ? live : 0) + more <= limit) return;
  // The plain exception of the out-of-memory kind: its message is the
  // engine's "Out of Memory Error: " and ours, without the engine's tuning
  // advice (threads, memory_limit) that does not apply here.
  throw duckdb::Exception(duckdb::ExceptionType::OUT_OF_MEMORY,
                          "the engine's working memory is at its limit of " + std::to_string(limit) +
                              " bytes — select fewer rows or smaller values");
}

duckdb::data_ptr_t counted_allocate(duckdb::PrivateAllocatorData* data, duckdb::idx_t size) {
  refuse_past_limit(size);
  duckdb::data_ptr_t p = duckdb::Allocator::DefaultAllocate(data, size);
  if (p) g_live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return p;
}

void counted_free(duckdb::PrivateAllocatorData* data, duckdb::data_ptr_t pointer, duckdb::idx_t size) {
  g_live.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  duckdb::Allocator::DefaultFree(data, pointer, size);
}

duckdb::data_ptr_t counted_reallocate(duckdb::PrivateAllocatorData* data, duckdb::data_ptr_t pointer,
                                      duckdb::idx_t old_size, duckdb::idx_t size) {
  if (size > old_size) refuse_past_limit(size - old_size);
  duckdb::data_ptr_t p = duckdb::Allocator::DefaultReallocate(data, pointer, old_size, size);
  if (p) g_live.fetch_add(static_cast<int64_t>(size) - static_cast<int64_t>(old_size), std::memory_order_relaxed);
  return p;
}

}  // namespace

void limit_engine_working_memory(uint64_t limit_bytes) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto& current = duckdb::Allocator::DefaultAllocatorReference();
    // Whatever already holds the allocator it replaces keeps using it (and
    // gives back to it what it took), so that one stays alive for good.
    new duckdb::shared_ptr<duckdb::Allocator>(current);
    current = duckdb::make_shared_ptr<duckdb::Allocator>(counted_allocate, counted_free, counted_reallocate,
                                                         duckdb::unique_ptr<duckdb::PrivateAllocatorData>());
  });
  g_limit.store(limit_bytes, std::memory_order_relaxed);
}

int64_t engine_working_memory_bytes() { return g_live.load(std::memory_order_relaxed); }

}  // namespace vmr::data
