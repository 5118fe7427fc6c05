// The SQLite storage extension: a SQLite file attached inside DuckDB
// (ATTACH '<file>' AS x (TYPE SQLITE ...)) and read and written through
// DuckDB's catalog, transaction and operator interfaces.
//
// Layout:
//   SqliteConn            one sqlite3 handle with a small prepared-statement cache
//   SqliteCatalog         the attached file: options, connection pool, table cache
//   SqliteSchemaEntry     the single schema "main"
//   SqliteTableEntry      one SQLite table or view (immutable once built)
//   SqliteTransaction     one DuckDB transaction = at most one SQLite transaction
//   scan function         SELECT with projection and filter pushdown
//   PhysicalSqliteWrite   INSERT / UPDATE / DELETE sink
#pragma once

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/case_insensitive_map.hpp"
#include "duckdb/common/types/vector_buffer.hpp"
#include "duckdb/execution/physical_operator.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/storage/storage_extension.hpp"
#include "duckdb/transaction/transaction.hpp"
#include "duckdb/transaction/transaction_manager.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace vmr_sqlite {
using namespace duckdb;

//! Throws the DuckDB exception that matches a SQLite result code.
[[noreturn]] void ThrowSqliteError(int rc, const string &message);

string QuoteIdent(const string &name);

struct OpenOptions {
	string path;
	bool read_only = false;
	int busy_timeout_ms = 5000;
};

//! One SQLite connection. It is opened without SQLite's own per-connection
//! mutex (SQLITE_OPEN_NOMUTEX), so that the column reads of a scan do not each
//! lock and unlock it; our recursive `mutex` takes its place. DuckDB may drive
//! two scans of one query from different threads on the same transaction, and
//! a scan's statement may be handed back after its transaction has returned
//! the connection to the pool, so every sqlite3_* call on the handle or on one
//! of its statements is made while holding Lock(). The member functions below
//! take it themselves; code that calls SQLite directly (stepping and reading
//! columns, binding) holds it across the whole stretch.
class SqliteConn : public std::enable_shared_from_this<SqliteConn> {
public:
	explicit SqliteConn(const OpenOptions &options);
	~SqliteConn();
	SqliteConn(const SqliteConn &) = delete;
	SqliteConn &operator=(const SqliteConn &) = delete;

	using Guard = std::unique_lock<std::recursive_mutex>;
	//! Holds the connection for a stretch of direct sqlite3_* calls.
	Guard Lock() {
		return Guard(mutex);
	}
	//! The raw handle: use it only while holding Lock().
	sqlite3 *Handle() const {
		return db;
	}
	//! Runs one or more statements without results.
	void Exec(const string &sql);
	//! Runs statements, ignoring any error (ROLLBACK on a path that is already failing).
	void ExecQuietly(const char *sql);
	//! True when no transaction is open on the connection.
	bool InAutocommit();
	//! Runs a statement and returns the first column of its first row as an integer (0 without rows).
	int64_t QueryInt(const string &sql);
	//! Checks a statement out of the cache (or prepares it). Return it with Release.
	sqlite3_stmt *Acquire(const string &sql);
	void Release(const string &sql, sqlite3_stmt *stmt);
	//! Resets statements left mid-way (a scan cut short by LIMIT), so that no
	//! read snapshot outlives the transaction.
	void ResetBusyStatements();
	//! Steps a statement: true on a row, false when done; throws on error.
	bool Step(sqlite3_stmt *stmt);
	//! Throws the error of the last failed call; call it in the same hold of
	//! Lock() as that call.
	[[noreturn]] void Fail(int rc);
	//! A passive WAL checkpoint.
	void Checkpoint();

	//! Query interruption: the connection's progress handler and busy handler
	//! watch this flag (the owning DuckDB client's "interrupted" flag).
	void SetInterruptFlag(std::atomic<bool> *flag) {
		interrupt_flag.store(flag);
	}
	bool Interrupted() const {
		auto flag = interrupt_flag.load();
		return flag && flag->load();
	}
	int busy_timeout_ms;

private:
	static int ProgressHandler(void *self);
	static int BusyHandler(void *self, int count);

	std::recursive_mutex mutex;
	sqlite3 *db = nullptr;
	std::atomic<std::atomic<bool> *> interrupt_flag {nullptr};
	std::chrono::steady_clock::time_point busy_since;
	std::unordered_map<string, sqlite3_stmt *> cache;
};

//! A checked-out cached statement, given back on destruction. It keeps its
//! connection alive: DuckDB may destroy a scan's state after the transaction
//! has handed the connection back to the pool.
class StmtHandle {
public:
	StmtHandle() = default;
	StmtHandle(SqliteConn &conn, string sql) : conn(conn.shared_from_this()), sql(std::move(sql)) {
		stmt = conn.Acquire(this->sql);
	}
	~StmtHandle() {
		Reset();
	}
	StmtHandle(StmtHandle &&other) noexcept
	    : conn(std::move(other.conn)), sql(std::move(other.sql)), stmt(other.stmt) {
		other.stmt = nullptr;
	}
	StmtHandle &operator=(StmtHandle &&other) noexcept {
		Reset();
		conn = std::move(other.conn);
		sql = std::move(other.sql);
		stmt = other.stmt;
		other.stmt = nullptr;
		return *this;
	}
	void Reset() {
		if (stmt) {
			conn->Release(sql, stmt);
			stmt = nullptr;
		}
	}
	bool Step() {
		return conn->Step(stmt);
	}
	sqlite3_stmt *get() const {
		return stmt;
	}

	std::shared_ptr<SqliteConn> conn;
	string sql;
	sqlite3_stmt *stmt = nullptr;
};

//! SQLite declared type -> DuckDB type (SQLite's affinity rules, with the
//! date and boolean names DuckDB writes kept as such).
LogicalType TypeFromDeclared(const string &declared);
//! How a filter on a column can be handed to SQLite, given the column's
//! affinity (SQLite compares by storage class, DuckDB by the converted value).
enum class Pushdown : uint8_t {
	//! Evaluated in DuckDB only.
	NONE,
	//! TEXT affinity: every value is text, compared byte by byte under COLLATE BINARY.
	TEXT,
	//! Numeric affinity: SQLite may keep a non-numeric text that DuckDB reads as
	//! NULL, so SQLite's answer is a superset and DuckDB checks it again;
	//! IS NULL stays in DuckDB.
	NUMERIC,
	//! The rowid: always an integer.
	ROWID
};
Pushdown PushdownFromDeclared(const string &declared);

//! DuckDB type -> declared type written into CREATE TABLE.
string DeclaredFromType(const LogicalType &type);

//! Binds row `row` of a vector to parameter `index` (1-based). Both binders
//! are called holding the statement's connection's Lock().
void BindParameter(sqlite3_stmt *stmt, int index, Vector &vector, UnifiedVectorFormat &format, idx_t row);
void BindValue(sqlite3_stmt *stmt, int index, const Value &value);
//! Reads one value (sqlite3_column_value of the current row) into row `row`
//! of `out`, converted to the vector's type.
void ReadValue(sqlite3_value *value, Vector &out, idx_t row);

//! Reads whole rows of a statement into the flat vectors of a chunk whose
//! columns are the statement's, in order. One reader fills one chunk.
class RowReader {
public:
	explicit RowReader(DataChunk &chunk);
	//! Reads the current row into row `row`; call holding the connection's Lock().
	void Read(sqlite3_stmt *stmt, idx_t row);

private:
	struct Slot {
		Vector *vector;
		data_ptr_t data;
		ValidityMask *validity;
		//! The storage class read without conversion, 0 for none.
		int fast;
		//! The string heap of a VARCHAR vector, once text has gone into it.
		VectorStringBuffer *strings;
		//! The unused rest of the last block taken from that heap for text.
		char *text_pos;
		char *text_end;
	};
	//! Room for `size` bytes of text in the slot's string heap, taken from
	//! blocks of a few kilobytes rather than one heap call per value.
	static char *TextRoom(Slot &slot, idx_t size);
	vector<Slot> vectors;
};

class SqliteSchemaEntry;
class SqliteTableEntry;
class SqliteTransaction;

class SqliteCatalog : public Catalog {
public:
	SqliteCatalog(AttachedDatabase &db, OpenOptions options, string journal_mode);
	~SqliteCatalog() override;

	const OpenOptions options;

	std::shared_ptr<SqliteConn> AcquireConnection();
	void ReleaseConnection(std::shared_ptr<SqliteConn> conn);

	void Initialize(bool load_builtin) override;
	string GetCatalogType() override {
		return "sqlite";
	}
	optional_idx GetCatalogVersion(ClientContext &context) override {
		return optional_idx(version.load());
	}
	optional_ptr<CatalogEntry> CreateSchema(CatalogTransaction transaction, CreateSchemaInfo &info) override;
	optional_ptr<SchemaCatalogEntry> LookupSchema(CatalogTransaction transaction, const EntryLookupInfo &schema_lookup,
	                                              OnEntryNotFound if_not_found) override;
	void ScanSchemas(ClientContext &context, std::function<void(SchemaCatalogEntry &)> callback) override;

	PhysicalOperator &PlanCreateTableAs(ClientContext &context, PhysicalPlanGenerator &planner, LogicalCreateTable &op,
	                                    PhysicalOperator &plan) override;
	PhysicalOperator &PlanInsert(ClientContext &context, PhysicalPlanGenerator &planner, LogicalInsert &op,
	                             optional_ptr<PhysicalOperator> plan) override;
	PhysicalOperator &PlanDelete(ClientContext &context, PhysicalPlanGenerator &planner, LogicalDelete &op,
	                             PhysicalOperator &plan) override;
	PhysicalOperator &PlanUpdate(ClientContext &context, PhysicalPlanGenerator &planner, LogicalUpdate &op,
	                             PhysicalOperator &plan) override;
	//! CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table (column, ...): run by
	//! SQLite itself in the transaction; indexes are SQLite's own and are not
	//! DuckDB catalog entries.
	unique_ptr<LogicalOperator> BindCreateIndex(Binder &binder, CreateStatement &stmt, TableCatalogEntry &table,
	                                            unique_ptr<LogicalOperator> plan) override;

	DatabaseSize GetDatabaseSize(ClientContext &context) override;
	bool InMemory() override {
		return false;
	}
	string GetDBPath() override {
		return options.path;
	}

	//! The table cache. Entries are never freed before the catalog: bound
	//! plans and prepared statements keep references to them.
	optional_ptr<SqliteTableEntry> CachedTable(const string &name);
	//! Reads a table's definition from SQLite and caches it (null when there
	//! is no such table or view).
	optional_ptr<SqliteTableEntry> LoadTable(SqliteConn &conn, const string &name);
	//! Builds an entry from SQLite's view of the table, owned by the catalog but not cached.
	optional_ptr<SqliteTableEntry> BuildTable(SqliteConn &conn, const string &name);
	//! Publishes the effects of a committed transaction's DDL.
	void PublishTables(const case_insensitive_map_t<optional_ptr<SqliteTableEntry>> &created,
	                   const case_insensitive_set_t &dropped);
	void BumpVersion() {
		version++;
	}
	vector<string> ListTables(SqliteConn &conn);

	SqliteSchemaEntry &MainSchema() {
		return *main_schema;
	}

private:
	void DropSchema(ClientContext &context, DropInfo &info) override;

	unique_ptr<SqliteSchemaEntry> main_schema;
	std::atomic<idx_t> version {1};

	mutex pool_lock;
	vector<std::shared_ptr<SqliteConn>> pool;

	mutex tables_lock;
	case_insensitive_map_t<optional_ptr<SqliteTableEntry>> tables;
	vector<unique_ptr<SqliteTableEntry>> all_entries;
};

class SqliteSchemaEntry : public SchemaCatalogEntry {
public:
	SqliteSchemaEntry(Catalog &catalog, CreateSchemaInfo &info);

	void Scan(ClientContext &context, CatalogType type, const std::function<void(CatalogEntry &)> &callback) override;
	void Scan(CatalogType type, const std::function<void(CatalogEntry &)> &callback) override;
	optional_ptr<CatalogEntry> CreateIndex(CatalogTransaction transaction, CreateIndexInfo &info,
	                                       TableCatalogEntry &table) override;
	optional_ptr<CatalogEntry> CreateFunction(CatalogTransaction transaction, CreateFunctionInfo &info) override;
	optional_ptr<CatalogEntry> CreateTable(CatalogTransaction transaction, BoundCreateTableInfo &info) override;
	optional_ptr<CatalogEntry> CreateView(CatalogTransaction transaction, CreateViewInfo &info) override;
	optional_ptr<CatalogEntry> CreateSequence(CatalogTransaction transaction, CreateSequenceInfo &info) override;
	optional_ptr<CatalogEntry> CreateTableFunction(CatalogTransaction transaction,
	                                               CreateTableFunctionInfo &info) override;
	optional_ptr<CatalogEntry> CreateCopyFunction(CatalogTransaction transaction,
	                                              CreateCopyFunctionInfo &info) override;
	optional_ptr<CatalogEntry> CreatePragmaFunction(CatalogTransaction transaction,
	                                                CreatePragmaFunctionInfo &info) override;
	optional_ptr<CatalogEntry> CreateCollation(CatalogTransaction transaction, CreateCollationInfo &info) override;
	optional_ptr<CatalogEntry> CreateType(CatalogTransaction transaction, CreateTypeInfo &info) override;
	optional_ptr<CatalogEntry> LookupEntry(CatalogTransaction transaction, const EntryLookupInfo &lookup_info) override;
	void DropEntry(ClientContext &context, DropInfo &info) override;
	void Alter(CatalogTransaction transaction, AlterInfo &info) override;

	SqliteCatalog &GetSqliteCatalog() {
		return catalog.Cast<SqliteCatalog>();
	}
};

class SqliteTableEntry : public TableCatalogEntry {
public:
	SqliteTableEntry(Catalog &catalog, SchemaCatalogEntry &schema, CreateTableInfo &info, bool is_view,
	                 vector<Pushdown> pushdown);

	//! SQLite views have no rowid and cannot be written.
	const bool is_view;
	//! Per column, in column order.
	const vector<Pushdown> pushdown;

	unique_ptr<BaseStatistics> GetStatistics(ClientContext &context, column_t column_id) override;
	TableFunction GetScanFunction(ClientContext &context, unique_ptr<FunctionData> &bind_data) override;
	TableStorageInfo GetStorageInfo(ClientContext &context) override;
};

class SqliteTransaction : public Transaction {
public:
	SqliteTransaction(SqliteCatalog &catalog, TransactionManager &manager, ClientContext &context);
	~SqliteTransaction() override;

	static SqliteTransaction &Get(ClientContext &context, Catalog &catalog);

	//! The transaction's connection with a SQLite transaction open on it:
	//! BEGIN IMMEDIATE for a writer, a deferred BEGIN for a reader.
	SqliteConn &Connection();
	//! The connection if the SQLite transaction has begun, else null.
	SqliteConn *ActiveConnection() {
		return begun ? conn.get() : nullptr;
	}
	void SetReadWrite() override;

	void Commit();
	void Rollback();

	optional_ptr<SqliteTableEntry> LookupTable(const string &name);
	void AddCreated(const string &name, optional_ptr<SqliteTableEntry> entry);
	void AddDropped(const string &name);

private:
	void Begin(bool immediate);
	void Finish();

	SqliteCatalog &catalog;
	std::atomic<bool> *interrupt_flag;
	//! An explicit, not read-only DuckDB transaction takes the SQLite write
	//! lock at its first statement: it will most likely write, and a deferred
	//! transaction that read first cannot always be upgraded later.
	bool write_intent;
	mutex lock;
	std::shared_ptr<SqliteConn> conn;
	std::atomic<bool> begun {false};
	bool immediate = false;
	bool finished = false;
	case_insensitive_map_t<optional_ptr<SqliteTableEntry>> created;
	case_insensitive_set_t dropped;
};

class SqliteTransactionManager : public TransactionManager {
public:
	SqliteTransactionManager(AttachedDatabase &db, SqliteCatalog &catalog);

	Transaction &StartTransaction(ClientContext &context) override;
	ErrorData CommitTransaction(ClientContext &context, Transaction &transaction) override;
	void RollbackTransaction(Transaction &transaction) override;
	void Checkpoint(ClientContext &context, bool force = false) override;

private:
	SqliteCatalog &catalog;
	mutex lock;
	reference_map_t<Transaction, unique_ptr<SqliteTransaction>> transactions;
};

//! Bind data of a table scan.
struct SqliteScanBindData : public TableFunctionData {
	explicit SqliteScanBindData(SqliteTableEntry &table);
	SqliteTableEntry &table;
	vector<string> names;
	vector<LogicalType> types;

	unique_ptr<FunctionData> Copy() const override;
	bool Equals(const FunctionData &other) const override;
};

TableFunction SqliteScanFunction();
//! True when a physical plan reads a table of this catalog.
bool PlanReadsCatalog(const PhysicalOperator &op, const Catalog &catalog);

enum class WriteKind : uint8_t { INSERT, UPDATE, DELETE };

class PhysicalSqliteWrite : public PhysicalOperator {
public:
	static constexpr const PhysicalOperatorType TYPE = PhysicalOperatorType::EXTENSION;

	//! INSERT, UPDATE or DELETE on an existing table.
	PhysicalSqliteWrite(PhysicalPlan &plan, WriteKind kind, SqliteTableEntry &table, string sql,
	                    vector<idx_t> chunk_columns, bool buffer_input, idx_t estimated_cardinality);
	//! CREATE TABLE ... AS: the table is created when the sink starts, then filled.
	PhysicalSqliteWrite(PhysicalPlan &plan, SchemaCatalogEntry &schema, unique_ptr<BoundCreateTableInfo> info,
	                    bool buffer_input, idx_t estimated_cardinality);

	const WriteKind kind;
	optional_ptr<SqliteTableEntry> table;
	SchemaCatalogEntry *schema = nullptr;
	unique_ptr<BoundCreateTableInfo> create_info;
	//! The statement run once per input row.
	string sql;
	//! Input chunk column bound to each parameter, in parameter order.
	vector<idx_t> chunk_columns;
	//! Collect all input first and write in Finalize: the input reads the same
	//! SQLite file (UPDATE/DELETE, INSERT ... SELECT), and writing while that
	//! scan is still running could make it see its own writes.
	const bool buffer_input;

	string GetName() const override;
	InsertionOrderPreservingMap<string> ParamsToString() const override;

	unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext &context) const override;
	SinkResultType Sink(ExecutionContext &context, DataChunk &chunk, OperatorSinkInput &input) const override;
	SinkFinalizeType Finalize(Pipeline &pipeline, Event &event, ClientContext &context,
	                          OperatorSinkFinalizeInput &input) const override;
	bool IsSink() const override {
		return true;
	}
	bool ParallelSink() const override {
		return false;
	}
	bool SinkOrderDependent() const override {
		return true;
	}

	SourceResultType GetData(ExecutionContext &context, DataChunk &chunk, OperatorSourceInput &input) const override;
	bool IsSource() const override {
		return true;
	}
};

//! INSERT INTO "table" ("a", "b") VALUES (?, ?)
string InsertSql(const string &table, const vector<string> &columns);

class SqliteStorageExtension : public StorageExtension {
public:
	SqliteStorageExtension();
};

} // namespace vmr_sqlite
