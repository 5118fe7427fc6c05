// INSERT, UPDATE, DELETE, CREATE TABLE AS and CREATE INDEX on SQLite tables.
#include "sqlite_scanner.hpp"

#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/parsed_data/create_index_info.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/planner/operator/logical_create_table.hpp"
#include "duckdb/planner/operator/logical_extension_operator.hpp"
#include "duckdb/planner/operator/logical_delete.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"
#include "duckdb/planner/operator/logical_update.hpp"
#include "duckdb/planner/parsed_data/bound_create_table_info.hpp"

namespace vmr_sqlite {

// Names and placeholders are built in the same order, so table t with columns k and v gives the
// quoted names k, v and "?, ?". The caller must bind its values in the order of the list it passed
// in.
string InsertSql(const string &table, const vector<string> &columns) {
	string names;
	string values;
	for (idx_t i = 0; i < columns.size(); i++) {
		names += (i ? ", " : "") + QuoteIdent(columns[i]);
		values += i ? ", ?" : "?";
	}
	return "INSERT INTO " + QuoteIdent(table) + " (" + names + ") VALUES (" + values + ")";
}

// Gives the plan methods and BindCreateIndex one shared check, so a view is refused while the
// statement is being planned or bound, before SQL is sent to SQLite.
static SqliteTableEntry &WritableTable(TableCatalogEntry &table) {
	auto &result = table.Cast<SqliteTableEntry>();
	if (result.is_view) {
		throw BinderException("cannot write to SQLite view \"%s\"", result.name);
	}
	return result;
}

// Turns an expression into a position in the input chunk. The write operator binds chunk columns
// and evaluates no expressions itself, so anything but a bound reference has to be refused here;
// the text in what names the refused construct in the error.
static idx_t ReferenceIndex(const Expression &expression, const char *what) {
	if (expression.GetExpressionClass() != ExpressionClass::BOUND_REF) {
		throw NotImplementedException("SQLite attachment: %s is not supported", what);
	}
	return expression.Cast<BoundReferenceExpression>().index;
}

//===--------------------------------------------------------------------===//
// Planning
//===--------------------------------------------------------------------===//
PhysicalOperator &SqliteCatalog::PlanInsert(ClientContext &context, PhysicalPlanGenerator &planner, LogicalInsert &op,
                                            optional_ptr<PhysicalOperator> plan) {
	if (op.return_chunk) {
		throw NotImplementedException("SQLite attachment: INSERT ... RETURNING is not supported");
	}
	// THROW stands for a plain INSERT. The SQL built below carries no conflict clause, so another
	// action would be silently lost if it got past this check.
	if (op.on_conflict_info.action_type != OnConflictAction::THROW) {
		throw NotImplementedException("SQLite attachment: INSERT ... ON CONFLICT is not supported");
	}
	auto &table = WritableTable(op.table);
	// These two lists grow in step: entry i of both belongs to SQL parameter i + 1.
	vector<string> columns;
	vector<idx_t> chunk_columns;
	for (auto &column : table.GetColumns().Physical()) {
		idx_t source = column.Physical().index;
		// An empty map means the statement named no columns, and then the input has the table's
		// own column order. For a table (id, last) and INSERT (last, id), the map sends id to 1
		// and last to 0, so the SQL names id, last and chunk_columns is 1, 0.
		if (!op.column_index_map.empty()) {
			// Only the listed columns are written, so SQLite fills the others
			// with its own defaults.
			source = op.column_index_map[column.Physical()];
			if (source == DConstants::INVALID_INDEX) {
				continue;
			}
		}
		columns.push_back(column.Name());
		chunk_columns.push_back(source);
	}
	// When the source reads from this same catalog, its rows are held back until the read is over.
	// Otherwise INSERT INTO t SELECT ... FROM t could meet the rows it has just written and keep
	// feeding itself.
	bool buffer = PlanReadsCatalog(*plan, *this);
	auto &insert = planner.Make<PhysicalSqliteWrite>(WriteKind::INSERT, table, InsertSql(table.name, columns),
	                                                 std::move(chunk_columns), buffer, op.estimated_cardinality);
	insert.children.push_back(*plan);
	return insert;
}

PhysicalOperator &SqliteCatalog::PlanUpdate(ClientContext &context, PhysicalPlanGenerator &planner, LogicalUpdate &op,
                                            PhysicalOperator &plan) {
	if (op.return_chunk) {
		throw NotImplementedException("SQLite attachment: UPDATE ... RETURNING is not supported");
	}
	auto &table = WritableTable(op.table);
	string sql = "UPDATE " + QuoteIdent(table.name) + " SET ";
	vector<idx_t> chunk_columns;
	for (idx_t i = 0; i < op.columns.size(); i++) {
		// op.columns holds the positions of the assigned columns within the table, while
		// op.expressions[i] says where the new value sits in the input.
		auto &column = table.GetColumns().GetColumn(op.columns[i]);
		sql += (i ? ", " : "") + QuoteIdent(column.Name()) + " = ?";
		chunk_columns.push_back(ReferenceIndex(*op.expressions[i], "SET column = DEFAULT"));
	}
	// The row id is the last column of the input.
	sql += " WHERE _rowid_ = ?";
	// This binds to the last placeholder, after one for each SET column. With two assigned columns
	// the row id is parameter 3.
	chunk_columns.push_back(plan.GetTypes().size() - 1);
	// The input is buffered whatever the plan looks like, because the rows to change come from a
	// scan of the very table being changed. A row that moved to a new key could otherwise be met
	// again.
	auto &update = planner.Make<PhysicalSqliteWrite>(WriteKind::UPDATE, table, std::move(sql),
	                                                 std::move(chunk_columns), true, op.estimated_cardinality);
	update.children.push_back(plan);
	return update;
}

PhysicalOperator &SqliteCatalog::PlanDelete(ClientContext &context, PhysicalPlanGenerator &planner, LogicalDelete &op,
                                            PhysicalOperator &plan) {
	if (op.return_chunk) {
		throw NotImplementedException("SQLite attachment: DELETE ... RETURNING is not supported");
	}
	auto &table = WritableTable(op.table);
	// The first expression of the delete refers to the row id in the input, and it is the one
	// value the statement binds.
	vector<idx_t> chunk_columns {ReferenceIndex(*op.expressions[0], "this DELETE")};
	auto &del = planner.Make<PhysicalSqliteWrite>(WriteKind::DELETE, table,
	                                              "DELETE FROM " + QuoteIdent(table.name) + " WHERE _rowid_ = ?",
	                                              std::move(chunk_columns), true, op.estimated_cardinality);
	del.children.push_back(plan);
	return del;
}

PhysicalOperator &SqliteCatalog::PlanCreateTableAs(ClientContext &context, PhysicalPlanGenerator &planner,
                                                   LogicalCreateTable &op, PhysicalOperator &plan) {
	bool buffer = PlanReadsCatalog(plan, *this);
	// The table is not created at this point. The operator takes over op.info and creates the
	// table when execution starts, so planning alone leaves the SQLite file as it was.
	auto &create = planner.Make<PhysicalSqliteWrite>(op.schema, std::move(op.info), buffer, op.estimated_cardinality);
	create.children.push_back(plan);
	return create;
}

//===--------------------------------------------------------------------===//
// PhysicalSqliteWrite
//===--------------------------------------------------------------------===//
PhysicalSqliteWrite::PhysicalSqliteWrite(PhysicalPlan &plan, WriteKind kind, SqliteTableEntry &table, string sql,
                                         vector<idx_t> chunk_columns, bool buffer_input, idx_t estimated_cardinality)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, {LogicalType::BIGINT}, estimated_cardinality),
      kind(kind), table(&table), sql(std::move(sql)), chunk_columns(std::move(chunk_columns)),
      buffer_input(buffer_input) {
}

// Form for CREATE TABLE AS: table stays null and sql stays empty, as the target does not exist
// yet. The other methods test create_info or table to tell this form from a plain INSERT.
PhysicalSqliteWrite::PhysicalSqliteWrite(PhysicalPlan &plan, SchemaCatalogEntry &schema,
                                         unique_ptr<BoundCreateTableInfo> info, bool buffer_input,
                                         idx_t estimated_cardinality)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, {LogicalType::BIGINT}, estimated_cardinality),
      kind(WriteKind::INSERT), schema(&schema), create_info(std::move(info)), buffer_input(buffer_input) {
}

string PhysicalSqliteWrite::GetName() const {
	switch (kind) {
	case WriteKind::INSERT:
		return create_info ? "SQLITE_CREATE_TABLE_AS" : "SQLITE_INSERT";
	case WriteKind::UPDATE:
		return "SQLITE_UPDATE";
	default:
		return "SQLITE_DELETE";
	}
}

InsertionOrderPreservingMap<string> PhysicalSqliteWrite::ParamsToString() const {
	InsertionOrderPreservingMap<string> result;
	result["Table"] = table ? table->name : create_info->Base().table;
	return result;
}

// One instance serves a whole run of the operator: GetGlobalSinkState fills it, Sink and Finalize
// write through it, and GetData reads the count from it.
class SqliteWriteState : public GlobalSinkState {
public:
	SqliteConn *conn = nullptr;
	StmtHandle stmt;
	// Kept here and not just in the operator, because CREATE TABLE AS learns its columns after the
	// table is made, when the operator itself is const.
	vector<idx_t> chunk_columns;
	//! CREATE TABLE IF NOT EXISTS ... AS found the table: write nothing.
	bool skip = false;
	// Null means that rows are written as they arrive.
	unique_ptr<ColumnDataCollection> buffer;
	idx_t changed = 0;
	// Indexed by chunk column, not by parameter number; entries for columns that are not bound
	// stay unfilled.
	vector<UnifiedVectorFormat> formats;

	void Write(DataChunk &chunk) {
		formats.resize(chunk.ColumnCount());
		for (auto column : chunk_columns) {
			chunk.data[column].ToUnifiedFormat(chunk.size(), formats[column]);
		}
		auto handle = stmt.get();
		// One hold of the connection for the whole chunk.
		auto guard = conn->Lock();
		auto db = conn->Handle();
		for (idx_t row = 0; row < chunk.size(); row++) {
			for (idx_t i = 0; i < chunk_columns.size(); i++) {
				auto column = chunk_columns[i];
				// SQLite numbers parameters from 1, hence i + 1.
				BindParameter(handle, int(i + 1), chunk.data[column], formats[column], row);
			}
			stmt.Step();
			// SQLite refuses new bindings on a statement that has been stepped and not reset, so
			// the next row depends on this call.
			sqlite3_reset(handle);
			// SQLite reports the rows changed by the latest statement on the connection, so the
			// count is read before the lock is released. An UPDATE or DELETE by row id adds 1, or
			// 0 if the row is gone.
			changed += idx_t(sqlite3_changes64(db));
		}
	}
};

unique_ptr<GlobalSinkState> PhysicalSqliteWrite::GetGlobalSinkState(ClientContext &context) const {
	auto state = make_uniq<SqliteWriteState>();
	auto &catalog = table ? table->catalog : schema->catalog;
	auto &transaction = SqliteTransaction::Get(context, catalog);
	// Using the transaction's own connection makes these writes commit or roll back together with
	// the rest of the transaction.
	state->conn = &transaction.Connection();
	string statement = sql;
	state->chunk_columns = chunk_columns;
	if (create_info) {
		// The table has to exist before the INSERT can be prepared, so it is created here and not
		// on the first chunk. That also leaves an empty table behind when the query returns no
		// rows.
		auto created = schema->CreateTable(schema->GetCatalogTransaction(context), *create_info);
		if (!created) {
			// Returning now leaves the statement unprepared and the buffer null; Sink checks skip
			// before it touches either.
			state->skip = true;
			return state;
		}
		auto &entry = created->Cast<SqliteTableEntry>();
		vector<string> columns;
		// The query's output has the new table's column order, so a table of three columns gets 0,
		// 1, 2.
		state->chunk_columns.clear();
		for (auto &column : entry.GetColumns().Physical()) {
			columns.push_back(column.Name());
			state->chunk_columns.push_back(column.Physical().index);
		}
		statement = InsertSql(entry.name, columns);
	}
	state->stmt = StmtHandle(*state->conn, statement);
	if (buffer_input) {
		state->buffer = make_uniq<ColumnDataCollection>(context, children[0].get().GetTypes());
	}
	return state;
}

SinkResultType PhysicalSqliteWrite::Sink(ExecutionContext &context, DataChunk &chunk, OperatorSinkInput &input) const {
	auto &state = input.global_state.Cast<SqliteWriteState>();
	if (state.skip) {
		return SinkResultType::NEED_MORE_INPUT;
	}
	if (state.buffer) {
		// The collection keeps its own copy, since the incoming chunk is reused for later rows.
		state.buffer->Append(chunk);
	} else {
		state.Write(chunk);
	}
	return SinkResultType::NEED_MORE_INPUT;
}

SinkFinalizeType PhysicalSqliteWrite::Finalize(Pipeline &pipeline, Event &event, ClientContext &context,
                                               OperatorSinkFinalizeInput &input) const {
	auto &state = input.global_state.Cast<SqliteWriteState>();
	if (state.buffer) {
		// The source is exhausted by now, so these writes cannot feed back into the read that
		// produced them.
		for (auto &chunk : state.buffer->Chunks()) {
			state.Write(chunk);
		}
		state.buffer.reset();
	}
	state.stmt.Reset();
	return SinkFinalizeType::READY;
}

SourceResultType PhysicalSqliteWrite::GetData(ExecutionContext &context, DataChunk &chunk,
                                              OperatorSourceInput &input) const {
	auto &state = sink_state->Cast<SqliteWriteState>();
	chunk.SetCardinality(1);
	// The operator's result is a single row with the number of changed rows. It is 0 when an
	// existing table made CREATE TABLE IF NOT EXISTS AS skip the writes.
	chunk.SetValue(0, 0, Value::BIGINT(NumericCast<int64_t>(state.changed)));
	return SourceResultType::FINISHED;
}

} // namespace vmr_sqlite

namespace vmr_sqlite {

//===--------------------------------------------------------------------===//
// CREATE INDEX
//===--------------------------------------------------------------------===//
class PhysicalSqliteCreateIndex : public PhysicalOperator {
public:
	PhysicalSqliteCreateIndex(PhysicalPlan &plan, SqliteTableEntry &table, string sql, idx_t estimated_cardinality)
	    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, {LogicalType::BIGINT}, estimated_cardinality),
	      table(table), sql(std::move(sql)) {
	}

	SqliteTableEntry &table;
	const string sql;

	string GetName() const override {
		return "SQLITE_CREATE_INDEX";
	}
	// There is no input to consume, so the operator is purely a source and does its work in
	// GetData.
	bool IsSource() const override {
		return true;
	}
	SourceResultType GetData(ExecutionContext &context, DataChunk &chunk, OperatorSourceInput &input) const override {
		// Running on the transaction's connection lets a ROLLBACK undo the index. The chunk stays
		// empty, and FINISHED on the first call keeps the statement from running twice.
		SqliteTransaction::Get(context.client, table.catalog).Connection().Exec(sql);
		return SourceResultType::FINISHED;
	}
};

// Carries the finished SQL from binding to physical planning, where CreatePlan copies it into the
// operator that runs it.
class LogicalSqliteCreateIndex : public LogicalExtensionOperator {
public:
	LogicalSqliteCreateIndex(SqliteTableEntry &table, string sql) : table(table), sql(std::move(sql)) {
	}

	SqliteTableEntry &table;
	string sql;

	PhysicalOperator &CreatePlan(ClientContext &context, PhysicalPlanGenerator &planner) override {
		return planner.Make<PhysicalSqliteCreateIndex>(table, sql, estimated_cardinality);
	}

protected:
	void ResolveTypes() override {
		// Has to agree with the type list that PhysicalSqliteCreateIndex passes to its base class.
		types = {LogicalType::BIGINT};
	}
};

// Checks the statement against the catalog and rewrites it as SQLite's own CREATE INDEX. The
// incoming scan plan is dropped, because SQLite fills the index from its table by itself.
unique_ptr<LogicalOperator> SqliteCatalog::BindCreateIndex(Binder &binder, CreateStatement &stmt,
                                                           TableCatalogEntry &table, unique_ptr<LogicalOperator> plan) {
	auto &target = WritableTable(table);
	auto &info = stmt.info->Cast<CreateIndexInfo>();
	// ART is the name of DuckDB's own default index type, so it is accepted and leaves no trace in
	// the SQL.
	if (!info.options.empty() || (!info.index_type.empty() && !StringUtil::CIEquals(info.index_type, "ART"))) {
		throw NotImplementedException("SQLite attachment: CREATE INDEX takes no index type or options");
	}
	string columns;
	for (auto &expression : info.expressions) {
		if (expression->GetExpressionClass() != ExpressionClass::COLUMN_REF) {
			throw NotImplementedException("SQLite attachment: an index is on plain columns only");
		}
		auto &name = expression->Cast<ColumnRefExpression>().GetColumnName();
		if (!target.ColumnExists(name)) {
			throw BinderException("table \"%s\" has no column \"%s\"", target.name, name);
		}
		// The name is taken from the catalog entry, so the SQL uses the table's spelling even if
		// the statement wrote it in another case.
		columns += (columns.empty() ? "" : ", ") + QuoteIdent(target.GetColumn(name).Name());
	}
	if (columns.empty()) {
		throw BinderException("CREATE INDEX needs at least one column");
	}
	string sql = "CREATE ";
	sql += info.constraint_type == IndexConstraintType::UNIQUE ? "UNIQUE INDEX " : "INDEX ";
	// Without this clause a duplicate index name is left for SQLite to report when the statement
	// runs.
	sql += info.on_conflict == OnCreateConflict::IGNORE_ON_CONFLICT ? "IF NOT EXISTS " : "";
	sql += QuoteIdent(info.index_name) + " ON " + QuoteIdent(target.name) + " (" + columns + ")";
	return make_uniq<LogicalSqliteCreateIndex>(target, std::move(sql));
}

} // namespace vmr_sqlite
