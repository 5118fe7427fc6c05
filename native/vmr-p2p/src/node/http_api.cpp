#include "node/http_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vmr/common/files.h"
#include "vmr/common/http_connection.h"
#include "vmr/common/http_io.h"
#include "vmr/common/http_read.h"
#include "vmr/common/http_request.h"
#include "vmr/common/http_response.h"
#include "vmr/common/text.h"
#include "node/commands.h"

namespace vmr::p2p {

namespace {

// The socket slots of the API: taken by the accept thread, given back by a
// connection's thread when it ends.
class ConnectionSlots {
 public:
  bool take_within(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return open_ < kMaxHttpConnections; })) return false;
    ++open_;
    return true;
  }
  void give_back() {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;
};

ConnectionSlots g_slots;
IdleConnections g_idle;

void set_timeout(int fd, int opt, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

Status write_json(BufWriter& w, uint16_t status, const Json& body, bool keep_alive) {
  std::string text = to_json_text(body);
  std::string head = "HTTP/1.1 ";
  head += status_text(status);
  head += "\r\nContent-Type: application/json\r\nContent-Length: ";
  head += std::to_string(text.size());
  head += "\r\nCache-Control: no-store\r\nConnection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\n\r\n";
  VMR_TRY(w.write(head));
  VMR_TRY(w.write(text));
  return w.flush();
}

bool token_matches(const std::optional<std::string>& given, const std::string& token) {
  if (!given) return false;
  std::string_view t = trim_unicode_space(*given);
  if (t.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < t.size(); ++i) diff |= static_cast<unsigned char>(t[i] ^ token[i]);
  return diff == 0;
}

Json status_object(const ServiceContext& ctx) {
  Json s = Json::object();
  s.set("detail", ctx.status_line ? ctx.status_line() : std::string());
  s.set("lan", false);
  s.set("managed", ctx.managed);
  s.set("ok", true);
  s.set("pid", static_cast<uint64_t>(::getpid()));
  s.set("port", static_cast<uint64_t>(ctx.port));
  s.set("root", ctx.root);
  s.set("service", "p2p");
  s.set("uptime_s", static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started)
                            .count()));
  s.set("version", "0.2.0");
  s.set("writes", true);
  return s;
}

void stream_events(int fd, const ServiceContext& ctx) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
      "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
  if (!send_all_fd(fd, kHead).ok()) return;
  set_timeout(fd, SO_RCVTIMEO, 0);
  set_timeout(fd, SO_SNDTIMEO, 30);  // a reader that takes nothing for 30 s is dropped
  Broadcast::Receiver rx = ctx.sink->channel->subscribe();
  std::optional<std::string> ready;
  {
    std::lock_guard<std::mutex> lock(ctx.sink->ready_mu);
    ready = ctx.sink->ready_line;
  }
  if (ready && !send_all_fd(fd, frame_event_chunk(*ready)).ok()) return;
  while (true) {
    Broadcast::Item item = rx.recv(ctx.heartbeat);
    std::string out;
    if (auto* line = std::get_if<std::string>(&item)) {
      out = frame_event_chunk(*line);
    } else if (auto* lag = std::get_if<Broadcast::Lagged>(&item)) {
      Json e = Json::object();
      e.set("event", "lagged");
      e.set("missed", lag->missed);
      out = frame_event_chunk(to_json_text(e));
    } else {
      out = std::string(kHeartbeatChunk);
    }
    if (!send_all_fd(fd, out).ok()) return;
  }
}

void serve_connection(int fd, const ServiceContext& ctx) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeout(fd, SO_RCVTIMEO, kIdleReadTimeoutSeconds);
  BufReader reader(fd, kIoBufferBytes);
  BufWriter writer(fd, kIoBufferBytes);
  while (true) {
    // Head and body arrive within their deadlines; a body that cannot be
    // framed is answered and the connection closed; an oversized one closes
    // it without an answer, like an oversized head.
    auto read = read_request(reader, g_idle, fd);
    if (!read.ok() || read->kind == RequestRead::Kind::Closed) return;
    if (read->kind == RequestRead::Kind::Refused) {
      if (read->status != 413) (void)write_json(writer, read->status, error_body(read->message), false);
      return;
    }
    HttpRequest& req = read->request;
    std::string path = req.target.substr(0, req.target.find_first_of("?#"));
    bool keep_alive = req.keep_alive;
    Status written;
    if (req.method == "GET" && path == "/-/status") {
      written = write_json(writer, 200, status_object(ctx), keep_alive);
    } else if ((req.method == "POST" && path == "/op") || (req.method == "GET" && path == "/events")) {
      if (!token_matches(req.token, ctx.token)) {
        written = write_json(writer, 401,
                             error_body("a token is required \xE2\x80\x94 send X-Velmora-Token or Authorization: Bearer"),
                             keep_alive);
      } else if (req.method == "GET") {
        stream_events(fd, ctx);
        return;
      } else {
        auto body = parse_json_text(req.body);
        if (!body.ok()) {
          written = write_json(writer, 400, error_body("the body is not JSON"), keep_alive);
        } else {
          const Json& b = body.value();
          const Json* id = b.find("id");
          const Json* method = b.find("method");
          const Json* params = b.find("params");
          std::string m = method && method->is_string() ? method->as_string() : std::string();
          Result<Json> outcome = ctx.handle_command(m, params ? *params : Json::object());
          written = write_json(writer, 200, make_reply(id ? *id : Json(), outcome), keep_alive);
        }
      }
    } else {
      written = write_json(writer, 404, error_body("no such route"), keep_alive);
    }
    if (!written.ok() || !keep_alive) return;
  }
}

}  // namespace

std::string frame_event_chunk(std::string_view line) { return change_chunk(line); }

Status http_accept_loop(int listener, std::shared_ptr<ServiceContext> ctx) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return make_error(os_error_text(errno));
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  log_line("http on http://" + std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port)));
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Every slot taken: a connection that waits for its next request makes
    // room; when all are in the middle of a request, the new one gets a 503.
    bool admitted = g_slots.take_within(std::chrono::milliseconds(0)) ||
                    (g_idle.close_longest_idle() &&
                     g_slots.take_within(std::chrono::milliseconds(kIdleCloseWaitMilliseconds)));
    if (!admitted) {
      refuse_socket(fd);
      continue;
    }
    try {
      std::thread([fd, ctx] {
        run_connection(fd, [&] { serve_connection(fd, *ctx); }, log_line);
        g_slots.give_back();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      g_slots.give_back();
    }
  }
}

}  // namespace vmr::p2p
