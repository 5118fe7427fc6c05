// Resource limits of the data service: the process memory budget, each
// database's share of it, DuckDB threads, HTTP concurrency, the fixed time
// limits, and the once-chosen spill directory (SpillDir) with its REDUCED
// mode. Everything except the SpillDir and the two write-once cells is
// computed afresh at each call from the environment and the machine; nothing
// here fails (invalid input falls back to the default silently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/common/text.h"

namespace vmr::data {

inline constexpr uint64_t kMiB = 1048576;
inline constexpr uint64_t k256MiB = 268435456;
inline constexpr uint64_t k768MiB = 805306368;
inline constexpr uint64_t k1GiB = 1073741824;
inline constexpr uint64_t k4GiB = 4294967296;


enum class SpillBacking { Durable, Ram, Unknown };
const char* spill_backing_text(SpillBacking b);  // "durable", "ram", "unknown"

struct SpillRefused {
  std::string dir;
  SpillBacking backing = SpillBacking::Ram;
};

struct SpillDir {
  std::string dir;
  SpillBacking backing = SpillBacking::Unknown;
  std::optional<uint64_t> free_bytes;
  std::optional<SpillRefused> refused;
  bool reduced = false;
  std::optional<std::string> warning;
};

// The size grammar shared by --memory-limit and VMR_DATA_MEMORY_LIMIT:
// a positive decimal number and an optional unit in powers of 1024.
std::optional<uint64_t> parse_size(std::string_view text);

// Write-once cells set by start-up before the first database opens; the
// first value stored stays. Return true when this call stored it.
bool set_memory_limit_override(uint64_t bytes);
bool set_spill_base_dir(std::string dir);

uint64_t memory_budget_bytes();
uint64_t per_database_bytes();
// What the engine may hold outside its databases' buffer pools (the values
// of the vectors it is computing, a written statement's whole result):
// three eighths of the memory budget, room for a result as large as one
// reply may carry, a copy of it being handed out, and the work of others.
uint64_t engine_working_bytes();
uint64_t db_threads();
uint64_t http_concurrency();
std::string temp_directory_for(std::string_view db_path);
// Removes this process's own spill directories ("vmr-data-<pid>" in the
// system's temporary directory and in /var/tmp) with what they hold; called
// when the process ends. Nothing else is touched.
void remove_own_spill_dirs();
std::optional<std::string> max_temp_directory_size();

// The process-wide spill choice, computed once on first use.
const SpillDir& init_spill_dir();
std::string spill_base_dir();

struct DiskFree {
  SpillBacking backing = SpillBacking::Unknown;
  std::optional<uint64_t> free_bytes;
};
DiskFree disk_free_bytes(const std::string& path);
std::string nearest_existing_ancestor(const std::string& path);

// Probe used by choose_spill_dir; replaceable in tests.
using DiskProbe = DiskFree (*)(const std::string& path);
SpillDir choose_spill_dir(const std::string& base_dir, DiskProbe probe = &disk_free_bytes);

// The `limits` object of the ready event and the service status.
Json limits_json();

// Physical memory and parallelism, as the limits read them.
std::optional<uint64_t> physical_memory_bytes();
std::optional<uint64_t> available_parallelism();

}  // namespace vmr::data
