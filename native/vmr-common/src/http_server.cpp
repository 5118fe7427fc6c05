#include "vmr/common/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <linux/io_uring.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vmr/common/files.h"
#include "vmr/common/http_connection.h"

namespace vmr {

namespace {

using Clock = std::chrono::steady_clock;

// How many new connections one round of the accepting thread accepts, so that
// a flood of them never keeps it from the heads that have arrived.
constexpr int kAcceptsPerRound = 64;
// Events taken from the epoll set in one wait.
constexpr int kEventsPerWait = 64;
// How long a worker waits for the next request of a kept-alive connection
// it answered before giving the connection back to its reading thread.
constexpr std::chrono::milliseconds kLinger{2};
// How long a worker that has a whole head looks for the rest of its body
// before it sleeps until the socket has more (when the sender shares its CPU
// it yields the CPU to it once instead: see sender_shares_cpu).
constexpr std::chrono::microseconds kBodySpin{50};
// How long a worker that answered looks for the next request before it
// sleeps, when its client runs on another CPU, no other worker does so and
// no request is being served. A client that sends its next request at once
// has it within this time; waking a thread that slept costs more than that
// on a machine whose idle CPUs halt (each wake-up then waits for its CPU to
// be started again).
constexpr std::chrono::microseconds kHeadSpin{300};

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

// A batch of socket reads or writes handed to the kernel in one system
// call (an io_uring submission queue, entered with the batch and waited on
// for all of it). Each operation is non-blocking (MSG_DONTWAIT): it
// completes at once, with what the socket took or gave, or -EAGAIN. A
// reading thread that cannot set one up does each read and write itself.
class Ring {
 public:
  static constexpr unsigned kEntries = 128;

  explicit Ring(bool wanted) {
    if (!wanted) return;
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd < 0) {
      p = io_uring_params{};
      fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    }
    if (fd < 0) return;
    const size_t sq_bytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const size_t cq_bytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    sq_len_ = single ? std::max(sq_bytes, cq_bytes) : sq_bytes;
    sq_ = ::mmap(nullptr, sq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sq_ == MAP_FAILED) {
      close_all(fd);
      return;
    }
    if (single) {
      cq_ = sq_;
    } else {
      cq_len_ = cq_bytes;
      cq_ = ::mmap(nullptr, cq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
      if (cq_ == MAP_FAILED) {
        close_all(fd);
        return;
      }
    }
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, sqes_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) {
      close_all(fd);
      return;
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    char* sq = static_cast<char*>(sq_);
    char* cq = static_cast<char*>(cq_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    capacity_ = std::min(p.sq_entries, p.cq_entries);
    fd_ = fd;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { close_all(fd_); }

  bool usable() const { return fd_ >= 0; }
  // The most operations in one batch.
  unsigned capacity() const { return capacity_; }

  // Queues a send or receive of [data, data + len) on fd, tagged `tag`.
  void add(uint8_t opcode, int fd, void* data, size_t len, uint64_t tag) {
    const unsigned tail = *sq_tail_ + queued_;
    const unsigned at = tail & sq_mask_;
    io_uring_sqe& e = sqes_[at];
    std::memset(&e, 0, sizeof e);
    e.opcode = opcode;
    e.fd = fd;
    e.addr = reinterpret_cast<uint64_t>(data);
    e.len = static_cast<uint32_t>(len);
    e.msg_flags = MSG_DONTWAIT | (opcode == IORING_OP_SEND ? MSG_NOSIGNAL : 0);
    e.user_data = tag;
    sq_array_[at] = at;
    ++queued_;
  }

  // Hands the queued operations to the kernel and calls done(tag, result)
  // for each once all have completed. False when the batch could not be
  // entered (then no operation ran).
  template <typename Done>
  bool run(Done&& done) {
    const unsigned n = queued_;
    if (n == 0) return true;
    std::atomic_ref<unsigned>(*sq_tail_).store(*sq_tail_ + n, std::memory_order_release);
    queued_ = 0;
    unsigned submitted = 0, completed = 0;
    while (completed < n) {
      long r = ::syscall(__NR_io_uring_enter, fd_, n - submitted, n - completed, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (submitted == 0 && completed == 0) {
          std::atomic_ref<unsigned>(*sq_tail_).store(*sq_tail_ - n, std::memory_order_release);
          return false;
        }
        // Some went in: wait for what was taken.
        if (errno == EBUSY || errno == EAGAIN) continue;
        return false;
      }
      submitted += static_cast<unsigned>(r);
      unsigned head = *cq_head_;
      const unsigned tail = std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire);
      for (; head != tail; ++head, ++completed) {
        const io_uring_cqe& c = cqes_[head & cq_mask_];
        done(c.user_data, c.res);
      }
      std::atomic_ref<unsigned>(*cq_head_).store(head, std::memory_order_release);
    }
    return true;
  }

 private:
  void close_all(int fd) {
    if (sqes_) ::munmap(sqes_, sqes_len_);
    if (cq_ && cq_ != sq_ && cq_ != MAP_FAILED) ::munmap(cq_, cq_len_);
    if (sq_ && sq_ != MAP_FAILED) ::munmap(sq_, sq_len_);
    if (fd >= 0) ::close(fd);
    sqes_ = nullptr;
    sq_ = cq_ = nullptr;
    fd_ = -1;
  }

  int fd_ = -1;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  size_t sq_len_ = 0, cq_len_ = 0, sqes_len_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  unsigned capacity_ = 0;
  unsigned queued_ = 0;
};

// A connection a reading thread holds: it waits for (the rest of) a head,
// or sends an answer given on that thread.
struct Waiting {
  uint64_t order = 0;  // when it began to wait; the lowest is closed first to make room
  Clock::time_point deadline;
  // The earliest time this connection has in its reading thread's timer
  // heap (never later than `deadline`).
  Clock::time_point armed = Clock::time_point::max();
  HeadCollector head;
  std::string in;       // bytes read and not yet taken
  std::string out;      // answer bytes, sent up to out_sent
  size_t out_sent = 0;
  bool close_after = false;  // close once `out` is sent
  bool writing = false;      // waits for the socket to take more of `out`
  bool queued = false;       // `out` goes out with the reading thread's next batch of writes
  bool unbatched = false;    // the socket took none of `out` in a batch: written directly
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

// A connection a reading thread takes over: a new one from the accepting
// thread, or a kept-alive one a worker gives back.
struct Handed {
  int fd;
  std::string leftover;
  std::string local;
  Clock::time_point since;  // when its wait for a head began
  // An answer given on a worker that the socket did not take whole: sent
  // first, and the connection closes after it with close_after.
  std::string out;
  bool close_after = false;
};

// A waiting connection another reading thread closed to make room: closed
// here when it still waits here (the order tells it from a later
// connection on the same descriptor).
struct Eviction {
  int fd;
  uint64_t order;
};

// What other threads send one reading thread; posting wakes it through
// its event descriptor, once until it has taken what was posted.
struct Inbox {
  int wake = -1;  // eventfd
  std::mutex mu;
  std::vector<Handed> handed;
  std::vector<Eviction> evicted;
  bool signalled = false;

  template <typename T>
  void post(std::vector<T> Inbox::*list, T item) {
    bool wake_up;
    {
      std::lock_guard<std::mutex> lock(mu);
      (this->*list).push_back(std::move(item));
      wake_up = !signalled;
      signalled = true;
    }
    if (wake_up) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
  }
};

// What the reading threads and the workers share.
struct Server {
  std::shared_ptr<const HttpServerOptions> options;
  PressureGate bodies;  // workers waiting for a body that was not there with its head
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  size_t cap;           // waiting connections, over all reading threads
  std::vector<std::unique_ptr<Inbox>> inboxes;  // one per reading thread
  // Every waiting connection by order (its reading thread and descriptor):
  // the count the cap bounds and the oldest to close. Changed when a
  // connection starts or stops waiting, never per request.
  std::mutex book_mu;
  std::map<uint64_t, std::pair<size_t, int>> book;
  uint64_t next_order = 1;
  // Workers waiting for the next request of the connection they served.
  std::atomic<size_t> lingering{0};
  // Workers looking for a next request without sleeping (at most one).
  std::atomic<size_t> looking{0};

  explicit Server(std::shared_ptr<const HttpServerOptions> o)
      : options(std::move(o)),
        bodies(std::max<uint64_t>(1, options->connections->max() / 2)),
        cap(std::max<size_t>(kMinWaitingConnections, 4 * options->connections->max())) {}

  void unbook(uint64_t order) {
    std::lock_guard<std::mutex> lock(book_mu);
    book.erase(order);
  }
};

// One request in the work of a worker thread: the rest of its body and the
// program's handler. The bytes read past the request when the connection
// stays open; none when it ends.
std::optional<std::string> serve_request(Server& server, int fd, HttpRequest& req, std::string in,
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
  return std::string(reader.buffered());
}

// Whether the peer last sent from the CPU this thread runs on (over
// loopback the sender's CPU takes its bytes in): then what it sends next
// (the rest of a request, or the next one) likely comes only once this
// thread lets go of the CPU, and watching the socket meanwhile holds the
// sender up for nothing.
bool sender_shares_cpu(int fd) {
  int cpu = -1;
  socklen_t len = sizeof cpu;
  if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0 || cpu < 0) return false;
  return cpu == ::sched_getcpu();
}

// Reads what the socket has, looking again without sleeping until `until`
// (or until `go_on` says no more); -1 with errno EAGAIN when nothing came.
template <class GoOn>
ssize_t recv_until(int fd, char* buf, size_t len, Clock::time_point until, GoOn go_on) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, MSG_DONTWAIT);
  } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < until && go_on());
  return n;
}

// Looks for the first bytes of a next request until `until` without
// sleeping, while no request is being served and no other worker looks: the
// CPU it keeps is then one no request of this server waits for. -1 with errno
// EAGAIN when nothing came.
ssize_t look_for_next(Server& server, int fd, char* buf, size_t len, Clock::time_point until) {
  if (server.looking.fetch_add(1) != 0) {
    server.looking.fetch_sub(1);
    errno = EAGAIN;
    return -1;
  }
  const PressureGate& serving = *server.options->connections;
  const ssize_t n = recv_until(fd, buf, len, until, [&] { return serving.in_flight() == 0; });
  server.looking.fetch_sub(1);
  return n;
}

// What a worker found on its connection after an answer.
enum class NextRequest {
  Taken,     // a whole request with its whole body, and a worker slot for it
  Answered,  // a request the program answers at once, answered here
  HandBack,  // anything else: the reading thread takes the connection on
  Closed,    // the peer closed, or the connection failed
};

// The bytes of an answer given on a worker that the socket did not take at
// once, and whether the connection closes after them.
struct Unsent {
  std::string out;
  bool close_after = false;
};

// After an answer on a kept-alive connection, its worker waits up to
// kLinger for the next request itself: a client that sends its next request
// at once (most do) then has it run without two more thread hand-offs. Only
// the plain case is taken here, a whole head whose whole body (of at most
// kMaxBodyHeldWhileWaiting bytes) arrives within that time, and for which a
// worker slot is free at once; everything else (a head or body still
// arriving, a body that cannot be framed or is larger, a full gate) goes
// back to the reading thread with the bytes read so far, which answers it as
// it answers any request. A request the program answers at
// once is answered here as its reading thread would, without blocking: what
// the socket does not take at once goes back with the connection (`unsent`),
// so a client that does not read holds no worker. `since` is when the wait
// for the head began, which the reading thread's head deadline counts from;
// `local` the address the connection came in on.
NextRequest next_request(Server& server, int fd, std::string& in, Clock::time_point since, const std::string& local,
                         HttpRequest& req, std::optional<GatePermit>& slot, Unsent& unsent) {
  const HttpServerOptions& o = *server.options;
  const Clock::time_point until = since + std::min<Clock::duration>(kLinger, o.deadlines.head);
  while (true) {
    const size_t end = std::string_view(in).substr(0, kMaxHeadBytes).find("\r\n\r\n");
    if (end != std::string_view::npos) {
      HttpRequest head = parse_request_head(std::string_view(in).substr(0, end + 4));
      head.local_address = local;
      if (framing_refusal(head) || head.content_length > kMaxBodyHeldWhileWaiting) return NextRequest::HandBack;
      const size_t whole = end + 4 + static_cast<size_t>(head.content_length);
      if (in.size() >= whole) {
        head.body = in.substr(end + 4, static_cast<size_t>(head.content_length));
        if (o.answer_at_once) {
          std::string out;
          BufWriter capture(&out);
          if (std::optional<Result<bool>> answered = o.answer_at_once(head, capture)) {
            in.erase(0, whole);
            const bool close_after = !answered->ok() || !**answered;
            size_t sent = 0;
            while (sent < out.size()) {
              const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
              if (n < 0 && errno == EINTR) continue;
              if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return NextRequest::Closed;
              if (n < 0) {
                unsent.out = out.substr(sent);
                unsent.close_after = close_after;
                return NextRequest::HandBack;
              }
              sent += static_cast<size_t>(n);
            }
            return close_after ? NextRequest::Closed : NextRequest::Answered;
          }
        }
        slot = o.connections->try_acquire();
        if (!slot) return NextRequest::HandBack;
        head.body.clear();
        in.erase(0, end + 4);
        req = std::move(head);
        return NextRequest::Taken;
      }
      // The rest of a small body is on its way: waited for here too.
    } else if (in.size() >= kMaxHeadBytes) {
      return NextRequest::HandBack;
    }
    char buf[kIoBufferBytes];
    ssize_t n = -1;
    if (in.empty() && !sender_shares_cpu(fd)) {
      // Nothing of the next request yet, from a client on another CPU.
      n = look_for_next(server, fd, buf, sizeof buf, std::min(until, Clock::now() + kHeadSpin));
    } else if (end != std::string_view::npos) {
      // Most clients send a body right after its head: it is looked for
      // before this thread sleeps. A sender on this CPU (which this thread's
      // wake-up put aside) gets the CPU for it first, and its body is then
      // here without a sleep and a wake-up; one elsewhere is watched for a
      // moment.
      if (sender_shares_cpu(fd)) {
        ::sched_yield();
        n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      } else {
        n = recv_until(fd, buf, sizeof buf, Clock::now() + kBodySpin, [] { return true; });
      }
    }
    if (n < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      if (left <= 0) return NextRequest::HandBack;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>((left + 999) / 1000));
      if (ready < 0 && errno != EINTR) return NextRequest::Closed;
      if (ready <= 0) continue;
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    }
    if (n == 0) return NextRequest::Closed;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return NextRequest::Closed;
    }
    in.append(buf, static_cast<size_t>(n));
  }
}

// The requests of one connection in a worker's hands: the one it was given,
// then each next one next_request takes. The connection to give back to its
// reading thread when it stays open (as a second descriptor: the caller
// closes fd); none when it ended.
std::optional<Handed> serve_connection(Server& server, int fd, HttpRequest& req, std::string in,
                                       Clock::time_point head_end, std::optional<GatePermit>& body_slot,
                                       std::optional<GatePermit>& slot) {
  std::string local = req.local_address;
  std::optional<std::string> rest = serve_request(server, fd, req, std::move(in), head_end, body_slot);
  slot.reset();
  Clock::time_point since = Clock::now();
  // Only so many workers wait for a next request at once; the others give
  // their connection back at once.
  struct Lingering {
    std::atomic<size_t>& count;
    bool held;
    explicit Lingering(std::atomic<size_t>& c, size_t most) : count(c), held(c.fetch_add(1) < most) {}
    ~Lingering() { count.fetch_sub(1); }
  } lingering(server.lingering, server.inboxes.size());
  Unsent unsent;
  while (rest && lingering.held) {
    HttpRequest next;
    const NextRequest got = next_request(server, fd, *rest, since, local, next, slot, unsent);
    if (got == NextRequest::Closed) return std::nullopt;
    if (got == NextRequest::HandBack) {
      // Sending an answer the socket did not take counts in the next head's
      // wait, as it does for an answer its reading thread gives.
      if (!unsent.out.empty()) since = Clock::now();
      break;
    }
    if (got == NextRequest::Taken) {
      rest = serve_request(server, fd, next, std::move(*rest), Clock::now(), body_slot);
      slot.reset();
    }
    since = Clock::now();
  }
  if (!rest) return std::nullopt;
  int kept = ::dup(fd);
  if (kept < 0) return std::nullopt;
  ::fcntl(kept, F_SETFD, FD_CLOEXEC);
  set_nonblocking(kept, true);
  return Handed{kept, std::move(*rest), std::move(local), since, std::move(unsent.out), unsent.close_after};
}

// One reading thread: the connections it holds while they wait for a head,
// in one epoll set (level-triggered: a connection is registered once, and
// changed only while an answer waits for the socket to take it). The first
// one also accepts, and hands new connections to the reading threads in
// turn.
class Lane {
 public:
  Lane(std::shared_ptr<Server> server, size_t index, int epoll, int listener)
      : server_(std::move(server)),
        index_(index),
        inbox_(*server_->inboxes[index]),
        epoll_(epoll),
        listener_(listener) {
    watch(inbox_.wake, EPOLLIN);
    if (listener_ >= 0) listening_ = watch(listener_, EPOLLIN);
  }

  void run() {
    Ring ring(server_->options->batch_io);
    ring_ = &ring;
    epoll_event events[kEventsPerWait];
    while (true) {
      int n = ::epoll_wait(epoll_, events, kEventsPerWait, wait_ms());
      if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      bool woken = false, acceptable = false;
      ready_.clear();
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == inbox_.wake) {
          woken = true;
        } else if (fd == listener_) {
          acceptable = true;
        } else {
          ready_.push_back(fd);
        }
      }
      read_ready();
      if (woken) take_inbox();
      if (acceptable) accept_some();
      write_queued();
      if (listener_ >= 0 && !listening_ && Clock::now() >= accept_paused_until_) {
        listening_ = ctl(EPOLL_CTL_MOD, listener_, EPOLLIN);
      }
      close_overdue();
    }
  }

 private:
  struct Timer {
    Clock::time_point at;
    int fd;
    uint64_t order;
    bool operator>(const Timer& other) const { return at > other.at; }
  };

  // Adds fd to the epoll set, or changes what it waits for.
  bool ctl(int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_, op, fd, &ev) == 0;
  }
  bool watch(int fd, uint32_t events) { return ctl(EPOLL_CTL_ADD, fd, events); }

  // Milliseconds until the earliest deadline (or the end of an accept
  // pause), rounded up; -1: none.
  int wait_ms() const {
    std::optional<Clock::time_point> next;
    if (!timers_.empty()) next = timers_.front().at;
    if (listener_ >= 0 && !listening_) next = next ? std::min(*next, accept_paused_until_) : accept_paused_until_;
    if (!next) return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, 3600 * 1000));
  }

  void take_inbox() {
    uint64_t count;
    (void)!::read(inbox_.wake, &count, sizeof count);
    std::vector<Handed> handed;
    std::vector<Eviction> evicted;
    {
      std::lock_guard<std::mutex> lock(inbox_.mu);
      handed.swap(inbox_.handed);
      evicted.swap(inbox_.evicted);
      inbox_.signalled = false;
    }
    for (const Eviction& e : evicted) {
      auto it = waiting_.find(e.fd);
      if (it != waiting_.end() && it->second.order == e.order) close_waiting(e.fd, false);
    }
    for (Handed& h : handed) add(std::move(h));
  }

  void accept_some() {
    PressureGate& gate = *server_->options->connections;
    const size_t lanes = server_->inboxes.size();
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // The pending connection stays queued and accept would fail again
          // at once: pause accepting for a moment.
          accept_paused_until_ = Clock::now() + kAcceptBackoff;
          if (ctl(EPOLL_CTL_MOD, listener_, 0)) listening_ = false;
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
      const size_t lane = next_lane_++ % lanes;
      if (lane == index_) {
        add(Handed{fd, std::string(), local_address_of(fd), Clock::now(), std::string(), false});
      } else {
        server_->inboxes[lane]->post(&Inbox::handed, Handed{fd, std::string(), local_address_of(fd), Clock::now(), std::string(), false});
      }
    }
  }

  // Starts the wait for a head on fd, closing the connection that has
  // waited longest (on whichever reading thread holds it) when every place
  // is taken.
  void add(Handed h) {
    const int fd = h.fd;
    uint64_t order;
    std::optional<std::pair<uint64_t, std::pair<size_t, int>>> oldest;
    {
      std::lock_guard<std::mutex> lock(server_->book_mu);
      order = server_->next_order++;
      if (server_->book.size() >= server_->cap) {
        auto first = server_->book.begin();
        oldest.emplace(first->first, first->second);
        server_->book.erase(first);
      }
      server_->book.emplace(order, std::make_pair(index_, fd));
    }
    if (oldest) {
      const auto& [oldest_order, where] = *oldest;
      if (where.first == index_) {
        auto it = waiting_.find(where.second);
        if (it != waiting_.end() && it->second.order == oldest_order) close_waiting(where.second, false);
      } else {
        server_->inboxes[where.first]->post(&Inbox::evicted, Eviction{where.second, oldest_order});
      }
    }
    if (!watch(fd, EPOLLIN)) {
      server_->unbook(order);
      ::close(fd);
      return;
    }
    Waiting& w = waiting_[fd];
    w = Waiting{};
    w.order = order;
    w.in = std::move(h.leftover);
    w.local = std::move(h.local);
    w.out = std::move(h.out);
    w.close_after = h.close_after;
    set_deadline(fd, w, h.since + server_->options->deadlines.head);
    advance(fd);
  }

  // The deadline of a waiting connection. A later one than before needs no
  // new timer: the earlier timer, once due, finds the later deadline and
  // is set again for it.
  void set_deadline(int fd, Waiting& w, Clock::time_point deadline) {
    w.deadline = deadline;
    if (deadline < w.armed) {
      w.armed = deadline;
      timers_.push_back(Timer{deadline, fd, w.order});
      std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
    }
  }

  // booked: the connection is still in the server's book (false when it
  // was taken out to make room).
  void close_waiting(int fd, bool booked = true) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    if (booked) server_->unbook(it->second.order);
    waiting_.erase(it);
    ::close(fd);  // also leaves the epoll set
  }

  void close_overdue() {
    if (timers_.empty()) return;
    Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.front().at <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
      Timer t = timers_.back();
      timers_.pop_back();
      auto it = waiting_.find(t.fd);
      if (it == waiting_.end() || it->second.order != t.order) continue;  // gone since
      Waiting& w = it->second;
      if (w.deadline <= now) {
        close_waiting(t.fd);
      } else if (t.at == w.armed) {
        w.armed = Clock::time_point::max();
        set_deadline(t.fd, w, w.deadline);
      }
    }
    // Timers of connections gone since are dropped once they outnumber
    // the live ones, so the heap stays as small as the waiting set.
    if (timers_.size() > 4 * waiting_.size() + 64) {
      timers_.clear();
      for (auto& [fd, w] : waiting_) {
        w.armed = w.deadline;
        timers_.push_back(Timer{w.deadline, fd, w.order});
      }
      std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
    }
  }

  // Reads every ready connection that waits for bytes, in one batch when
  // the ring can take it, then moves each on.
  void read_ready() {
    if (!ring_->usable()) {
      for (int fd : ready_) on_ready(fd);
      return;
    }
    // Left unfilled: a read writes only what it takes.
    if (!buffers_) buffers_ = std::make_unique_for_overwrite<char[]>(kEventsPerWait * kIoBufferBytes);
    reading_.clear();
    for (int fd : ready_) {
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) continue;
      if (it->second.writing) {
        on_ready(fd);
        continue;
      }
      const size_t slot = reading_.size();
      ring_->add(IORING_OP_RECV, fd, buffers_.get() + slot * kIoBufferBytes, kIoBufferBytes, slot);
      reading_.push_back(Pending{fd, it->second.order, 0});
    }
    if (!ring_->run([&](uint64_t slot, int result) { reading_[slot].result = result; })) {
      for (const Pending& r : reading_) on_ready(r.fd);
      return;
    }
    for (size_t slot = 0; slot < reading_.size(); ++slot) {
      const Pending& r = reading_[slot];
      auto it = waiting_.find(r.fd);
      if (it == waiting_.end() || it->second.order != r.order) continue;
      if (r.result == 0 || (r.result < 0 && r.result != -EAGAIN && r.result != -EWOULDBLOCK && r.result != -EINTR)) {
        close_waiting(r.fd);
        continue;
      }
      if (r.result > 0) it->second.in.append(buffers_.get() + slot * kIoBufferBytes, static_cast<size_t>(r.result));
      advance(r.fd);
    }
  }

  // Sends the answers queued since the last batch, in batches; each
  // connection then moves on (which may queue its next answer).
  void write_queued() {
    while (!queued_.empty()) {
      writing_.clear();
      const size_t take = std::min<size_t>(queued_.size(), ring_->capacity());
      for (size_t k = 0; k < take; ++k) {
        const Pending& q = queued_[k];
        auto it = waiting_.find(q.fd);
        if (it == waiting_.end() || it->second.order != q.order || !it->second.queued) continue;
        Waiting& w = it->second;
        ring_->add(IORING_OP_SEND, q.fd, w.out.data() + w.out_sent, w.out.size() - w.out_sent, writing_.size());
        writing_.push_back(Pending{q.fd, q.order, -EAGAIN});
      }
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(take));
      // A batch that could not be entered leaves every write to be done
      // directly.
      (void)ring_->run([&](uint64_t slot, int result) { writing_[slot].result = result; });
      for (const Pending& q : writing_) {
        auto it = waiting_.find(q.fd);
        if (it == waiting_.end() || it->second.order != q.order) continue;
        Waiting& w = it->second;
        w.queued = false;
        if (q.result > 0) {
          w.out_sent += static_cast<size_t>(q.result);
        } else if (q.result == -EAGAIN || q.result == -EWOULDBLOCK || q.result == -EINTR) {
          w.unbatched = true;
        } else {
          close_waiting(q.fd);
          continue;
        }
        advance(q.fd);
      }
    }
  }

  void on_ready(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    if (!w.writing) {
      char buf[kIoBufferBytes];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_waiting(fd);
        return;
      }
      if (n > 0) w.in.append(buf, static_cast<size_t>(n));
    }
    advance(fd);
  }

  // Sends what the socket takes of w.out; false when the connection failed.
  static bool send_out(int fd, Waiting& w) {
    w.unbatched = false;
    while (w.out_sent < w.out.size()) {
      ssize_t n = ::send(fd, w.out.data() + w.out_sent, w.out.size() - w.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      w.out_sent += static_cast<size_t>(n);
    }
    w.out.clear();
    w.out_sent = 0;
    return true;
  }

  // Moves the connection on as far as the bytes at hand allow: sends a
  // pending answer, then takes head bytes until a head is whole and goes
  // where its request is served.
  void advance(int fd) {
    while (true) {
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) return;
      Waiting& w = it->second;
      if (w.queued) return;  // its answer goes out with the batch
      if (ring_->usable() && !w.out.empty() && w.out_sent == 0 && !w.writing && !w.unbatched) {
        w.queued = true;
        queued_.push_back(Pending{fd, w.order, 0});
        return;
      }
      if (!send_out(fd, w)) return close_waiting(fd);
      const bool unsent = !w.out.empty();
      if (unsent != w.writing) {
        // Wait for the socket to take the rest; then for requests again.
        if (!ctl(EPOLL_CTL_MOD, fd, unsent ? EPOLLOUT : EPOLLIN)) {
          return close_waiting(fd);
        }
        w.writing = unsent;
      }
      if (unsent) return;  // the rest when the socket takes it
      if (w.close_after) return close_waiting(fd);
      if (w.pending) {
        if (w.in.size() < w.pending->content_length) return;  // more of the body to come
        HttpRequest req = std::move(*w.pending);
        w.pending.reset();
        if (!dispatch(fd, w, std::move(req))) return;  // handed to a worker
        continue;
      }
      if (w.in.empty()) return;
      HttpRequest req;
      const size_t end = w.head.bytes().empty() ? std::string_view(w.in).substr(0, kMaxHeadBytes).find("\r\n\r\n")
                                                : std::string_view::npos;
      if (end != std::string_view::npos) {
        // The usual case: a whole head arrived at once, parsed where it
        // lies (the collector would take the same bytes).
        req = parse_request_head(std::string_view(w.in).substr(0, end + 4));
        w.in.erase(0, end + 4);
      } else {
        size_t taken = 0;
        HeadCollector::Step step = w.head.push(w.in, taken);
        w.in.erase(0, taken);
        if (step == HeadCollector::Step::NeedMore) return;
        if (step == HeadCollector::Step::TooLarge) return close_waiting(fd);
        req = parse_request_head(w.head.bytes());
        w.head.reset();
      }
      req.local_address = w.local;
      if (auto refusal = framing_refusal(req)) {
        // Whatever follows a request that cannot be framed cannot be told
        // apart from a next request: the connection closes after the answer.
        BufWriter capture(&w.out);
        server_->options->refuse(capture, refusal->first, refusal->second);
        w.close_after = true;
        set_deadline(fd, w, Clock::now() + server_->options->deadlines.refused_write);
        continue;
      }
      if (req.content_length > w.in.size() && req.content_length <= kMaxBodyHeldWhileWaiting) {
        // A small body is collected here, so that a slow one holds no worker.
        w.pending = std::move(req);
        set_deadline(fd, w, Clock::now() + server_->options->deadlines.body);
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
        set_deadline(fd, w, now + o.deadlines.head);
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
      w.out_sent = 0;
      w.close_after = true;
      set_deadline(fd, w, now + o.deadlines.refused_write);
      return true;
    }
    std::string in = std::move(w.in);
    server_->unbook(w.order);
    waiting_.erase(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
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
    const size_t lane = index_;
    auto task = std::make_shared<Task>(Task{fd, server_, std::move(*slot), std::move(body_slot), std::move(req),
                                            std::move(in), now});
    try {
      server_->workers->run([task, lane]() -> std::function<void()> {
        Task& t = *task;
        // An exception escaping a worker would end the whole process; here
        // it is logged and ends only this connection, which still gives its
        // slot back.
        std::optional<Handed> kept;
        std::optional<GatePermit> slot(std::move(t.slot));
        run_connection(
            t.fd,
            [&] { kept = serve_connection(*t.server, t.fd, t.req, std::move(t.in), t.head_end, t.body_slot, slot); },
            t.server->options->log);
        t.body_slot.reset();
        slot.reset();
        if (!kept) return nullptr;
        // Given back once this thread counts as idle, ready for the next
        // request the connection brings.
        return [server = t.server, lane, back = std::make_shared<Handed>(std::move(*kept))] {
          server->inboxes[lane]->post(&Inbox::handed, std::move(*back));
        };
      });
    } catch (const std::system_error&) {
      // No thread for this request: the slot goes back with the destroyed
      // permit, and the socket is closed unanswered.
      ::close(fd);
    }
    return false;
  }

  // A connection in a batch of reads or writes, and what its operation
  // gave.
  struct Pending {
    int fd;
    uint64_t order;
    int result;
  };

  std::shared_ptr<Server> server_;
  size_t index_;
  Inbox& inbox_;
  Ring* ring_ = nullptr;  // set up by the thread that runs the loop (it alone may enter it)
  std::unique_ptr<char[]> buffers_;  // one read buffer per event of a wait
  std::vector<int> ready_;
  std::vector<Pending> reading_, writing_, queued_;
  int epoll_;
  int listener_;  // -1 on every reading thread but the first
  bool listening_ = false;
  std::unordered_map<int, Waiting> waiting_;
  // Min-heap of deadlines; an entry whose connection is gone, or whose
  // deadline moved on, is skipped or set again when it comes due.
  std::vector<Timer> timers_;
  size_t next_lane_ = 0;
  Clock::time_point accept_paused_until_{};
};

// How many reading threads: the option, else one per CPU this process may
// run on.
size_t reading_thread_count(const HttpServerOptions& o) {
  if (o.reading_threads > 0) return o.reading_threads;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<size_t>(std::clamp(CPU_COUNT(&cpus), 1, static_cast<int>(kMaxReadingThreads)));
}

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
  const size_t wanted = reading_thread_count(*options);
  // Each reading thread's epoll set and wake descriptor; a thread whose
  // descriptors cannot be had is left out (the first one is needed).
  std::vector<int> epolls;
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (size_t i = 0; i < wanted; ++i) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    int wake = ep < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep < 0 || wake < 0) {
      int err = errno;
      if (ep >= 0) ::close(ep);
      if (i == 0) return make_error(os_error_text(err));
      break;
    }
    epolls.push_back(ep);
    inboxes.push_back(std::make_unique<Inbox>());
    inboxes.back()->wake = wake;
  }
  set_nonblocking(listener_fd, true);
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
  options->log("http on http://" + std::string(ip) + ":" + std::to_string(ntohs(local.sin_port)) +
               options->listening_detail);
  auto server = std::make_shared<Server>(std::move(options));
  server->inboxes = std::move(inboxes);
  // Every reading thread's state exists before any runs: the first hands
  // connections to the others from its first accept on.
  std::vector<std::shared_ptr<Lane>> lanes;
  for (size_t i = 0; i < epolls.size(); ++i) {
    lanes.push_back(std::make_shared<Lane>(server, i, epolls[i], i == 0 ? listener_fd : -1));
  }
  size_t running = 1;
  for (size_t i = 1; i < lanes.size(); ++i) {
    try {
      std::thread([lane = lanes[i]] { lane->run(); }).detach();
      ++running;
    } catch (const std::system_error&) {
      break;
    }
  }
  // Connections go only to reading threads that run.
  server->inboxes.resize(running);
  lanes[0]->run();
  return {};
}

}  // namespace vmr
