/*
 * Works out the service's memory, thread, concurrency and spill limits from overrides, environment
 * variables and the machine itself. The two overrides sit behind one mutex and are set at most
 * once; most numbers are computed anew on each call. The spill directory is different: it is
 * chosen on first use and then kept for the life of the process, so its override and environment
 * must be in place before that. When no candidate volume is good enough, the choice is marked
 * reduced, which also shrinks the per-database memory and turns spilling off.
 */
#include "limits/limits.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vmr/common/text.h"
#include "vmr/common/encoding.h"
#include "limits/time_limits.h"

namespace vmr::data {

namespace {

// Guards the two override cells below. It is not recursive, so no function here may call another
// that locks it while holding it.
std::mutex g_cells_mu;
std::optional<uint64_t> g_memory_override;
std::optional<std::string> g_spill_base;


// A value that is not valid UTF-8 counts as unset, so callers fall back to their defaults.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<uint64_t> env_whole(const char* name) {
  auto t = env_text(name);
  if (!t) return std::nullopt;
  return parse_whole_number(*t);
}

std::string pid_dir_name() { return "vmr-data-" + std::to_string(static_cast<long long>(getpid())); }

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

// Compares spelling only, without touching the disk: "/a/./b" equals "/a/b", but a symlink and its
// target stay different.
bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

const char* spill_backing_text(SpillBacking b) {
  switch (b) {
    case SpillBacking::Durable: return "durable";
    case SpillBacking::Ram: return "ram";
    default: return "unknown";
  }
}

// Reads a number and an optional unit, in powers of 1024 even for "kb": "1.5 GiB" gives
// 1610612736. Signs, zero and exponents give none; in "1e3" the "e3" is taken as an unknown unit.
std::optional<uint64_t> parse_size(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  if (!((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return std::nullopt;
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string num(text.substr(0, n));
  size_t dots = 0, digits = 0;
  for (char c : num) (c == '.' ? dots : digits)++;
  if (dots > 1 || digits == 0) return std::nullopt;
  double value = std::strtod(num.c_str(), nullptr);
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  const std::string unit = ascii_lower(trim_unicode_space(text.substr(n)));
  double mult;
  if (unit.empty() || unit == "b") mult = 1;
  else if (unit == "k" || unit == "kb" || unit == "kib") mult = 1024.0;
  else if (unit == "m" || unit == "mb" || unit == "mib") mult = 1048576.0;
  else if (unit == "g" || unit == "gb" || unit == "gib") mult = 1073741824.0;
  else if (unit == "t" || unit == "tb" || unit == "tib") mult = 1099511627776.0;
  else return std::nullopt;
  double bytes = std::trunc(value * mult);
  // The literal rounds to 2^64 as a double, so any value that would not fit, infinity included, is
  // capped before the cast, which would be undefined for it.
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

// The first call wins; later ones return false and change nothing.
bool set_memory_limit_override(uint64_t bytes) {
  std::lock_guard<std::mutex> g(g_cells_mu);
  if (g_memory_override) return false;
  g_memory_override = bytes;
  return true;
}

bool set_spill_base_dir(std::string dir) {
  std::lock_guard<std::mutex> g(g_cells_mu);
  if (g_spill_base) return false;
  g_spill_base = std::move(dir);
  return true;
}

std::optional<uint64_t> physical_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

std::optional<uint64_t> available_parallelism() {
  cpu_set_t set;
  // The affinity mask comes first, so a process pinned to 2 of 16 CPUs counts 2. The online count
  // serves only when the mask cannot be read.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<uint64_t>(n);
  return std::nullopt;
}

// Order: override, environment, a quarter of physical memory, 1 GiB. The 4 GiB cap holds only for
// the quarter: 8 GiB of RAM gives 2 GiB, 64 GiB gives 4 GiB. An explicit value is only raised to
// the 256 MiB floor.
uint64_t memory_budget_bytes() {
  {
    std::lock_guard<std::mutex> g(g_cells_mu);
    if (g_memory_override) return std::max(*g_memory_override, k256MiB);
  }
  if (auto t = env_text("VMR_DATA_MEMORY_LIMIT")) {
    if (auto v = parse_size(*t)) return std::max(*v, k256MiB);
  }
  if (auto phys = physical_memory_bytes()) return std::clamp(*phys / 4, k256MiB, k4GiB);
  return k1GiB;
}

// Three eighths of the budget; dividing first keeps a budget near UINT64_MAX from overflowing.
uint64_t engine_working_bytes() { return memory_budget_bytes() / 8 * 3; }

uint64_t per_database_bytes() {
  if (init_spill_dir().reduced) return k256MiB;
  uint64_t slots = 4;
  // Zero means the default 4, which also avoids dividing by zero. The floor below can outweigh the
  // split: 2 GiB over 16 slots is 128 MiB, raised to 256 MiB.
  if (auto v = env_whole("VMR_DATA_DB_SLOTS")) slots = *v == 0 ? 4 : std::min<uint64_t>(*v, 64);
  return std::max(memory_budget_bytes() / slots, k256MiB);
}

uint64_t db_threads() {
  // An explicit count is not capped at 4 as the detected one is, and 0 becomes 1.
  if (auto v = env_whole("VMR_DATA_THREADS")) return *v == 0 ? 1 : *v;
  if (auto p = available_parallelism()) return std::min<uint64_t>(*p, 4);
  return 4;
}

uint64_t http_concurrency() {
  if (auto v = env_whole("VMR_DATA_HTTP_CONCURRENCY")) {
    if (*v != 0) return std::min<uint64_t>(*v, 512);
  }
  return 16;
}

std::string spill_base_dir() {
  {
    std::lock_guard<std::mutex> g(g_cells_mu);
    if (g_spill_base) return *g_spill_base;
  }
  return (std::filesystem::path(temp_dir()) / pid_dir_name()).string();
}

// Climbs until stat succeeds, so a directory not yet created can be measured by the volume it
// would land on: "/a/b/c" gives "/a" if only that exists. A relative path with no existing part
// gives "/".
std::string nearest_existing_ancestor(const std::string& path) {
  std::filesystem::path p(path);
  for (;;) {
    struct stat st;
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) return p.string();
    if (!p.has_parent_path() || p.parent_path() == p) return "/";
    p = p.parent_path();
  }
}

DiskFree disk_free_bytes(const std::string& path) {
  DiskFree out;
  std::string at = nearest_existing_ancestor(path);
  struct statvfs vs;
  if (::statvfs(at.c_str(), &vs) == 0) {
    // f_bavail counts what unprivileged users may take, in units of f_frsize.
    out.free_bytes = static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
  }
  struct statfs fs;
  if (::statfs(at.c_str(), &fs) == 0) {
    constexpr long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
    out.backing = (fs.f_type == kTmpfs || fs.f_type == kRamfs) ? SpillBacking::Ram : SpillBacking::Durable;
  }
  return out;
}

// Takes the first candidate not backed by RAM with 4 GiB free, else the first with 768 MiB, else
// the last one in reduced mode. With 2 GiB and then 10 GiB free, the second wins. The probe is
// passed in, so the choice can run without real disks.
SpillDir choose_spill_dir(const std::string& base_dir, DiskProbe probe) {
  std::vector<std::string> cands;
  // Keeps the order of preference and drops repeats, so a directory named twice is probed once in
  // the loop.
  auto add = [&](const std::string& c) {
    for (const auto& e : cands) {
      if (same_path(e, c)) return;
    }
    cands.push_back(c);
  };
  if (auto t = std::getenv("VMR_DATA_TEMP_DIR"); t && *t) add(t);
  add(base_dir);
  if (auto r = std::getenv("VELMORA_ROOT"); r && *r) add((std::filesystem::path(r) / "tmp").string());
  {
    struct stat st;
    if (::stat("/var/lib/velmora", &st) == 0) add("/var/lib/velmora/tmp");
  }
  add((std::filesystem::path("/var/tmp") / pid_dir_name()).string());
  add((std::filesystem::path(temp_dir()) / pid_dir_name()).string());

  SpillDir out;
  std::optional<SpillRefused> refused;
  std::optional<std::pair<std::string, DiskFree>> fallback;
  for (const auto& c : cands) {
    DiskFree d = probe(c);
    if (d.backing == SpillBacking::Ram) {
      if (!refused) refused = SpillRefused{c, SpillBacking::Ram};
      continue;
    }
    // Unknown free space counts as enough, so a failed measurement does not rule a volume out.
    uint64_t f = d.free_bytes.value_or(k4GiB);
    if (f >= k4GiB) {
      out.dir = c;
      out.backing = d.backing;
      out.free_bytes = d.free_bytes;
      out.refused = refused;
      if (refused) {
        out.warning = refused->dir + " is " + spill_backing_text(refused->backing) +
                      "-backed — a spill there would be RAM, not disk; spilling to " + c + " instead";
      }
      return out;
    }
    if (f >= k768MiB && !fallback) fallback = std::make_pair(c, d);
  }
  out.refused = refused;
  if (fallback) {
    out.dir = fallback->first;
    out.backing = fallback->second.backing;
    out.free_bytes = fallback->second.free_bytes;
    out.warning = "the only durable spill volume (" + out.dir + ") has under 4 GiB free";
    return out;
  }
  // cands is never empty here, since base_dir is added unconditionally.
  const std::string& last = cands.back();
  DiskFree d = probe(last);
  out.dir = last;
  out.backing = d.backing;
  out.free_bytes = d.free_bytes;
  out.reduced = true;
  out.warning = "no durable temp volume: " + last + " is " + spill_backing_text(d.backing) +
                "-backed — running in REDUCED mode, spilling is off and the memory limit is shrunk to 256 MiB";
  return out;
}

const SpillDir& init_spill_dir() {
  // Initialized once even when threads race; later changes to the base directory or the
  // environment are not seen.
  static const SpillDir dir = choose_spill_dir(spill_base_dir());
  return dir;
}

std::string temp_directory_for(std::string_view db_path) {
  const SpillDir& sd = init_spill_dir();
  if (db_path == ":memory:") return sd.dir;
  if (std::getenv("VMR_DATA_TEMP_DIR") != nullptr) return sd.dir;
  // Spills next to the database file: "/data/a.db" gives "/data/tmp", while a bare "a.db" has no
  // parent and uses the chosen directory.
  std::filesystem::path parent = std::filesystem::path(std::string(db_path)).parent_path();
  if (!parent.empty()) return (parent / "tmp").string();
  return sd.dir;
}

// Must run in the process that made the directories, as their names carry its pid. Failures go
// into ec and are dropped, so one parent's error does not stop the other.
void remove_own_spill_dirs() {
  for (const std::string& parent : {temp_dir(), std::string("/var/tmp")}) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(parent) / pid_dir_name(), ec);
  }
}

// None means no limit is given here; "0B" is what turns spilling off in reduced mode.
std::optional<std::string> max_temp_directory_size() {
  if (init_spill_dir().reduced) return std::string("0B");
  return std::nullopt;
}

// The numbers are recomputed for each call, while the temp part and reduced repeat the one kept
// choice. Free space that could not be measured is null, not 0.
Json limits_json() {
  const SpillDir& sd = init_spill_dir();
  Json temp = Json::object();
  temp.set("backing", spill_backing_text(sd.backing));
  temp.set("dir", sd.dir);
  temp.set("free_bytes", sd.free_bytes ? Json(*sd.free_bytes) : Json());
  temp.set("reduced", sd.reduced);
  if (sd.refused) {
    Json r = Json::object();
    r.set("backing", spill_backing_text(sd.refused->backing));
    r.set("dir", sd.refused->dir);
    temp.set("refused", std::move(r));
  } else {
    temp.set("refused", Json());
  }
  temp.set("warning", sd.warning ? Json(*sd.warning) : Json());
  Json out = Json::object();
  out.set("http_concurrency", http_concurrency());
  out.set("memory_budget_bytes", memory_budget_bytes());
  out.set("per_database_bytes", per_database_bytes());
  out.set("query_timeout_s", watchdog_seconds(time_limits().statement));
  out.set("reduced", sd.reduced);
  out.set("temp", std::move(temp));
  out.set("threads", db_threads());
  out.set("tile_timeout_s", watchdog_seconds(time_limits().tile));
  return out;
}

}  // namespace vmr::data
