#include "process/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include "engine/engine_memory.h"
#include "engine/lockdown.h"
#include "limits/limits.h"
#include "limits/time_limits.h"
#include "output/result_stream.h"
#include "process/channel.h"
#include "process/dispatcher.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/tcp.h"

namespace vmr::data {

namespace fs = std::filesystem;

std::string usage_text() {
  return "usage: vmr-data serve [db-file|data-root] [--port N] [--managed who] [--lan [--lan-write]] "
         "[--grants <file>] [--origin <origin>]… [--memory-limit 4GB]\n"
         "with no path: $VELMORA_ROOT/data — this OS user's own Velmora root";
}

namespace {

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The data root holds the token file and the lock that points to it, so
// the directories created for it are this user's only (0700).
Status make_dirs(const fs::path& p) { return vmr::create_dirs(p.string(), 0700); }

}  // namespace

Result<ServeConfig> parse_serve_args(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "serve") return make_error(usage_text());
  ServeConfig cfg;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* missing) -> Result<std::string> {
      if (i + 1 >= args.size()) return make_error(missing);
      return args[++i];
    };
    if (a == "--port") {
      if (i + 1 >= args.size()) return make_error("--port needs a number");
      Result<uint16_t> port = vmr::parse_port(args[++i]);
      if (!port.ok()) return make_error("--port: " + port.message());
      cfg.port = *port;
    } else if (a == "--managed") {
      VMR_ASSIGN_OR_RETURN(cfg.managed, value("--managed needs reader, systemd or cli"));
    } else if (a == "--lan") {
      cfg.lan = true;
    } else if (a == "--lan-write") {
      cfg.lan_write = true;
    } else if (a == "--grants") {
      VMR_ASSIGN_OR_RETURN(std::string v, value("--grants needs a path"));
      cfg.grants = v;
    } else if (a == "--origin") {
      VMR_ASSIGN_OR_RETURN(std::string v, value("--origin needs an origin"));
      cfg.origins.push_back(v);
    } else if (a == "--memory-limit") {
      VMR_ASSIGN_OR_RETURN(std::string v, value("--memory-limit needs a size"));
      auto size = parse_size(v);
      if (!size) return make_error("--memory-limit: `" + v + "` is not a size like 4GB");
      set_memory_limit_override(*size);
    } else if (a.rfind("--", 0) == 0) {
      return make_error("unknown flag " + a);
    } else {
      cfg.path = a;
    }
  }
  if (cfg.lan_write && !cfg.lan) return make_error("--lan-write means nothing without --lan");
  if ((cfg.lan_write || cfg.lan || !cfg.origins.empty()) && !cfg.port) {
    return make_error("--lan and --origin are the HTTP front's, so they need --port");
  }
  return cfg;
}

Status resolve_serve_path(ServeConfig& cfg) {
  if (cfg.path.empty()) {
    VMR_ASSIGN_OR_RETURN(std::string root, resolve_user_root());
    cfg.path = (fs::path(root) / "data").string();
    VMR_TRY(make_dirs(fs::path(cfg.path) / "namespaces"));
  } else if (is_dir(cfg.path) && fs::path(cfg.path).filename() == "data") {
    VMR_TRY(make_dirs(fs::path(cfg.path) / "namespaces"));
  }
  if (is_dir(cfg.path)) {
    if (is_dir((fs::path(cfg.path) / "namespaces").string())) {
      cfg.data_root_mode = true;
    } else {
      cfg.path = (fs::path(cfg.path) / "default.duckdb").string();
    }
  }
  cfg.path = utf8_lossy(cfg.path);
  return Status();
}

namespace {

// The spill base directory: `tmp` in the data root, else `tmp` beside the
// database file; none for ":memory:" and a path without a directory part.
std::optional<std::string> spill_base_for(const ServeConfig& cfg) {
  if (cfg.data_root_mode) return (fs::path(cfg.path) / "tmp").string();
  if (cfg.path == ":memory:") return std::nullopt;
  fs::path p(cfg.path);
  if (!p.has_relative_path()) return std::nullopt;  // a file-system root
  fs::path parent = p.parent_path();
  if (parent.empty()) {
    std::error_code ec;
    parent = fs::current_path(ec);
  }
  return (parent / "tmp").string();
}

[[noreturn]] void fail(const std::string& message) {
  remove_own_spill_dirs();
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void exit_now(int status) {
  remove_own_spill_dirs();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int run_service(int argc, char** argv, ServiceHooks hooks) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_serve_args(args);
  if (!parsed.ok()) fail(parsed.message());
  if (Status s = load_time_limits(); !s.ok()) fail(s.message());
  ServiceContext ctx;
  ctx.config = std::move(parsed).value();
  if (Status s = resolve_serve_path(ctx.config); !s.ok()) fail(s.message());
  ByteBuffer::set_keep_limit(kept_reply_bytes());

  if (Status s = check_engine_library(); !s.ok()) fail(s.message());
  limit_engine_working_memory(engine_working_bytes());

  // The spill base, the main database, the engine version and the spatial
  // extension's status.
  if (auto base = spill_base_for(ctx.config)) set_spill_base_dir(*base);
  ctx.main_db_path = ctx.config.data_root_mode ? ":memory:" : ctx.config.path;
  // A database served on its own to other applications (grants) or to the
  // network is locked down like a namespace: its SQL reaches its own file,
  // write-ahead log and spill directory and writes no files. Standard input
  // runs on the same connection, so it is locked down with it. Its spill
  // directory is its own, not the shared `tmp` beside the file.
  const bool lock_down = !ctx.config.data_root_mode && ctx.config.port && (ctx.config.grants || ctx.config.lan);
  const std::string own_spill =
      lock_down && ctx.main_db_path != ":memory:" ? "db-" + fs::path(ctx.main_db_path).filename().string() : "";
  auto opened = open_database(ctx.main_db_path, own_spill);
  if (!opened.ok()) fail(opened.message());
  std::string version = duckdb_version(opened->connection);
  Json spatial = opened->spatial.to_json();
  if (lock_down) {
    if (Status st = lock_down_to_own_files(opened->connection, ctx.main_db_path); !st.ok()) fail(st.message());
  }
  ctx.collections = std::move(hooks.collections);
  ctx.main = Database::create(std::move(opened->connection), ctx.main_db_path, std::move(opened->spatial),
                              ctx.collections);
  if (lock_down) {
    if (auto guard = ctx.main->lock(); guard.ok()) (*guard)->file_writes_refused = true;
    log_line("served over HTTP with " + std::string(ctx.config.lan ? "--lan" : "grants") + ": SQL on " +
             ctx.main_db_path + ", standard input included, reaches only its own file, write-ahead log and spill directory "
             "and writes no files");
  }
  ctx.main->start_warm_up("database " + ctx.main_db_path);

  // The namespace registry and its names, through the hook the program
  // installs (without one, a single database file lists only `default`).
  std::vector<std::string> names;
  if (hooks.build_registry) {
    auto r = hooks.build_registry(ctx);
    if (!r.ok()) fail(r.message());
    names = std::move(r).value();
  } else if (!ctx.config.data_root_mode) {
    names.push_back("default");
  }

  // The HTTP front, when --port is given, through the hook the program
  // installs; it fills the ready event's http fields.
  Json ready = Json::object();
  ready.set("http_auth", Json());
  ready.set("http_port", Json());
  ready.set("http_token", Json());
  bool http_running = false;
  if (ctx.config.port) {
    if (!hooks.start_http) fail("this build has no HTTP front");
    auto info = hooks.start_http(ctx);
    if (!info.ok()) fail(info.message());
    ready.set("http_auth", info->http_auth);
    ready.set("http_port", static_cast<uint64_t>(info->http_port));
    ready.set("http_token", info->http_token);
    http_running = true;
  }

  // The ready event.
  ready.set("data_root", ctx.config.data_root_mode ? Json(ctx.config.path) : Json());
  ready.set("db", ctx.main_db_path);
  ready.set("duckdb", version);
  ready.set("event", "ready");
  ready.set("limits", limits_json());
  ready.set("namespaces", strings_to_json_array(names));
  ready.set("sidecar", kSidecarVersion);
  ready.set("spatial", std::move(spatial));
  write_reply_line(ready);

  // The command channel. Lines may be of any length; each is handled
  // before the next is read.
  char* raw = nullptr;
  size_t cap = 0;
  try {
    for (;;) {
      errno = 0;
      ssize_t n = ::getline(&raw, &cap, stdin);
      if (n < 0) {
        if (std::ferror(stdin)) fail(std::string("could not read standard input: ") + std::strerror(errno));
        break;
      }
      std::string_view line(raw, static_cast<size_t>(n));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (handle_command_line(ctx.main, line)) {
        if (http_running && hooks.remove_files) hooks.remove_files();
        exit_now(0);
      }
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::free(raw);

  // End of input.
  if (http_running) {
    log_line("stdin closed; the http front keeps serving");
    if (hooks.wait_http) hooks.wait_http();
    if (hooks.remove_files) hooks.remove_files();
  }
  exit_now(0);
}

}  // namespace vmr::data
