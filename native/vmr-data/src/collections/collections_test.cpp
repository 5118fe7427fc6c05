// The pure pieces of collections: the clock's stamps, the number view, text
// order, lower-casing and the ordering of mixed kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "collections/clock.h"
#include "collections/query.h"

namespace vmr::data {
namespace {

// Each case passes a wall time and the previous clock and expects the exact next stamp. A wall
// time behind the clock keeps the clock's milliseconds and raises the counter, so 00004 becomes
// 00005. A counter already at 99999 carries into the milliseconds: 1700000000000-99999 becomes
// 1700000000001-00000. A clock that does not parse counts as none. A 14-digit wall time does not
// fit the 13-digit shape and gives the same stamp as time 0.
TEST(CollectionClock, StampsNeverRepeatAndStopAtTheTop) {
  struct Case {
    uint64_t now;
    std::optional<std::string> clock;
    const char* want;
  } cases[] = {
      {1700000000000, std::nullopt, "1700000000000-00000"},
      {1700000000000, "1700000000000-00000", "1700000000000-00001"},
      {1700000000000 - 3600000, "1700000000000-00004", "1700000000000-00005"},  // wall clock set back
      {1, "1700000000000-99999", "1700000000001-00000"},
      {1700000000000, "garbage", "1700000000000-00000"},
      {0, std::nullopt, "0000000000000-00001"},
      {10000000000000, std::nullopt, "0000000000000-00001"},
  };
  for (auto& c : cases) {
    std::optional<std::string> clock = c.clock;
    auto got = next_collection_stamp_at(c.now, clock);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, c.want) << c.now << " " << c.clock.value_or("-");
    // The clock is an in-out argument: it must hold the stamp just handed out, or the next call
    // could repeat it.
    EXPECT_EQ(clock, std::optional<std::string>(c.want));
  }
  // No greater stamp fits the fixed width, so the call must fail and leave the clock as it was.
  std::optional<std::string> top = "9999999999999-99999";
  auto r = next_collection_stamp_at(1700000000000, top);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "the collection clock cannot advance past 9999999999999-99999");
  EXPECT_EQ(top, std::optional<std::string>("9999999999999-99999"));
}

// Null, false and blank text count as 0, and surrounding white space is dropped, including U+00A0
// and U+2003. Text that is not wholly a decimal number, such as "1e", "." or "0x10", has no
// number, and neither has an array.
TEST(CollectionQuery, NumberViewTextOrderAndLowerCase) {
  struct Num {
    Json v;
    std::optional<double> want;
  } nums[] = {{Json(), 0.0},          {Json(false), 0.0},        {Json(true), 1.0},  {Json(" 7 "), 7.0},
              {Json("\u00a05\u2003"), 5.0}, {Json(""), 0.0},   {Json("abc"), std::nullopt},
              {Json("1e3"), 1000.0},  {Json("-.5"), -0.5},        {Json("5."), 5.0},  {Json("."), std::nullopt},
              {Json("1e"), std::nullopt}, {Json("Infinity"), HUGE_VAL}, {Json("0x10"), std::nullopt},
              {Json::array(), std::nullopt}};
  for (auto& n : nums) EXPECT_EQ(json_as_number(&n.v), n.want) << to_json_text(n.v);
  EXPECT_FALSE(json_as_number(nullptr));
  // NaN differs from itself, so it cannot stand in the table, where EXPECT_EQ compares the values.
  const Json nan_text("NaN");
  EXPECT_TRUE(std::isnan(*json_as_number(&nan_text)));

  EXPECT_LT(compare_text_utf16("B", "a"), 0);
  EXPECT_LT(compare_text_utf16("a", "ab"), 0);
  EXPECT_EQ(compare_text_utf16("ab", "ab"), 0);
  // U+FF5E sorts after U+1F600 in UTF-16 though its bytes sort before.
  EXPECT_GT(compare_text_utf16("\uff5e", "\U0001f600"), 0);
  // Both characters start with the surrogate D83D, so the second units, DE00 and DE01, decide.
  EXPECT_LT(compare_text_utf16("\U0001f600", "\U0001f601"), 0);

  // A capital sigma at the end of a word becomes ς, not σ; the next check wants the same before a
  // space.
  EXPECT_EQ(lower_text("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lower_text("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");
  EXPECT_EQ(lower_text("JoAnna"), "joanna");
}

TEST(CollectionQuery, OrderingKeepsTiesAndEveryRow) {
  auto row = [](const char* pk, Json v) {
    Json r = Json::object();
    r.set("_pk", pk);
    if (!v.is_null() || std::string(pk) != "none") r.set("v", std::move(v));
    return r;
  };
  // One side is a number in the pairs with "10", so it compares as 10 and leads the descending
  // order: 10, 2, 1.
  std::vector<Json> rows{row("a", Json(2)), row("b", Json("10")), row("c", Json(1))};
  sort_rows(rows, parse_order_spec({Json("-v")}));
  EXPECT_EQ(to_json_text(Json(rows)), R"([{"_pk":"b","v":"10"},{"_pk":"a","v":2},{"_pk":"c","v":1}])");

  // Two texts compare as text even when both look like numbers, so "10" comes before "9".
  std::vector<Json> texts{row("a", Json("9")), row("b", Json("10"))};
  sort_rows(texts, parse_order_spec({Json("v")}));
  EXPECT_EQ(texts[0].find("_pk")->as_string(), "b");

  Json missing = Json::object();
  missing.set("_pk", "m");
  std::vector<Json> ties{row("a", Json(3)), missing, row("c", Json(1))};
  sort_rows(ties, parse_order_spec({Json("v")}));
  // m ties with both others while they differ: any order, each row once.
  std::vector<std::string> pks;
  for (const Json& r : ties) pks.push_back(r.find("_pk")->as_string());
  std::sort(pks.begin(), pks.end());
  EXPECT_EQ(pks, (std::vector<std::string>{"a", "c", "m"}));

  // Only one leading dash means descending, so "--x" sorts by the field "-x". A lone "-" gives an
  // empty field name, and the number 5 is dropped, which leaves three keys from four entries.
  auto keys = parse_order_spec({Json("--x"), Json("-"), Json(5), Json("y")});
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].field, "-x");
  EXPECT_TRUE(keys[0].descending);
  EXPECT_EQ(keys[1].field, "");
  EXPECT_FALSE(keys[2].descending);
}


// The filter, order and window stop once the query's watchdog has fired,
// and run to the end while it has not.
TEST(CollectionQuery, FilterAndOrderStopWhenTheTimeLimitHasPassed) {
  CachedCollection live;
  // n falls as i rises, so ascending order with limit 2 must return the last two rows made, r4999
  // (n 1) and r4998 (n 2). Their letters follow from i % 26: 4999 gives 7, an h, and 4998 gives 6,
  // a g.
  for (int i = 0; i < 5000; ++i) {
    CachedRow r;
    r.doc.insert_or_assign("n", Json(5000 - i));
    r.doc.insert_or_assign("t", Json(std::string(40, 'a' + i % 26)));
    std::string pk = "r";
    pk += std::to_string(i);
    live.rows.emplace(std::move(pk), std::move(r));
  }
  Json body = Json::object();
  Json order = Json::array();
  order.push_back("n");
  body.set("order", std::move(order));
  body.set("limit", 2);

  Watchdog unlimited = start_watchdog(0, [] {});
  auto all = query_collection_rows(live, body, unlimited);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(to_json_text(*all->find("rows")),
            R"([{"_at":"","_pk":"r4999","n":1,"t":"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"},)"
            R"({"_at":"","_pk":"r4998","n":2,"t":"gggggggggggggggggggggggggggggggggggggggg"}])");

  // The callback does nothing, so the query can stop only by looking at the watchdog itself.
  Watchdog fired = start_watchdog(1, [] {});
  // The deadline makes a watchdog that never fires fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fired.fired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fired.fired());
  Json where = Json::object();
  Json has = Json::object();
  has.set("has", "A");
  where.set("t", std::move(has));
  Json filtered = Json::object();
  filtered.set("where", std::move(where));
  // One body only orders and limits, the other only filters, so each path has to notice the fired
  // watchdog on its own.
  for (const Json* b : {&body, &filtered}) {
    auto late = query_collection_rows(live, *b, fired);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.message(), "this query ran longer than 1s and was interrupted");
  }
}

}  // namespace
}  // namespace vmr::data
