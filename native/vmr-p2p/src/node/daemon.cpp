/*
 * Starts the daemon from its arguments and runs it in one of two modes. daemon_main parses the
 * flags, loads the time limits, builds the area wiring and then picks run_stdio, which reads
 * commands as JSON lines, or run_service, which takes them through an HTTP listener. Both load the
 * device key, bind the peer endpoint, build one CommandContext and emit the ready event before
 * starting the peer tasks. Commands from either side go through dispatch_command. Stdio mode
 * returns when its input ends, while service mode stays in a sleep loop once it is up.
 */
#include "node/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "runtime/events.h"
#include "runtime/node_state.h"
#include "runtime/runtime.h"
#include "endpoint/endpoint.h"
#include "endpoint/ticket.h"
#include "node/areas.h"
#include "node/commands.h"
#include "node/http_api.h"
#include "node/run_files.h"
#include "peers/admission.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/http_server.h"
#include "vmr/common/tcp.h"
#include "vmr/common/text.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

const std::string& usage_text() {
  static const std::string text =
      "usage: vmr-p2p serve <key-file>                          (stdio, the engine's front)\n"
      "       vmr-p2p serve [root] [--port N] [--managed reader|systemd|cli]  (service)\n"
      "with no path in service mode: $VELMORA_ROOT \xE2\x80\x94 this OS user's own Velmora root";
  return text;
}

// The first argument must be `serve`; the rest may come in any order, and a later value replaces
// an earlier one, so `serve /a /b` keeps /b. Port and managed stay unset unless given, which
// daemon_main relies on to choose the mode.
Result<ServeOptions> parse_serve_args(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "serve") return make_error(usage_text());
  ServeOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port") {
      if (i + 1 >= args.size()) return make_error("--port needs a number");
      // Advancing i here consumes the value, so the loop does not take it for a path next.
      auto p = parse_port(args[++i]);
      if (!p.ok()) return make_error("--port: " + p.error().message);
      o.port = p.value();
    } else if (a == "--managed") {
      if (i + 1 >= args.size()) return make_error("--managed needs reader, systemd or cli");
      o.managed = args[++i];
    } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      return make_error("unknown flag " + a);
    } else {
      o.path = a;
    }
  }
  return o;
}

// A key in a directory named p2p belongs to the root above it: /data/p2p/node.key gives /data. In
// any other directory the key's own directory is the root: /data/keys/node.key gives /data/keys.
std::string root_of_key_file(const std::string& key_file) {
  std::string dir = parent_dir(key_file);
  size_t slash = dir.find_last_of('/');
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (last == "p2p") return parent_dir(dir);
  return dir;
}

namespace {

Result<identity::Seed> load_node_secret_key(const std::string& key_path) {
  // The identity directory sits beside the key file, so /data/p2p/node.key goes with
  // /data/p2p/identity.
  std::string identity_dir = join_path(parent_dir(key_path), "identity");
  VMR_ASSIGN_OR_RETURN(identity::Identity id, identity::load_or_adopt_device_key(key_path, identity_dir));
  return id.key.seed();
}

// <root>/p2p/udp.port: the UDP port this root's peer endpoint was bound to
// last time, as decimal text and a line feed. Peers remember this machine by
// its address, so the next start binds the same port when it is free and
// their remembered tickets stay valid across restarts of both sides.
std::string udp_port_path(const std::string& root) { return join_path(join_path(root, "p2p"), "udp.port"); }

// The remembered port; 0 when none is remembered. A file that cannot be read
// or holds no port is said in a log line and counts as none: the start goes
// on with a port the system chooses.
uint16_t remembered_udp_port(const std::string& root) {
  const std::string path = udp_port_path(root);
  // A missing file is the normal first start, so it returns before anything is logged.
  if (!path_exists(path)) return 0;
  Result<std::string> text = read_file(path);
  // A read failure is carried over as the port's error, so the one branch below logs both kinds.
  Result<uint16_t> port = text.ok() ? parse_port(trim_unicode_space(*text)) : Result<uint16_t>(text.error());
  if (!port.ok()) {
    log_line(path + ": " + port.error().message + "; the peer endpoint takes a port the system chooses");
    return 0;
  }
  return *port;
}

// VMR_P2P_BIND_ADDR (an IP, optionally with a port) places the socket; with
// no port in it, the root's remembered port is tried first.
Result<std::shared_ptr<Endpoint>> bind_endpoint(const identity::Seed& seed, const std::string& root,
                                                const QuicTimes& times) {
  const char* bind = std::getenv("VMR_P2P_BIND_ADDR");
  const uint16_t last = remembered_udp_port(root);
  EndpointLimits limits;
  limits.handshake_timeout_ms = static_cast<uint64_t>(times.handshake.count());
  limits.idle_timeout_ms = static_cast<uint64_t>(times.idle.count());
  limits.keep_alive_ms = static_cast<uint64_t>(times.keep_alive.count());
  limits.stream_silence_ms = static_cast<uint64_t>(times.stream_silence.count());
  limits.dial_stagger_ms = static_cast<uint64_t>(times.dial_stagger.count());
  VMR_ASSIGN_OR_RETURN(auto endpoint, Endpoint::bind(seed, bind ? bind : "", limits, last));
  const uint16_t port = endpoint->port();
  // The file is written only when the port changed. If 40001 was remembered and bound again,
  // nothing is written; if the endpoint got 51234 instead, that replaces it. On a first start last
  // is 0, so the bound port is saved. A failed save is only logged, since the endpoint is already
  // usable.
  if (port != last) {
    Status saved = create_dirs(join_path(root, "p2p"), 0700);
    if (saved.ok()) saved = write_file_atomic(udp_port_path(root), std::to_string(port) + "\n", 0600);
    if (!saved.ok()) log_line(udp_port_path(root) + ": the peer port is not remembered: " + saved.error().message);
  }
  return endpoint;
}

Json ready_event(const Endpoint& ep) {
  Json e = build_endpoint_info(ep.address());
  e.set("event", "ready");
  return e;
}

// The command context of one run, carrying the areas' methods.
CommandContext command_context(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<NodeState> node,
                               const std::shared_ptr<const AreaWiring>& areas) {
  // The last argument is an aliasing shared_ptr: it points at the methods member but shares
  // ownership of the whole AreaWiring, which therefore lives as long as any copy of the context.
  return CommandContext{{std::move(endpoint), std::make_shared<AllowList>(), std::make_shared<PendingRequests>(),
                         std::move(node)},
                        std::shared_ptr<const AreaMethods>(areas, &areas->methods)};
}

void start_peer_tasks(const CommandContext& ctx, const std::shared_ptr<const AreaWiring>& areas) {
  // This copies the context's shared pointers, so peer connections and commands work on the same
  // allow list and pending requests. That is how an `allow` or `reply` command reaches them.
  PeerContext peers{ctx, std::shared_ptr<const PeerHandlers>(areas, &areas->peers)};
  peers.engine_reply_timeout = ctx.node->limits.engine_reply;
  // The task may outlive this function, so it captures peers by value.
  spawn([peers] { accept_peer_connections(peers); });
  if (areas->start_background) areas->start_background(ctx.endpoint, ctx.node);
}

// Ends the process from whichever thread calls it. _exit skips static destructors, so objects that
// other threads may still use are not torn down under them.
[[noreturn]] void exit_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void run_command_task(CommandContext ctx, Json id, std::string method, Json params) {
  Result<Json> outcome = dispatch_command(ctx, method, params);
  // The reply is emitted before the check for close, so the caller gets its answer before the
  // process ends.
  emit_event(make_reply(id, outcome));
  if (outcome.ok() && method == "close") exit_now(0);
}

// One standard-input line; false once the input ended.
Result<bool> read_line(std::string& line) {
  // Bytes read past one line wait here for the next call, with pos marking where the unread part
  // begins. The state is shared and has no lock, so one thread at a time may call this.
  static std::string buf;
  static size_t pos = 0;
  static bool eof = false;
  line.clear();
  while (true) {
    size_t nl = buf.find('\n', pos);
    if (nl != std::string::npos) {
      line.assign(buf, pos, nl - pos);
      pos = nl + 1;
      return true;
    }
    // A last line without a line feed still counts: the input "a\nb" gives a, then b, then false.
    if (eof) {
      if (pos >= buf.size()) return false;
      line.assign(buf, pos, std::string::npos);
      pos = buf.size();
      return true;
    }
    // Consumed bytes are dropped before reading more, so a partial line moves to the front and the
    // buffer does not keep old lines.
    buf.erase(0, pos);
    pos = 0;
    char chunk[8192];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    // At end of input the append below adds nothing, and the next pass hands out whatever is left.
    if (n == 0) eof = true;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

Status run_stdio(const std::string& key_file, const TimeLimits& limits, const std::shared_ptr<const AreaWiring>& areas) {
  auto node = std::make_shared<NodeState>();
  node->root = root_of_key_file(key_file);
  node->key_file = key_file;
  node->limits = limits;
  VMR_ASSIGN_OR_RETURN(identity::Seed seed, load_node_secret_key(key_file));
  VMR_ASSIGN_OR_RETURN(auto endpoint, bind_endpoint(seed, node->root, limits.quic));
  CommandContext ctx = command_context(endpoint, node, areas);
  // Emitted before the peer tasks start, so ready comes ahead of any event they cause.
  emit_event(ready_event(*endpoint));
  start_peer_tasks(ctx, areas);
  // Failing to find the user's root is not fatal here; the fallback is simply left unset.
  if (auto user_root = resolve_user_root(); user_root.ok()) set_records_root_fallback(user_root.value());
  std::string line;
  while (true) {
    VMR_ASSIGN_OR_RETURN(bool more, read_line(line));
    // End of input is a normal end: the ok status goes back to main, which exits with 0 without
    // waiting for commands still running.
    if (!more) return {};
    // Text that is not UTF-8 ends the run with an error, whereas a bad JSON line below only gives
    // an error event and reading goes on.
    if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
    std::string_view text = trim_unicode_space(line);
    if (text.empty()) continue;
    auto parsed = parse_json_text(text);
    if (!parsed.ok()) {
      Json e = Json::object();
      e.set("error", "bad JSON line: " + parsed.error().message);
      e.set("event", "error");
      emit_event(e);
      continue;
    }
    const Json& v = parsed.value();
    // Wrong shapes are not refused here. A missing or non-string method becomes an empty one,
    // which dispatch answers with an error, and that reply goes out like any other.
    Json id = v.is_object() && v.find("id") ? *v.find("id") : Json();
    const Json* m = v.is_object() ? v.find("method") : nullptr;
    std::string method = m && m->is_string() ? m->as_string() : std::string();
    Json params = v.is_object() && v.find("params") ? *v.find("params") : Json::object();
    // Each command gets its own task, so a slow `send` does not keep later lines from being read.
    // Replies can therefore come out of order, and the id is what matches them to their commands.
    spawn([ctx, id = std::move(id), method = std::move(method), params = std::move(params)] {
      run_command_task(ctx, id, method, params);
    });
  }
}

Status run_service(const std::string& root, uint16_t want_port, const std::string& managed,
                   const TimeLimits& limits, const std::shared_ptr<const AreaWiring>& areas) {
  if (Status s = create_dirs(root, 0755); !s.ok()) {
    return make_error("making " + root + "\n\nCaused by:\n    " + s.error().message);
  }
  // The listener comes first because the run lock takes the port that was really bound, which can
  // differ from want_port when that is 0.
  VMR_ASSIGN_OR_RETURN(HttpListener bound, bind_http_listener(false, want_port));
  const int listener = bound.fd;
  const uint16_t port = bound.port;
  VMR_ASSIGN_OR_RETURN(std::string lock_path, acquire_run_lock(root, port, managed, kVersion));
  VMR_ASSIGN_OR_RETURN(std::string token, load_or_create_service_token(root));
  VMR_ASSIGN_OR_RETURN(std::string key_path, p2p_key_path(root));
  log_line("service mode: identity at " + key_path +
           " (the stdio front keeps whatever key file its caller names; nothing is copied or moved)");
  // The sink is in place before the endpoint is bound and ready is emitted. The service context
  // below holds the same one, so the HTTP side works with the channel that events go to.
  auto sink = std::make_shared<EventSink>();
  sink->channel = std::make_shared<Broadcast>(256);
  set_event_sink(sink);
  VMR_ASSIGN_OR_RETURN(identity::Seed seed, load_node_secret_key(key_path));
  VMR_ASSIGN_OR_RETURN(auto endpoint, bind_endpoint(seed, root, limits.quic));
  auto node = std::make_shared<NodeState>();
  node->root = root;
  node->limits = limits;
  CommandContext ctx = command_context(endpoint, node, areas);
  StatusCounters& counters = status_counters();
  // Only the file's presence is checked; its content is not read here.
  counters.mailbox_on = path_exists(join_path(join_path(root, "p2p"), "mailbox.json"));
  counters.last_push_unix = 0;
  counters.last_drain_unix = 0;
  if (areas->load_mailbox_counters) areas->load_mailbox_counters(*node);
  std::string short_id = take_chars(endpoint->id_text(), 8);

  auto service = std::make_shared<ServiceContext>();
  service->token = token;
  service->port = port;
  service->managed = managed;
  service->root = utf8_lossy(root);
  service->sink = sink;
  service->heartbeat = node->limits.event_heartbeat;
  service->deadlines = node->limits.http;
  service->status_line = [short_id] { return service_status_line(short_id, unix_now()); };
  // lock_path is captured by value because the handler runs on other threads and has to remove
  // that file on close.
  service->handle_command = [ctx, lock_path](const std::string& method, const Json& params) {
    Result<Json> outcome = dispatch_command(ctx, method, params);
    if (outcome.ok() && method == "close") {
      // The outcome still has to travel back to the HTTP caller, so the exit waits 150 ms. The
      // lock file is removed explicitly because _exit runs no cleanup.
      spawn_after(std::chrono::milliseconds(150), [lock_path] {
        remove_file_quiet(lock_path);
        exit_now(0);
      });
    }
    return outcome;
  };
  // std::thread throws system_error when no thread can be started. The accept loop goes up before
  // ready is emitted, so whoever acts on that event finds it started.
  try {
    std::thread([listener, service] {
      Status s = http_accept_loop(listener, service);
      if (!s.ok()) log_line("http: " + s.error().message);
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  Json ready = ready_event(*endpoint);
  // This is the HTTP port, added to the peer endpoint's own address information.
  ready.set("port", static_cast<uint64_t>(port));
  emit_event(ready);
  start_peer_tasks(ctx, areas);
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

Status daemon_main(const std::vector<std::string>& args) {
  VMR_ASSIGN_OR_RETURN(ServeOptions o, parse_serve_args(args));
  VMR_ASSIGN_OR_RETURN(const TimeLimits limits, load_time_limits());
  auto areas = std::make_shared<const AreaWiring>(built_in_areas());
  // Stdio mode needs a path that is not a directory and neither flag. `serve /data/p2p/node.key`
  // therefore runs on stdio, even if the file does not exist yet, while `serve /data` with an
  // existing directory, `serve` alone, or a key path with `--port 4000` all run as a service.
  bool stdio = !o.port && !o.managed && !o.path.empty() && !is_directory(o.path);
  if (stdio) return run_stdio(o.path, limits, areas);
  std::string root = o.path;
  if (root.empty()) {
    VMR_ASSIGN_OR_RETURN(root, resolve_user_root());
  }
  // An unset port is passed as 0 and an unset managed as "cli", so run_service need not know which
  // flags were given.
  return run_service(root, o.port.value_or(0), o.managed.value_or("cli"), limits, areas);
}

}  // namespace vmr::p2p
