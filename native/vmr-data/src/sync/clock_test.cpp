/*
 * Table-driven checks of the small text formats that sync depends on: clock stamps, entry keys,
 * version vectors, writable column names and the UTC timestamp. Each test passes literal input
 * straight to a parser or formatter and compares the result, with no database and no state shared
 * between tests. The tables concentrate on the edges, where a changed rule would alter how stamps
 * compare or which input is refused.
 */
#include <gtest/gtest.h>

#include "sync/catalogue.h"
#include "sync/version_vector.h"
#include "sync/hlc.h"

namespace vmr::data {
namespace {

// A stamp is 13 wall digits, a dash and 5 counter digits, so padded stamps sort as text in time
// order. From 5-00005 at clock 3 the wall stays 5 and the counter becomes 6. At counter 99999 the
// wall moves to 6 and the counter restarts at 0. The largest stamp has no successor and is
// returned unchanged.
TEST(HlcTick, NeverGoesBackAndSaturates) {
  struct Case {
    uint64_t now;
    std::optional<std::string_view> last;
    const char* want;
  } cases[] = {
      {5, std::nullopt, "0000000000005-00000"},
      {0, std::nullopt, "0000000000000-00001"},                      // clock before 1970
      {10000000000000ULL, std::nullopt, "0000000000000-00001"},      // beyond 13 digits
      {5, "0000000000005-00005", "0000000000005-00006"},
      {3, "0000000000005-00005", "0000000000005-00006"},             // clock behind
      {6, "0000000000005-00005", "0000000000006-00000"},
      {5, "0000000000005-99999", "0000000000006-00000"},             // counter spent
      {5, "0000000000005-123456", "0000000000006-00000"},            // peer's over-long counter
      {1, "9999999999999-99999", "9999999999999-99999"},
      {1, "10000000000000-00000", "9999999999999-99999"},
      {10000000000000ULL, "0000000000005-00005", "0000000000005-00006"},
      {7, "abc", "0000000000007-00000"},                             // unparsable last
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hlc_tick(c.now, c.last), c.want) << c.now << " " << c.last.value_or("(none)");
  }
}

TEST(HlcParse, AcceptsSignsRefusesJunk) {
  auto p = parse_hlc("+12-+3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wall, 12u);
  EXPECT_EQ(p->counter, 3u);
  EXPECT_EQ(parse_hlc("000012-1")->wall, 12u);
  EXPECT_EQ(parse_hlc("5-7")->counter, 7u);
  // Both parts need at least one digit after an optional plus sign, and a second dash or an
  // oversized counter makes the whole stamp invalid.
  for (const char* bad : {"-5", "12-", "12-+", "12-3-4", "12", "12-99999999999", "+-1", ""})
    EXPECT_FALSE(parse_hlc(bad)) << bad;
}

TEST(EntryKey, ParsesAndFormats) {
  EXPECT_EQ(format_entry_key("k", -3), "k:-3");
  auto empty_key = parse_entry_key(":7");
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(empty_key->first, "");
  EXPECT_EQ(empty_key->second, 7);
  EXPECT_FALSE(parse_entry_key("a:b:9"));             // tail "b:9" is not a number
  // The lowest 64-bit value must parse, while 9223372036854775808, one above the highest, is
  // refused below instead of wrapping.
  EXPECT_EQ(parse_entry_key("k:-9223372036854775808")->second, INT64_MIN);
  for (const char* bad : {"abc", "k:", "k:-", "k:+", "k:1x", "k:9223372036854775808", "A:x"})
    EXPECT_FALSE(parse_entry_key(bad)) << bad;
}

TEST(Catalogue, WritableColumns) {
  struct Case {
    const char* table;
    const char* column;
    bool want;
  } cases[] = {
      {"contacts_person", "display_name", true}, {"contacts_person", "id", false},
      {"contacts_person", "a-b", false},         {"contacts_person", "", false},
      {"accounting_entry", "memo", true},        {"accounting_entry", "device_key", false},
      {"field_capture", "fix", true},            {"field_capture", "lat", false},
      {"records.contacts_person", "kind", false}, {"Contacts_person", "kind", false},
  };
  // The answer depends on the table and column together, and an unknown table, including a
  // schema-qualified or differently cased name, has no writable columns.
  for (const auto& c : cases) EXPECT_EQ(is_writable_column(c.table, c.column), c.want) << c.table << "." << c.column;
}

TEST(VersionVector, ReadsLeniently) {
  struct Case {
    const char* text;
    VersionVector want;
  } cases[] = {
      {"", {}},
      {"A:2,B:3", {{"A", 2}, {"B", 3}}},
      {"A:2,A:0", {{"A", 0}}},                 // later entry wins
      {"  A: 2 ", {{"A", 2}}},                 // trimmed around, after the colon
      {"A :2", {{"A ", 2}}},                   // a blank before the colon stays in the key
      {"A:+2,B:-1", {{"A", 2}, {"B", -1}}},
      {"A:2x,A:,nocolon,A:9223372036854775808", {}},
      {":5", {{"", 5}}},
  };
  // A bad entry is dropped without failing the rest, so text made only of bad entries gives an
  // empty vector.
  for (const auto& c : cases) EXPECT_EQ(parse_version_vector(c.text), c.want) << c.text;
}

TEST(UtcText, HasTheFixedShape) {
  std::string t = iso_utc_now();
  // Twenty characters is the length of a form such as 2026-01-02T03:04:05Z, and the indexes below
  // rely on it.
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], 'Z');
}

}  // namespace
}  // namespace vmr::data
