// Throughput of the records store: applying a batch from another device,
// exporting the log, tracked writes one at a time; the newest-stamp and
// next-sequence reads of an existing data root's log (`reads`, which
// bench/records/http_write.py runs at each log size); and the floor: the same
// statements the merge issues for a batch, run directly on SQLite through its
// C API with prepared statements in one transaction.
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vmr/common/json.h"

#include "engine/database.h"
#include "ns/namespace.h"
#include "sync/apply.h"
#include "sync/device_key.h"
#include "sync/export.h"
#include "sync/oplog.h"
#include "sync/tracked.h"

using namespace vmr::data;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds this thread has used: on a shared, loaded machine a steadier
// figure than the wall clock (waits for the disk are not in it).
static double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The writing devices of the batches, keys of the form every device writes.
static const std::string kRemote(64, 'a');
static const std::string kPeer(64, 'b');

// `count` upserts of rows p<from>... with seq from `seq0` + 1 and stamps
// after `stamp0`.
static std::string batch(const std::string& device, int from, int count, int seq0 = -1, int stamp0 = 1000000) {
  std::string body;
  char hlc[32];
  if (seq0 < 0) seq0 = from;
  for (int i = from; i < from + count; ++i) {
    std::snprintf(hlc, sizeof hlc, "%013d-00000", stamp0 + seq0 + (i - from));
    body += "{\"columns\":{\"display_name\":\"Name " + std::to_string(i) + "\",\"family_name\":\"F" +
            std::to_string(i) + "\",\"given_name\":\"G" + std::to_string(i) + "\"},\"device_key\":\"" + device +
            "\",\"hlc\":\"" + hlc + "\",\"op\":\"upsert\",\"pk\":\"p" + std::to_string(i) + "\",\"seq\":" +
            std::to_string(seq0 + (i - from) + 1) + ",\"table_name\":\"contacts_person\"}\n";
  }
  return body;
}

static SharedDatabase open_store(const std::string& root, std::shared_ptr<NamespaceRegistry>& keep) {
  std::filesystem::create_directories(root + "/namespaces/velmora");
  auto main = open_database(":memory:");
  if (!main.ok()) std::abort();
  keep = std::make_shared<NamespaceRegistry>(
      root, Database::create(std::move(main->connection), ":memory:", main->spatial, nullptr), nullptr);
  SharedDatabase db = open_namespace(*keep, "velmora");
  if (!db) std::abort();
  return db;
}

// The statements the per-operation merge issues for lww upserts with three
// columns, prepared once and run on SQLite directly in one transaction, with
// the records store's indexes. The first `updates` operations update rows
// stored beforehand (untimed), the rest create rows.
static double sqlite_floor(const std::string& path, int n, int updates, double& cpu_s) {
  // Opened as the merge opens the store: without SQLite's own mutex, the
  // same durability (the default synchronous, WAL).
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE contacts_person (id VARCHAR, kind VARCHAR, display_name VARCHAR, given_name VARCHAR, family_name VARCHAR, org_name VARCHAR, source VARCHAR, source_id VARCHAR, created_at VARCHAR, updated_at VARCHAR);"
      "CREATE TABLE sync_ops (device_key VARCHAR, seq BIGINT, hlc VARCHAR, table_name VARCHAR, pk VARCHAR, op VARCHAR, columns_json VARCHAR, applied_at VARCHAR, PRIMARY KEY (device_key, seq));"
      "CREATE TABLE sync_cells (table_name VARCHAR, pk VARCHAR, column_name VARCHAR, hlc VARCHAR, device_key VARCHAR, PRIMARY KEY (table_name, pk, column_name));"
      "CREATE INDEX contacts_person_id ON contacts_person (id);"
      "CREATE INDEX sync_ops_hlc ON sync_ops (hlc);";
  sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
  const char* sql[] = {
      "SELECT count(*) FROM sync_ops WHERE device_key = ? AND seq = ?",
      "SELECT column_name, hlc, device_key FROM sync_cells WHERE table_name = ? AND pk = ?",
      "SELECT count(*) FROM contacts_person WHERE id = ?",
      "INSERT INTO contacts_person (id, display_name, family_name, given_name) VALUES (?, ?, ?, ?)",
      "INSERT INTO sync_cells VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?), (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
      "INSERT INTO sync_ops VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      "UPDATE contacts_person SET display_name = ?, family_name = ?, given_name = ? WHERE id = ?",
      "UPDATE sync_cells SET hlc = ?, device_key = ? WHERE table_name = ? AND pk = ? AND column_name IN (?, ?, ?, ?)",
  };
  const int kStatements = 8;
  std::vector<sqlite3_stmt*> st(kStatements);
  for (int i = 0; i < kStatements; ++i) sqlite3_prepare_v2(db, sql[i], -1, &st[i], nullptr);
  auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto run = [](sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  };
  // The texts the batch carries: its stamp, its values, and the log's
  // columns as the compact JSON the service stores.
  auto one = [&](int i, int seq, bool update) {
    const std::string num = std::to_string(i), pk = "p" + num;
    char hlc_text[32];
    std::snprintf(hlc_text, sizeof hlc_text, "%013d-00000", 1000000 + seq - 1);
    const std::string hlc = hlc_text, name = "Name " + num, family = "F" + num, given = "G" + num;
    const std::string columns =
        "{\"display_name\":\"" + name + "\",\"family_name\":\"" + family + "\",\"given_name\":\"" + given + "\"}";
    text(st[0], 1, kRemote), sqlite3_bind_int64(st[0], 2, seq);
    run(st[0]);
    text(st[1], 1, "contacts_person"), text(st[1], 2, pk);
    run(st[1]);
    text(st[2], 1, pk);
    run(st[2]);
    if (update) {
      text(st[6], 1, name), text(st[6], 2, family), text(st[6], 3, given), text(st[6], 4, pk);
      run(st[6]);
      int at = 1;
      for (const std::string& v : {hlc, kRemote, std::string("contacts_person"), pk,
                                   std::string("__live"), std::string("display_name"), std::string("family_name"),
                                   std::string("given_name")})
        text(st[7], at++, v);
      run(st[7]);
    } else {
      text(st[3], 1, pk), text(st[3], 2, name), text(st[3], 3, family), text(st[3], 4, given);
      run(st[3]);
      int at = 1;
      for (const char* col : {"__live", "display_name", "family_name", "given_name"})
        for (const std::string& v : {std::string("contacts_person"), pk, std::string(col), hlc, kRemote})
          text(st[4], at++, v);
      run(st[4]);
    }
    text(st[5], 1, kRemote), sqlite3_bind_int64(st[5], 2, seq), text(st[5], 3, hlc),
        text(st[5], 4, "contacts_person"), text(st[5], 5, pk), text(st[5], 6, "upsert"),
        text(st[5], 7, columns), text(st[5], 8, "2026-01-01T00:00:00Z");
    run(st[5]);
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < updates; ++i) one(i, i + 1, false);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  const double c0 = thread_cpu_seconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) one(i, updates + i + 1, i < updates);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double s = seconds_since(t0);
  cpu_s = thread_cpu_seconds() - c0;
  for (auto* x : st) sqlite3_finalize(x);
  sqlite3_close(db);
  return s;
}

// `reads <data root> [n]`: the newest-stamp and next-sequence reads on the
// records namespace of an existing data root (its log as it stands), as the
// service runs them: outside a transaction, and inside one (as a collection
// write reads the next sequence). Median of n reads each, after one untimed.
static int time_reads(const std::string& data_root, int n) {
  auto main_db = open_database(":memory:");
  if (!main_db.ok()) return 1;
  auto registry = std::make_shared<NamespaceRegistry>(
      data_root, Database::create(std::move(main_db->connection), ":memory:", main_db->spatial, nullptr), nullptr);
  SharedDatabase db = open_namespace(*registry, "velmora");
  if (!db) return 1;
  auto key = load_or_create_device_key(data_root + "/namespaces/velmora");
  if (!key.ok()) return 1;
  auto guard = db->lock();
  if (!guard.ok()) return 1;
  StoreSession session(guard->connection());
  auto median_ms = [&](auto read) {
    std::vector<double> t;
    if (!read()) return -1.0;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      if (!read()) return -1.0;
      t.push_back(seconds_since(t0) * 1e3);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  auto hlc = [&] { return max_op_hlc(session).ok(); };
  auto seq = [&] { return next_op_seq(session, *key).ok(); };
  const double hlc_ms = median_ms(hlc), seq_ms = median_ms(seq);
  if (!guard->connection().execute_batch("BEGIN TRANSACTION").ok()) return 1;
  const double hlc_tx_ms = median_ms(hlc), seq_tx_ms = median_ms(seq);
  (void)guard->connection().execute_batch("ROLLBACK");
  std::printf("reads newest_stamp=%.3f next_seq=%.3f in_transaction_newest_stamp=%.3f in_transaction_next_seq=%.3f\n",
              hlc_ms, seq_ms, hlc_tx_ms, seq_tx_ms);
  return hlc_ms < 0 || seq_ms < 0 || hlc_tx_ms < 0 || seq_tx_ms < 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 2 && std::string(argv[1]) == "reads") return time_reads(argv[2], argc > 3 ? std::atoi(argv[3]) : 200);
  const int export_n = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int writes_n = argc > 3 ? std::atoi(argv[3]) : 500;
  char tmpl[] = "/tmp/vmr-bench-records-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);

  // Batches of new rows, and batches half of which update stored rows.
  std::vector<int> sizes;
  for (const char* p = argc > 1 ? argv[1] : "2000,20000,100000"; *p;) {
    sizes.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  double first_per_op = 0;
  // Each case runs `reps` times (VMR_BENCH_REPS, default 4) on fresh files;
  // the best run of each side counts, so a burst of load on the shared
  // machine does not decide a ratio. The service and the floor take turns
  // going first: opening a store launches the engine's threads, and the
  // engine then hands every free page of the process heap back to the
  // system (malloc_trim), so whichever side runs right after the open pays a
  // page fault for every page it allocates; the other side finds the pages
  // the first one freed. Alternating gives each side runs in both positions.
  const char* reps_env = std::getenv("VMR_BENCH_REPS");
  const int reps = std::max(1, reps_env ? std::atoi(reps_env) : 4);
  for (int n : sizes) {
    for (bool half : {false, true}) {
      double apply_s = 1e30, apply_cpu = 1e30, floor_s = 1e30, floor_cpu = 1e30;
      for (int rep = 0; rep < reps; ++rep) {
        const std::string dir =
            root + "/apply-" + std::to_string(n) + (half ? "-half-" : "-") + std::to_string(rep);
        std::shared_ptr<NamespaceRegistry> registry;
        SharedDatabase db = open_store(dir, registry);
        const int stored = half ? n / 2 : 0;
        if (stored > 0 && !apply_sync_batch(db, batch(kRemote, 0, stored), nullptr).ok()) return 1;
        // Updates of the stored rows (later stamps), then new rows.
        const std::string body =
            batch(kRemote, 0, stored, stored, 1000000) + batch(kRemote, stored, n - stored, n, 1000000);
        auto service = [&]() -> bool {
          auto t0 = Clock::now();
          const double c0 = thread_cpu_seconds();
          auto report = apply_sync_batch(db, body, nullptr);
          apply_s = std::min(apply_s, seconds_since(t0));
          apply_cpu = std::min(apply_cpu, thread_cpu_seconds() - c0);
          if (!report.ok() || report->find("applied")->as_int() != n) {
            std::fprintf(stderr, "apply: %s\n",
                         report.ok() ? to_json_text(*report).c_str() : report.message().c_str());
            return false;
          }
          return true;
        };
        auto floor = [&] {
          double cpu = 0;
          floor_s = std::min(floor_s, sqlite_floor(dir + "/floor.sqlite", n, stored, cpu));
          floor_cpu = std::min(floor_cpu, cpu);
        };
        if (rep % 2 == 0) {
          if (!service()) return 1;
          floor();
        } else {
          floor();
          if (!service()) return 1;
        }
        db.reset();
        registry.reset();
        std::filesystem::remove_all(dir);
      }
      if (!half && first_per_op == 0) first_per_op = apply_s / n;
      std::printf("apply %d contacts upserts%s: %.0f ops/s (%.3f s); sqlite per-operation floor %.0f ops/s (%.3f s); "
                  "ratio %.2fx; per op %.2fx that at %d; thread CPU %.3f s vs %.3f s, ratio %.2fx\n",
                  n, half ? " (half updating stored rows)" : "", n / apply_s, apply_s, n / floor_s, floor_s,
                  apply_s / floor_s, (apply_s / n) / first_per_op, sizes.front(), apply_cpu, floor_cpu,
                  apply_cpu / floor_cpu);
    }
  }

  // The fixed share of an apply call once the store is large: bodies of at
  // most 256 KiB (what peer sync sends) against a log, rows and cells of
  // 100,000 operations.
  {
    const int logged = 100000;
    std::shared_ptr<NamespaceRegistry> registry;
    SharedDatabase db = open_store(root + "/push", registry);
    {
      auto guard = db->lock();
      const std::string n = std::to_string(logged);
      vmr::Status filled = guard->connection().execute_batch(
          "INSERT INTO records.sync_ops SELECT 'remote', i + 1, printf('%013d-00000', 1000000 + i), "
          "'contacts_person', 'p' || i, 'upsert', '{\"display_name\":\"Name ' || i || '\"}', "
          "'2026-01-01T00:00:00Z' FROM range(" + n + ") t(i);"
          "INSERT INTO records.contacts_person (id, display_name) SELECT 'p' || i, 'Name ' || i FROM range(" + n +
          ") t(i);"
          "INSERT INTO records.sync_cells SELECT 'contacts_person', 'p' || i, c, printf('%013d-00000', 1000000 + i), "
          "'remote' FROM range(" + n + ") t(i), (VALUES ('__live'), ('display_name')) v(c)");
      if (!filled.ok()) {
        std::fprintf(stderr, "fill: %s\n", filled.message().c_str());
        return 1;
      }
    }
    const int rounds = 8;
    int per_body = 0;
    while (batch(kPeer, 0, per_body + 1, 0, 3000000).size() <= 262144) ++per_body;
    double total_s = 0, best_s = 1e30;
    for (int r = 0; r < rounds; ++r) {
      const int from = logged + r * per_body;
      const std::string body = batch(kPeer, from, per_body, r * per_body, 3000000);
      auto t1 = Clock::now();
      auto report = apply_sync_batch(db, body, nullptr);
      total_s += seconds_since(t1);
      best_s = std::min(best_s, seconds_since(t1));
      if (!report.ok() || report->find("applied")->as_int() != per_body) return 1;
    }
    std::printf("apply of a 256 KiB body (%d ops) on a log of %d ops: %.1f ms per apply, best %.1f ms (%.0f ops/s)\n",
                per_body, logged, total_s / rounds * 1e3, best_s * 1e3, rounds * per_body / total_s);
    // Small bodies through each merge path, on the same store: where the
    // set-based one starts to win.
    int next = logged + rounds * per_body, next_seq = rounds * per_body;
    for (int size : {1, 4, 16, 48}) {
      double per_path[2] = {0, 0};
      const int calls = 20;
      for (int p = 0; p < 2; ++p) {
        const BatchMergePath path = p == 0 ? BatchMergePath::per_operation : BatchMergePath::set_based;
        for (int r = 0; r < calls; ++r) {
          const std::string body = batch(kPeer, next, size, next_seq, 3000000);
          next += size, next_seq += size;
          auto t1 = Clock::now();
          auto report = apply_sync_batch(db, body, nullptr, path);
          per_path[p] += seconds_since(t1);
          if (!report.ok() || report->find("applied")->as_int() != size) return 1;
        }
      }
      std::printf("apply of %d ops on that store: one at a time %.2f ms, set-based %.2f ms per apply\n", size,
                  per_path[0] / calls * 1e3, per_path[1] / calls * 1e3);
    }
    db.reset();
    registry.reset();
  }

  // Tracked writes on a fresh store, so the figure is not that of a big log.
  std::shared_ptr<NamespaceRegistry> writes_registry;
  SharedDatabase writes_db = open_store(root + "/writes", writes_registry);
  auto t0 = Clock::now();
  for (int i = 0; i < writes_n; ++i) {
    auto r = write_tracked_record(writes_db, "contacts_person",
                                  vmr::parse_json_text("{\"id\":\"w" + std::to_string(i) +
                                                       "\",\"columns\":{\"display_name\":\"x\"}}").value());
    if (!r.ok()) return 1;
  }
  double writes_s = seconds_since(t0);
  const double fresh_rate = writes_n / writes_s;
  std::printf("tracked writes one at a time: %.0f writes/s (%d in %.2f s)\n", writes_n / writes_s, writes_n, writes_s);

  // The export reads the log only: fill it in bulk, then time the export.
  std::shared_ptr<NamespaceRegistry> export_registry;
  SharedDatabase export_db = open_store(root + "/export", export_registry);
  {
    auto guard = export_db->lock();
    vmr::Status filled = guard->connection().execute_batch(
        "INSERT INTO records.sync_ops SELECT 'remote', i + 1, printf('%013d-00000', 1000000 + i), "
        "'contacts_person', 'p' || i, 'upsert', "
        "'{\"display_name\":\"Name ' || i || '\",\"family_name\":\"F' || i || '\",\"given_name\":\"G' || i || '\"}', "
        "'2026-01-01T00:00:00Z' FROM range(" + std::to_string(export_n) + ") t(i)");
    if (!filled.ok()) {
      std::fprintf(stderr, "fill: %s\n", filled.message().c_str());
      return 1;
    }
  }
  t0 = Clock::now();
  auto exported = export_sync_ops(export_db, "");
  double export_s = seconds_since(t0);
  if (!exported.ok()) return 1;
  std::printf("export %d ops as NDJSON: %.0f ops/s (%.2f s, %zu bytes)\n", export_n, export_n / export_s, export_s,
              exported->size());

  // Tracked writes once the log is long: half of it another device's, half
  // this device's own, so both the newest-stamp read and the next-sequence
  // read meet a big log.
  {
    auto key = load_or_create_device_key(root + "/export/namespaces/velmora");
    if (!key.ok()) return 1;
    auto guard = export_db->lock();
    vmr::Status filled = guard->connection().execute_batch(
        "INSERT INTO records.sync_ops SELECT '" + *key + "', i + 1, printf('%013d-00000', 2000000 + i), "
        "'contacts_person', 'p' || i, 'upsert', '{}', '2026-01-01T00:00:00Z' FROM range(" +
        std::to_string(export_n) + ") t(i)");
    if (!filled.ok()) return 1;
  }
  {
    auto key = load_or_create_device_key(root + "/export/namespaces/velmora");
    auto guard = export_db->lock();
    StoreSession session(guard->connection());
    const int reads = 20;
    t0 = Clock::now();
    for (int i = 0; i < reads; ++i) (void)max_op_hlc(session);
    double hlc_s = seconds_since(t0) / reads;
    t0 = Clock::now();
    for (int i = 0; i < reads; ++i) (void)next_op_seq(session, *key);
    double seq_s = seconds_since(t0) / reads;
    std::printf("on a log of %d ops: newest-stamp read %.2f ms, next-sequence read %.2f ms\n", 2 * export_n,
                hlc_s * 1e3, seq_s * 1e3);
  }
  t0 = Clock::now();
  for (int i = 0; i < writes_n; ++i) {
    auto r = write_tracked_record(export_db, "contacts_person",
                                  vmr::parse_json_text("{\"id\":\"w" + std::to_string(i) +
                                                       "\",\"columns\":{\"display_name\":\"x\"}}").value());
    if (!r.ok()) return 1;
  }
  writes_s = seconds_since(t0);
  std::printf("tracked writes one at a time on a log of %d ops: %.0f writes/s (%d in %.2f s); %.2fx the fresh store's\n",
              2 * export_n, writes_n / writes_s, writes_n, writes_s, (writes_n / writes_s) / fresh_rate);
  writes_db.reset();
  export_db.reset();
  std::filesystem::remove_all(root);
  return 0;
}
