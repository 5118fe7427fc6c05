/*
 * Hooks into the engine's prepare step to refuse statements that would write to or checkpoint one
 * database. A state stored on each connection inspects every finished plan and throws the given
 * message, so a refused statement never reaches execution. Arming puts that state on the current
 * connection and registers a callback that puts it on those opened later.
 */
#include "engine/rtree_guard.h"

#include "engine/engine_internals.h"
#include "duckdb.hpp"
#include "duckdb/execution/operator/scan/physical_table_scan.hpp"
#include "duckdb/execution/physical_operator.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/planner/extension_callback.hpp"

namespace vmr::data {

namespace {

const char* const kGuardKey = "vmr_rtree_file_guard";

// The engine plans a checkpoint as a scan of a table function, so it is recognised by function
// name, searching the whole operator tree depth first.
bool checkpoints(const duckdb::PhysicalOperator& op) {
  if (op.type == duckdb::PhysicalOperatorType::TABLE_SCAN) {
    const auto& name = op.Cast<duckdb::PhysicalTableScan>().function.name;
    if (name == "checkpoint" || name == "force_checkpoint") return true;
  }
  for (const auto& child : op.GetChildren()) {
    if (checkpoints(child.get())) return true;
  }
  return false;
}

class FileGuard : public duckdb::ClientContextState {
 public:
  FileGuard(std::string database, std::string message) : database_(std::move(database)), message_(std::move(message)) {}

  // Seeing every finished plan needs this; the guard never asks for a rebind.
  bool CanRequestRebind() override { return true; }

  duckdb::RebindQueryInfo OnFinalizePrepare(duckdb::ClientContext&, duckdb::PreparedStatementData& prepared,
                                            duckdb::PreparedStatementMode) override {
    // Writes are matched by database name, which lets those to temporary tables and other attached
    // databases pass. VACUUM is refused whatever it names.
    bool refused = prepared.statement_type == duckdb::StatementType::VACUUM_STATEMENT ||
                   prepared.properties.modified_databases.count(database_) > 0;
    // Looks at the plan only when the cheaper tests have not decided, and only when there is one.
    if (!refused && prepared.physical_plan) refused = checkpoints(prepared.physical_plan->Root());
    if (refused) throw duckdb::PermissionException(message_);
    return duckdb::RebindQueryInfo::DO_NOT_REBIND;
  }

 private:
  std::string database_;
  std::string message_;
};

// Gives every connection opened later on the instance the same guard.
class GuardNewConnections : public duckdb::ExtensionCallback {
 public:
  GuardNewConnections(std::string database, std::string message)
      : database_(std::move(database)), message_(std::move(message)) {}
  void OnConnectionOpened(duckdb::ClientContext& context) override {
    // GetOrCreate leaves a guard already stored under this key in place.
    context.registered_state->GetOrCreate<FileGuard>(kGuardKey, database_, message_);
  }

 private:
  std::string database_;
  std::string message_;
};

}  // namespace

void refuse_file_writes(const Connection& con, const std::string& message) {
  if (!con.get()) return;
  auto& context = *engine_connection(con.get()).context;
  // The name is fixed when the guard is armed; a later change of default database does not move
  // the guard.
  std::string database = duckdb::DatabaseManager::GetDefaultDatabase(context);
  context.registered_state->GetOrCreate<FileGuard>(kGuardKey, database, message);
  // Reaches only connections opened from here on, so one already open besides `con` would stay
  // unguarded.
  duckdb::DBConfig::GetConfig(context).extension_callbacks.push_back(
      duckdb::make_uniq<GuardNewConnections>(database, message));
}

}  // namespace vmr::data
