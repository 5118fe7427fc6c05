// Reading a SQLite table: projection and filter pushdown into one SELECT.
#include "sqlite_scanner.hpp"

#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/execution/operator/scan/physical_table_scan.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/table_filter.hpp"

namespace vmr_sqlite {

static constexpr const char *SCAN_NAME = "sqlite_scan";

SqliteScanBindData::SqliteScanBindData(SqliteTableEntry &table) : table(table) {
	for (auto &column : table.GetColumns().Logical()) {
		names.push_back(column.Name());
		types.push_back(column.Type());
	}
}

unique_ptr<FunctionData> SqliteScanBindData::Copy() const {
	return make_uniq<SqliteScanBindData>(table);
}

bool SqliteScanBindData::Equals(const FunctionData &other) const {
	return &other.Cast<SqliteScanBindData>().table == &table;
}

//! Column types whose SQLite comparison agrees with DuckDB's: integers and
//! reals numerically, text and blobs by bytes (SQLite's BINARY collation).
static bool ComparesAlike(const LogicalType &type) {
	switch (type.id()) {
	case LogicalTypeId::BIGINT:
	case LogicalTypeId::DOUBLE:
	case LogicalTypeId::VARCHAR:
	case LogicalTypeId::BLOB:
	case LogicalTypeId::BOOLEAN:
		return true;
	default:
		return false;
	}
}

static const char *ComparisonOperator(ExpressionType type) {
	switch (type) {
	case ExpressionType::COMPARE_EQUAL:
		return " = ";
	case ExpressionType::COMPARE_NOTEQUAL:
		return " <> ";
	case ExpressionType::COMPARE_LESSTHAN:
		return " < ";
	case ExpressionType::COMPARE_LESSTHANOREQUALTO:
		return " <= ";
	case ExpressionType::COMPARE_GREATERTHAN:
		return " > ";
	case ExpressionType::COMPARE_GREATERTHANOREQUALTO:
		return " >= ";
	default:
		return nullptr;
	}
}

//! Writes a filter as SQL over `column`; false when it cannot be expressed
//! (the caller then evaluates it in DuckDB).
static bool FilterToSql(const TableFilter &filter, const string &column, Pushdown mode, string &sql,
                        vector<Value> &params) {
	// Text compares under BINARY whatever collation the column declares, as DuckDB does.
	auto compared = mode == Pushdown::TEXT ? column + " COLLATE BINARY" : column;
	switch (filter.filter_type) {
	case TableFilterType::CONSTANT_COMPARISON: {
		auto &constant = filter.Cast<ConstantFilter>();
		auto op = ComparisonOperator(constant.comparison_type);
		if (!op || constant.constant.IsNull() || !ComparesAlike(constant.constant.type())) {
			return false;
		}
		params.push_back(constant.constant);
		sql = compared + op + "?";
		return true;
	}
	case TableFilterType::IS_NULL:
		if (mode == Pushdown::NUMERIC) {
			// A stored text that DuckDB reads as NULL is not NULL to SQLite.
			return false;
		}
		sql = column + " IS NULL";
		return true;
	case TableFilterType::IS_NOT_NULL:
		sql = column + " IS NOT NULL";
		return true;
	case TableFilterType::IN_FILTER: {
		auto &in = filter.Cast<InFilter>();
		sql = compared + " IN (";
		for (idx_t i = 0; i < in.values.size(); i++) {
			if (in.values[i].IsNull() || !ComparesAlike(in.values[i].type())) {
				return false;
			}
			sql += i ? ", ?" : "?";
			params.push_back(in.values[i]);
		}
		sql += ")";
		return !in.values.empty();
	}
	case TableFilterType::CONJUNCTION_AND:
	case TableFilterType::CONJUNCTION_OR: {
		auto &children = filter.filter_type == TableFilterType::CONJUNCTION_AND
		                     ? filter.Cast<ConjunctionAndFilter>().child_filters
		                     : filter.Cast<ConjunctionOrFilter>().child_filters;
		auto joiner = filter.filter_type == TableFilterType::CONJUNCTION_AND ? " AND " : " OR ";
		auto saved = params.size();
		sql = "(";
		for (idx_t i = 0; i < children.size(); i++) {
			string child;
			if (!FilterToSql(*children[i], column, mode, child, params)) {
				params.resize(saved);
				return false;
			}
			sql += (i ? joiner : "") + child;
		}
		sql += ")";
		return !children.empty();
	}
	default:
		return false;
	}
}

struct SqliteScanState : public GlobalTableFunctionState {
	StmtHandle stmt;
	bool done = false;
	unique_ptr<Expression> local_filter;
	unique_ptr<ExpressionExecutor> executor;
	SelectionVector sel {STANDARD_VECTOR_SIZE};

	idx_t MaxThreads() const override {
		return 1;
	}
};

static unique_ptr<GlobalTableFunctionState> SqliteInitGlobal(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<SqliteScanBindData>();
	auto result = make_uniq<SqliteScanState>();

	vector<string> select;
	vector<LogicalType> select_types;
	for (auto column_id : input.column_ids) {
		if (column_id == COLUMN_IDENTIFIER_ROW_ID) {
			// Views have no rowid; DuckDB asks for it when it needs no column
			// at all (count(*)), and views are never written.
			select.push_back(bind.table.is_view ? "NULL" : "_rowid_");
			select_types.push_back(LogicalType::ROW_TYPE);
		} else if (column_id < bind.names.size()) {
			select.push_back(QuoteIdent(bind.names[column_id]));
			select_types.push_back(bind.types[column_id]);
		} else {
			select.push_back("NULL");
			select_types.push_back(LogicalType::BIGINT);
		}
	}
	string sql = "SELECT ";
	for (idx_t i = 0; i < select.size(); i++) {
		sql += (i ? ", " : "") + select[i];
	}
	if (select.empty()) {
		sql += "NULL";
	}
	sql += " FROM " + QuoteIdent(bind.table.name);

	auto &conn = SqliteTransaction::Get(context, bind.table.catalog).Connection();
	auto guard = conn.Lock();
	// A statement may hold this many parameters.
	auto max_params = idx_t(sqlite3_limit(conn.Handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));

	vector<Value> params;
	vector<unique_ptr<Expression>> local_filters;
	if (input.filters) {
		string where;
		for (auto &entry : input.filters->filters) {
			auto index = entry.first;
			auto *filter_p = entry.second.get();
			// An optional filter (a list of constants: `k IN (...)`, `k = 1 OR k = 5`)
			// is also applied by the plan above the scan, so handing it to SQLite
			// only lets SQLite use an index; it is never evaluated here.
			bool optional = filter_p->filter_type == TableFilterType::OPTIONAL_FILTER;
			if (optional) {
				filter_p = filter_p->Cast<OptionalFilter>().child_filter.get();
			}
			if (!filter_p || filter_p->filter_type == TableFilterType::DYNAMIC_FILTER) {
				// Hints filled in while the query runs: the plan applies them elsewhere too.
				continue;
			}
			auto &filter = *filter_p;
			auto column_id = input.column_ids[index];
			auto mode = Pushdown::NONE;
			if (column_id == COLUMN_IDENTIFIER_ROW_ID) {
				mode = bind.table.is_view ? Pushdown::NONE : Pushdown::ROWID;
			} else if (column_id < bind.table.pushdown.size()) {
				mode = bind.table.pushdown[column_id];
			}
			string condition;
			auto saved = params.size();
			bool pushed = mode != Pushdown::NONE && ComparesAlike(select_types[index]) &&
			              FilterToSql(filter, select[index], mode, condition, params);
			if (!pushed || params.size() > max_params) {
				// Drop the parameters of a filter written only in part.
				params.resize(saved);
				pushed = false;
			}
			if (pushed) {
				where += (where.empty() ? " WHERE " : " AND ") + condition;
			}
			if (!optional && (!pushed || mode == Pushdown::NUMERIC)) {
				BoundReferenceExpression column(select_types[index], index);
				local_filters.push_back(filter.ToExpression(column));
			}
		}
		sql += where;
	}
	if (!local_filters.empty()) {
		if (local_filters.size() == 1) {
			result->local_filter = std::move(local_filters[0]);
		} else {
			auto conjunction = make_uniq<BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
			conjunction->children = std::move(local_filters);
			result->local_filter = std::move(conjunction);
		}
		result->executor = make_uniq<ExpressionExecutor>(context, *result->local_filter);
	}

	result->stmt = StmtHandle(conn, sql);
	for (idx_t i = 0; i < params.size(); i++) {
		BindValue(result->stmt.get(), int(i + 1), params[i]);
	}
	return result;
}

static void SqliteScan(ClientContext &context, TableFunctionInput &input, DataChunk &output) {
	auto &state = input.global_state->Cast<SqliteScanState>();
	auto stmt = state.stmt.get();
	while (!state.done) {
		RowReader reader(output);
		idx_t count = 0;
		{
			// One hold of the connection for the whole chunk.
			auto &conn = *state.stmt.conn;
			auto guard = conn.Lock();
			while (count < STANDARD_VECTOR_SIZE) {
				int rc = sqlite3_step(stmt);
				if (rc != SQLITE_ROW) {
					if (rc != SQLITE_DONE) {
						sqlite3_reset(stmt);
						conn.Fail(rc);
					}
					state.done = true;
					break;
				}
				reader.Read(stmt, count);
				count++;
			}
		}
		if (state.done) {
			// Hand the statement back to the cache right away.
			state.stmt.Reset();
		}
		output.SetCardinality(count);
		if (count > 0 && state.executor) {
			auto selected = state.executor->SelectExpression(output, state.sel);
			if (selected != count) {
				output.Slice(state.sel, selected);
			}
		}
		// An empty chunk ends the scan, so keep reading while filters drop everything.
		if (output.size() > 0) {
			return;
		}
		output.Reset();
	}
}

static BindInfo SqliteBindInfo(const optional_ptr<FunctionData> bind_data) {
	return BindInfo(bind_data->Cast<SqliteScanBindData>().table);
}

static InsertionOrderPreservingMap<string> SqliteScanToString(TableFunctionToStringInput &input) {
	InsertionOrderPreservingMap<string> result;
	result["Table"] = input.bind_data->Cast<SqliteScanBindData>().table.name;
	return result;
}

TableFunction SqliteScanFunction() {
	TableFunction function(SCAN_NAME, {}, SqliteScan);
	function.init_global = SqliteInitGlobal;
	function.get_bind_info = SqliteBindInfo;
	function.to_string = SqliteScanToString;
	function.projection_pushdown = true;
	function.filter_pushdown = true;
	function.filter_prune = false;
	return function;
}

bool PlanReadsCatalog(const PhysicalOperator &op, const Catalog &catalog) {
	if (op.type == PhysicalOperatorType::TABLE_SCAN) {
		auto &scan = op.Cast<PhysicalTableScan>();
		if (scan.function.name == SCAN_NAME && scan.bind_data &&
		    &scan.bind_data->Cast<SqliteScanBindData>().table.catalog == &catalog) {
			return true;
		}
	}
	for (auto &child : op.GetChildren()) {
		if (PlanReadsCatalog(child.get(), catalog)) {
			return true;
		}
	}
	return false;
}

} // namespace vmr_sqlite
