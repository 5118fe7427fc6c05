#include "sync/responder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "data_client/client.h"
#include "data_client/namespaces.h"
#include "sync/positions.h"

namespace vmr::p2p {
namespace {

Json failed_event(const std::string& peer, std::string_view reason) {
  Json e = Json::object();
  e.set("event", Json("sync_failed"));
  e.set("peer", Json(peer));
  e.set("reason", Json(reason));
  return e;
}

// Complete batches read from one export: the one answered and those kept
// for the pulls that follow.
constexpr size_t kReadAheadBatches = 16;
// No operation line is shorter than this (every line carries its seven keys),
// so this many lines always fill the batches read from one export.
constexpr uint64_t kMostLinesAsked = kReadAheadBatches * SYNC_BATCH_CAP / 64 + 1;
// Lines asked when nothing is known of their length: large operations fill
// a batch in a few lines, and the data service writes out all it is asked.
constexpr uint64_t kProbeLines = 16;
// How long kept batches wait for the pull that takes them.
constexpr std::chrono::seconds kReadAheadKept{5};

// Batches read by the export that answers a pull from a position nothing
// was kept for: few, so the answer leaves soon; the rest is read ahead on a
// thread of its own while the peer takes these.
constexpr size_t kFirstAnswerBatches = 1;

// Lines to ask for so that `batches` batches fill, at `line_bytes` a line,
// with some room.
uint64_t lines_for(uint64_t line_bytes, size_t batches = kReadAheadBatches) {
  uint64_t want = batches * SYNC_BATCH_CAP / std::max<uint64_t>(line_bytes, 1);
  return std::clamp<uint64_t>(want + want / 8 + 1, kProbeLines, kMostLinesAsked);
}

struct Batch {
  std::string ndjson;
  bool more = false;  // lines follow it in the tail
  Position after;     // where the pull after it asks from (see chart_batches)
};

// Works out `after` of each batch, the first from `from`, until a batch
// whose lines do not tell it or the last of the tail; returns how many.
size_t chart_batches(const Position& from, std::vector<Batch>& batches) {
  Position at = from;
  size_t charted = 0;
  for (Batch& batch : batches) {
    if (!advance_position(at, batch.ndjson)) break;
    batch.after = at;
    ++charted;
    if (!batch.more) break;
  }
  return charted;
}

// Batches read ahead for one peer, namespace and data service. `from` is the
// position the pull that takes the next batch asks from: the position of
// the pull that read them, raised by the batches already answered; `tail`
// is `from` raised by the kept batches too. While the data service's log
// does not change, a kept batch is what a fresh export from `from` would
// answer, so pulls that follow one another cost no export of their own:
// when few kept batches are left, the next ones are read from `tail` on a
// thread of its own while the kept ones are answered. Kept batches are
// dropped after kReadAheadKept and whenever a push is applied to that
// namespace (`generation` then tells a read under way that its batches
// come too late). The average line length seen is kept too, to size the
// next export.
struct ReadAhead {
  Position from;
  Position tail;
  std::deque<Batch> batches;
  bool more = false;  // the tail goes on past `tail`
  uint64_t line_bytes = 0;
  std::chrono::steady_clock::time_point kept_at;
  uint64_t generation = 0;
  bool reading = false;
  // Batches the next read asks for: few at first, so the pulls right after
  // the first wait little, then doubling up to kReadAheadBatches.
  size_t read_batches = 2 * kFirstAnswerBatches;
};

// Fewer kept batches than this start the read of the next ones.
constexpr size_t kReadAheadLow = kReadAheadBatches / 2;

// Never destroyed: reads under way on their own threads may outlive main.
std::mutex& read_ahead_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::condition_variable& read_ahead_done() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
std::map<std::string, ReadAhead>& read_ahead() {
  static auto* kept = new std::map<std::string, ReadAhead>;
  return *kept;
}
uint64_t next_generation() {
  static std::atomic<uint64_t> n{0};
  return ++n;
}

std::string read_ahead_key(const DataServiceClient& client, const std::string& peer) {
  return std::to_string(client.port) + "/" + client.ns + "/" + peer;
}

// Drops the kept batches of a namespace whose log changed.
void forget_read_ahead(const DataServiceClient& client) {
  const std::string prefix = std::to_string(client.port) + "/" + client.ns + "/";
  std::lock_guard lock(read_ahead_mu());
  for (auto& [key, kept] : read_ahead()) {
    if (key.compare(0, prefix.size(), prefix) == 0) {
      kept.batches.clear();
      kept.generation = next_generation();
      kept.reading = false;
    }
  }
}

// Rounds of pushes (a dialler's `round`, per peer and namespace) in which a
// push was not applied, with when that was. The later pushes of such a
// round are refused: applied past the gap, they would make this machine's
// position claim the operations of the batch it lacks, and the dialler
// would never send them again. Kept kFailedRoundKept, at most
// kMostFailedRounds of them.
constexpr std::chrono::minutes kFailedRoundKept{10};
constexpr size_t kMostFailedRounds = 256;
constexpr const char* kAfterFailedPush =
    "an earlier batch of this push was not applied, so this one is not applied either";

std::mutex& failed_rounds_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::chrono::steady_clock::time_point>& failed_rounds() {
  static auto* kept = new std::map<std::string, std::chrono::steady_clock::time_point>;
  return *kept;
}

// "" for a push that names no round.
std::string round_key(const std::string& peer, const Json& push) {
  const std::string round = text_member(push, "round");
  if (round.empty()) return "";
  return peer + "/" + text_member(push, "ns", RECORDS_NAMESPACE) + "/" + round;
}

bool round_failed(const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard lock(failed_rounds_mu());
  auto it = failed_rounds().find(key);
  return it != failed_rounds().end() &&
         std::chrono::steady_clock::now() - it->second <= kFailedRoundKept;
}

void note_round_failed(const std::string& key) {
  if (key.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(failed_rounds_mu());
  auto& kept = failed_rounds();
  for (auto it = kept.begin(); it != kept.end();) {
    if (now - it->second > kFailedRoundKept) {
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
  if (kept.size() >= kMostFailedRounds && !kept.count(key)) {
    auto oldest = std::min_element(kept.begin(), kept.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    kept.erase(oldest);
  }
  kept[key] = now;
}

Json ops_message(Batch batch) {
  Json out = Json::object();
  out.set("count", Json(count_ndjson_lines(batch.ndjson)));
  out.set("more", Json(batch.more));
  out.set("ndjson", Json(std::move(batch.ndjson)));
  out.set("sync", Json("ops"));
  return out;
}

// One export from `since` with at most `limit` operations (0: no limit), cut
// into batches; reading stops once kReadAheadBatches complete batches are
// held. A batch is complete when a line follows it; the last batch of an
// export that ended before its limit is complete too (more false). `cut`
// tells that the limit ended the export before anything was complete.
struct ExportRead {
  std::vector<Batch> batches;
  uint64_t lines = 0;
  uint64_t line_bytes = 0;
  bool cut = false;
};

Result<ExportRead> read_export(const DataServiceClient& client, const std::string& since, uint64_t limit) {
  std::optional<uint64_t> asked;
  if (limit) asked = limit;
  VMR_ASSIGN_OR_RETURN(OpExport stream, client.open_export(since, asked));
  ExportRead out;
  BatchCutter cutter(SYNC_BATCH_CAP);
  std::string line, full;
  uint64_t bytes = 0;
  for (;;) {
    VMR_ASSIGN_OR_RETURN(bool got, stream.next_line(line));
    if (!got) break;
    ++out.lines;
    bytes += line.size() + 1;
    if (cutter.add(line, full)) {
      out.batches.push_back({std::move(full), true, {}});
      if (out.batches.size() == kReadAheadBatches) break;
    }
  }
  if (out.lines) out.line_bytes = bytes / out.lines;
  const bool ended = out.batches.size() < kReadAheadBatches;
  if (ended && (!limit || out.lines < limit)) {
    if (cutter.finish(full)) out.batches.push_back({std::move(full), false, {}});
  } else if (ended && out.batches.empty()) {
    out.cut = true;
  }
  return out;
}

// Appends the first `charted` batches of `read` to the kept ones. Called
// with the lock held.
void keep_batches(ReadAhead& ra, std::vector<Batch>& read, size_t first, size_t charted) {
  for (size_t i = first; i < charted; ++i) {
    ra.tail = read[i].after;
    ra.more = read[i].more;
    ra.batches.push_back(std::move(read[i]));
  }
}

// Starts the read of the batches after the kept ones when few are left and
// the tail goes on. Called with the lock held.
void read_on_when_low(const DataServiceClient& client, const std::string& key, ReadAhead& ra) {
  if (ra.reading || ra.batches.size() >= kReadAheadLow || !ra.more) return;
  ra.reading = true;
  const uint64_t generation = ra.generation;
  const Position tail = ra.tail;
  const uint64_t limit = lines_for(ra.line_bytes, ra.read_batches);
  ra.read_batches = std::min(2 * ra.read_batches, kReadAheadBatches);
  std::thread([client, key, generation, tail, limit] {
    Result<ExportRead> read = read_export(client, format_position(tail), limit);
    const size_t charted = read.ok() && !read->cut ? chart_batches(tail, read->batches) : 0;
    std::lock_guard lock(read_ahead_mu());
    read_ahead_done().notify_all();
    auto it = read_ahead().find(key);
    if (it == read_ahead().end() || it->second.generation != generation) return;
    ReadAhead& ra = it->second;
    ra.reading = false;
    if (charted && ra.tail == tail) {
      if (read->line_bytes) ra.line_bytes = read->line_bytes;
      keep_batches(ra, read->batches, 0, charted);
    }
  }).detach();
}

// The first batch of the tail since `since` for `peer`: a kept batch when
// the pull asks from where the last one led, else a fresh export. The export
// is limited to a few batches so the data service need not write out the
// whole tail before the answer leaves (the next batches are then read
// ahead while the peer takes these); one the
// limit cut short before a batch was complete is read again with a larger
// limit, then with none, so the answer never rests on the guess.
Result<Json> ops_answer(const DataServiceClient& client, const std::string& peer, const std::string& since) {
  const std::string key = read_ahead_key(client, peer);
  const Position from = parse_position(since);
  const auto now = std::chrono::steady_clock::now();
  uint64_t line_bytes = 0;
  {
    std::unique_lock lock(read_ahead_mu());
    auto& kept = read_ahead();
    for (auto it = kept.begin(); it != kept.end();) {
      if (now - it->second.kept_at > kReadAheadKept) {
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
    auto it = kept.find(key);
    if (it != kept.end() && it->second.from == from && it->second.batches.empty() && it->second.reading) {
      // The pull asks for what is being read already: wait for that read.
      const uint64_t generation = it->second.generation;
      read_ahead_done().wait_for(lock, client.times.io, [&] {
        auto at = kept.find(key);
        return at == kept.end() || at->second.generation != generation || !at->second.reading;
      });
      it = kept.find(key);
    }
    if (it != kept.end()) {
      ReadAhead& ra = it->second;
      line_bytes = ra.line_bytes;
      if (!ra.batches.empty() && ra.from == from) {
        Batch next = std::move(ra.batches.front());
        ra.batches.pop_front();
        ra.kept_at = now;
        ra.from = next.after;
        read_on_when_low(client, key, ra);
        return ops_message(std::move(next));
      }
    }
  }

  uint64_t limit = line_bytes ? lines_for(line_bytes, kFirstAnswerBatches) : kProbeLines;
  ExportRead read;
  for (int attempt = 0;; ++attempt) {
    VMR_ASSIGN_OR_RETURN(read, read_export(client, since, limit));
    if (!read.cut || !limit) break;
    const uint64_t sized = lines_for(read.line_bytes, kFirstAnswerBatches);
    limit = attempt == 0 && sized > limit ? sized : attempt <= 1 && limit < kMostLinesAsked ? kMostLinesAsked : 0;
  }
  if (read.batches.empty()) return ops_message({});
  const size_t charted = chart_batches(from, read.batches);
  Batch first = std::move(read.batches.front());
  if (charted > 0) {
    ReadAhead ra;
    ra.from = first.after;
    ra.tail = first.after;
    ra.more = first.more;
    ra.line_bytes = read.line_bytes;
    ra.kept_at = now;
    ra.generation = next_generation();
    keep_batches(ra, read.batches, 1, charted);
    std::lock_guard lock(read_ahead_mu());
    ReadAhead& kept = read_ahead()[key] = std::move(ra);
    read_on_when_low(client, key, kept);
  }
  return ops_message(std::move(first));
}

// The answer to `devices`: the dialler's list taken when it is the newer,
// then this machine's list (without its entries when they would not fit
// the dialler's reply cap).
Json device_list_answer(const SyncHost& host, const std::string& peer, const Json& request) {
  if (const Json* theirs = request.find("devices")) {
    Result<bool> taken = adopt_device_list(host.place(), *theirs);
    if (auto line = device_list_taken_line(peer, *theirs, taken)) host.log(*line);
  }
  Json out = Json::object();
  out.set("sync", Json("devices"));
  if (Result<Json> rows = device_list_rows(host.place()); rows.ok() && fits_one_message(*rows)) {
    out.set("devices", std::move(*rows));
  }
  return out;
}

// The batch a push carries, or none when it is no push or carries no text.
const std::string* pushed_batch(const Json& request) {
  if (text_member(request, "sync") != "push") return nullptr;
  const Json* ndjson = request.find("ndjson");
  if (!ndjson || !ndjson->is_string()) return nullptr;
  return &ndjson->as_string();
}

// Bytes of a batch with its closing line feed, as answer_sync_run joins them.
size_t joined_bytes(const std::string& batch) {
  return batch.size() + (batch.empty() || batch.back() == '\n' ? 0 : 1);
}

// Whether each request of `run` joins those before it (sync_push_joins_run).
bool forms_one_run(const std::vector<Json>& run) {
  size_t body = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    const std::string* batch = pushed_batch(run[i]);
    if (!batch || batch->size() > SYNC_PUSH_LIMIT) return false;
    if (i > 0 && text_member(run[i], "ns", RECORDS_NAMESPACE) != text_member(run.front(), "ns", RECORDS_NAMESPACE))
      return false;
    body += joined_bytes(*batch);
    if (i > 0 && body > DATA_BODY_CAP) return false;
  }
  return !run.empty();
}

}  // namespace

bool sync_push_joins_run(const std::vector<Json>& run, const Json& next) {
  const std::string* batch = pushed_batch(next);
  if (!batch || batch->size() > SYNC_PUSH_LIMIT) return false;
  if (run.empty()) return true;
  const std::string ns = text_member(run.front(), "ns", RECORDS_NAMESPACE);
  if (text_member(next, "ns", RECORDS_NAMESPACE) != ns) return false;
  size_t body = joined_bytes(*batch);
  for (const Json& push : run) {
    const std::string* b = pushed_batch(push);
    body += b ? joined_bytes(*b) : 0;
  }
  return body <= DATA_BODY_CAP;
}

std::vector<SyncReply> answer_sync_run(const SyncHost& host, const std::string& peer, const std::vector<Json>& run) {
  std::vector<SyncReply> replies;
  auto one_by_one = [&] {
    for (const Json& request : run) replies.push_back(answer_sync_message(host, peer, request));
    return std::move(replies);
  };
  const bool pushes = forms_one_run(run);
  const std::string ns = run.empty() ? "" : text_member(run.front(), "ns", RECORDS_NAMESPACE);
  // Anything but pushes that would all reach the data service goes one by
  // one, with the answers and events each earns alone.
  if (run.size() < 2 || !pushes || !is_peer_on_list(host.place(), peer) || !is_namespace_name(ns) ||
      !namespace_in_area(ns, records_area()))
    return one_by_one();
  for (const Json& push : run)
    if (round_failed(round_key(peer, push))) return one_by_one();
  Result<DataServiceClient> located = DataServiceClient::locate(host.records_root(), ns, host.data_times);
  if (!located.ok()) return one_by_one();
  host.note_peer_synced(peer);
  forget_read_ahead(*located);
  // One body of the batches, each ended by a line feed, written part by part.
  std::vector<std::string_view> body;
  for (const Json& push : run) {
    const std::string& batch = *pushed_batch(push);
    body.push_back(batch);
    if (!batch.empty() && batch.back() != '\n') body.push_back("\n");
  }
  Result<ApplyCounts> counts = located->apply_ops(body);
  if (!counts.ok())
    for (const Json& push : run) note_round_failed(round_key(peer, push));
  for (size_t i = 0; i < run.size(); ++i) {
    SyncReply reply;
    if (!counts.ok()) {
      host.emit(failed_event(peer, counts.message()));
      reply.answer = sync_refusal(counts.message());
      replies.push_back(std::move(reply));
      continue;
    }
    // The run's counts go with its first answer, so they add up alike.
    const bool first = i == 0;
    Json out = Json::object();
    out.set("applied", Json(first ? counts->applied : 0));
    out.set("conflicts", Json(first ? counts->conflicts : 0));
    out.set("skipped", Json(first ? counts->skipped : 0));
    out.set("sync", Json("applied"));
    out.set("total", Json(first ? counts->total : 0));
    reply.answer = std::move(out);
    reply.counts.received = first ? counts->applied : 0;
    reply.counts.conflicts = first ? counts->conflicts : 0;
    replies.push_back(std::move(reply));
  }
  if (counts.ok()) {
    if (auto refused = refused_ops_reason(*counts)) host.emit(failed_event(peer, *refused));
  }
  return replies;
}

SyncReply answer_sync_message(const SyncHost& host, const std::string& peer, const Json& request) {
  SyncReply reply;
  if (!is_peer_on_list(host.place(), peer)) {
    host.emit(failed_event(peer, "this device is not on the person's list"));
    reply.answer = sync_refusal(
        "this device is not on the person's list \xE2\x80\x94 records never sync with an unlisted peer");
    return reply;
  }
  if (text_member(request, "sync") == "devices") {
    reply.answer = device_list_answer(host, peer, request);
    return reply;
  }
  const std::string ns = text_member(request, "ns", RECORDS_NAMESPACE);
  if (!is_namespace_name(ns)) {
    reply.answer = sync_refusal("`" + ns + "` is not a namespace name");
    return reply;
  }
  if (!namespace_in_area(ns, records_area())) {
    reply.answer = sync_refusal("`" + ns + "` is not this profile's records");
    return reply;
  }
  Result<DataServiceClient> located = DataServiceClient::locate(host.records_root(), ns, host.data_times);
  if (!located.ok()) {
    reply.answer = sync_refusal(located.message());
    return reply;
  }
  const DataServiceClient& client = *located;
  const std::string kind = text_member(request, "sync");
  if (kind == "hello") {
    if (const Json* t = request.find("ticket"); t && t->is_string()) remember_peer_ticket(host, peer, t->as_string());
    Json started = Json::object();
    started.set("event", Json("sync_started"));
    started.set("peer", Json(peer));
    started.set("role", Json("responder"));
    host.emit(started);
  }
  host.note_peer_synced(peer);
  std::string own_ticket;
  if (host.own_ticket) {
    Result<std::string> t = host.own_ticket();
    if (t.ok()) own_ticket = std::move(*t);
  }
  const std::string own_key = host.own_device_key();

  std::optional<std::string> refused;  // a push the data service partly refused
  auto dispatch = [&]() -> Result<Json> {
    if (kind == "hello") {
      VMR_ASSIGN_OR_RETURN(std::string vector, client.sync_state());
      Json out = Json::object();
      out.set("device", Json(own_key));
      if (std::optional<Json> head = device_list_head(host.place())) out.set("device_list", std::move(*head));
      out.set("sync", Json("hello.ok"));
      out.set("ticket", Json(own_ticket));
      out.set("v", Json(1));
      out.set("vector", Json(std::move(vector)));
      return out;
    }
    if (kind == "pull") return ops_answer(client, peer, text_member(request, "since"));
    if (kind == "push") {
      if (round_failed(round_key(peer, request))) return make_error(kAfterFailedPush);
      const std::string ndjson = text_member(request, "ndjson");
      if (ndjson.size() > SYNC_PUSH_LIMIT) {
        return make_error("that batch is larger than the " + std::to_string(SYNC_BATCH_CAP) + "-byte cap");
      }
      forget_read_ahead(client);
      VMR_ASSIGN_OR_RETURN(ApplyCounts counts, client.apply_ops(ndjson));
      refused = refused_ops_reason(counts);
      Json out = Json::object();
      out.set("applied", Json(counts.applied));
      out.set("conflicts", Json(counts.conflicts));
      out.set("skipped", Json(counts.skipped));
      out.set("sync", Json("applied"));
      out.set("total", Json(counts.total));
      return out;
    }
    return make_error("unknown sync message `" + kind + "`");
  };
  Result<Json> answered = dispatch();
  if (!answered.ok() && kind == "push") note_round_failed(round_key(peer, request));
  if (!answered.ok()) {
    host.emit(failed_event(peer, answered.message()));
    reply.answer = sync_refusal(answered.message());
    return reply;
  }
  reply.answer = std::move(*answered);
  if (refused) host.emit(failed_event(peer, *refused));
  reply.counts.sent = count_member(reply.answer, "count");
  reply.counts.received = count_member(reply.answer, "applied");
  reply.counts.conflicts = count_member(reply.answer, "conflicts");
  return reply;
}

}  // namespace vmr::p2p
