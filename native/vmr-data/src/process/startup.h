// Process entry and start-up of `vmr_data serve`, up to the hand-over to the
// command channel.
//
// The namespace registry and the HTTP front live in other areas that link
// this one, so start-up reaches them only through ServiceHooks, which
// main.cpp fills in, with the collections area's loader. SEAM: the registry
// hook builds the NamespaceRegistry (data-root or single-file) and lists its
// names; the HTTP hooks bind the listener, build the access configuration,
// start the front thread and add the `http_*` fields of the ready event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

struct ServeConfig {
  std::string path;
  bool data_root_mode = false;
  std::optional<uint16_t> port;
  std::string managed = "cli";
  bool lan = false;
  bool lan_write = false;
  std::optional<std::string> grants;
  std::vector<std::string> origins;
};

// The usage text (two lines joined by one newline).
std::string usage_text();
// Parses the whole argument vector (args[0] is the program); sets the
// memory-limit override as a side effect.
Result<ServeConfig> parse_serve_args(const std::vector<std::string>& args);
// Path resolution: data-root mode or single-file mode, creating `namespaces`.
Status resolve_serve_path(ServeConfig& config);

// What start-up hands the hooks and the command channel.
struct ServiceContext {
  ServeConfig config;
  std::string main_db_path;  // ":memory:" in data-root mode
  SharedDatabase main;
  // ServiceHooks::collections: every Database the service opens carries it.
  CollectionsLoader collections;
};

// The fields of the ready event that the HTTP front contributes.
struct HttpStartInfo {
  Json http_auth;   // AccessConfig::status_json
  uint16_t http_port = 0;
  std::string http_token;
};

struct ServiceHooks {
  // The collections area's loader, handed to the main Database and through
  // ServiceContext to the namespaces the registry opens.
  CollectionsLoader collections;
  // SEAM (namespaces): build the registry from ctx and return its sorted
  // names. Unset: ["default"] in single-file mode, [] in data-root mode.
  std::function<Result<std::vector<std::string>>(ServiceContext& ctx)> build_registry;
  // SEAM (HTTP front): only called when --port is given. Binds, builds the
  // access configuration (lock and token files), starts the front thread.
  std::function<Result<HttpStartInfo>(ServiceContext& ctx)> start_http;
  // Removes the lock and token files (close and end of input).
  std::function<void()> remove_files;
  // Blocks until the HTTP front thread ends (end of input with a front).
  std::function<void()> wait_http;
};

// Runs the whole program; returns the exit status.
int run_service(int argc, char** argv, ServiceHooks hooks);

}  // namespace vmr::data
