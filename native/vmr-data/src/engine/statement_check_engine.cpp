#include "engine/statement_check.h"
#include "engine/engine_internals.h"

#include <array>
#include <string_view>

#include "duckdb.hpp"
#include "duckdb/common/enums/physical_operator_type.hpp"
#include "duckdb/execution/operator/scan/physical_table_scan.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/capi/capi_internal.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/parser/parsed_data/copy_info.hpp"
#include "duckdb/parser/parsed_data/load_info.hpp"
#include "duckdb/parser/parsed_data/transaction_info.hpp"
#include "duckdb/parser/statement/copy_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/load_statement.hpp"
#include "duckdb/parser/statement/transaction_statement.hpp"
#include "duckdb/planner/extension_callback.hpp"

namespace vmr::data {

namespace {

using duckdb::StatementType;

// Table functions that change the database's configuration or state rather
// than produce rows. None of them takes a table input, so
// each is a table scan in a plan.
constexpr std::array<std::string_view, 5> STATE_CHANGING_TABLE_FUNCTIONS = {
    "enable_logging", "disable_logging", "truncate_duckdb_logs", "checkpoint", "force_checkpoint"};

// Table functions that nothing may run on a service connection, whoever
// plans them and however they are reached (a view, a macro, a layer table
// replaced by a view, an import's filter): the service never calls them
// itself.
// - json_execute_serialized_sql runs the statement it is given on a
//   connection of its own, where neither these rules nor the query time
//   limit reach it.
// - The logging functions change the whole database's configuration; a
//   broken log store fails every later statement.
// (`query` and `query_table` need no entry: the engine binds the statement
// they name into the plan that holds them, so the plan shows what they
// reach, and `query` takes only a SELECT.)
constexpr std::array<std::string_view, 4> NEVER_RUN_TABLE_FUNCTIONS = {
    "json_execute_serialized_sql", "enable_logging", "disable_logging", "truncate_duckdb_logs"};

const char* const kRefusedExtension = " is not allowed: extensions and attachments are vmr-data's own";
const char* const kNotReadOnly = " is not a read-only statement — pass write: true to run it";

Error named(std::string_view word, const char* tail) {
  std::string msg = "`";
  msg.append(word);
  msg.append("`");
  msg.append(tail);
  return make_error(std::move(msg));
}

// The word a statement that sits inside another is known by.
std::string statement_word(const duckdb::SQLStatement& s) {
  switch (s.type) {
    case StatementType::SELECT_STATEMENT: return "select";
    case StatementType::INSERT_STATEMENT: return "insert";
    case StatementType::UPDATE_STATEMENT: return "update";
    case StatementType::DELETE_STATEMENT: return "delete";
    case StatementType::CREATE_STATEMENT:
    case StatementType::CREATE_FUNC_STATEMENT: return "create";
    case StatementType::PREPARE_STATEMENT: return "prepare";
    case StatementType::EXECUTE_STATEMENT: return "execute";
    case StatementType::ALTER_STATEMENT: return "alter";
    case StatementType::TRANSACTION_STATEMENT: {
      switch (s.Cast<duckdb::TransactionStatement>().info->type) {
        case duckdb::TransactionType::BEGIN_TRANSACTION: return "begin";
        case duckdb::TransactionType::COMMIT: return "commit";
        case duckdb::TransactionType::ROLLBACK: return "rollback";
        default: return "transaction";
      }
    }
    case StatementType::COPY_STATEMENT:
    case StatementType::COPY_DATABASE_STATEMENT: return "copy";
    case StatementType::ANALYZE_STATEMENT: return "analyze";
    case StatementType::VARIABLE_SET_STATEMENT:
    case StatementType::SET_STATEMENT: return "set";
    case StatementType::EXPLAIN_STATEMENT: return "explain";
    case StatementType::DROP_STATEMENT: return "drop";
    case StatementType::EXPORT_STATEMENT: return "export";
    case StatementType::PRAGMA_STATEMENT: return "pragma";
    case StatementType::VACUUM_STATEMENT: return "vacuum";
    case StatementType::CALL_STATEMENT: return "call";
    case StatementType::LOAD_STATEMENT: {
      switch (s.Cast<duckdb::LoadStatement>().info->load_type) {
        case duckdb::LoadType::INSTALL: return "install";
        case duckdb::LoadType::FORCE_INSTALL: return "force";
        default: return "load";
      }
    }
    case StatementType::ATTACH_STATEMENT: return "attach";
    case StatementType::DETACH_STATEMENT: return "detach";
    case StatementType::UPDATE_EXTENSIONS_STATEMENT: return "update";
    case StatementType::MERGE_INTO_STATEMENT: return "merge";
    default: return "statement";
  }
}

bool writes_a_file(const duckdb::SQLStatement& s) {
  if (s.type == StatementType::EXPORT_STATEMENT || s.type == StatementType::COPY_DATABASE_STATEMENT) return true;
  return s.type == StatementType::COPY_STATEMENT && !s.Cast<duckdb::CopyStatement>().info->is_from;
}

// `word` names `s` in messages: the text's own leading keyword for the
// statement that was sent, the statement's kind for one wrapped in EXPLAIN.
std::optional<Error> refuse(const duckdb::SQLStatement& s, const ClientSqlPolicy& policy, const std::string& word) {
  switch (s.type) {
    // Never run for a client, whatever it holds: extensions, attachments,
    // and everything that changes the session the next caller gets.
    case StatementType::ATTACH_STATEMENT:
    case StatementType::DETACH_STATEMENT:
    case StatementType::LOAD_STATEMENT:
    case StatementType::UPDATE_EXTENSIONS_STATEMENT:
    case StatementType::EXTENSION_STATEMENT:
    case StatementType::TRANSACTION_STATEMENT:
    case StatementType::SET_STATEMENT:
    case StatementType::VARIABLE_SET_STATEMENT:
    case StatementType::PRAGMA_STATEMENT:
    case StatementType::PREPARE_STATEMENT:
    case StatementType::EXECUTE_STATEMENT:
    case StatementType::EXPORT_STATEMENT:
    case StatementType::COPY_DATABASE_STATEMENT:
    case StatementType::RELATION_STATEMENT:
    case StatementType::LOGICAL_PLAN_STATEMENT:
      return named(word, kRefusedExtension);
    case StatementType::MULTI_STATEMENT:
      return make_error("one statement per query");
    case StatementType::EXPLAIN_STATEMENT: {
      const auto& explain = s.Cast<duckdb::ExplainStatement>();
      // A plain EXPLAIN plans what it wraps and runs none of it.
      if (explain.explain_type != duckdb::ExplainType::EXPLAIN_ANALYZE) return std::nullopt;
      return refuse(*explain.stmt, policy, statement_word(*explain.stmt));
    }
    default:
      break;
  }
  if (!policy.file_writes && writes_a_file(s)) {
    return named(word, " … to a file is not allowed: a namespace's files are vmr-data's own");
  }
  if (!policy.write && s.type != StatementType::SELECT_STATEMENT) return named(word, kNotReadOnly);
  return std::nullopt;
}

bool is_file_write(duckdb::PhysicalOperatorType t) {
  return t == duckdb::PhysicalOperatorType::COPY_TO_FILE || t == duckdb::PhysicalOperatorType::BATCH_COPY_TO_FILE ||
         t == duckdb::PhysicalOperatorType::EXPORT || t == duckdb::PhysicalOperatorType::COPY_DATABASE;
}

std::optional<std::string> never_run_function(std::string_view name) {
  if (name == "json_execute_serialized_sql") {
    return "`json_execute_serialized_sql` is not allowed: it runs a statement of its own, outside the rules and "
           "the time limit of a query";
  }
  for (auto f : NEVER_RUN_TABLE_FUNCTIONS) {
    if (name == f) return "`" + std::string(f) + "` is not allowed: it changes the database's configuration or state";
  }
  return std::nullopt;
}

std::optional<std::string> refused_function(std::string_view name) {
  if (auto r = never_run_function(name)) return r;
  for (auto f : STATE_CHANGING_TABLE_FUNCTIONS) {
    if (name == f) return "`" + std::string(f) + "` is not allowed: it changes the database's configuration or state";
  }
  return std::nullopt;
}

// The first refused part of a physical plan, depth first: for a client
// statement (`client`) every refused function and, without file writes, a
// file write; for any other statement the functions nothing may run.
std::optional<std::string> refuse_plan(const duckdb::PhysicalOperator& op, bool client, bool file_writes) {
  if (op.type == duckdb::PhysicalOperatorType::TABLE_SCAN) {
    const auto& name = op.Cast<duckdb::PhysicalTableScan>().function.name;
    if (auto r = client ? refused_function(name) : never_run_function(name)) return r;
  } else if (client && !file_writes && is_file_write(op.type)) {
    return "writing files is not allowed: a namespace's files are vmr-data's own";
  }
  for (const auto& child : op.GetChildren()) {
    if (auto r = refuse_plan(child.get(), client, file_writes)) return r;
  }
  return std::nullopt;
}

const char* const kPlanCheckKey = "vmr_plan_check";

class PlanCheck : public duckdb::ClientContextState {
 public:
  bool armed = false;
  bool file_writes = true;
  std::optional<std::string> refusal;

  // Asking to see every finished plan (the engine then hands each one to
  // OnFinalizePrepare, re-plans included) is what this state is for; it never
  // actually asks for a re-bind.
  bool CanRequestRebind() override { return true; }

  // Every plan made on the connection comes here, armed or not: a client
  // statement meets all the rules, any other the functions nothing may run.
  duckdb::RebindQueryInfo OnFinalizePrepare(duckdb::ClientContext&, duckdb::PreparedStatementData& prepared,
                                            duckdb::PreparedStatementMode) override {
    if (prepared.physical_plan) {
      if (auto r = refuse_plan(prepared.physical_plan->Root(), armed, file_writes)) {
        if (armed) refusal = *r;
        throw duckdb::PermissionException(*r);
      }
    }
    return duckdb::RebindQueryInfo::DO_NOT_REBIND;
  }
};

// Gives every connection opened later on the database the check: the read
// pool's, and the ones the engine opens for itself.
class CheckNewConnections : public duckdb::ExtensionCallback {
 public:
  void OnConnectionOpened(duckdb::ClientContext& context) override {
    context.registered_state->GetOrCreate<PlanCheck>(kPlanCheckKey);
  }
};

duckdb::ClientContext& context_of(duckdb_connection con) {
  return *engine_connection(con).context;
}

}  // namespace

std::optional<Error> refuse_parsed_statement(duckdb_extracted_statements extracted, idx_t index,
                                             const ClientSqlPolicy& policy, const std::string& keyword) {
  auto* wrapper = reinterpret_cast<duckdb::ExtractStatementsWrapper*>(extracted);
  if (!wrapper || index >= wrapper->statements.size() || !wrapper->statements[index]) return std::nullopt;
  return refuse(*wrapper->statements[index], policy, keyword);
}

void install_plan_check(const Connection& con) {
  if (!con.get()) return;
  auto& context = context_of(con.get());
  if (context.registered_state->Get<PlanCheck>(kPlanCheckKey)) return;
  context.registered_state->GetOrCreate<PlanCheck>(kPlanCheckKey);
  duckdb::DBConfig::GetConfig(context).extension_callbacks.push_back(duckdb::make_uniq<CheckNewConnections>());
}

PlanCheckScope::PlanCheckScope(const Connection& con, const ClientSqlPolicy& policy) : con_(con.get()) {
  if (!con_) return;
  auto state = context_of(con_).registered_state->Get<PlanCheck>(kPlanCheckKey);
  if (!state) return;
  state->armed = true;
  state->file_writes = policy.file_writes;
  state->refusal.reset();
}

PlanCheckScope::~PlanCheckScope() {
  if (!con_) return;
  if (auto state = context_of(con_).registered_state->Get<PlanCheck>(kPlanCheckKey)) state->armed = false;
}

std::optional<std::string> PlanCheckScope::refusal() const {
  if (!con_) return std::nullopt;
  auto state = context_of(con_).registered_state->Get<PlanCheck>(kPlanCheckKey);
  return state ? state->refusal : std::nullopt;
}

}  // namespace vmr::data
