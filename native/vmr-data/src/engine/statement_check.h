// The statement rules decided on the engine's own parse and plan of a client
// statement, where the text rules cannot see: the statement an EXPLAIN ANALYZE
// runs (at any depth), statements that change the session or write files, and
// table functions that change the database's configuration or state or run a
// statement of their own.
//
// Two checks:
// - `refuse_parsed_statement` looks at the parsed statement before anything
//   is planned. A plain EXPLAIN only plans what it wraps, so it is a read
//   whatever it wraps; EXPLAIN ANALYZE runs it, so the wrapped statement
//   meets the rules as if it had been sent alone.
// - The plan check sits on a connection (installed by `install_plan_check`)
//   and, while a `PlanCheckScope` arms it, refuses every plan the engine makes
//   for that statement (including the re-plan of a statement whose parameter
//   types were unknown when it was prepared) that holds a refused table
//   function, or a file write when file writes are off. The refusal is kept
//   in the scope so the caller can report it in its own words. Unarmed, it
//   still refuses every plan that holds a function nothing may run (one that
//   runs a statement of its own, or changes the logging configuration), so
//   a view, a macro or an import's filter cannot reach one on the service's
//   own reads. Installed once, it reaches every connection opened on the
//   database afterwards, the engine's own included.
//
// The rules are the data service's own; they add nothing to what the engine
// checks itself.
#pragma once

#include <duckdb.h>

#include <optional>
#include <string>

#include "engine/connection.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct ClientSqlPolicy {
  bool write = false;        // the client passed write: true
  bool file_writes = true;   // COPY ... TO and EXPORT DATABASE may run
};

// The refusal for statement `index` of `extracted`; none when the rules
// admit it. `keyword` is the leading keyword of the whole text, used to name
// a statement sent on its own.
std::optional<Error> refuse_parsed_statement(duckdb_extracted_statements extracted, idx_t index,
                                             const ClientSqlPolicy& policy, const std::string& keyword);

// Registers the plan check on the connection's session and on every
// connection opened on its database afterwards (idempotent).
void install_plan_check(const Connection& con);

// Arms the plan check of `con` for one client statement; disarms when it
// ends. The connection must not be used by anyone else meanwhile (the
// caller holds the database lock).
class PlanCheckScope {
 public:
  PlanCheckScope(const Connection& con, const ClientSqlPolicy& policy);
  ~PlanCheckScope();
  PlanCheckScope(const PlanCheckScope&) = delete;
  PlanCheckScope& operator=(const PlanCheckScope&) = delete;
  // The message of a plan the check refused, if any.
  std::optional<std::string> refusal() const;

 private:
  duckdb_connection con_;
};

}  // namespace vmr::data
