/*
 * Exercises parameter binding and row reading against a real in-memory engine. Each test prepares
 * SQL on the fixture's connection, binds values through the query, execute or single-row helpers,
 * and compares the decoded columns or the exact error text. Most expected messages are matched in
 * full, so a change of wording in the binding or reading code shows up here. The SQL mostly
 * selects literals, which lets a test fix the column type it wants to read without a table.
 */
#include "engine/rows.h"

#include <gtest/gtest.h>

#include "engine/database.h"

namespace vmr::data {
namespace {

class Rows : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so tables created by one test are not there for the
  // next. The connection is moved into the fixture because `opened` ends with this function.
  void SetUp() override {
    auto opened = open_database(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.message();
    con_ = std::move(opened->connection);
  }
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  PreparedStatement prep(const char* sql) {
    auto s = prepare(con_, sql);
    EXPECT_TRUE(s.ok()) << s.message();
    return std::move(s).value();
  }
  Connection con_;
};

// Whole numbers bind as the narrower type a statement expects only when
// they fit it; others keep their own width, so comparisons stay exact.
TEST_F(Rows, WholeNumbersAgainstNarrowerParameters) {
  ASSERT_TRUE(con_.execute_batch("create table n (i integer, s smallint, u uinteger, d double)").ok());
  ASSERT_TRUE(con_.execute_batch("insert into n values (7, -3, 4000000000, 9007199254740992)").ok());
  // Each value expected to miss equals the stored one modulo the column's width: 4294967303 is
  // 2^32 + 7, 65533 is 2^16 - 3, and -294967296 is 4000000000 - 2^32. A bind that simply cut the
  // value down would therefore count 1 instead of 0. The last case, 2^53, is a whole number a
  // double holds exactly.
  const std::pair<const char*, int64_t> cases[] = {
      {"select count(*) from n where i = ?", 7},          {"select count(*) from n where i = ?", 4294967303},
      {"select count(*) from n where s = ?", -3},         {"select count(*) from n where s = ?", 65533},
      {"select count(*) from n where u = ?", 4000000000}, {"select count(*) from n where u = ?", -294967296},
      {"select count(*) from n where d = ?", int64_t{1} << 53},
  };
  // Matched to `cases` by position, so a case added there needs its count added here.
  const int64_t want[] = {1, 0, 1, 0, 1, 0, 1};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto stmt = prep(cases[i].first);
    auto rows = query_rows_with_params(stmt, {BindValue::bigint(cases[i].second)});
    ASSERT_TRUE(rows.ok()) << cases[i].first << " " << cases[i].second << ": " << rows.message();
    auto row = rows_next(*rows);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->integer(0).value(), want[i]) << cases[i].first << " " << cases[i].second;
  }
}

TEST_F(Rows, ParameterCountRule) {
  auto two = prep("select ?::int + ?::int");
  auto r = query_rows_with_params(two, {BindValue::bigint(1), BindValue::bigint(2), BindValue::bigint(3)});
  EXPECT_EQ(r.message(), "Wrong number of parameters passed to query. Got 3, needed 2");
  auto one = prep("select ?::int");
  EXPECT_EQ(query_rows_with_params(one, {}).message(), "Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_EQ(query_rows_no_params(one).message(), "Wrong number of parameters passed to query. Got 0, needed 1");
  // the same statement binds afresh after a failure
  auto v = query_row_count_by_key(one, "7");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(*v, 7);
  auto none = prep("select 1");
  EXPECT_EQ(bind_one_text_param(none, "x").message(), "Wrong number of parameters passed to query. Got 1, needed 0");
  // The count is right this time, so the failure comes from the value's kind, and the message
  // carries the name given to `unsupported`.
  EXPECT_EQ(bind_params(one, {BindValue::unsupported("list")}).message(), "binding list parameters is not yet supported");
}

TEST_F(Rows, ReadsAndNulls) {
  auto empty = prep("select 'a' where false");
  EXPECT_EQ(query_row_text(empty).message(), "Query returned no rows");
  // An aggregate over no rows still yields one row holding NULL, so this succeeds with no value,
  // unlike the empty result above, which is an error.
  auto max_none = prep("select max(x) from (select 1 as x where false)");
  auto m = query_row_schema_version(max_none);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(*m);

  // Every column tests one reading rule. `big` is 2^63, which an unsigned 64-bit column holds but
  // int64_t misses by one, so reading it must fail rather than wrap to a negative number.
  auto s = prep("select null::varchar as t, 9223372036854775807::ubigint + 1 as big, 2.5::decimal(4,1) as d, "
                "'\\x00\\xff'::blob as b, 'txt' as s");
  auto cur = query_rows_no_params(s);
  ASSERT_TRUE(cur.ok());
  auto row = rows_next(*cur);
  ASSERT_TRUE(row.ok() && row->has_value());
  // Borrows from the cursor's current chunk, so all reads through `r` must come before the next
  // rows_next below.
  const Row& r = **row;
  EXPECT_EQ(r.text(0).message(), "Invalid column type NULL at index: 0, name: t");
  EXPECT_FALSE(*r.opt_text(0));
  EXPECT_EQ(r.integer(1).message(), "Integer 9223372036854775808 out of range at index 1");
  EXPECT_EQ(**r.opt_double(2), 2.5);
  // The explicit length matters: the first byte is NUL, and a plain C string would end there.
  EXPECT_EQ(**r.opt_blob(3), std::string("\x00\xff", 2));
  EXPECT_EQ(**r.opt_blob(4), "txt");
  EXPECT_EQ(r.integer(4).message(), "Invalid column type VARCHAR at index: 4, name: s");
  EXPECT_EQ(r.text(9).message(), "Invalid column index: 9");
  auto end = rows_next(*cur);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST_F(Rows, LedgerAndCollectionRows) {
  auto l = prep("select '2024-01-01', 'acct', ?::bigint, null, 'memo', null");
  // Bound as a 64-bit integer and read back as decimal text, sign included.
  auto e = query_row_ledger_entry(l, {BindValue::bigint(-1250)});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(*e->amount_cents, "-1250");
  EXPECT_FALSE(e->currency);
  auto l2 = prep("select null, null, null::bigint, null, null, null");
  // A NULL amount stays absent instead of turning into text.
  EXPECT_FALSE(query_row_ledger_entry(l2, {})->amount_cents);

  // Column 1 holds text that does not parse; the row is still returned, with a null document.
  auto c = prep("select ?, 'not json', null, null, null");
  auto cr = query_row_collection_row(c, "k");
  ASSERT_TRUE(cr.ok()) << cr.message();
  EXPECT_EQ(cr->c0, "k");
  EXPECT_TRUE(cr->doc.is_null());
  auto c2 = prep("select ?, '{\"a\":[1]}', null, 'x', null");
  EXPECT_EQ(to_json_text(query_row_collection_row(c2, "k")->doc), R"({"a":[1]})");
}

TEST_F(Rows, ChangedRowsAndBindKinds) {
  ASSERT_TRUE(con_.execute_batch("create table t (a bigint, b varchar, c blob, d double, e boolean)").ok());
  // The ten values run on across both tuples: the first five fill row one, the rest make row two
  // all NULL, with opt_text(nullopt) as one of the ways to say so.
  auto n = execute_sql(con_, "insert into t values (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
                       {BindValue::bigint(1), BindValue::text("x"), BindValue::blob(std::string("\0a", 2)),
                        BindValue::dbl(0.5), BindValue::boolean(true), BindValue::null(), BindValue::opt_text(std::nullopt),
                        BindValue::null(), BindValue::null(), BindValue::null()});
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 2u);
  // Only row one can match, since its blob has the same two bytes and a comparison with row two's
  // NULL is not true. The leading NUL shows that blobs are bound by length.
  auto q = prep("select count(*) from t where c = ?");
  EXPECT_EQ(*query_row_op_seen(q, {BindValue::blob(std::string("\0a", 2))}), 1);
}

TEST(QuoteSqlLiteral, DoublesQuotes) {
  EXPECT_EQ(quote_sql_literal("O'Brien"), "'O''Brien'");
  EXPECT_EQ(quote_sql_literal(""), "''");
  // Quotes that already look doubled are doubled again, two becoming four, because the input is
  // raw text and not SQL.
  EXPECT_EQ(quote_sql_literal("a''b"), "'a''''b'");
}

}  // namespace
}  // namespace vmr::data
