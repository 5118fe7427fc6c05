#include "vmr/common/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "vmr/common/files.h"
#include "vmr/common/http_connection.h"

namespace vmr {

namespace {

using Clock = std::chrono::steady_clock;

// How many new connections one round of the reading thread accepts, so that
// a flood of them never keeps it from the heads that have arrived.
constexpr int kAcceptsPerRound = 64;

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// The local address of a connected socket as dotted decimal; "" when it
// cannot be read.
std::string local_address_of(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char ip[INET_ADDRSTRLEN] = "";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip) == nullptr) {
    return "";
  }
  return ip;
}

// The answer to a head whose body cannot be framed or is too large; none
// for a head whose body can be read.
std::optional<std::pair<uint16_t, std::string>> framing_refusal(const HttpRequest& req) {
  if (req.transfer_encoding) {
    return std::make_pair<uint16_t, std::string>(
        501, "a body with Transfer-Encoding is not read here \xE2\x80\x94 send it with Content-Length");
  }
  if (req.bad_content_length) {
    return std::make_pair<uint16_t, std::string>(400, "Content-Length must be one whole number of bytes");
  }
  if (req.content_length > kMaxBodyBytes) {
    return std::make_pair<uint16_t, std::string>(413,
                                                 "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  return std::nullopt;
}

// A connection the reading thread holds: it waits for (the rest of) a
// head, or sends an answer given on this thread.
struct Waiting {
  uint64_t order = 0;  // when it began to wait; the lowest is closed first to make room
  Clock::time_point deadline;
  HeadCollector head;
  std::string in;   // bytes read and not yet taken
  std::string out;  // answer bytes not yet sent
  bool close_after = false;  // close once `out` is sent
  std::string local;
  // A whole head whose body (at most kMaxBodyHeldWhileWaiting bytes) is
  // still arriving into `in`.
  std::optional<HttpRequest> pending;
};

// The threads that run requests. A thread that has run one stays a while
// for the next instead of ending: starting and ending a thread per request
// costs more than most requests (the start, and each exit hands the pages its
// stack touched back to the system, so the next thread faults them in
// again), and a thread that has waited for work is woken sooner than a new
// one is first scheduled on a busy machine. A thread idle for kWorkerIdle
// ends, so there are never more threads than requests have run at once
// (the worker gate bounds those).
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  static constexpr std::chrono::seconds kWorkerIdle{10};
  // A job answers what is left to do once its thread counts as idle again
  // (nothing, or handing the connection back): a next request that this
  // brings then finds the thread idle instead of starting another.
  using Job = std::function<std::function<void()>()>;

  // Runs `job` on an idle thread, else on a new one. When no thread can be
  // started the job is not run and std::system_error is thrown.
  void run(Job job) {
    auto task = std::make_shared<Job>(std::move(job));
    std::unique_lock<std::mutex> hold(mu_);
    jobs_.push_back(task);
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    hold.unlock();
    try {
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
    } catch (const std::system_error&) {
      hold.lock();
      auto it = std::find(jobs_.begin(), jobs_.end(), task);
      if (it == jobs_.end()) return;  // an idle thread took it meanwhile
      jobs_.erase(it);
      throw;
    }
  }

 private:
  void serve() {
    std::function<void()> then;
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      ++idle_;
      if (then) {
        hold.unlock();
        then();
        then = nullptr;
        hold.lock();
      }
      const bool work = cv_.wait_for(hold, kWorkerIdle, [&] { return !jobs_.empty(); });
      --idle_;
      if (!work) return;
      std::shared_ptr<Job> task = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      then = (*task)();
      task.reset();  // what the request held goes before the thread counts as idle
      hold.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  size_t idle_ = 0;  // threads waiting for a job, or about to
};

// A kept-alive connection a worker gives back after its request.
struct Returned {
  int fd;
  std::string leftover;
  std::string local;
};

// What the reading thread and the workers share.
struct Server {
  std::shared_ptr<const HttpServerOptions> options;
  PressureGate bodies;  // workers waiting for a body that was not there with its head
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  int wake_read = -1, wake_write = -1;
  std::mutex mu;
  std::vector<Returned> returned;

  explicit Server(std::shared_ptr<const HttpServerOptions> o)
      : options(std::move(o)), bodies(std::max<uint64_t>(1, options->connections->max() / 2)) {}

  void give_back(Returned r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      returned.push_back(std::move(r));
    }
    char one = 1;
    (void)!::write(wake_write, &one, 1);
  }
};

// One request in the work of a worker thread: the rest of its body and the
// program's handler; then the connection to give back to the reading thread
// when it stays open (as a second descriptor: the caller closes fd).
std::optional<Returned> serve_request(Server& server, int fd, HttpRequest& req, std::string in,
                                      Clock::time_point head_end, std::optional<GatePermit>& body_slot) {
  const HttpServerOptions& o = *server.options;
  BufReader reader(fd, kIoBufferBytes);
  reader.preload(in);
  BufWriter writer(fd, kIoBufferBytes);
  if (req.content_length > 0) {
    const size_t length = static_cast<size_t>(req.content_length);
    size_t have = std::min(length, reader.buffered().size());
    req.body.assign(reader.buffered().substr(0, have));
    reader.consume(have);
    if (have < length) {
      reader.set_deadline(head_end + o.deadlines.body);
      req.body.reserve(length);
      Result<bool> got = reader.read_exact(length - have, req.body);
      reader.set_deadline(std::nullopt);
      if (!got.ok() || !*got) return std::nullopt;
    }
  }
  body_slot.reset();
  Result<bool> keep_alive = o.handle(req, writer, fd);
  if (!keep_alive.ok()) {
    (void)writer.flush();
    return std::nullopt;
  }
  if (!writer.flush().ok() || !*keep_alive) return std::nullopt;
  int kept = ::dup(fd);
  if (kept < 0) return std::nullopt;
  ::fcntl(kept, F_SETFD, FD_CLOEXEC);
  set_nonblocking(kept, true);
  return Returned{kept, std::string(reader.buffered()), std::move(req.local_address)};
}

// The reading thread's side: every connection waiting for a head, in one
// poll loop.
class Reader {
 public:
  Reader(std::shared_ptr<Server> server, int listener)
      : server_(std::move(server)),
        listener_(listener),
        cap_(std::max<size_t>(kMinWaitingConnections, 4 * server_->options->connections->max())) {}

  void run() {
    std::vector<pollfd> fds;
    while (true) {
      take_returned();
      Clock::time_point now = Clock::now();
      fds.clear();
      fds.push_back(pollfd{server_->wake_read, POLLIN, 0});
      const bool accepting = now >= accept_paused_until_;
      fds.push_back(pollfd{accepting ? listener_ : -1, POLLIN, 0});
      Clock::time_point next = now + server_->options->deadlines.head;
      if (!accepting) next = std::min(next, accept_paused_until_);
      for (const auto& [fd, w] : waiting_) {
        fds.push_back(pollfd{fd, static_cast<short>(w.out.empty() ? POLLIN : POLLOUT), 0});
        next = std::min(next, w.deadline);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait + 1)));
      if (n < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      if (n > 0) {
        if (fds[0].revents) drain_wake();
        for (size_t i = 2; i < fds.size(); ++i) {
          if (fds[i].revents) on_ready(fds[i].fd);
        }
        if (fds[1].revents) accept_some();
      }
      close_overdue();
    }
  }

 private:
  void drain_wake() {
    char buf[256];
    while (::read(server_->wake_read, buf, sizeof buf) > 0) {
    }
  }

  void take_returned() {
    std::vector<Returned> back;
    {
      std::lock_guard<std::mutex> lock(server_->mu);
      back.swap(server_->returned);
    }
    for (Returned& r : back) add(r.fd, std::move(r.leftover), std::move(r.local));
  }

  void accept_some() {
    PressureGate& gate = *server_->options->connections;
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // The pending connection stays queued and accept would fail again
          // at once: pause accepting for a moment.
          accept_paused_until_ = Clock::now() + kAcceptBackoff;
        }
        return;  // EAGAIN: none left; any other error: skipped
      }
      // Every worker busy with a request: the new connection is refused at
      // once, before it sends anything (the gate counts the refusal).
      if (gate.in_flight() >= gate.max() && !gate.acquire(std::chrono::milliseconds(0))) {
        refuse_socket(fd, server_->options->deadlines.refused_write);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval idle = to_timeval(server_->options->deadlines.idle);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      set_nonblocking(fd, true);
      add(fd, std::string(), local_address_of(fd));
    }
  }

  // Starts the wait for a head on fd, closing the connection that has
  // waited longest when every place is taken.
  void add(int fd, std::string leftover, std::string local) {
    if (waiting_.size() >= cap_) {
      auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      close_waiting(oldest->first);
    }
    Waiting& w = waiting_[fd];
    w = Waiting{};
    w.order = next_order_++;
    w.deadline = Clock::now() + server_->options->deadlines.head;
    w.in = std::move(leftover);
    w.local = std::move(local);
    advance(fd);
  }

  void close_waiting(int fd) {
    waiting_.erase(fd);
    ::close(fd);
  }

  void close_overdue() {
    Clock::time_point now = Clock::now();
    std::vector<int> overdue;
    for (const auto& [fd, w] : waiting_) {
      if (w.deadline <= now) overdue.push_back(fd);
    }
    for (int fd : overdue) close_waiting(fd);
  }

  void on_ready(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    if (it->second.out.empty()) {
      char buf[kIoBufferBytes];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_waiting(fd);
        return;
      }
      if (n > 0) it->second.in.append(buf, static_cast<size_t>(n));
    }
    advance(fd);
  }

  // Sends what can be sent of w.out; false when the connection failed.
  static bool send_out(int fd, Waiting& w) {
    while (!w.out.empty()) {
      ssize_t n = ::send(fd, w.out.data(), w.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      w.out.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // Moves the connection on as far as the bytes at hand allow: sends a
  // pending answer, then takes head bytes until a head is whole and goes
  // where its request is served.
  void advance(int fd) {
    while (true) {
      Waiting& w = waiting_.at(fd);
      if (!send_out(fd, w)) return close_waiting(fd);
      if (!w.out.empty()) return;  // the rest when the socket takes it
      if (w.close_after) return close_waiting(fd);
      if (w.pending) {
        if (w.in.size() < w.pending->content_length) return;  // more of the body to come
        HttpRequest req = std::move(*w.pending);
        w.pending.reset();
        if (!dispatch(fd, w, std::move(req))) return;  // handed to a worker
        continue;
      }
      if (w.in.empty()) return;
      size_t taken = 0;
      HeadCollector::Step step = w.head.push(w.in, taken);
      w.in.erase(0, taken);
      if (step == HeadCollector::Step::NeedMore) return;
      if (step == HeadCollector::Step::TooLarge) return close_waiting(fd);
      HttpRequest req = parse_request_head(w.head.bytes());
      w.head.reset();
      req.local_address = w.local;
      if (auto refusal = framing_refusal(req)) {
        // Whatever follows a request that cannot be framed cannot be told
        // apart from a next request: the connection closes after the answer.
        BufWriter capture(&w.out);
        server_->options->refuse(capture, refusal->first, refusal->second);
        w.close_after = true;
        w.deadline = Clock::now() + server_->options->deadlines.refused_write;
        continue;
      }
      if (req.content_length > w.in.size() && req.content_length <= kMaxBodyHeldWhileWaiting) {
        // A small body is collected here, so that a slow one holds no worker.
        w.pending = std::move(req);
        w.deadline = Clock::now() + server_->options->deadlines.body;
        continue;
      }
      if (!dispatch(fd, w, std::move(req))) return;  // handed to a worker
    }
  }

  // A whole head, with its whole body unless that is larger than
  // kMaxBodyHeldWhileWaiting: answered here (the answer goes into w.out), or
  // handed to a worker (false: the connection is no longer held here).
  bool dispatch(int fd, Waiting& w, HttpRequest req) {
    const HttpServerOptions& o = *server_->options;
    Clock::time_point now = Clock::now();
    if (o.answer_at_once && req.content_length <= w.in.size()) {
      req.body = w.in.substr(0, static_cast<size_t>(req.content_length));
      BufWriter capture(&w.out);
      if (std::optional<Result<bool>> answered = o.answer_at_once(req, capture)) {
        w.in.erase(0, static_cast<size_t>(req.content_length));
        w.close_after = !answered->ok() || !**answered;
        // The next head's wait starts now; sending this answer counts in it.
        w.deadline = now + server_->options->deadlines.head;
        return true;
      }
      req.body.clear();
    }
    // A body still on its way: only so many workers wait for one, so that
    // clients trickling bodies never take every worker.
    std::optional<GatePermit> body_slot;
    if (req.content_length > w.in.size()) body_slot = server_->bodies.acquire(std::chrono::milliseconds(0));
    std::optional<GatePermit> slot;
    if (req.content_length <= w.in.size() || body_slot) slot = o.connections->acquire(std::chrono::milliseconds(0));
    if (!slot) {
      w.out = refused_socket_reply();
      w.close_after = true;
      w.deadline = now + server_->options->deadlines.refused_write;
      return true;
    }
    std::string in = std::move(w.in);
    waiting_.erase(fd);
    set_nonblocking(fd, false);
    // The request and its slots, held by the job until it has run (or by
    // nobody, which gives the slots back, when it cannot run).
    struct Task {
      int fd;
      std::shared_ptr<Server> server;
      GatePermit slot;
      std::optional<GatePermit> body_slot;
      HttpRequest req;
      std::string in;
      Clock::time_point head_end;
    };
    auto task = std::make_shared<Task>(Task{fd, server_, std::move(*slot), std::move(body_slot), std::move(req),
                                            std::move(in), now});
    try {
      server_->workers->run([task]() -> std::function<void()> {
        Task& t = *task;
        // An exception escaping a worker would end the whole process; here
        // it is logged and ends only this connection, which still gives its
        // slot back.
        std::optional<Returned> kept;
        run_connection(
            t.fd, [&] { kept = serve_request(*t.server, t.fd, t.req, std::move(t.in), t.head_end, t.body_slot); },
            t.server->options->log);
        t.body_slot.reset();
        t.slot.release();
        if (!kept) return nullptr;
        // Given back once this thread counts as idle, ready for the next
        // request the connection brings.
        return [server = t.server, back = std::make_shared<Returned>(std::move(*kept))] {
          server->give_back(std::move(*back));
        };
      });
    } catch (const std::system_error&) {
      // No thread for this request: the slot goes back with the destroyed
      // permit, and the socket is closed unanswered.
      ::close(fd);
    }
    return false;
  }

  std::shared_ptr<Server> server_;
  int listener_;
  size_t cap_;
  std::map<int, Waiting> waiting_;
  uint64_t next_order_ = 1;
  Clock::time_point accept_paused_until_{};
};

}  // namespace

Result<HttpListener> bind_http_listener(bool every_address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(every_address ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return HttpListener{fd, ntohs(addr.sin_port)};
}

Status run_http_server(int listener_fd, std::shared_ptr<const HttpServerOptions> options) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return make_error(os_error_text(errno));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(os_error_text(errno));
  set_nonblocking(listener_fd, true);
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
  options->log("http on http://" + std::string(ip) + ":" + std::to_string(ntohs(local.sin_port)) +
               options->listening_detail);
  auto server = std::make_shared<Server>(std::move(options));
  server->wake_read = wake[0];
  server->wake_write = wake[1];
  Reader(server, listener_fd).run();
  return {};
}

}  // namespace vmr
