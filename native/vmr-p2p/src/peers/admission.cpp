#include "peers/admission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/events.h"
#include "vmr/common/encoding.h"

namespace vmr::p2p {

std::set<std::string> allowed_peer_set(const Json* value) {
  std::set<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& v : value->as_array()) {
    if (v.is_string()) out.insert(v.as_string());
  }
  return out;
}

std::vector<std::string> AllowList::replace(std::set<std::string> peers, bool open) {
  std::lock_guard<std::mutex> lock(mu_);
  peers_ = std::move(peers);
  open_ = open;
  return std::vector<std::string>(peers_.begin(), peers_.end());
}

AllowList::Snapshot AllowList::check(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  return Snapshot{peers_.count(peer) > 0, open_};
}

std::pair<uint64_t, PendingRequests::Slot> PendingRequests::register_request() {
  uint64_t n = ++last_;
  auto slot = std::make_shared<OneShot<Json>>();
  std::lock_guard<std::mutex> lock(mu_);
  slots_[n] = slot;
  return {n, slot};
}

bool PendingRequests::answer(uint64_t req, Json value) {
  Slot slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(req);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  return slot->send(std::move(value));
}

void PendingRequests::remove(uint64_t req) {
  Slot slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(req);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  slot->close();
}

Admission decide_admission(bool allow_listed, bool open, bool listed, bool active, bool offer) {
  if (listed || allow_listed) return Admission::Full;
  if (open) return active ? Admission::PairingOnly : Admission::Full;
  return offer ? Admission::PairingOnly : Admission::Refused;
}

namespace {

Json event_of(std::string_view name, const std::string& peer) {
  Json e = Json::object();
  e.set("event", name);
  e.set("peer", peer);
  return e;
}

Json pair_refusal() {
  Json out = Json::object();
  out.set("pair", "failed");
  out.set("reason", kPairFirst);
  return out;
}

bool is_pair_message(const Json& request) {
  const Json* pair = request.find("pair");
  return pair && pair->is_string() && (pair->as_string() == "hello" || pair->as_string() == "respond");
}

Json forward_to_engine(const PeerContext& ctx, const std::string& peer, const Json& request, size_t n) {
  auto [req, slot] = ctx.pending->register_request();
  Json e = event_of("message", peer);
  e.set("bytes", static_cast<uint64_t>(n));
  e.set("json", request);
  e.set("req", req);
  emit_event(e);
  Json answer;
  auto got = slot->wait_for(ctx.engine_reply_timeout, answer);
  if (got == OneShot<Json>::Wait::Value) return answer;
  ctx.pending->remove(req);
  log_line("req " + std::to_string(req) + ": no engine reply (" +
           (got == OneShot<Json>::Wait::TimedOut ? "timed out" : "dropped") + "), falling back to the ack");
  Json ack = Json::object();
  ack.set("bytes", static_cast<uint64_t>(n));
  ack.set("ok", true);
  ack.set("unanswered", true);
  return ack;
}

void serve_pairing_only(const PeerContext& ctx, Connection& conn, const std::string& peer) {
  const PeerHandlers& handlers = *ctx.handlers;
  while (true) {
    auto stream = conn.accept_stream();
    if (!stream.ok()) return;
    auto bytes = stream.value()->read_to_end(kMessageCap);
    if (!bytes.ok()) return;
    auto parsed = parse_json_bytes(bytes.value());
    Json request = parsed.ok() ? std::move(parsed.value()) : Json();
    Json answer;
    if (is_pair_message(request) && handlers.handle_pair_message) {
      answer = handlers.handle_pair_message(*ctx.node, peer, request);
      // A joiner that knew a live code: its connection keeps its place
      // while it pairs.
      if (const Json* kind = answer.find("pair"); kind && kind->is_string() && kind->as_string() == "challenge")
        conn.vouch();
    } else {
      if (!is_pair_message(request)) emit_event(event_of("pair_blocked", peer));
      answer = pair_refusal();
    }
    if (!stream.value()->write(to_json_text(answer), true).ok()) return;
  }
}

// One request read whole off its stream.
struct Incoming {
  std::unique_ptr<Stream> stream;
  Json request;
  size_t bytes = 0;
};

// None when the stream could not be read to its end.
std::optional<Incoming> read_request(std::unique_ptr<Stream> stream) {
  auto bytes = stream->read_to_end(kMessageCap);
  if (!bytes.ok()) return std::nullopt;
  Incoming in;
  in.bytes = bytes.value().size();
  std::string text = utf8_lossy(bytes.value());
  auto parsed = parse_json_text(text);
  in.request = parsed.ok() ? std::move(parsed.value()) : Json(std::move(text));
  in.stream = std::move(stream);
  return in;
}

// A run of sync requests takes at most this many, and waits this long for
// the next one after each.
constexpr size_t kMostInSyncRun = 8;
constexpr std::chrono::milliseconds kSyncRunWait{5};
// How often the reader of a connection's requests looks whether it is to
// stop while no stream comes.
constexpr std::chrono::milliseconds kReaderPoll{100};
// Requests read and not yet taken, at most (the peer keeps at most
// max_peer_streams open anyway).
constexpr size_t kMostReadAhead = 8;

// Reads a connection's requests, in the order their streams came, on a
// thread of its own, so a request still arriving never holds up the answer
// to those before it: a run of pushes starts the moment the run before is
// answered, with the requests read whole by then. The reader stops at the
// first stream it cannot read, or when the connection ends.
class RequestReader {
 public:
  explicit RequestReader(Connection& conn) : conn_(conn) {
    worker_ = std::thread([this] { read_on(); });
  }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  // The connection is closed first when the reader still waits on it (as
  // dropping it would right after).
  ~RequestReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (!ended_) conn_.close(0, "");
    }
    wake_.notify_all();
    worker_.join();
  }

  enum class Got { request, ended, nothing };

  // The next request read; `ended` once no more will come; `nothing` when
  // none came within `wait` or nudge() was called meanwhile.
  Got next(Incoming& out, std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !read_.empty() || ended_ || nudged_; };
    if (wait) {
      wake_.wait_for(lock, *wait, ready);
    } else {
      wake_.wait(lock, ready);
    }
    nudged_ = false;
    if (!read_.empty()) {
      out = std::move(read_.front());
      read_.pop_front();
      wake_.notify_all();
      return Got::request;
    }
    return ended_ ? Got::ended : Got::nothing;
  }

  // Ends the wait of next() (a run under way was answered).
  void nudge() {
    std::lock_guard lock(mu_);
    nudged_ = true;
    wake_.notify_all();
  }

 private:
  void read_on() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || read_.size() < kMostReadAhead; });
        if (stop_) break;
      }
      auto stream = conn_.accept_stream_within(kReaderPoll);
      if (!stream.ok()) break;
      if (!stream.value()) continue;
      auto read = read_request(std::move(stream.value()));
      if (!read) break;
      std::lock_guard lock(mu_);
      read_.push_back(std::move(*read));
      wake_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    wake_.notify_all();
  }

  Connection& conn_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Incoming> read_;
  bool ended_ = false;
  bool stop_ = false;
  bool nudged_ = false;
  std::thread worker_;
};

// One run of sync requests answered on a thread of its own, so the requests
// after it are read while it is applied. Runs are answered one at a time and
// in order: the next starts only once this one's answers are in.
class RunUnderWay {
 public:
  // `reader` is nudged once the answers are in.
  RunUnderWay(const PeerContext& ctx, const std::string& peer, std::vector<Incoming> run, std::vector<Json> requests,
              RequestReader& reader)
      : run_(std::move(run)) {
    const PeerHandlers& handlers = *ctx.handlers;
    worker_ = std::thread([this, &handlers, &reader, ep = ctx.endpoint, node = ctx.node, peer,
                           requests = std::move(requests)] {
      answers_ = handlers.answer_sync_run(ep, *node, peer, requests);
      done_ = true;
      reader.nudge();
    });
  }
  RunUnderWay(const RunUnderWay&) = delete;
  RunUnderWay& operator=(const RunUnderWay&) = delete;
  ~RunUnderWay() {
    if (worker_.joinable()) worker_.join();
  }

  bool done() const { return done_; }

  // Waits for the answers and writes each on its stream; false when one
  // could not be written (the connection is gone).
  bool write_answers(uint64_t& sent, uint64_t& received, uint64_t& conflicts) {
    worker_.join();
    bool written = true;
    for (size_t i = 0; i < run_.size(); ++i) {
      SyncAnswer& a = answers_[i];
      sent += a.sent;
      received += a.received;
      conflicts += a.conflicts;
      if (written && !run_[i].stream->write(to_json_text(a.answer), true).ok()) written = false;
    }
    return written;
  }

 private:
  std::vector<Incoming> run_;
  std::vector<SyncAnswer> answers_;
  std::atomic<bool> done_{false};
  std::thread worker_;
};

// by_list: admitted only because the peer is an active device of the list.
// Such a peer is checked again before each request reaches the engine, so a
// device revoked while its connection stays open is cut off at its next one.
//
// Requests are read on a thread of their own (RequestReader), and runs of
// sync requests are answered on another while the requests after them are
// read and gathered into the next run, so a peer that keeps pushes under
// way finds the next run read and waiting when the last one is applied,
// and a run starts the moment the one before it is answered; every other
// request waits for the run before it to be answered.
void serve_full(const PeerContext& ctx, Connection& conn, const std::string& peer, bool by_list) {
  const PeerHandlers& handlers = *ctx.handlers;
  log_line("peer connected " + peer);
  status_counters().connected_peers += 1;
  emit_event(event_of("peer_connected", peer));
  if (handlers.is_peer_on_list && handlers.is_peer_on_list(*ctx.node, peer)) {
    note_peer_contact(peer);
    if (handlers.sync_after_connect) {
      auto ep = ctx.endpoint;
      auto node = ctx.node;
      spawn([ep, node, peer, fn = handlers.sync_after_connect] { fn(ep, node, peer); });
    }
  }
  uint64_t sent = 0, received = 0, conflicts = 0;
  bool answered_sync = false;
  // Requests are read on while earlier ones are answered.
  RequestReader reader(conn);
  // A request read while gathering a run that did not join it: served next.
  std::optional<Incoming> held;
  // The run being answered, if any.
  std::unique_ptr<RunUnderWay> answering;
  // Writes the answers of the run under way (waiting for them); false when
  // the connection is gone.
  bool gone = false;
  auto settle = [&] {
    if (!answering) return !gone;
    gone = !answering->write_answers(sent, received, conflicts);
    answering.reset();
    return !gone;
  };
  auto settle_if_done = [&] { return !answering || !answering->done() || settle(); };
  bool ended = false;
  while (!ended) {
    Incoming in;
    if (held) {
      in = std::move(*held);
      held.reset();
    } else {
      // The next request; the run under way is answered as soon as it is
      // done, whether or not one came meanwhile.
      RequestReader::Got got = RequestReader::Got::nothing;
      while (got == RequestReader::Got::nothing) {
        got = reader.next(in, answering ? std::optional<std::chrono::milliseconds>(kSyncRunWait) : std::nullopt);
        if (got == RequestReader::Got::nothing && !settle_if_done()) got = RequestReader::Got::ended;
      }
      if (got == RequestReader::Got::ended) break;
    }
    Json& request = in.request;
    const size_t n = in.bytes;
    const Json* sync = request.find("sync");
    Json answer;
    if (sync && sync->is_string() && handlers.sync_joins_run && handlers.answer_sync_run &&
        handlers.sync_joins_run({}, request)) {
      // Requests already on their way may join this one's run, so they are
      // answered with one call where each alone would cost one. They are
      // waited for only while the run before is still answered: a run that
      // would find nothing under way starts at once.
      answered_sync = true;
      std::vector<Incoming> run;
      std::vector<Json> requests;
      requests.push_back(std::move(in.request));
      run.push_back(std::move(in));
      while (run.size() < kMostInSyncRun) {
        if (!settle_if_done()) {
          ended = true;
          break;
        }
        if (!answering) break;
        Incoming next;
        RequestReader::Got got = reader.next(next, kSyncRunWait);
        if (got == RequestReader::Got::ended) {
          ended = true;
          break;
        }
        // None came yet: gathering goes on while the run before is
        // answered, and this one starts once it is (checked above).
        if (got == RequestReader::Got::nothing) continue;
        if (!handlers.sync_joins_run(requests, next.request)) {
          held = std::move(next);
          break;
        }
        requests.push_back(next.request);
        run.push_back(std::move(next));
      }
      // The run before this one is answered first, then this one starts
      // (and is still answered when the connection ended meanwhile).
      if (!settle()) break;
      answering = std::make_unique<RunUnderWay>(ctx, peer, std::move(run), std::move(requests), reader);
      continue;
    }
    if (!settle()) break;
    if (sync && sync->is_string()) {
      answered_sync = true;
      if (handlers.answer_sync_message) {
        SyncAnswer a = handlers.answer_sync_message(ctx.endpoint, *ctx.node, peer, request);
        sent += a.sent;
        received += a.received;
        conflicts += a.conflicts;
        answer = std::move(a.answer);
      } else {
        answer = Json::object();
        answer.set("reason", "this daemon does not sync");
        answer.set("sync", "failed");
      }
    } else if (is_pair_message(request) && handlers.handle_pair_message) {
      answer = handlers.handle_pair_message(*ctx.node, peer, request);
    } else {
      if (by_list && !(handlers.is_peer_on_list && handlers.is_peer_on_list(*ctx.node, peer))) {
        log_line("refused " + peer);
        emit_event(event_of("refused", peer));
        conn.close(0, "not allowed");
        break;
      }
      answer = forward_to_engine(ctx, peer, request, n);
    }
    if (!in.stream->write(to_json_text(answer), true).ok()) break;
  }
  (void)settle();
  status_counters().connected_peers -= 1;
  if (answered_sync) {
    note_peer_synced(peer);
    Json done = event_of("sync_done", peer);
    done.set("conflicts", conflicts);
    done.set("received", received);
    done.set("sent", sent);
    emit_event(done);
  }
  emit_event(event_of("peer_disconnected", peer));
}

}  // namespace

void handle_peer_connection(const PeerContext& ctx, std::shared_ptr<Connection> conn) {
  const PeerHandlers& handlers = *ctx.handlers;
  std::string peer = conn->remote_id_text();
  AllowList::Snapshot allowed = ctx.allow->check(peer);
  bool listed = handlers.is_peer_on_list && handlers.is_peer_on_list(*ctx.node, peer);
  bool active = handlers.has_active_devices && handlers.has_active_devices(*ctx.node);
  bool offer = handlers.has_live_offers && handlers.has_live_offers(*ctx.node);
  switch (decide_admission(allowed.listed, allowed.open, listed, active, offer)) {
    case Admission::Refused:
      log_line("refused " + peer);
      emit_event(event_of("refused", peer));
      conn->close(0, "not allowed");
      return;
    case Admission::PairingOnly:
      log_line("pairing-only " + peer);
      serve_pairing_only(ctx, *conn, peer);
      return;
    case Admission::Full:
      // A device let in fully keeps its place among the incoming
      // connections (`open` lets any device in fully only while no device
      // is listed, so it never stands in a listed device's way).
      conn->vouch();
      serve_full(ctx, *conn, peer, listed && !allowed.listed);
      return;
  }
}

void accept_peer_connections(PeerContext ctx) {
  while (auto incoming = ctx.endpoint->accept()) {
    if (!incoming->ok()) {
      Json e = Json::object();
      e.set("error", incoming->error().message);
      e.set("event", "error");
      emit_event(e);
      continue;
    }
    auto conn = std::shared_ptr<Connection>(std::move(incoming->value()));
    spawn([ctx, conn] { handle_peer_connection(ctx, conn); });
  }
}

}  // namespace vmr::p2p
