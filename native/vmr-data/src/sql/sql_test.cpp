#include "sql/sql.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "output/result_stream.h"

namespace vmr::data {
namespace {

TEST(SqlText, Normalize) {
  EXPECT_EQ(normalize_sql("select 1;"), "select 1");
  EXPECT_EQ(normalize_sql("select 1; ;"), "select 1; ");
  EXPECT_EQ(normalize_sql("select 1 -- a; b\r\n  from t  \n"), "select 1 \n  from t");
  EXPECT_EQ(normalize_sql("-- x\n;;"), "");
  EXPECT_EQ(leading_keyword("(select 1)"), "select");
  EXPECT_EQ(leading_keyword("  SHOW tables"), "show");
  EXPECT_EQ(leading_keyword_after_comments("/* a /* b */ c */ -- d\n ATTACH x"), "attach");
  EXPECT_EQ(leading_keyword_after_comments("attach/**/'x'"), "attach");
}

TEST(JsonToSqlValue, Kinds) {
  EXPECT_EQ(json_to_sql_value(Json()).kind(), BindValue::Kind::Null);
  EXPECT_EQ(json_to_sql_value(Json(true)).kind(), BindValue::Kind::Boolean);
  EXPECT_EQ(json_to_sql_value(Json(-5)).i64(), -5);
  EXPECT_EQ(json_to_sql_value(Json(static_cast<unsigned long long>(INT64_MAX))).kind(), BindValue::Kind::BigInt);
  auto big = json_to_sql_value(Json(static_cast<unsigned long long>(UINT64_MAX)));
  EXPECT_EQ(big.kind(), BindValue::Kind::Double);
  EXPECT_EQ(big.f64(), 18446744073709551616.0);
  EXPECT_EQ(json_to_sql_value(Json(1.5)).kind(), BindValue::Kind::Double);
  auto obj = parse_json_text(R"J({"b":1,"a":[true]})J");
  EXPECT_EQ(json_to_sql_value(*obj).bytes(), R"J({"a":[true],"b":1})J");
  EXPECT_TRUE(json_params_to_values(&*obj).empty());
}

class ManagedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = Database::create(std::move(opened->connection), ":memory:", opened->spatial, nullptr);
    auto g = db_->lock();
    ASSERT_TRUE(g->connection().execute_batch("create table t (a int); insert into t values (1)").ok());
    g->state().managed_records = true;
  }
  Result<QueryResult> q(const std::string& json) { return run_query(db_, *parse_json_text(json)); }
  SharedDatabase db_;
};

TEST_F(ManagedRecords, RulesAndReadOnlyTransaction) {
  EXPECT_EQ(q(R"J({"sql":"insert into t values (2)","write":true})J").message(),
            "managed records accept writes only through the tracked records API; use a separate namespace for "
            "scratch SQL");
  EXPECT_EQ(q(R"J({"sql":"select 1 -- a; b"})J").message(), "managed records queries accept exactly one statement");
  auto ok = q(R"J({"sql":"select count(*) as n from t"})J");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->count, 1u);
  // Nothing a read does persists, and no transaction is left open: a plain
  // write on the connection afterwards commits.
  (void)q(R"J({"sql":"explain analyze insert into t values (3)"})J");
  auto g = db_->lock();
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->connection().execute_batch("insert into t values (4)").ok());
  auto stmt = prepare(g->connection(), "select count(*) from t");
  EXPECT_EQ(*query_row_op_seen(*stmt, {}), 2);
}

TEST_F(ManagedRecords, AFaultWhileLockedPoisonsTheLock) {
  try {
    auto g = db_->lock();
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db_->is_poisoned());
  EXPECT_EQ(q(R"J({"sql":"select 1"})J").message(), "the database lock is poisoned");
}

// The read-only transaction is entered and left on the client context, not
// by statements: it spans statements, refuses writes, and ends with the
// connection back in auto-commit.
TEST(ReadOnlyTransaction, SpansStatementsRefusesWritesAndEnds) {
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok()) << opened.message();
  const Connection& con = opened->connection;
  ASSERT_TRUE(con.execute_batch("create table t (a int); insert into t values (1)").ok());
  for (const char* write : {"insert into t values (2)", "create table u (b int)", "update t set a = 5"}) {
    ASSERT_TRUE(con.begin_read_only().ok());
    EXPECT_EQ(con.begin_read_only().message(), "cannot start a transaction within a transaction");
    Status s = con.execute_batch(write);
    EXPECT_NE(s.message().find("read-only"), std::string::npos) << write << ": " << s.message();
    // The failed write invalidated the transaction; the rollback still ends it.
    ASSERT_TRUE(con.rollback().ok());
  }
  EXPECT_EQ(con.rollback().message(), "cannot rollback - no transaction is active");
  // Back in auto-commit: a write commits on its own, and a read-only
  // transaction sees it and ends cleanly after a successful read.
  ASSERT_TRUE(con.execute_batch("insert into t values (3)").ok());
  ASSERT_TRUE(con.begin_read_only().ok());
  auto stmt = prepare(con, "select count(*) from t");
  ASSERT_TRUE(stmt.ok());
  EXPECT_EQ(*query_row_op_seen(*stmt, {}), 2);
  ASSERT_TRUE(con.rollback().ok());
  ASSERT_TRUE(con.execute_batch("insert into t values (4)").ok());
  EXPECT_EQ(*query_row_op_seen(*stmt, {}), 3);
}

// Client reads run on a free read-pool connection only while the main
// connection's session holds nothing that connection lacks. Every reader
// gets a temporary table `lane` of its own, which the main connection does
// not have: a read of it succeeds exactly when it ran on a reader.
class ReadsBeside : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.message();
    ASSERT_TRUE(opened->spatial.loaded) << opened->spatial.error.value_or("");
    db_ = Database::create(std::move(opened->connection), ":memory:", opened->spatial, nullptr);
    auto g = db_->lock();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g->connection().execute_batch("create table t (a int); insert into t values (1)").ok());
    std::shared_ptr<ReadPool> pool = g->state().readers;
    ASSERT_GE(pool->size(), 1u);
    std::vector<Reader> held;
    for (size_t i = 0; i < pool->size(); ++i) {
      auto r = pool->try_pick();
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->connection().execute_batch("create temp table lane as select 1 as on_reader").ok());
      held.push_back(std::move(*r));
    }
  }
  Result<QueryResult> q(const std::string& json) { return run_query(db_, *parse_json_text(json)); }
  bool on_reader() { return q(R"J({"sql":"select on_reader from lane"})J").ok(); }
  std::string first_value(const std::string& json) {
    auto r = q(json);
    if (!r.ok()) return "error: " + r.message();
    auto rows = batches_to_json_rows(*r->schema, r->batches);
    if (!rows.ok() || rows->empty()) return "no rows";
    return to_json_text((*rows)[0]);
  }
  SharedDatabase db_;
};

TEST_F(ReadsBeside, PlainReadsRunOnAReaderAndSeeAcknowledgedWrites) {
  EXPECT_TRUE(on_reader());
  ASSERT_TRUE(q(R"J({"sql":"insert into t values (2)","write":true})J").ok());
  EXPECT_EQ(first_value(R"J({"sql":"select count(*) as n from t"})J"), R"J({"n":2})J");
  // The main connection's session settings go with the read (spatial's
  // axis order setting is the service's own, set on the main connection).
  EXPECT_EQ(first_value(R"J({"sql":"select current_setting('geometry_always_xy') as xy"})J"), R"J({"xy":true})J");
}

// What a client creates in the main connection's session keeps its reads
// there until it is gone again.
TEST_F(ReadsBeside, SessionObjectsKeepReadsOnTheMainConnection) {
  struct Case {
    const char* create;
    const char* read;
    const char* expected;
    const char* drop;
  };
  const Case cases[] = {
      {"create temp table tt as select 7 as v", "select v from tt", R"J({"v":7})J", "drop table tt"},
      {"create temp view tv as select 8 as v", "select v from tv", R"J({"v":8})J", "drop view tv"},
      {"create temp macro plus_one(x) as x + 1", "select plus_one(8) as v", R"J({"v":9})J", "drop macro plus_one"},
      {"create temp sequence ts start 10", "select v from (select 10 as v) where exists (select 1 from duckdb_sequences() where sequence_name = 'ts')",
       R"J({"v":10})J", "drop sequence ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    ASSERT_TRUE(q(std::string(R"J({"write":true,"sql":")J") + c.create + "\"}").ok());
    EXPECT_FALSE(on_reader());
    EXPECT_EQ(first_value(std::string(R"J({"sql":")J") + c.read + "\"}"), c.expected);
    ASSERT_TRUE(q(std::string(R"J({"write":true,"sql":")J") + c.drop + "\"}").ok());
    EXPECT_TRUE(on_reader());
  }
}

// Random numbers after setseed go on from the seed on the connection that
// was seeded: every later read stays there.
TEST_F(ReadsBeside, ASeedKeepsReadsOnTheMainConnection) {
  auto reference = open_database(":memory:");
  ASSERT_TRUE(reference.ok());
  auto ref_db = Database::create(std::move(reference->connection), ":memory:", reference->spatial, nullptr);
  std::string expected;
  {
    auto g = ref_db->lock();
    ASSERT_TRUE(g->connection().execute_batch("select setseed(0.25)").ok());
    auto stmt = prepare(g->connection(), "select random()::varchar");
    ASSERT_TRUE(stmt.ok());
    auto v = query_row_text(*stmt);
    ASSERT_TRUE(v.ok()) << v.message();
    expected = R"J({"r":")J" + *v + "\"}";
  }
  ASSERT_TRUE(q(R"J({"sql":"select setseed(0.25)"})J").ok());
  EXPECT_EQ(first_value(R"J({"sql":"select random()::varchar as r"})J"), expected);
  EXPECT_FALSE(on_reader());
}

// A read with parameters is planned once, with its values; what it gives
// and how it fails are those of a prepared statement bound and run.
TEST_F(ReadsBeside, ParametersBindByPositionAndName) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {R"J({"sql":"select ? as a, ? as b, ? as c, ? as d","params":[1,"x",1.5,true]})J",
       R"J({"a":1,"b":"x","c":1.5,"d":true})J"},
      {R"J({"sql":"select ? is null as n, ? as o","params":[null,{"k":[1]}]})J", R"J({"n":true,"o":"{\"k\":[1]}"})J"},
      {R"J({"sql":"select $2 - $1 as d","params":[3,10]})J", R"J({"d":7})J"},
      {R"J({"sql":"select count(*) as n from t where a = ?","params":[1]})J", R"J({"n":1})J"},
      {R"J({"sql":"select ? as big","params":[18446744073709551615]})J", R"J({"big":1.8446744073709552e19})J"},
      {R"J({"sql":"select ? as a","params":[1,2]})J",
       "error: Wrong number of parameters passed to query. Got 2, needed 1"},
      {R"J({"sql":"select nope from t where a = ?","params":[1]})J", "error: Binder Error"},
      {R"J({"sql":"select * from checkpoint() where ? = 1","params":[1]})J",
       "error: `checkpoint` is not allowed: it changes the database's configuration or state"},
      {R"J({"sql":"select cast(? as int) as a","params":["x"]})J", "error: Conversion Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string got = first_value(c.query);
    if (std::string(c.expected).rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  EXPECT_TRUE(on_reader());
}

TEST(QueryOutput, JsonAndIpcOfAnEmptyResult) {
  auto opened = open_database(":memory:");
  ASSERT_TRUE(opened.ok());
  auto db = Database::create(std::move(opened->connection), ":memory:", opened->spatial, nullptr);
  auto r = run_query(db, *parse_json_text(R"J({"sql":"select 1::bigint as a, 'x' as b, 2.0 as c where false"})J"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(to_json_text(r->columns),
            R"J([{"name":"a","type":"Int64"},{"name":"b","type":"Utf8"},{"name":"c","type":"Decimal128(2, 1)"}])J");
  auto rows = batches_to_json_rows(*r->schema, r->batches);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  auto ipc = batches_to_arrow_ipc(*r->schema, r->batches);
  ASSERT_TRUE(ipc.ok());
  // schema message, then the end-of-stream marker
  EXPECT_EQ(ipc->substr(0, 4), std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(ipc->substr(ipc->size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
}

}  // namespace
}  // namespace vmr::data
