#include "sync/session.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sync/positions.h"

namespace vmr::p2p {
namespace {

Json message(std::string_view kind, const std::string& ns) {
  Json m = Json::object();
  m.set("ns", Json(ns));
  m.set("sync", Json(kind));
  return m;
}

// One exchange whose refusal is an error.
Result<Json> ask(PeerConnection& connection, Json m) {
  VMR_ASSIGN_OR_RETURN(Json reply, exchange_sync_message(connection, std::move(m)));
  if (auto refused = sync_refusal_error(reply)) return *refused;
  return reply;
}

struct NamespaceRun {
  SyncCounts counts;
  std::optional<std::string> peer_ticket;
  uint64_t refused_ops = 0;
  std::string first_refusal;

  void note(const ApplyCounts& applied) {
    counts.received += applied.applied;
    counts.conflicts += applied.conflicts;
    if (applied.rejected.empty()) return;
    if (refused_ops == 0) first_refusal = applied.rejected.front();
    refused_ops += applied.rejected.size();
  }
};

// Most bytes of pulled batches waiting for their apply; the puller waits
// beyond it.
constexpr size_t kPulledBacklogCap = 4 * DATA_BODY_CAP;
// How long pulled batches wait for more to gather before an apply of less
// than a full body.
constexpr std::chrono::milliseconds kApplyGatherWait{150};
// Pushes written to the peer and not yet answered, at most.
constexpr size_t kPushesUnderWay = 2;

// Applies pulled batches through this machine's data service on a thread of
// its own, so the next pull travels while the last batch is applied. Batches
// that wait are gathered into one body within DATA_BODY_CAP, so a fast peer
// costs fewer, larger applies. The first failure stops the applying; later
// batches are dropped and finish() reports it.
class Applier {
 public:
  Applier(const DataServiceClient& client, NamespaceRun& run) : client_(client), run_(run) {}
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;
  ~Applier() { (void)finish(); }

  // False once an apply failed (nothing more is taken).
  bool add(std::string batch) {
    std::unique_lock lock(mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    wake_.wait(lock, [&] { return failed_ || waiting_bytes_ < kPulledBacklogCap; });
    if (failed_) return false;
    waiting_bytes_ += batch.size();
    waiting_.push_back(std::move(batch));
    wake_.notify_all();
    return true;
  }

  // Waits for every queued batch; the counts go to the run.
  Status finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    return failed_ ? failure_ : Status();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return failed_ || closing_ || !waiting_.empty(); });
      // Every apply costs the data service a fixed share, so a short body
      // waits a little for the batches that are on their way.
      wake_.wait_for(lock, kApplyGatherWait,
                     [&] { return failed_ || closing_ || waiting_bytes_ > DATA_BODY_CAP - SYNC_BATCH_CAP; });
      if (failed_ || waiting_.empty()) return;
      std::string body = std::move(waiting_.front());
      waiting_.pop_front();
      while (!waiting_.empty() && body.size() + waiting_.front().size() <= DATA_BODY_CAP) {
        body += waiting_.front();
        waiting_.pop_front();
      }
      waiting_bytes_ = 0;
      for (const std::string& b : waiting_) waiting_bytes_ += b.size();
      wake_.notify_all();
      lock.unlock();
      Result<ApplyCounts> applied = client_.apply_ops(body);
      lock.lock();
      if (applied.ok()) {
        run_.note(*applied);
      } else {
        failed_ = true;
        failure_ = applied.error();
        waiting_.clear();
        wake_.notify_all();
      }
    }
  }

  const DataServiceClient& client_;
  NamespaceRun& run_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> waiting_;
  size_t waiting_bytes_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  Status failure_;
  std::thread worker_;
};

// Pulls the peer's tail since this machine's position and applies it. The
// position after each batch is worked out from its lines, so pulls follow
// one another without waiting for the applies; once a run of pulls ends (the
// peer sent nothing, a batch moved nothing, or a line did not tell its
// device and seq) the data service's own position is read, and pulling goes
// on from it only when the batches moved it but not as far as worked out.
// At most MAX_PULL_ROUNDS pulls in all. `before` is the position just read
// for the hello.
Status pull_rounds(PeerConnection& conn, const DataServiceClient& client, std::string before, NamespaceRun& run) {
  uint64_t pulls = 0;
  while (pulls < MAX_PULL_ROUNDS) {
    Position expected = parse_position(before);
    std::string since = before;
    bool in_step = false;  // the peer has nothing past the worked-out position
    {
      Applier applier(client, run);
      Status pulling;
      while (pulls < MAX_PULL_ROUNDS) {
        ++pulls;
        Json pull = message("pull", client.ns);
        pull.set("since", Json(since));
        Result<Json> ops = ask(conn, std::move(pull));
        if (!ops.ok()) {
          pulling = ops.error();
          break;
        }
        std::string ndjson = text_member(*ops, "ndjson");
        if (count_ndjson_lines(ndjson) == 0) {
          in_step = true;
          break;
        }
        Position next = expected;
        const bool known = advance_position(next, ndjson);
        if (!applier.add(std::move(ndjson)) || !known) break;
        if (next == expected) {
          in_step = true;
          break;
        }
        expected = std::move(next);
        since = format_position(expected);
      }
      VMR_TRY(applier.finish());
      VMR_TRY(pulling);
    }
    if (in_step) break;
    VMR_ASSIGN_OR_RETURN(std::string after, client.sync_state());
    if (parse_position(after) == parse_position(before)) break;
    before = std::move(after);
  }
  return Status();
}

Status sync_namespace(const SyncSession& s, const DataServiceClient& client, NamespaceRun& run) {
  PeerConnection& conn = *s.connection;
  // Hello.
  Json hello = message("hello", client.ns);
  hello.set("v", Json(1));
  VMR_ASSIGN_OR_RETURN(std::string own_vector, client.sync_state());
  hello.set("vector", Json(own_vector));
  hello.set("ticket", Json(s.own_ticket));
  hello.set("device", Json(s.own_device_key));
  VMR_ASSIGN_OR_RETURN(Json hello_ok, ask(conn, std::move(hello)));
  const std::string peer_vector = text_member(hello_ok, "vector");
  if (std::string t = text_member(hello_ok, "ticket"); !t.empty()) run.peer_ticket = std::move(t);

  VMR_TRY(pull_rounds(conn, client, std::move(own_vector), run));

  // Push, batch by batch as the export streams in. The next push is written
  // while the peer applies the last one: at most kPushesUnderWay are under
  // way, and their answers are read in order. After a failure no new batch
  // goes out, but the answers already under way are still read, so the
  // peer's connection stays in step for the next namespace.
  VMR_ASSIGN_OR_RETURN(OpExport stream, client.open_export(peer_vector));
  BatchCutter cutter(s.batch_cap);
  std::string batch, line;
  std::deque<std::unique_ptr<PeerStream>> under_way;
  Status failed;
  auto settle_oldest = [&] {
    std::unique_ptr<PeerStream> oldest = std::move(under_way.front());
    under_way.pop_front();
    Result<Json> applied = read_peer_reply(*oldest);
    if (!failed.ok()) return;
    if (!applied.ok()) {
      failed = applied.error();
    } else if (auto refused = sync_refusal_error(*applied)) {
      failed = *refused;
    } else {
      run.counts.sent += count_member(*applied, "applied");
      run.counts.conflicts += count_member(*applied, "conflicts");
    }
  };
  auto push = [&](std::string ndjson) {
    Json m = message("push", client.ns);
    m.set("ndjson", Json(std::move(ndjson)));
    Result<std::unique_ptr<PeerStream>> sent = send_peer_request(conn, m);
    if (!sent.ok()) {
      failed = sent.error();
      return;
    }
    under_way.push_back(std::move(*sent));
    while (under_way.size() >= kPushesUnderWay) settle_oldest();
  };
  Status exported;
  while (failed.ok()) {
    Result<bool> got = stream.next_line(line);
    if (!got.ok()) {
      exported = got.error();
      break;
    }
    if (!*got) {
      if (cutter.finish(batch)) push(std::move(batch));
      break;
    }
    if (cutter.add(line, batch)) push(std::move(batch));
  }
  while (!under_way.empty()) settle_oldest();
  VMR_TRY(failed);
  VMR_TRY(exported);

  if (run.refused_ops > 0) {
    return make_error("the data service refused " + std::to_string(run.refused_ops) +
                      " operation(s): " + run.first_refusal);
  }
  return Status();
}

}  // namespace

Result<Json> exchange_sync_message(PeerConnection& connection, Json message) {
  return ask_peer(connection, message);
}

SessionOutcome run_sync_session(const SyncSession& session) {
  SessionOutcome out;
  for (const DataServiceClient& client : session.clients) {
    NamespaceRun run;
    Status done = sync_namespace(session, client, run);
    NamespaceSyncResult result;
    result.ns = client.ns;
    if (!done.ok()) {
      result.error = done.message();
    } else {
      result.counts = run.counts;
      if (!out.peer_ticket && run.peer_ticket) out.peer_ticket = run.peer_ticket;
    }
    out.results.push_back(std::move(result));
  }
  return out;
}

}  // namespace vmr::p2p
