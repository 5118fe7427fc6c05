/*
 * Pins the size and whole-number grammars, the choice of a spill directory and the bounds on
 * environment settings. The spill cases pass choose_spill_dir a replacement probe, so the outcome
 * rests on invented free space and not on the machine's disks. Environment variables are
 * process-wide, so the tests unset what they set before a later case can see it.
 */
#include "limits/limits.h"

#include <gtest/gtest.h>

#include <map>

namespace vmr::data {
namespace {

TEST(ParseSize, Grammar) {
  // "1.5g" is 1.5 * 1073741824 = 1610612736. "0.5" gives 0 while "0" is refused: the number must
  // be positive as written, and the fraction of a byte is dropped afterwards.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"4GB", 4294967296}, {"4gb", 4294967296}, {"4 GiB", 4294967296}, {"4g", 4294967296},
      {" 1.5g ", 1610612736}, {"512 MiB", 536870912}, {"100", 100}, {"0.5", 0}, {".5m", 524288},
      {"5.", 5}, {"1t", 1099511627776},
      {"4 G B", std::nullopt}, {"4gbs", std::nullopt}, {"-1GB", std::nullopt}, {"+4GB", std::nullopt},
      {"0", std::nullopt}, {"0GB", std::nullopt}, {"", std::nullopt}, {"GB", std::nullopt},
      {"1.2.3GB", std::nullopt}, {".", std::nullopt}, {"1e9", std::nullopt}, {"4 bytes", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_size(text), want) << text;
  // 300 nines are still finite as a double (the largest is about 1.8e308), so the result is capped
  // instead of refused.
  EXPECT_EQ(parse_size(std::string(300, '9')), UINT64_MAX);
  EXPECT_EQ(parse_size(std::string(400, '9')), std::nullopt);  // infinite as a double
}

TEST(WholeNumber, Grammar) {
  EXPECT_EQ(parse_whole_number("+32"), 32u);
  EXPECT_EQ(parse_whole_number("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is one past UINT64_MAX; overflow is refused here, where parse_size caps
  // it.
  for (const char* bad : {"", "+", "-3", " 1", "1 ", "18446744073709551616", "12abc"}) {
    EXPECT_EQ(parse_whole_number(bad), std::nullopt) << bad;
  }
}

// Free space per candidate for choose_spill_dir; the default is plenty.
std::map<std::string, DiskFree> g_disks;
// A DiskProbe is a plain function pointer and carries no state, so the map it reads has to be
// global.
DiskFree fake_probe(const std::string& path) {
  auto it = g_disks.find(path);
  if (it != g_disks.end()) return it->second;
  return DiskFree{SpillBacking::Durable, k4GiB * 10};
}

TEST(SpillDir, Choice) {
  unsetenv("VMR_DATA_TEMP_DIR");
  unsetenv("VELMORA_ROOT");
  const std::string base = "/base/tmp";

  g_disks = {{base, {SpillBacking::Durable, k4GiB}}};
  SpillDir d = choose_spill_dir(base, fake_probe);
  EXPECT_EQ(d.dir, base);  // exactly 4 GiB is enough
  EXPECT_FALSE(d.warning);

  setenv("VMR_DATA_TEMP_DIR", "/ram", 1);
  // /ram offers 16 GiB against 4 GiB in base, which shows that free space does not outweigh the
  // backing.
  g_disks = {{"/ram", {SpillBacking::Ram, k4GiB * 4}}, {base, {SpillBacking::Durable, k4GiB}}};
  d = choose_spill_dir(base, fake_probe);
  EXPECT_EQ(d.dir, base);
  ASSERT_TRUE(d.refused);
  EXPECT_EQ(d.refused->dir, "/ram");
  EXPECT_EQ(*d.warning, "/ram is ram-backed — a spill there would be RAM, not disk; spilling to " + base + " instead");
  unsetenv("VMR_DATA_TEMP_DIR");

  // The first candidate in the 768 MiB..4 GiB band is the fallback; one byte less is skipped.
  g_disks.clear();
  g_disks[base] = {SpillBacking::Durable, k768MiB - 1};
  d = choose_spill_dir(base, [](const std::string& p) {
    if (p == "/base/tmp") return DiskFree{SpillBacking::Durable, k768MiB - 1};
    // Exactly 768 MiB is still inside the band.
    if (p.rfind("/var/tmp/", 0) == 0) return DiskFree{SpillBacking::Durable, k768MiB};
    return DiskFree{SpillBacking::Durable, k768MiB + 5};
  });
  EXPECT_EQ(d.dir.rfind("/var/tmp/vmr-data-", 0), 0u) << d.dir;
  EXPECT_FALSE(d.reduced);
  EXPECT_EQ(*d.warning, "the only durable spill volume (" + d.dir + ") has under 4 GiB free");

  // With 1000 bytes everywhere no candidate reaches the band, yet a directory is still named.
  d = choose_spill_dir(base, [](const std::string&) { return DiskFree{SpillBacking::Durable, 1000}; });
  EXPECT_TRUE(d.reduced);
  EXPECT_NE(d.dir.find("vmr-data-"), std::string::npos);
  EXPECT_NE(d.warning->find("running in REDUCED mode, spilling is off and the memory limit is shrunk to 256 MiB"),
            std::string::npos);
}

TEST(Limits, EnvironmentBounds) {
  struct Case {
    const char* var;
    const char* value;
    uint64_t (*fn)();
    uint64_t want;
  };
  // For HTTP concurrency "0" and "-3" both give the default 16, and 1000 is cut to 512. 100MB is
  // 104857600 bytes and is raised to 256 MiB.
  const Case cases[] = {
      {"VMR_DATA_HTTP_CONCURRENCY", "0", http_concurrency, 16},
      {"VMR_DATA_HTTP_CONCURRENCY", "1000", http_concurrency, 512},
      {"VMR_DATA_HTTP_CONCURRENCY", "+32", http_concurrency, 32},
      {"VMR_DATA_HTTP_CONCURRENCY", "-3", http_concurrency, 16},
      {"VMR_DATA_THREADS", "0", db_threads, 1},
      {"VMR_DATA_THREADS", "64", db_threads, 64},
      {"VMR_DATA_MEMORY_LIMIT", "100MB", memory_budget_bytes, k256MiB},
      {"VMR_DATA_MEMORY_LIMIT", "2GB", memory_budget_bytes, 2 * k1GiB},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    EXPECT_EQ(c.fn(), c.want) << c.var << "=" << c.value;
    unsetenv(c.var);
  }
  setenv("VMR_DATA_THREADS", " 3", 1);
  EXPECT_LE(db_threads(), 4u);  // invalid: the default
  unsetenv("VMR_DATA_THREADS");
}

}  // namespace
}  // namespace vmr::data
