#include "http/service_info.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "http/route_stats.h"
#include "limits/limits.h"
#include "process/dispatcher.h"
#include "engine/extensions.h"
#include "ns/namespace.h"
#include "pressure/gate.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::data {

std::chrono::steady_clock::time_point service_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

uint64_t uptime_s() {
  auto d = std::chrono::steady_clock::now() - service_start();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

namespace {

// The parts of the health body that change only with the main database's
// published facts, rendered again only when a guard publishes new ones (the
// facts held keep their address from being reused): `"db":...,"duckdb":...`
// and the spatial status. Kept per thread, so no lock is shared for them.
struct FactsText {
  std::shared_ptr<const DatabaseFacts> facts;
  std::string db_and_engine;
  std::string spatial;
};

void render_facts(const DatabaseFacts* facts, FactsText& out) {
  // The engine's version comes from the library itself ("select version()"
  // reads the same text).
  const char* version = facts ? duckdb_library_version() : nullptr;
  out.db_and_engine = "\"db\":";
  write_json_string(facts ? utf8_lossy(facts->path) : std::string(), out.db_and_engine);
  out.db_and_engine += ",\"duckdb\":";
  write_json_string(version ? version : "unknown", out.db_and_engine);
  out.spatial.clear();
  write_json_value(facts ? facts->spatial.to_json() : Json(), out.spatial);
}

}  // namespace

void write_health_json(const FrontState& state, std::string& out) {
  // Read without the database's lock, so health answers while a command or
  // a query holds it: the path and spatial status as last published by a
  // guard (they change only with `open`).
  std::shared_ptr<const DatabaseFacts> facts;
  if (const SharedDatabase& main = state.registry->main(); main && !main->is_poisoned()) facts = main->facts();
  thread_local FactsText cached;
  if (cached.db_and_engine.empty() || cached.facts != facts) {
    render_facts(facts.get(), cached);
    cached.facts = std::move(facts);
  }
  // The SQLite store's status is recorded once, by the first open (it then
  // names a loaded extension or an error), and never changes after that.
  thread_local std::string sqlite_text;
  std::string sqlite_now;
  if (sqlite_text.empty()) {
    ExtensionStatus sqlite = sqlite_store_status();
    write_json_value(sqlite.to_json(), sqlite_now);
    if (sqlite.loaded || sqlite.error) sqlite_text = sqlite_now;
  }
  const std::optional<std::string>& root = state.registry->data_root();
  // The namespace names as a JSON array, rendered again only when they
  // change; kept per thread like the facts.
  thread_local std::vector<std::string> names_held;
  thread_local std::string names_text;
  std::vector<std::string> names = list_namespace_names(*state.registry);
  if (names_text.empty() || names != names_held) {
    names_text.clear();
    names_text += '[';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) names_text += ',';
      write_json_string(names[i], names_text);
    }
    names_text += ']';
    names_held = std::move(names);
  }
  // The keys in ascending byte order, as the writer orders an object's.
  out += "{\"auth\":";
  if (state.auth_status_text.empty()) {
    write_json_value(state.access->status_json(), out);
  } else {
    out += state.auth_status_text;
  }
  out += ',';
  out += cached.db_and_engine;
  out += ",\"namespaces\":";
  out += names_text;
  out += ",\"namespaces_dir\":";
  if (root) {
    write_json_string(utf8_lossy(join_path(*root, "namespaces")), out);
  } else {
    out += "null";
  }
  out += ",\"service\":\"vmr-data\",\"spatial\":";
  out += cached.spatial;
  out += ",\"sqlite\":";
  out += sqlite_text.empty() ? sqlite_now : sqlite_text;
  out += ",\"uptime_s\":";
  out += std::to_string(uptime_s());
  static const std::string version = [] {
    std::string text = ",\"version\":";
    write_json_string(kSidecarVersion, text);
    return text;
  }();
  out += version;
  out += state.access->writes_allowed() ? ",\"writes\":true}" : ",\"writes\":false}";
}

Json status_json(const FrontState& state) {
  std::vector<std::string> names = list_namespace_names(*state.registry);
  std::string detail;
  if (names.empty()) {
    detail = "no namespaces";
  } else {
    detail = std::to_string(names.size()) + " namespace" + (names.size() == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) detail += ", ";
      detail += names[i];
    }
  }
  const AccessConfig& a = *state.access;
  Json out = Json::object();
  out.set("detail", detail);
  out.set("lan", a.lan);
  out.set("limits", limits_json());
  out.set("managed", a.managed);
  out.set("ok", true);
  out.set("pid", static_cast<uint64_t>(::getpid()));
  out.set("port", static_cast<uint64_t>(a.port));
  out.set("root", a.data_root ? Json(utf8_lossy(*a.data_root)) : Json());
  out.set("service", "data");
  out.set("uptime_s", uptime_s());
  out.set("version", kSidecarVersion);
  out.set("writes", a.writes_allowed());
  return out;
}

Json stats_json(const FrontState& state) {
  // The statistics lock is held while the rest of the body is read (lock
  // order: statistics, then registry, then a gate).
  return with_route_stats([&](RouteStats* stats) {
    Json out = Json::object();
    if (stats) {
      out.set("query", route_stats_json(stats->classes[0]));
      out.set("tile", route_stats_json(stats->classes[1]));
      out.set("last_error", stats->last_error ? Json(*stats->last_error) : Json());
    } else {
      out.set("query", Json());
      out.set("tile", Json());
      out.set("last_error", "the stats lock is poisoned");
    }
    Json http = Json::object();
    http.set("concurrency", REQUEST_GATE.max());
    http.set("in_flight", REQUEST_GATE.in_flight());
    http.set("refused", REQUEST_GATE.refused());
    http.set("socket_cap", CONNECTION_GATE.max());
    http.set("sockets_refused", CONNECTION_GATE.refused());
    out.set("http", std::move(http));
    out.set("namespaces", namespace_summaries(*state.registry));
    out.set("service", "vmr-data");
    out.set("uptime_s", uptime_s());
    out.set("version", kSidecarVersion);
    return out;
  });
}

}  // namespace vmr::data
