// ATTACH, the catalog of an attached SQLite file, and its transactions.
#include "sqlite_scanner.hpp"

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/parser/constraints/not_null_constraint.hpp"
#include "duckdb/parser/constraints/unique_constraint.hpp"
#include "duckdb/parser/parsed_data/attach_info.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/planner/parsed_data/bound_create_table_info.hpp"
#include "duckdb/storage/database_size.hpp"
#include "duckdb/storage/table_storage_info.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

namespace vmr_sqlite {

//===--------------------------------------------------------------------===//
// ATTACH
//===--------------------------------------------------------------------===//
static const char *const JOURNAL_MODES[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};

// Options are checked one by one before the file is touched; any bad option throws and leaves
// nothing behind. The journal mode travels apart from OpenOptions because the SqliteCatalog
// constructor applies it on its first connection, while OpenOptions is reused for later
// connections in the pool.
static unique_ptr<Catalog> AttachSqlite(optional_ptr<StorageExtensionInfo>, ClientContext &context,
                                        AttachedDatabase &db, const string &name, AttachInfo &info,
                                        AttachOptions &attach_options) {
	OpenOptions options;
	options.path = info.path;
	options.read_only = attach_options.access_mode == AccessMode::READ_ONLY;
	string journal_mode;
	for (auto &option : attach_options.options) {
		if (option.first == "journal_mode") {
			journal_mode = StringUtil::Upper(option.second.DefaultCastAs(LogicalType::VARCHAR).GetValue<string>());
			bool known = false;
			for (auto mode : JOURNAL_MODES) {
				known = known || journal_mode == mode;
			}
			if (!known) {
				throw BinderException("JOURNAL_MODE must be one of DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF, "
				                      "not \"%s\"",
				                      journal_mode);
			}
		} else if (option.first == "busy_timeout") {
			Value ms;
			string cast_error;
			// The value is cast to 64 bits first and range-checked there, so the narrowing to int
			// below cannot overflow: 0 and 2147483647 are accepted, -1 and 2147483648 are refused.
			// The cast must stay first in the condition, since ms is only set once it succeeds.
			if (!option.second.DefaultTryCastAs(LogicalType::BIGINT, ms, &cast_error) || ms.GetValue<int64_t>() < 0 ||
			    ms.GetValue<int64_t>() > NumericLimits<int32_t>::Maximum()) {
				throw BinderException("BUSY_TIMEOUT must be a whole number of milliseconds, not \"%s\"",
				                      option.second.ToString());
			}
			options.busy_timeout_ms = int(ms.GetValue<int64_t>());
		} else {
			throw BinderException("unrecognized option for a SQLite attachment: \"%s\"", option.first);
		}
	}
	if (options.read_only && !journal_mode.empty()) {
		throw BinderException("JOURNAL_MODE cannot be set on a READ_ONLY SQLite attachment");
	}
	// One file is shared by a pool of connections, so in-memory and URI
	// databases (which SQLite would open once per connection, or reinterpret)
	// are refused.
	if (options.path.empty() || options.path == ":memory:" || StringUtil::StartsWith(options.path, "file:")) {
		throw BinderException("a SQLite attachment needs a file path, not \"%s\"", options.path);
	}
	// This has to come before the catalog is built: its constructor opens the file, and a writable
	// open creates a file that does not exist yet.
	auto &config = DBConfig::GetConfig(context);
	if (!config.CanAccessFile(options.path, FileType::FILE_TYPE_REGULAR)) {
		throw PermissionException("Cannot access file \"%s\" - file system operations are disabled by configuration",
		                          options.path);
	}
	return make_uniq<SqliteCatalog>(db, std::move(options), journal_mode);
}

// The cast relies on the catalog being the one AttachSqlite returned for the same attachment.
static unique_ptr<TransactionManager> CreateTransactionManager(optional_ptr<StorageExtensionInfo>,
                                                               AttachedDatabase &db, Catalog &catalog) {
	return make_uniq<SqliteTransactionManager>(db, catalog.Cast<SqliteCatalog>());
}

SqliteStorageExtension::SqliteStorageExtension() {
	attach = AttachSqlite;
	create_transaction_manager = CreateTransactionManager;
}

//===--------------------------------------------------------------------===//
// SqliteCatalog
//===--------------------------------------------------------------------===//
static constexpr size_t MAX_IDLE_CONNECTIONS = 8;

SqliteCatalog::SqliteCatalog(AttachedDatabase &db, OpenOptions options_p, string journal_mode)
    : Catalog(db), options(std::move(options_p)) {
	// Open and check the file now, so that a path that is not a SQLite
	// database fails the ATTACH and not the first query.
	auto conn = std::make_shared<SqliteConn>(options);
	// sqlite3_open_v2 does not read the file's content, so a text file would open without
	// complaint. Counting sqlite_master forces SQLite to read the header and the schema; the count
	// itself is ignored, and 0 for a new, empty file is fine.
	conn->QueryInt("SELECT count(*) FROM sqlite_master");
	if (!journal_mode.empty()) {
		// The lock is held from the step until the text is copied into a string, because the
		// pointer SQLite returns belongs to the statement and dies with its next step or reset.
		auto guard = conn->Lock();
		StmtHandle stmt(*conn, "PRAGMA journal_mode=" + journal_mode);
		string result;
		if (stmt.Step()) {
			auto text = sqlite3_column_text(stmt.get(), 0);
			result = text ? reinterpret_cast<const char *>(text) : "";
		}
		if (!StringUtil::CIEquals(result, journal_mode)) {
			throw IOException("could not set the journal mode of \"%s\" to %s (it is %s)", options.path,
			                  journal_mode, result);
		}
	}
	// The connection that checked the file becomes the first idle one, so the first query need not
	// open the file again.
	pool.push_back(std::move(conn));
}

SqliteCatalog::~SqliteCatalog() = default;

// Hands out the connection that was released last, or opens a new one when none is idle. Opening
// happens after pool_lock is let go, so a slow open does not hold up other threads. There is no
// cap on connections in use; MAX_IDLE_CONNECTIONS limits only those kept. Callers give the
// connection back through ReleaseConnection; if an exception prevents that, it closes with its
// last owner.
std::shared_ptr<SqliteConn> SqliteCatalog::AcquireConnection() {
	{
		lock_guard<mutex> guard(pool_lock);
		if (!pool.empty()) {
			auto conn = std::move(pool.back());
			pool.pop_back();
			return conn;
		}
	}
	return std::make_shared<SqliteConn>(options);
}

void SqliteCatalog::ReleaseConnection(std::shared_ptr<SqliteConn> conn) {
	if (!conn) {
		return;
	}
	// The flag points into the ClientContext of the transaction that used the connection. An idle
	// connection can outlive that client, and its progress and busy handlers would then read a
	// dangling pointer.
	conn->SetInterruptFlag(nullptr);
	if (!conn->InAutocommit()) {
		// Never hand out a connection that is still inside a transaction.
		conn->ExecQuietly("ROLLBACK");
		// If the rollback did not take, the connection is left out of the pool and closes when its
		// last owner lets go of it.
		if (!conn->InAutocommit()) {
			return;
		}
	}
	// Keeping connections open matters: closing the last one checkpoints the
	// WAL, and each new one parses the schema again.
	lock_guard<mutex> guard(pool_lock);
	// With eight connections already idle, a ninth is not kept and closes in the same way.
	if (pool.size() < MAX_IDLE_CONNECTIONS) {
		pool.push_back(std::move(conn));
	}
}

// Creates the single schema this catalog has. It must run before any table is loaded, because
// BuildTable dereferences main_schema for each new entry.
void SqliteCatalog::Initialize(bool load_builtin) {
	CreateSchemaInfo info;
	info.schema = DEFAULT_SCHEMA;
	main_schema = make_uniq<SqliteSchemaEntry>(*this, info);
}

optional_ptr<CatalogEntry> SqliteCatalog::CreateSchema(CatalogTransaction transaction, CreateSchemaInfo &info) {
	throw BinderException("a SQLite attachment has only the schema \"main\"");
}

void SqliteCatalog::DropSchema(ClientContext &context, DropInfo &info) {
	throw BinderException("a SQLite attachment has only the schema \"main\"");
}

// An unqualified name and the default schema name both lead to the one schema. For other names the
// caller chooses between a null result and an exception through if_not_found.
optional_ptr<SchemaCatalogEntry> SqliteCatalog::LookupSchema(CatalogTransaction transaction,
                                                             const EntryLookupInfo &schema_lookup,
                                                             OnEntryNotFound if_not_found) {
	auto &name = schema_lookup.GetEntryName();
	if (name.empty() || name == DEFAULT_SCHEMA || name == INVALID_SCHEMA) {
		return main_schema.get();
	}
	if (if_not_found == OnEntryNotFound::RETURN_NULL) {
		return nullptr;
	}
	throw CatalogException("SQLite attachment \"%s\" has no schema \"%s\"", GetName(), name);
}

void SqliteCatalog::ScanSchemas(ClientContext &context, std::function<void(SchemaCatalogEntry &)> callback) {
	callback(*main_schema);
}

DatabaseSize SqliteCatalog::GetDatabaseSize(ClientContext &context) {
	auto &conn = SqliteTransaction::Get(context, *this).Connection();
	DatabaseSize size;
	size.block_size = idx_t(conn.QueryInt("PRAGMA page_size"));
	size.total_blocks = idx_t(conn.QueryInt("PRAGMA page_count"));
	size.free_blocks = idx_t(conn.QueryInt("PRAGMA freelist_count"));
	size.used_blocks = size.total_blocks - size.free_blocks;
	size.bytes = size.total_blocks * size.block_size;
	return size;
}

// A null result means only that the table is not cached, not that it does not exist;
// SqliteTransaction::LookupTable goes on to ask SQLite. The pointer stays valid after the lock is
// released, because all_entries owns the entries and `tables` merely refers to them.
optional_ptr<SqliteTableEntry> SqliteCatalog::CachedTable(const string &name) {
	lock_guard<mutex> guard(tables_lock);
	auto entry = tables.find(name);
	return entry == tables.end() ? nullptr : entry->second;
}

// Builds an entry from SQLite's own schema and gives ownership to all_entries, but leaves it out
// of `tables`. That lets CreateTable keep an uncommitted table private to its transaction, while
// LoadTable shares what it finds. Returns null when the name is unknown or no columns are
// reported.
optional_ptr<SqliteTableEntry> SqliteCatalog::BuildTable(SqliteConn &conn, const string &name) {
	string actual_name;
	bool is_view = false;
	auto guard = conn.Lock();
	{
		// The match ignores case as SQLite does, so looking up "orders" finds "Orders", and the
		// stored spelling is used from here on. The underscore is escaped because a bare one in
		// LIKE matches any character, which would also hide a table named "sqliteX".
		StmtHandle stmt(conn, "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
		                      "name = ?1 COLLATE NOCASE AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
		sqlite3_bind_text64(stmt.get(), 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
		if (!stmt.Step()) {
			return nullptr;
		}
		actual_name = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
		is_view = string(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 1))) == "view";
	}
	CreateTableInfo info;
	info.schema = DEFAULT_SCHEMA;
	info.table = actual_name;
	vector<std::pair<int64_t, string>> key_columns;
	vector<Pushdown> pushdown;
	{
		StmtHandle stmt(conn, "SELECT name, type, pk, \"notnull\" FROM pragma_table_info(?1)");
		sqlite3_bind_text64(stmt.get(), 1, actual_name.data(), actual_name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
		while (stmt.Step()) {
			auto column = string(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
			auto declared = sqlite3_column_text(stmt.get(), 1);
			string declared_text = declared ? reinterpret_cast<const char *>(declared) : "";
			auto type = TypeFromDeclared(declared_text);
			// One element is added per column, in column order, so that pushdown and the column
			// list share their indexes. Columns of a view get NONE whatever their declared type.
			pushdown.push_back(is_view ? Pushdown::NONE : PushdownFromDeclared(declared_text));
			// Read before the column is added, so the count is the index the new column will get:
			// 0 for the first.
			auto index = info.columns.LogicalColumnCount();
			info.columns.AddColumn(ColumnDefinition(column, type));
			if (sqlite3_column_int64(stmt.get(), 3)) {
				info.constraints.push_back(make_uniq<NotNullConstraint>(LogicalIndex(index)));
			}
			// pk is the column's position within the key, counted from 1, and 0 outside the key.
			// For a table (a, b) with PRIMARY KEY (b, a) the rows give a = 2 and b = 1; sorting
			// the pairs below restores the key order b, a.
			if (auto pk = sqlite3_column_int64(stmt.get(), 2)) {
				key_columns.emplace_back(pk, column);
			}
		}
	}
	if (info.columns.LogicalColumnCount() == 0) {
		return nullptr;
	}
	if (!key_columns.empty()) {
		std::sort(key_columns.begin(), key_columns.end());
		vector<string> names;
		for (auto &key : key_columns) {
			names.push_back(key.second);
		}
		// The second argument marks the constraint as the primary key rather than a plain UNIQUE.
		info.constraints.push_back(make_uniq<UniqueConstraint>(std::move(names), true));
	}
	// The connection is released before tables_lock is taken, so this method does not hold both
	// locks at once.
	guard.unlock();
	auto entry = make_uniq<SqliteTableEntry>(*this, *main_schema, info, is_view, std::move(pushdown));
	auto result = entry.get();
	lock_guard<mutex> tables_guard(tables_lock);
	// Raw pointers to entries are handed out to transactions, plans and the cache. Ownership
	// therefore stays here even after a table is dropped or replaced, when `tables` no longer
	// refers to the entry.
	all_entries.push_back(std::move(entry));
	return result;
}

// Two threads can miss the cache and build the same table at once. The second look under the lock
// makes the first one stored win, so both return the same entry. A missing table is not
// remembered, so the next lookup asks SQLite again and can find a table created since.
optional_ptr<SqliteTableEntry> SqliteCatalog::LoadTable(SqliteConn &conn, const string &name) {
	auto entry = BuildTable(conn, name);
	if (entry) {
		lock_guard<mutex> guard(tables_lock);
		auto existing = tables.find(entry->name);
		if (existing != tables.end()) {
			return existing->second;
		}
		tables[entry->name] = entry;
	}
	return entry;
}

// Called after a successful COMMIT to make a transaction's table changes visible to others.
// AddCreated and AddDropped keep a name out of both sets at once, so a replaced table appears only
// in `created` and overwrites the cached entry. The version is bumped last, once `tables` holds
// the new state.
void SqliteCatalog::PublishTables(const case_insensitive_map_t<optional_ptr<SqliteTableEntry>> &created,
                                  const case_insensitive_set_t &dropped) {
	{
		lock_guard<mutex> guard(tables_lock);
		for (auto &name : dropped) {
			tables.erase(name);
		}
		for (auto &entry : created) {
			tables[entry.first] = entry.second;
		}
	}
	BumpVersion();
}

// Applies the same type and name filter as BuildTable, so that internal sqlite_ tables are neither
// listed nor found.
vector<string> SqliteCatalog::ListTables(SqliteConn &conn) {
	vector<string> names;
	auto guard = conn.Lock();
	StmtHandle stmt(conn, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND "
	                      "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
	while (stmt.Step()) {
		names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
	}
	return names;
}

//===--------------------------------------------------------------------===//
// SqliteSchemaEntry
//===--------------------------------------------------------------------===//
SqliteSchemaEntry::SqliteSchemaEntry(Catalog &catalog, CreateSchemaInfo &info) : SchemaCatalogEntry(catalog, info) {
}

void SqliteSchemaEntry::Scan(ClientContext &context, CatalogType type,
                             const std::function<void(CatalogEntry &)> &callback) {
	if (type != CatalogType::TABLE_ENTRY) {
		return;
	}
	auto &transaction = SqliteTransaction::Get(context, catalog);
	// Names are collected in full before the first callback, so no statement is open and no
	// borrowed connection is held while LookupTable and the callback run. Listing on the active
	// connection includes tables this transaction has created but not committed.
	vector<string> names;
	if (auto conn = transaction.ActiveConnection()) {
		names = GetSqliteCatalog().ListTables(*conn);
	} else {
		auto &sqlite_catalog = GetSqliteCatalog();
		auto conn_p = sqlite_catalog.AcquireConnection();
		names = sqlite_catalog.ListTables(*conn_p);
		sqlite_catalog.ReleaseConnection(std::move(conn_p));
	}
	for (auto &name : names) {
		// A table can vanish between the listing and this lookup, for instance when another
		// process drops it; it is then left out.
		if (auto entry = transaction.LookupTable(name)) {
			callback(*entry);
		}
	}
}

void SqliteSchemaEntry::Scan(CatalogType type, const std::function<void(CatalogEntry &)> &callback) {
	// Without a client there is no transaction to read SQLite in; nothing is listed.
}

// A UNIQUE or PRIMARY KEY constraint names its columns either by one index or by a list of names.
// Both become a quoted list, such as "a", "b" for UNIQUE (a, b).
static string ConstraintColumns(const UniqueConstraint &unique, const ColumnList &columns) {
	string out;
	if (unique.HasIndex()) {
		return QuoteIdent(columns.GetColumn(unique.GetIndex()).Name());
	}
	for (auto &name : unique.GetColumnNames()) {
		out += (out.empty() ? "" : ", ") + QuoteIdent(name);
	}
	return out;
}

// Constraints are gathered first because NOT NULL is written beside its column while keys follow
// the columns. A table t with an INTEGER key id and a VARCHAR name becomes CREATE TABLE "t" ("id"
// INTEGER NOT NULL, "name" VARCHAR, PRIMARY KEY ("id")).
static string CreateTableSql(const CreateTableInfo &info) {
	auto &columns = info.columns;
	vector<bool> not_null(columns.LogicalColumnCount(), false);
	vector<string> table_constraints;
	for (auto &constraint : info.constraints) {
		switch (constraint->type) {
		case ConstraintType::NOT_NULL:
			not_null[constraint->Cast<NotNullConstraint>().index.index] = true;
			break;
		case ConstraintType::UNIQUE: {
			auto &unique = constraint->Cast<UniqueConstraint>();
			if (unique.IsPrimaryKey()) {
				// DuckDB's key columns are NOT NULL; SQLite's are not unless told.
				for (auto &index : unique.GetLogicalIndexes(columns)) {
					not_null[index.index] = true;
				}
			}
			table_constraints.push_back(string(unique.IsPrimaryKey() ? "PRIMARY KEY (" : "UNIQUE (") +
			                            ConstraintColumns(unique, columns) + ")");
			break;
		}
		// Other constraints, such as CHECK and FOREIGN KEY, raise an error so that a table is not
		// created without a rule the user asked for.
		default:
			throw NotImplementedException("SQLite attachment: %s constraints are not supported",
			                              EnumUtil::ToString(constraint->type));
		}
	}
	string sql = "CREATE TABLE " + QuoteIdent(info.table) + " (";
	for (auto &column : columns.Logical()) {
		if (column.Generated()) {
			throw NotImplementedException("SQLite attachment: generated columns are not supported");
		}
		if (column.HasDefaultValue()) {
			throw NotImplementedException("SQLite attachment: column defaults are not supported");
		}
		// Generated columns have thrown by now, so Oid equals the column's position: it both
		// decides on the comma and indexes not_null.
		if (column.Oid() > 0) {
			sql += ", ";
		}
		sql += QuoteIdent(column.Name()) + " " + DeclaredFromType(column.Type());
		if (not_null[column.Oid()]) {
			sql += " NOT NULL";
		}
	}
	for (auto &constraint : table_constraints) {
		sql += ", " + constraint;
	}
	return sql + ")";
}

optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateTable(CatalogTransaction transaction, BoundCreateTableInfo &info) {
	auto &base = info.Base();
	auto &sqlite_transaction = SqliteTransaction::Get(transaction.GetContext(), catalog);
	if (base.temporary) {
		throw BinderException("a SQLite attachment cannot hold temporary tables");
	}
	// Take the write lock first, so that a table another process created
	// meanwhile is seen (CREATE TABLE IF NOT EXISTS from two processes).
	auto &conn = sqlite_transaction.Connection();
	auto existing = sqlite_transaction.LookupTable(base.table);
	if (existing) {
		switch (base.on_conflict) {
		case OnCreateConflict::IGNORE_ON_CONFLICT:
			// The null result tells DuckDB that nothing was created, which is how IF NOT EXISTS
			// succeeds.
			return nullptr;
		case OnCreateConflict::REPLACE_ON_CONFLICT:
			// SQLite refuses DROP TABLE on a view and the reverse, so the statement follows the
			// kind of the existing entry.
			conn.Exec("DROP " + string(existing->is_view ? "VIEW " : "TABLE ") + QuoteIdent(existing->name));
			sqlite_transaction.AddDropped(existing->name);
			break;
		default:
			throw CatalogException("Table with name \"%s\" already exists!", base.table);
		}
	}
	conn.Exec(CreateTableSql(base));
	// The entry is read back from SQLite instead of being made from the request, so it has the
	// types later scans will use: a column requested as INTEGER comes back as BIGINT through
	// TypeFromDeclared.
	auto entry = GetSqliteCatalog().BuildTable(conn, base.table);
	if (!entry) {
		throw InternalException("SQLite table \"%s\" missing right after CREATE TABLE", base.table);
	}
	sqlite_transaction.AddCreated(entry->name, entry);
	return entry.get();
}

void SqliteSchemaEntry::DropEntry(ClientContext &context, DropInfo &info) {
	if (info.type != CatalogType::TABLE_ENTRY && info.type != CatalogType::VIEW_ENTRY) {
		throw BinderException("a SQLite attachment can only drop tables");
	}
	auto &transaction = SqliteTransaction::Get(context, catalog);
	auto existing = transaction.LookupTable(info.name);
	// The kind must match too: DROP VIEW on the name of a table counts as not found, and so does
	// DROP TABLE on a view.
	if (!existing || existing->is_view != (info.type == CatalogType::VIEW_ENTRY)) {
		if (info.if_not_found == OnEntryNotFound::RETURN_NULL) {
			return;
		}
		throw CatalogException("%s with name \"%s\" does not exist!",
		                       info.type == CatalogType::VIEW_ENTRY ? "View" : "Table", info.name);
	}
	// Asked for only once there is something to drop, so DROP IF EXISTS on a missing name does not
	// take SQLite's write lock through this call.
	auto &conn = transaction.Connection();
	conn.Exec("DROP " + string(existing->is_view ? "VIEW " : "TABLE ") + QuoteIdent(existing->name));
	transaction.AddDropped(existing->name);
}

optional_ptr<CatalogEntry> SqliteSchemaEntry::LookupEntry(CatalogTransaction transaction,
                                                          const EntryLookupInfo &lookup_info) {
	auto type = lookup_info.GetCatalogType();
	// Views are served as table entries as well, so a lookup for any other type finds nothing.
	if (type != CatalogType::TABLE_ENTRY) {
		return nullptr;
	}
	// Without a client there is no transaction to read SQLite in, so only tables already in the
	// cache can be found.
	if (!transaction.HasContext()) {
		return GetSqliteCatalog().CachedTable(lookup_info.GetEntryName()).get();
	}
	return SqliteTransaction::Get(transaction.GetContext(), catalog).LookupTable(lookup_info.GetEntryName()).get();
}

// Returns the exception instead of throwing it, so that each caller ends in a visible throw and
// needs no return value.
static NotImplementedException Unsupported(const string &what) {
	return NotImplementedException("a SQLite attachment does not support %s", what);
}

optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateIndex(CatalogTransaction, CreateIndexInfo &, TableCatalogEntry &) {
	throw Unsupported("CREATE INDEX");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateFunction(CatalogTransaction, CreateFunctionInfo &) {
	throw Unsupported("functions");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateView(CatalogTransaction, CreateViewInfo &) {
	throw Unsupported("CREATE VIEW");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateSequence(CatalogTransaction, CreateSequenceInfo &) {
	throw Unsupported("sequences");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateTableFunction(CatalogTransaction, CreateTableFunctionInfo &) {
	throw Unsupported("table functions");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateCopyFunction(CatalogTransaction, CreateCopyFunctionInfo &) {
	throw Unsupported("copy functions");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreatePragmaFunction(CatalogTransaction, CreatePragmaFunctionInfo &) {
	throw Unsupported("pragma functions");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateCollation(CatalogTransaction, CreateCollationInfo &) {
	throw Unsupported("collations");
}
optional_ptr<CatalogEntry> SqliteSchemaEntry::CreateType(CatalogTransaction, CreateTypeInfo &) {
	throw Unsupported("types");
}
void SqliteSchemaEntry::Alter(CatalogTransaction, AlterInfo &) {
	throw Unsupported("ALTER");
}

//===--------------------------------------------------------------------===//
// SqliteTableEntry
//===--------------------------------------------------------------------===//
SqliteTableEntry::SqliteTableEntry(Catalog &catalog, SchemaCatalogEntry &schema, CreateTableInfo &info, bool is_view,
                                   vector<Pushdown> pushdown)
    : TableCatalogEntry(catalog, schema, info), is_view(is_view), pushdown(std::move(pushdown)) {
}

// Null means that nothing is known about the column's values, so the optimizer must not draw
// conclusions from them.
unique_ptr<BaseStatistics> SqliteTableEntry::GetStatistics(ClientContext &context, column_t column_id) {
	return nullptr;
}

TableFunction SqliteTableEntry::GetScanFunction(ClientContext &context, unique_ptr<FunctionData> &bind_data) {
	bind_data = make_uniq<SqliteScanBindData>(*this);
	return SqliteScanFunction();
}

TableStorageInfo SqliteTableEntry::GetStorageInfo(ClientContext &context) {
	// No index information: SQLite enforces its own keys, so DuckDB need not
	// turn updates of key columns into delete + insert.
	return TableStorageInfo();
}

//===--------------------------------------------------------------------===//
// SqliteTransaction
//===--------------------------------------------------------------------===//
SqliteTransaction::SqliteTransaction(SqliteCatalog &catalog, TransactionManager &manager, ClientContext &context)
    : Transaction(manager, context), catalog(catalog), interrupt_flag(&context.interrupted) {
	// An explicit transaction on a writable attachment takes SQLite's write lock at its first
	// access, even if that is a SELECT. Upgrading later from a read snapshot fails with
	// SQLITE_BUSY when another connection has written in between. Autocommit statements leave this
	// false and are judged by IsReadOnly() in Connection().
	write_intent = !context.transaction.IsAutoCommit() && !MetaTransaction::Get(context).IsReadOnly() &&
	               !catalog.GetAttached().IsReadOnly();
}

SqliteTransaction::~SqliteTransaction() {
	if (!finished) {
		try {
			Rollback();
		} catch (...) { // NOLINT: a destructor must not throw
		}
	}
}

SqliteTransaction &SqliteTransaction::Get(ClientContext &context, Catalog &catalog) {
	return Transaction::Get(context, catalog).Cast<SqliteTransaction>();
}

// The caller holds `lock` and has set conn. begun is set only after the step succeeds, so when
// BEGIN IMMEDIATE times out on another writer, a later Connection() call tries again.
void SqliteTransaction::Begin(bool immediate_p) {
	StmtHandle stmt(*conn, immediate_p ? "BEGIN IMMEDIATE" : "BEGIN");
	stmt.Step();
	begun = true;
	immediate = immediate_p;
}

// Connection and BEGIN are both put off until the first use, so a transaction that does not touch
// the file holds no connection and no lock. The reference is valid until Commit or Rollback, which
// return the connection to the pool.
SqliteConn &SqliteTransaction::Connection() {
	lock_guard<mutex> guard(lock);
	if (finished) {
		throw TransactionException("the SQLite transaction has already ended");
	}
	if (!conn) {
		conn = catalog.AcquireConnection();
		conn->SetInterruptFlag(interrupt_flag);
	}
	if (!begun) {
		Begin(write_intent || !IsReadOnly());
	}
	return *conn;
}

void SqliteTransaction::SetReadWrite() {
	Transaction::SetReadWrite();
	// Autocommit statements reach here before they touch SQLite, so their
	// BEGIN will be IMMEDIATE. A deferred transaction that already read keeps
	// its snapshot and upgrades at its first write, as SQLite does.
}

void SqliteTransaction::Commit() {
	lock_guard<mutex> guard(lock);
	if (begun) {
		// A scan that stopped early, for example under a LIMIT, can leave a statement half
		// stepped. An unfinished write makes COMMIT fail, and an unfinished read keeps its
		// snapshot open after it.
		conn->ResetBusyStatements();
		try {
			StmtHandle stmt(*conn, "COMMIT");
			stmt.Step();
		} catch (...) {
			// SQLite keeps the transaction open after a failed COMMIT.
			conn->ExecQuietly("ROLLBACK");
			// The table changes are undone and nothing is published, but the version moves once
			// more because plans may have been bound to entries from `created`.
			if (!created.empty() || !dropped.empty()) {
				catalog.BumpVersion();
			}
			// Finishing before the rethrow returns the connection and sets finished, so the
			// destructor does not roll back again.
			Finish();
			throw;
		}
	}
	// Reached only when COMMIT succeeded or no SQLite transaction had begun, so other transactions
	// do not see a table that was later undone.
	if (!created.empty() || !dropped.empty()) {
		catalog.PublishTables(created, dropped);
	}
	Finish();
}

void SqliteTransaction::Rollback() {
	lock_guard<mutex> guard(lock);
	if (begun) {
		conn->ResetBusyStatements();
		// Fails harmlessly when SQLite already rolled back on its own.
		conn->ExecQuietly("ROLLBACK");
	}
	if (!created.empty() || !dropped.empty()) {
		catalog.BumpVersion();
	}
	Finish();
}

// The caller holds `lock`. Moving conn leaves it null, so a second call releases nothing; finished
// then makes Connection() throw instead of starting a new SQLite transaction.
void SqliteTransaction::Finish() {
	if (conn) {
		catalog.ReleaseConnection(std::move(conn));
	}
	begun = false;
	finished = true;
}

// The transaction's own changes come first: `created` shows tables others cannot see yet, and
// `dropped` hides those the shared cache still lists until the commit. Only then are the cache
// and, last, SQLite itself consulted.
optional_ptr<SqliteTableEntry> SqliteTransaction::LookupTable(const string &name) {
	{
		lock_guard<mutex> guard(lock);
		auto entry = created.find(name);
		if (entry != created.end()) {
			return entry->second;
		}
		if (dropped.count(name)) {
			return nullptr;
		}
	}
	if (auto cached = catalog.CachedTable(name)) {
		return cached;
	}
	// Not cached: another process may have created it, or it does not exist.
	// Read the definition in this transaction when it has begun (so a
	// writer's own lock is never waited on), else on an idle connection.
	if (auto active = ActiveConnection()) {
		return catalog.LoadTable(*active, name);
	}
	auto idle = catalog.AcquireConnection();
	auto result = catalog.LoadTable(*idle, name);
	catalog.ReleaseConnection(std::move(idle));
	return result;
}

// Keeps each name in one of the two sets at most. Dropping t and creating it again leaves t only
// in `created`, so the commit replaces the cached entry instead of removing it.
void SqliteTransaction::AddCreated(const string &name, optional_ptr<SqliteTableEntry> entry) {
	lock_guard<mutex> guard(lock);
	dropped.erase(name);
	created[name] = entry;
	catalog.BumpVersion();
}

// The reverse case: a table created and dropped in one transaction ends up only in `dropped`, and
// erasing it from the cache at commit does nothing if it was not there.
void SqliteTransaction::AddDropped(const string &name) {
	lock_guard<mutex> guard(lock);
	created.erase(name);
	dropped.insert(name);
	catalog.BumpVersion();
}

//===--------------------------------------------------------------------===//
// SqliteTransactionManager
//===--------------------------------------------------------------------===//
SqliteTransactionManager::SqliteTransactionManager(AttachedDatabase &db, SqliteCatalog &catalog)
    : TransactionManager(db), catalog(catalog) {
}

Transaction &SqliteTransactionManager::StartTransaction(ClientContext &context) {
	auto transaction = make_uniq<SqliteTransaction>(catalog, *this, context);
	// The reference is taken before the pointer moves into the map. The object itself stays where
	// it is on the heap, so it remains valid until commit or rollback erases it.
	auto &result = *transaction;
	lock_guard<mutex> guard(lock);
	transactions[result] = std::move(transaction);
	return result;
}

// DuckDB expects a failed commit as a returned error, not an exception. The transaction is erased
// either way, since Commit has by then rolled back and finished it. Commit runs before `lock` is
// taken, so waiting on a busy file does not keep other transactions from starting.
ErrorData SqliteTransactionManager::CommitTransaction(ClientContext &context, Transaction &transaction) {
	ErrorData error;
	try {
		transaction.Cast<SqliteTransaction>().Commit();
	} catch (std::exception &ex) {
		error = ErrorData(ex);
	}
	lock_guard<mutex> guard(lock);
	transactions.erase(transaction);
	return error;
}

void SqliteTransactionManager::RollbackTransaction(Transaction &transaction) {
	transaction.Cast<SqliteTransaction>().Rollback();
	lock_guard<mutex> guard(lock);
	transactions.erase(transaction);
}

// Runs on a pooled connection outside any transaction. SqliteConn::Checkpoint uses the PASSIVE
// mode, which copies what it can from the WAL without waiting for readers or writers; `force` does
// not change that.
void SqliteTransactionManager::Checkpoint(ClientContext &context, bool force) {
	auto conn = catalog.AcquireConnection();
	conn->Checkpoint();
	catalog.ReleaseConnection(std::move(conn));
}

} // namespace vmr_sqlite

extern "C" {
// Loading the extension only registers the hooks; no SQLite file is opened until an ATTACH reaches
// AttachSqlite.
DUCKDB_CPP_EXTENSION_ENTRY(sqlite_scanner, loader) {
	using namespace duckdb;
	auto &config = DBConfig::GetConfig(loader.GetDatabaseInstance());
	// ATTACH ... (TYPE SQLITE) looks the storage extension up under the
	// extension's name ("sqlite" is DuckDB's alias for "sqlite_scanner").
	config.storage_extensions["sqlite_scanner"] = make_uniq<vmr_sqlite::SqliteStorageExtension>();
	loader.SetDescription("Attach SQLite database files");
}
}
