/*
 * Attaches a directory's records.sqlite to a DuckDB connection as `records` and creates the tables
 * it needs. Both ways in begin with the same attach step: one then runs the numbered migrations,
 * the other creates only the operation log tables. Results travel in a JSON status object, and
 * `ok` set to false ends the work early. The highest number in the store's schema_version table
 * decides which migrations still run. The namespace code calls this before it restricts file
 * access, since attaching and creating the file need that access.
 */
#include "ns/records_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "engine/errors.h"
#include "engine/extensions.h"
#include "engine/rows.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

// The tables go into the attached SQLite file, while the views go into schemas of the namespace's
// own DuckDB database. Those schemas must exist before this script runs.
constexpr std::string_view kContacts = R"sql(-- People and organisations, with their addresses and numbers. Rows merge per
-- column by last writer (see the sync cells); `id` is chosen by the writer.
CREATE TABLE IF NOT EXISTS records.contacts_person (id VARCHAR, kind VARCHAR, display_name VARCHAR, given_name VARCHAR, family_name VARCHAR, org_name VARCHAR, source VARCHAR, source_id VARCHAR, created_at VARCHAR, updated_at VARCHAR);
CREATE TABLE IF NOT EXISTS records.contacts_email (id VARCHAR, person_id VARCHAR, address VARCHAR, label VARCHAR, created_at VARCHAR);
CREATE TABLE IF NOT EXISTS records.contacts_phone (id VARCHAR, person_id VARCHAR, number VARCHAR, label VARCHAR, created_at VARCHAR);
CREATE OR REPLACE VIEW contacts.person AS SELECT * FROM records.contacts_person;
CREATE OR REPLACE VIEW contacts.email AS SELECT * FROM records.contacts_email;
CREATE OR REPLACE VIEW contacts.phone AS SELECT * FROM records.contacts_phone;
)sql";

// Uses no schema besides the attached store and repeats without harm, so attach_records_oplog can
// run it alone on each open.
constexpr std::string_view kOplog = R"sql(-- The operation log: one row per replicated operation, keyed by the writing
-- device and its own counter.
CREATE TABLE IF NOT EXISTS records.sync_ops (device_key VARCHAR, seq BIGINT, hlc VARCHAR, table_name VARCHAR, pk VARCHAR, op VARCHAR, columns_json VARCHAR, applied_at VARCHAR, PRIMARY KEY (device_key, seq));
-- The last writer's stamp per table, row and column; "__row" is a row delete.
CREATE TABLE IF NOT EXISTS records.sync_cells (table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, device_key VARCHAR, PRIMARY KEY (table_name, pk, column_name));
-- Ledger collisions waiting for the owner.
CREATE TABLE IF NOT EXISTS records.pending_conflicts (table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, device_key VARCHAR, value VARCHAR, reason VARCHAR, noticed_at VARCHAR);
)sql";

// The primary key is the same pair that keys sync_ops, so one operation can write at most one
// ledger entry.
constexpr std::string_view kLedger = R"sql(-- Immutable ledger entries keyed by the operation that wrote them; a
-- correction is a new entry whose `reverses` names the old one.
CREATE TABLE IF NOT EXISTS records.accounting_entry (device_key VARCHAR, seq BIGINT, entry_date VARCHAR, account VARCHAR, amount_cents BIGINT, currency VARCHAR, memo VARCHAR, reverses VARCHAR, created_hlc VARCHAR, PRIMARY KEY (device_key, seq));
CREATE OR REPLACE VIEW accounting.entry AS SELECT * FROM records.accounting_entry;
)sql";

constexpr std::string_view kFieldCapture = R"sql(-- Immutable captures addressed by the SHA-256 of their canonical content.
CREATE TABLE IF NOT EXISTS records.field_capture (id VARCHAR, kind VARCHAR, "at" VARCHAR, author_key VARCHAR, lat DOUBLE, lng DOUBLE, fix_json VARCHAR, subject_type VARCHAR, subject_id VARCHAR, body_text VARCHAR, media_json VARCHAR, track_json VARCHAR, created_hlc VARCHAR, PRIMARY KEY (id));
CREATE OR REPLACE VIEW field.capture AS SELECT * FROM records.field_capture;
)sql";

// Indexes on what the merge, the log readers and the conflict routes look up.
// They are not part of the schema: no migration makes them, schema_version
// does not count them, and a file without them reads and merges the same,
// only slower. Every open makes those that are missing.
constexpr std::string_view kIndexes = R"sql(CREATE INDEX IF NOT EXISTS contacts_person_id ON records.contacts_person (id);
CREATE INDEX IF NOT EXISTS contacts_email_id ON records.contacts_email (id);
CREATE INDEX IF NOT EXISTS contacts_phone_id ON records.contacts_phone (id);
CREATE INDEX IF NOT EXISTS sync_ops_hlc ON records.sync_ops (hlc);
CREATE INDEX IF NOT EXISTS pending_conflicts_key ON records.pending_conflicts (table_name, pk);
)sql";

// Already carries its double quotes, ready to paste into SQL as an identifier. The scripts above
// and base_status spell the same name themselves, so a change here has to be made there too.
constexpr std::string_view kAlias = "\"records\"";

// Leaves `ok` out on purpose of the flow: it is set only once the outcome is known.
Json base_status(const std::string& path) {
  Json::Object s;
  s.emplace("alias", Json("records"));
  s.emplace("kind", Json("sqlite"));
  s.emplace("path", Json(path));
  s.emplace("read_only", Json(false));
  return Json(std::move(s));
}

// A status without `ok` does not count as failed. That is the state after a successful attach, so
// the callers go on to their own steps.
bool failed(const Json& status) {
  const Json* ok = status.find("ok");
  return ok && ok->is_bool() && !ok->as_bool();
}

void fail(Json& status, std::string error) {
  status.set("ok", Json(false));
  status.set("error", Json(std::move(error)));
}

}  // namespace

// Must stay in ascending order, with new entries at the end under a higher number. The loop
// compares each number with the highest one recorded, so an entry added below that would be
// skipped in existing stores.
const std::vector<Migration> RECORDS_MIGRATIONS{
    {"001-contacts", 1, kContacts},
    {"002-oplog", 2, kOplog},
    {"003-ledger", 3, kLedger},
    {"004-field-capture", 4, kFieldCapture},
};

// Created in the DuckDB database before each migration script, because CREATE VIEW fails when its
// schema does not exist.
const std::vector<std::string_view> RECORDS_SCHEMAS{"contacts", "realty", "accounting", "vacation", "field"};

// On success the returned status still has no `ok`; the caller adds it after creating its tables.
Json attach_records_store(const Connection& con, const std::string& directory) {
  const std::string path = join_path(directory, "records.sqlite");
  Json status = base_status(path);
  // Checked before the file is created, so a missing extension leaves the directory as it was.
  ExtensionStatus ext = sqlite_store_status();
  if (!ext.loaded) {
    fail(status, "the sqlite store extension is not loaded: " + ext.error.value_or("no reason recorded"));
    return status;
  }
  status.set("options", Json(true));
  // The store holds this user's records: readable by this user only. SQLite
  // gives its -wal and -shm files the mode of the database file, so creating
  // that file 0600 (empty is a valid new store) covers all three; files left
  // by an older build are brought to 0600 as well.
  {
    // O_EXCL makes this succeed only when the file does not exist yet. An existing store is left
    // untouched, and the failed open that results is expected and ignored.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    // The empty suffix is the database file itself. Changing the mode of a file that does not
    // exist simply fails, so the result is not checked.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
  }
  // IF NOT EXISTS lets a connection that already has the alias pass through here again without an
  // error.
  const std::string head = "ATTACH IF NOT EXISTS " + quote_sql_literal(path) + " AS " + std::string(kAlias);
  // The timeout is in milliseconds: a statement that meets another connection's lock waits up to
  // five seconds before it fails.
  Status with_options = con.execute_batch(head + " (TYPE SQLITE, JOURNAL_MODE 'WAL', BUSY_TIMEOUT 5000)");
  if (!with_options.ok()) {
    log_line("records store: " + with_options.message() + "; attaching without options");
    status.set("options", Json(false));
    // Only when this plain form fails as well is the status marked failed; otherwise the store is
    // used and `options` stays false.
    Status plain = con.execute_batch(head + " (TYPE SQLITE)");
    if (!plain.ok()) fail(status, plain.message());
  }
  return status;
}

// max() over an empty table gives one NULL row, not zero rows, hence the optional inside the
// result. No version and a failed read thus stay apart.
Result<std::optional<int64_t>> records_schema_version(const Connection& con) {
  VMR_ASSIGN_OR_RETURN(PreparedStatement stmt,
                       prepare(con, "SELECT max(version) FROM " + std::string(kAlias) + ".schema_version"));
  return query_row_schema_version(stmt);
}

// Reads the mode from the file header instead of asking through SQL. Twenty bytes are enough to
// reach offset 18; a shorter file, such as a new empty store, gives no value.
std::optional<std::string> records_journal_mode(const std::string& store_path) {
  std::ifstream in(store_path, std::ios::binary);
  char header[20];
  if (!in || !in.read(header, sizeof header)) return std::nullopt;
  // The signature ends in a NUL byte, so the length 16 is given explicitly; without it the view
  // would stop after 15 characters.
  if (std::string_view(header, 16) != std::string_view("SQLite format 3\0", 16)) return std::nullopt;
  // Offset 18 holds SQLite's write version: 2 for write-ahead logging, 1 for a rollback journal.
  if (header[18] == 2) return "wal";
  if (header[18] == 1) return "delete";
  return std::nullopt;
}

// Attaches, migrates, adds indexes and then reads the journal mode. A failed attach or migration
// returns early with `ok` false and without the version fields, and the namespace still opens with
// that status in its attachments.
Json open_records_store(const Connection& con, const std::string& directory) {
  Json status = attach_records_store(con, directory);
  if (failed(status)) return status;

  // A lambda, so that the macros' early returns all arrive at the single error branch below.
  auto run = [&]() -> Result<std::pair<Json::Array, int64_t>> {
    // Has to come first: on a new store the version query would otherwise fail for lack of a
    // table.
    VMR_TRY(con.execute_batch("CREATE TABLE IF NOT EXISTS " + std::string(kAlias) +
                              ".schema_version (\nversion BIGINT, name VARCHAR, applied_at VARCHAR)"));
    // A version that cannot be read is an error: taken as 0 it would run
    // every migration again and record each a second time.
    VMR_ASSIGN_OR_RETURN(std::optional<int64_t> recorded, records_schema_version(con));
    const int64_t current = recorded.value_or(0);
    Json::Array applied;
    for (const Migration& m : RECORDS_MIGRATIONS) {
      // With 2 recorded, 1 and 2 are skipped and 3 and 4 run; with 9 recorded, none run.
      if (static_cast<int64_t>(m.version) <= current) continue;
      for (std::string_view schema : RECORDS_SCHEMAS)
        VMR_TRY(con.execute_batch("CREATE SCHEMA IF NOT EXISTS \"" + std::string(schema) + "\""));
      VMR_TRY(con.execute_batch(m.sql));
      // The number is recorded only after the script has succeeded. If the work stops between the
      // two, the next open runs the script again, so each migration must tolerate objects that
      // already exist.
      VMR_TRY(con.execute_batch("INSERT INTO " + std::string(kAlias) + ".schema_version VALUES (" +
                                std::to_string(m.version) + ", " + quote_sql_literal(m.name) +
                                ", strftime(now()::TIMESTAMP, '%Y-%m-%dT%H:%M:%SZ'))"));
      log_line("velmora migration " + std::to_string(m.version) + " " + std::string(m.name) + " applied");
      applied.push_back(Json(m.name));
    }
    // Read back from the store, not taken from the list above, so a store already at 9 reports 9.
    VMR_ASSIGN_OR_RETURN(std::optional<int64_t> version, records_schema_version(con));
    return std::make_pair(std::move(applied), version.value_or(0));
  };
  auto applied = run();
  if (!applied.ok()) {
    log_line("records store: migration failed: " + applied.message());
    fail(status, applied.message());
    return status;
  }
  // A failure here is only logged and `ok` still becomes true, since the indexes affect speed and
  // not results.
  if (Status indexed = con.execute_batch(kIndexes); !indexed.ok())
    log_line("records store: indexes not made (lookups scan instead): " + indexed.message());
  auto mode = records_journal_mode(join_path(directory, "records.sqlite"));
  status.set("applied", Json(std::move(applied->first)));
  status.set("journal_mode", mode ? Json(*mode) : Json());
  status.set("ok", Json(true));
  status.set("schema_version", Json(static_cast<long long>(applied->second)));
  return status;
}

// For namespaces other than the records namespace. It creates the three log tables without reading
// or writing schema_version, so the status carries no `applied`, `journal_mode` or
// `schema_version`, and the indexes are not made here.
Json attach_records_oplog(const Connection& con, const std::string& directory) {
  Json status = attach_records_store(con, directory);
  if (failed(status)) return status;
  if (Status st = con.execute_batch(kOplog); st.ok()) {
    status.set("ok", Json(true));
  } else {
    fail(status, st.message());
  }
  return status;
}

}  // namespace vmr::data
