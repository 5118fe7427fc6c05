#include "sync/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/positions.h"
#include "vmr/common/encoding.h"
#include "vmr/identity/keys.h"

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
// Pushes written to the peer and not yet answered, at most: the peer applies
// pushes that wait for it together, up to its data service's body (four
// batches), and reads the next ones while it applies those, so twice that
// many keep it busy. It is also the peer's limit of streams open at once.
constexpr size_t kPushesUnderWay = 8;

// Applies pulled batches through this machine's data service on a thread of
// its own, so the next pull travels while the last batch is applied. Batches
// that wait are gathered into one body within DATA_BODY_CAP, so a fast peer
// costs fewer, larger applies; a batch that finds the data service idle is
// applied at once (an apply's fixed share is a few milliseconds, less than
// the wait for the next batch). The first failure stops the applying; later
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
      if (failed_ || waiting_.empty()) return;
      // The batches that join this body, taken out of the queue and written
      // one after another as one body.
      size_t total = 0;
      std::vector<std::string> parts;
      while (!waiting_.empty() && (parts.empty() || total + waiting_.front().size() <= DATA_BODY_CAP)) {
        total += waiting_.front().size();
        parts.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      waiting_bytes_ = 0;
      for (const std::string& b : waiting_) waiting_bytes_ += b.size();
      wake_.notify_all();
      lock.unlock();
      const std::vector<std::string_view> body(parts.begin(), parts.end());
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

// Operations asked of the first export of a push: few, so the first batch
// leaves at once and is small, as a new connection carries its first
// hundreds of KiB slowly while its congestion window opens; the peer's
// first apply starts on it while the next batches travel. Later exports ask for about kPushExportBytes of lines, at
// the average length seen so far, growing there by doubling, so the first
// batches follow one another closely (the data service writes out an
// export whole before its first line leaves).
constexpr uint64_t kFirstPushExportLines = 128;
constexpr uint64_t kPushExportBytes = 8 * SYNC_BATCH_CAP;
constexpr uint64_t kMostPushExportLines = uint64_t{1} << 20;
// The next export starts once fewer bytes of cut batches than this wait to
// be pushed, so it is read while the last ones go out.
constexpr size_t kPushFeedLow = kPushExportBytes;

// Cuts this machine's tail since the peer's position into batches, on a
// thread of its own, so the data service writes out the next part of the
// tail while the peer applies the last. The tail is read as a run of
// limited exports, each from the position the lines before it raised (the
// export leaves each device's operations in seq order, so that position is
// where the rest begins: sync/positions.h); an export that ends before its
// limit ends the tail. When a line does not tell its device and seq, or
// comes out of that order, the rest is read as one export from the last
// position known, so lines after it may go out twice (the peer skips
// operations it holds). At most one export plus kPushFeedLow bytes of
// batches are held.
class PushFeed {
 public:
  PushFeed(const DataServiceClient& client, std::string since, size_t cap)
      : client_(client), since_(std::move(since)), cap_(cap) {}
  PushFeed(const PushFeed&) = delete;
  PushFeed& operator=(const PushFeed&) = delete;
  ~PushFeed() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  // Starts cutting the tail (next() starts it too): the first batches are
  // then ready by the time the pushes may go.
  void start() {
    std::lock_guard lock(mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }

  // The next batch; false once the tail is all handed out. A failed export
  // is reported after the batches cut before it.
  Result<bool> next(std::string& batch) {
    std::unique_lock lock(mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    wake_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (!failure_.ok()) return failure_.error();
      return false;
    }
    batch = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= batch.size();
    wake_.notify_all();
    return true;
  }

 private:
  bool ready_empty() {
    std::lock_guard lock(mu_);
    return ready_.empty();
  }

  void hand_over(std::string batch) {
    std::lock_guard lock(mu_);
    ready_bytes_ += batch.size();
    ready_.push_back(std::move(batch));
    wake_.notify_all();
  }

  void work() {
    Status status = read_tail();
    std::lock_guard lock(mu_);
    failure_ = status;
    done_ = true;
    wake_.notify_all();
  }

  Status read_tail() {
    BatchCutter cutter(cap_);
    Position at = parse_position(since_);
    bool known = true;  // `at` covers every line read so far
    uint64_t limit = kFirstPushExportLines, lines = 0, bytes = 0;
    std::string line, full;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || ready_bytes_ < kPushFeedLow; });
        if (stop_) return Status();
      }
      std::optional<uint64_t> asked;
      if (known) asked = limit;
      VMR_ASSIGN_OR_RETURN(OpExport stream, client_.open_export(format_position(at), asked));
      Position after = at;
      uint64_t read = 0;
      for (;;) {
        VMR_ASSIGN_OR_RETURN(bool got, stream.next_line(line));
        if (!got) break;
        ++read;
        bytes += line.size() + 1;
        if (known && !advance_position(after, line)) known = false;
        if (cutter.add(line, full)) hand_over(std::move(full));
        if (stop_) return Status();
      }
      lines += read;
      if (!asked || read < *asked) break;
      // The pusher waits for a batch while the next export is written out:
      // the lines cut so far go now rather than after it.
      if (ready_empty() && cutter.finish(full)) hand_over(std::move(full));
      if (known) at = std::move(after);
      const uint64_t sized = kPushExportBytes / std::max<uint64_t>(bytes / std::max<uint64_t>(lines, 1), 1);
      limit = std::clamp<uint64_t>(std::min(sized, 2 * limit), kFirstPushExportLines, kMostPushExportLines);
    }
    if (cutter.finish(full)) hand_over(std::move(full));
    return Status();
  }

  const DataServiceClient& client_;
  const std::string since_;
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> ready_;
  size_t ready_bytes_ = 0;
  std::atomic<bool> stop_{false};
  bool done_ = false;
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

// Swaps device lists with the peer when its hello answer named a list
// other than this machine's; at most once per round.
void swap_device_lists(const SyncSession& s, const Json& hello_ok, bool& swapped, std::vector<std::string>& lines) {
  if (swapped || !s.identity) return;
  const IdentityPlace& place = *s.identity;
  if (!device_list_heads_differ(device_list_head(place), hello_ok.find("device_list"))) return;
  swapped = true;
  const std::string peer = s.connection->remote_id();
  Json request = Json::object();
  request.set("sync", Json("devices"));
  if (Result<Json> rows = device_list_rows(place); rows.ok() && fits_one_message(*rows)) {
    request.set("devices", std::move(*rows));
  }
  Result<Json> answer = ask(*s.connection, std::move(request));
  if (!answer.ok()) {
    lines.push_back("sync: no device list from " + peer + " (" + answer.message() + ")");
    return;
  }
  const Json* theirs = answer->find("devices");
  if (theirs == nullptr) return;
  Result<bool> taken = adopt_device_list(place, *theirs);
  if (auto line = device_list_taken_line(peer, *theirs, taken)) lines.push_back(std::move(*line));
}

Status sync_namespace(const SyncSession& s, const DataServiceClient& client, NamespaceRun& run, bool& lists_swapped,
                      std::vector<std::string>& lines) {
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
  swap_device_lists(s, hello_ok, lists_swapped, lines);

  // The push's tail since the peer's position is cut while the pulls run:
  // the peer's position is known from the hello, and what the pulls bring
  // is covered by it.
  PushFeed feed(client, peer_vector, s.batch_cap);
  feed.start();

  VMR_TRY(pull_rounds(conn, client, std::move(own_vector), run));

  // Push, batch by batch as the feed cuts them from the export. The next
  // push is written while the peer applies the last one: at most
  // kPushesUnderWay are under way, and their answers are read in order.
  // After a failure no new batch goes out, but the answers already under way
  // are still read, so the peer's connection stays in step for the next
  // namespace.
  //
  // The pushes name one round, so the peer refuses those that follow one it
  // could not apply: the batches after a gap would make its position claim
  // the operations of the batch it lacks, which would then never be sent.
  uint8_t round_bytes[8];
  VMR_TRY(identity::random_bytes(round_bytes, sizeof round_bytes));
  const std::string round =
      hex_encode(std::string_view(reinterpret_cast<const char*>(round_bytes), sizeof round_bytes));
  std::string batch;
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
    m.set("round", Json(round));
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
    Result<bool> got = feed.next(batch);
    if (!got.ok()) {
      exported = got.error();
      break;
    }
    if (!*got) break;
    push(std::move(batch));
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
  bool lists_swapped = false;
  for (const DataServiceClient& client : session.clients) {
    NamespaceRun run;
    Status done = sync_namespace(session, client, run, lists_swapped, out.log_lines);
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
