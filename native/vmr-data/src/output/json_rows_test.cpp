#include "output/json_rows.h"

#include <gtest/gtest.h>

#include "engine/database.h"
#include "output/result_stream.h"
#include "sql/sql.h"

namespace vmr::data {
namespace {

class JsonRowsText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = Database::create(std::move(opened->connection), ":memory:", opened->spatial, nullptr);
  }

  Result<QueryResult> run(const std::string& sql) {
    Json params = Json::object();
    params.set("sql", sql);
    return run_query(db_, params);
  }

  SharedDatabase db_;
};

// What a batch's buffers hold: close to the data itself, so the reply bound
// measures what the reply carries.
TEST_F(JsonRowsText, ArrayBytesFollowTheData) {
  struct Case {
    const char* sql;
    uint64_t at_least, at_most;
  } cases[] = {
      {"select range::bigint as i from range(1000)", 8000, 8200},
      {"select repeat('x', 1000) as s from range(100)", 100000, 101000},
      {"select [repeat('y', 100), 'z'] as l from range(10)", 1010, 1300},
      {"select {'a': 1::int, 'b': repeat('q', 50)} as st from range(10)", 540, 700},
      {"select (range % 2 = 0) as b, 1.5::decimal(18,3) as d from range(800)", 100 + 12800, 100 + 12800 + 64},
  };
  for (const auto& c : cases) {
    auto r = run(c.sql);
    ASSERT_TRUE(r.ok()) << r.message();
    uint64_t bytes = 0;
    for (const auto& b : r->batches) bytes += arrow_array_bytes(*r->schema, b.array());
    EXPECT_GE(bytes, c.at_least) << c.sql;
    EXPECT_LE(bytes, c.at_most) << c.sql;
  }
}

// The rows written straight to text must be, byte for byte, what the writer
// gives for the rows built as values: same value forms, key order, NULL keys
// left out, and of repeated names the last non-NULL column.
TEST_F(JsonRowsText, SameBytesAsTheValueTree) {
  const char* cases[] = {
      // repeated names (the NULL one never wins), key byte order, no columns left
      R"(select 1 as a, null::int as a, 'x' as "B", 2 as "é", 3 as """q", null as n, 4 as b, 5 as b,
                null::varchar as c, null::varchar as c, [1] as l, null::int[] as l)",
      // numbers: integer edges, floats incl. non-finite and -0, decimals of every width
      "select (-128)::tinyint as i8, 255::utinyint as u8, (-9223372036854775808)::bigint as i64, "
      "18446744073709551615::ubigint as u64, 170141183460469231731687303715884105727::hugeint as h, "
      "1.1::float as f, 'nan'::float as fn, '-inf'::double as dn, (-0.0)::double as z, 1e300 as big, "
      "1.5e-7::double as tiny, 1.50::decimal(4,2) as d4, -0.001::decimal(9,3) as d9, "
      "-12.5::decimal(18,1) as d18, (10::hugeint ** 20)::decimal(38,0) as d38, "
      "12345678901234567890.125::decimal(38,3) as d38f, 7::decimal(4,0) as d0",
      // text and bytes: escapes, control bytes, UTF-8, blobs, uuid, enum (dictionary)
      "select 'a\"\\' || chr(10) || chr(9) || chr(1) || chr(0) || chr(127) || 'é€😀' as s, "
      "'\\x00\\xff'::blob as b, ''::blob as e, 'f81d4fae-7dec-11d0-a765-00a0c91e6bf6'::uuid as u, "
      "'b'::enum('a', 'b') as en, null::enum('x') as en2, true as t, false as f",
      // dates, times, timestamps of every unit, intervals
      "select date '2024-02-29' as d, date '0044-03-15 (BC)' as bc, 'infinity'::date as inf, "
      "time '23:59:59.123456' as t, timestamp '1969-12-31 23:59:59.5' as ts, "
      "timestamp_ms '2001-02-03 04:05:06.789' as ms, timestamp_s '2001-02-03 04:05:06' as s, "
      "timestamp_ns '2001-02-03 04:05:06.123456789' as ns, timestamptz '2001-02-03 04:05:06+00' as tz, "
      "interval '1 month 2 days 3.5 seconds' as iv, interval '-1 day -1 second' as niv",
      // nesting: lists with NULLs, fixed-size arrays, structs with NULL fields, maps
      "select [1, null, 3] as l, [[1], [], null] as ll, []::int[] as e, [1.5, null]::double[2] as a, "
      "{'b': 1, 'a': null, 'c': [{'y': 'q', 'x': null}]} as s, "
      "map {'b': 1, 'a': null, '': 2} as m, map {}::map(varchar, int) as em, "
      "[map {'k': [true]}] as lm, null::struct(a int) as ns",
      // several batches, NULLs and repeated names varying by row
      "select i, case when i % 3 = 0 then null else i end as a, "
      "case when i % 5 = 0 then null else 'v' || i end as a, [i, null] as l, "
      "{'x': i % 2 = 0, 'y': null::int} as s, case when i % 7 = 0 then null else i * 0.25 end as x "
      "from range(5000) t(i)",
      // no rows
      "select 1 as a where false",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    auto r = run(sql);
    ASSERT_TRUE(r.ok()) << r.message();
    auto tree = batches_to_json_rows(*r->schema, r->batches);
    auto text = batches_to_json_rows_text(*r->schema, r->batches);
    ASSERT_TRUE(tree.ok() && text.ok());
    EXPECT_EQ(*text, to_json_text(Json(std::move(*tree))));
    // a reply object carrying the pre-rendered rows writes the same bytes
    Json reply = Json::object();
    reply.set("rows", Json::raw(std::string(*text)));
    reply.set("schema", r->columns);
    EXPECT_NE(to_json_text(reply).find("{\"rows\":" + *text + ",\"schema\":"), std::string::npos);
  }

  // A type with no JSON form fails the same way in both.
  auto r = run("select union_value(k := 1) as u");
  ASSERT_TRUE(r.ok()) << r.message();
  auto tree = batches_to_json_rows(*r->schema, r->batches);
  auto text = batches_to_json_rows_text(*r->schema, r->batches);
  ASSERT_FALSE(tree.ok() || text.ok());
  EXPECT_EQ(text.message(), tree.message());
}

// Interval parts keep their own signs; a negative time part used to lose it.
TEST_F(JsonRowsText, IntervalsKeepTheSignOfEachPart) {
  auto r = run("select interval '1 month 2 days 3.5 seconds' as a, interval '-1 day -1 second' as b, "
               "interval '1 day -0.25 seconds' as c, interval '-2 months' as d");
  ASSERT_TRUE(r.ok()) << r.message();
  auto text = batches_to_json_rows_text(*r->schema, r->batches);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, R"([{"a":"P1M2DT3.500S","b":"P0M-1DT-1S","c":"P0M1DT-0.250S","d":"P-2M0DT0S"}])");
}

}  // namespace
}  // namespace vmr::data
