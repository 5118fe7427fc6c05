/*
 * Runs record synchronisation with other devices as the dialling side. sync_now picks namespaces
 * and peers, calls sync_with_peer for one peer after another and gathers the results into one JSON
 * answer. auto_sync wraps it for background use and turns the answer into a log line; the timer
 * and the after-connect hook decide when to call that. Dialling, tickets, time marks, events and
 * logs go through the SyncHost passed to each function. These functions block, and the background
 * ones sleep, so they need a thread that can wait.
 */
#include "sync/driver.h"

#include <thread>

#include "data_client/namespaces.h"
#include "peers/peer_book.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A namespace's outcome with one peer: its error, or what travelled.
void set_outcome(Json& e, const NamespaceSyncResult& r) {
  if (r.error) {
    e.set("error", Json(*r.error));
  } else {
    e.set("conflicts", Json(r.counts.conflicts));
    e.set("received", Json(r.counts.received));
    e.set("sent", Json(r.counts.sent));
  }
}

Json namespace_entry(const NamespaceSyncResult& r) {
  Json e = Json::object();
  e.set("ns", Json(r.ns));
  set_outcome(e, r);
  return e;
}

Json peer_event(std::string_view name, const std::string& peer) {
  Json e = Json::object();
  e.set("event", Json(name));
  e.set("peer", Json(peer));
  return e;
}

// One namespace's results across all peers of a sync_now call: an entry per peer and the sums of
// the runs without an error.
struct Tally {
  std::string ns;
  Json peers = Json::array();
  SyncCounts sums;
};

// Dials `addr` expecting `peer` at the other end.
Result<std::unique_ptr<PeerConnection>> dial_expecting(const SyncHost& host, identity::EndpointAddress addr,
                                                       const identity::PublicKey& peer_id) {
  // The expected id replaces whatever id the address came with, so a ticket for another device
  // cannot redirect the dial unnoticed; the remote id is compared again once connected.
  addr.id = peer_id;
  VMR_ASSIGN_OR_RETURN(std::unique_ptr<PeerConnection> conn, host.dial(addr));
  if (conn->remote_id() != identity::to_hex(peer_id)) {
    std::string other = conn->remote_id();
    conn->close(0, "not the peer");
    return make_error("it reached " + other + ", not the peer");
  }
  return conn;
}

}  // namespace

// Says whether the timer should sync a peer: it must have been in contact within peer_seen_window
// and not synced within recent_sync_window. A peer without a contact mark is skipped, while one
// without a sync mark is due. Ages are cut to whole seconds, so with a contact window of 60 an age
// of 60.9 seconds still passes.
bool timer_should_sync(const SyncTimes& times, std::optional<steady_clock::duration> since_contact,
                       std::optional<steady_clock::duration> since_sync) {
  if (!since_contact || duration_cast<seconds>(*since_contact) > times.peer_seen_window) return false;
  if (since_sync && duration_cast<seconds>(*since_sync) < times.recent_sync_window) return false;
  return true;
}

// Answers an error only when no connection was made; failures inside the session stand in the
// single results. On that error only sync_started has been emitted, and the caller has to report
// the failure, as sync_now does.
Result<std::vector<NamespaceSyncResult>> sync_with_peer(const SyncHost& host, const std::string& peer,
                                                        const std::vector<DataServiceClient>& clients,
                                                        const std::string& own_device_key,
                                                        const std::string& own_ticket) {
  Json started = peer_event("sync_started", peer);
  started.set("role", Json("dialer"));
  host.emit(started);

  Result<identity::PublicKey> id = identity::parse_endpoint_id(peer);
  std::unique_ptr<PeerConnection> conn;
  // The remembered ticket is tried first. One that cannot be decoded, or whose dial fails, is no
  // final error: conn stays empty and the dial by bare id below follows.
  if (std::optional<std::string> ticket = PeerBook::ticket_for(host.root, peer); ticket && id.ok()) {
    Result<identity::EndpointAddress> addr = host.decode_ticket(*ticket);
    if (addr.ok()) {
      Result<std::unique_ptr<PeerConnection>> dialled = dial_expecting(host, std::move(*addr), *id);
      if (dialled.ok()) {
        conn = std::move(*dialled);
      } else {
        host.log("sync: the remembered ticket for " + peer + " failed (" + dialled.message() + ")");
      }
    }
  }
  if (!conn) {
    if (!id.ok()) return make_error("`" + peer + "` is not an endpoint id: " + id.message());
    // An address with nothing but the id, which leaves finding the peer to host.dial.
    identity::EndpointAddress bare;
    bare.id = *id;
    Result<std::unique_ptr<PeerConnection>> dialled = dial_expecting(host, bare, *id);
    if (!dialled.ok()) {
      return make_error("cannot reach " + peer + ": " + dialled.message() +
                        " \xE2\x80\x94 no remembered ticket and no address lookup");
    }
    conn = std::move(*dialled);
  }

  SyncSession session;
  // The session only borrows the connection; conn keeps owning it until this function returns.
  session.connection = conn.get();
  session.clients = clients;
  session.own_ticket = own_ticket;
  session.own_device_key = own_device_key;
  session.identity = host.place();
  SessionOutcome outcome = run_sync_session(session);
  conn->close(0, "synced");
  for (const std::string& line : outcome.log_lines) host.log(line);
  // Done whatever became of the namespaces, since the ticket belongs to the peer and not to a
  // single result.
  if (outcome.peer_ticket) remember_peer_ticket(host, peer, *outcome.peer_ticket);

  Json namespaces = Json::array();
  SyncCounts sums;
  bool any_completed = false;
  for (const NamespaceSyncResult& r : outcome.results) {
    namespaces.push_back(namespace_entry(r));
    if (r.error) continue;
    any_completed = true;
    sums.sent += r.counts.sent;
    sums.received += r.counts.received;
    sums.conflicts += r.counts.conflicts;
  }
  // One completed namespace is enough for sync_done, and so is an empty result list. With three
  // namespaces of which two fail, the peer is still noted as synced and the two errors travel in
  // the list; sync_failed needs every one to fail.
  if (any_completed || outcome.results.empty()) {
    host.note_peer_synced(peer);
    Json done = peer_event("sync_done", peer);
    done.set("conflicts", Json(sums.conflicts));
    done.set("namespaces", std::move(namespaces));
    done.set("received", Json(sums.received));
    done.set("sent", Json(sums.sent));
    host.emit(done);
  } else {
    Json failed = peer_event("sync_failed", peer);
    failed.set("namespaces", std::move(namespaces));
    host.emit(failed);
  }
  return std::move(outcome.results);
}

// Checks names, peer and own ticket before the first dial, so those errors end the call with
// nothing sent. After that an unreachable peer only marks its entries and the loop goes on.
Result<Json> sync_now(const SyncHost& host, const Json& params) {
  const std::string records_root = host.records_root();
  std::optional<std::string> ns;
  // An empty or non-string "ns" counts as absent and means all namespaces of the area.
  if (const Json* v = params.find("ns"); v && v->is_string() && !v->as_string().empty()) ns = v->as_string();
  std::optional<std::string> peer;
  if (const Json* v = params.find("peer"); v && v->is_string()) peer = normalize_key_text(v->as_string());
  const std::string area = records_area();

  std::vector<std::string> names;
  if (ns) {
    if (!is_namespace_name(*ns)) return make_error("`" + *ns + "` is not a namespace name");
    if (!namespace_in_area(*ns, area)) return make_error("`" + *ns + "` is another profile's records");
    names.push_back(*ns);
  } else {
    VMR_ASSIGN_OR_RETURN(names, list_sync_namespaces(records_root, area));
  }
  // Located once; each client is a copy with only the namespace changed, which saves a lookup per
  // name. clients keeps the order of names.
  VMR_ASSIGN_OR_RETURN(DataServiceClient located, DataServiceClient::locate(records_root, std::string(RECORDS_NAMESPACE), host.data_times));
  std::vector<DataServiceClient> clients;
  for (const std::string& name : names) {
    DataServiceClient c = located;
    c.ns = name;
    clients.push_back(std::move(c));
  }
  const std::string own_key = host.own_device_key();

  std::vector<std::string> peers;
  if (peer) {
    // A named peer must be on the device list, so a caller cannot sync with an arbitrary id.
    if (!is_peer_on_list(host.place(), *peer)) {
      return make_error("`" + *peer +
                        "` is not an active device on this person's list \xE2\x80\x94 pair it first; records never "
                        "sync with an unlisted peer");
    }
    peers.push_back(*peer);
  } else {
    VMR_ASSIGN_OR_RETURN(std::vector<identity::DeviceRecord> list, load_device_list(host.place()));
    for (const identity::DeviceRecord& r : list) {
      // Revoked devices are left out, and so is this one, which would otherwise dial itself.
      if (!r.revoked && r.device_key != own_key) peers.push_back(r.device_key);
    }
    if (peers.empty()) return make_error("no other device is on this person's list \xE2\x80\x94 pair one first");
  }
  VMR_ASSIGN_OR_RETURN(std::string own_ticket, host.own_ticket());

  // tallies, names and clients share their indexes, and the loops below rely on it.
  std::vector<Tally> tallies(names.size());
  for (size_t i = 0; i < names.size(); ++i) tallies[i].ns = names[i];
  for (const std::string& p : peers) {
    Result<std::vector<NamespaceSyncResult>> round = sync_with_peer(host, p, clients, own_key, own_ticket);
    if (!round.ok()) {
      Json failed = peer_event("sync_failed", p);
      failed.set("reason", Json(round.message()));
      host.emit(failed);
      // No session ran, so every namespace gets the same error for this peer and its sums stay as
      // they were.
      for (Tally& t : tallies) {
        Json e = Json::object();
        e.set("error", Json(round.message()));
        e.set("peer", Json(p));
        t.peers.push_back(std::move(e));
      }
      continue;
    }
    // Results are matched to namespaces by position, so they must come in the order of clients.
    // The second bound covers a shorter answer, whose remaining namespaces get no entry for this
    // peer.
    for (size_t i = 0; i < tallies.size() && i < round->size(); ++i) {
      const NamespaceSyncResult& r = (*round)[i];
      Json e = Json::object();
      e.set("peer", Json(p));
      set_outcome(e, r);
      if (!r.error) {
        tallies[i].sums.sent += r.counts.sent;
        tallies[i].sums.received += r.counts.received;
        tallies[i].sums.conflicts += r.counts.conflicts;
      }
      tallies[i].peers.push_back(std::move(e));
    }
  }

  Json namespaces = Json::array();
  SyncCounts totals;
  uint64_t pending_total = 0;
  for (size_t i = 0; i < tallies.size(); ++i) {
    Result<uint64_t> pending = clients[i].pending_conflicts();
    // A count that cannot be read shows as 0 and does not spoil a finished sync.
    uint64_t p = pending.ok() ? *pending : 0;
    Json o = Json::object();
    o.set("conflicts", Json(tallies[i].sums.conflicts));
    o.set("ns", Json(tallies[i].ns));
    o.set("peers", std::move(tallies[i].peers));
    o.set("pending_conflicts", Json(p));
    o.set("received", Json(tallies[i].sums.received));
    o.set("sent", Json(tallies[i].sums.sent));
    totals.sent += tallies[i].sums.sent;
    totals.received += tallies[i].sums.received;
    totals.conflicts += tallies[i].sums.conflicts;
    pending_total += p;
    namespaces.push_back(std::move(o));
  }
  // With "ns" given, names holds exactly one entry, so front() exists; its object is the whole
  // answer, without the list and totals built below.
  if (ns) {
    Json one = std::move(namespaces.as_array().front());
    one.set("ok", Json(true));
    return one;
  }
  Json result = Json::object();
  result.set("conflicts", Json(totals.conflicts));
  result.set("namespaces", std::move(namespaces));
  // Means that the call ran through, not that each peer was reached; the errors per peer stand in
  // the namespaces' "peers" lists.
  result.set("ok", Json(true));
  result.set("pending_conflicts", Json(pending_total));
  result.set("received", Json(totals.received));
  result.set("sent", Json(totals.sent));
  return result;
}

// Syncs with one peer, or with all when none is given, and returns nothing: a failure ends up in
// the log. Without active devices it leaves silently, so an unpaired installation does not fill
// the log.
void auto_sync(const SyncHost& host, std::string_view reason, const std::optional<std::string>& peer) {
  if (!has_active_devices(host.place())) return;
  Json params = Json::object();
  if (peer) params.set("peer", Json(*peer));
  // The first 8 characters of the peer's key keep the log line short.
  const std::string label = peer ? peer->substr(0, 8) : std::string("all");
  const std::string head = "auto-sync (" + std::string(reason) + ") " + label + ": ";
  Result<Json> result = sync_now(host, params);
  if (!result.ok()) {
    host.log(head + result.message());
    return;
  }
  // Builds one part per namespace, giving a line such as "auto-sync (timer) 1a2b3c4d: a sent 2
  // received 0 · b sent 0 received 1 · conflicts 0".
  std::string summaries;
  if (const Json* list = result->find("namespaces"); list && list->is_array()) {
    for (const Json& o : list->as_array()) {
      if (!summaries.empty()) summaries += " \xC2\xB7 ";
      const Json* sent = o.find("sent");
      const Json* received = o.find("received");
      summaries += text_member(o, "ns", "?") + " sent " + (sent ? to_json_text(*sent) : "null") + " received " +
                   (received ? to_json_text(*received) : "null");
    }
  }
  const Json* conflicts = result->find("conflicts");
  host.log(head + summaries + " \xC2\xB7 conflicts " + (conflicts ? to_json_text(*conflicts) : "null"));
}

// Loops forever, so it needs a thread of its own. The first round takes in all peers without
// asking timer_should_sync; later ticks judge each peer separately.
void auto_sync_timer(const SyncHost& host) {
  std::this_thread::sleep_for(host.times.start_delay);
  auto_sync(host, "start", std::nullopt);
  // Fixed rate from here: a round that overran lets the missed ticks fire at once.
  steady_clock::time_point next = steady_clock::now() + host.times.period;
  for (;;) {
    std::this_thread::sleep_until(next);
    // Advanced before the checks below, so that a tick they skip still waits for the next one and
    // does not spin.
    next += host.times.period;
    if (!has_active_devices(host.place())) continue;
    // Key and list are read again on each tick, so a newly paired or revoked device counts from
    // the next tick without a restart.
    const std::string own_key = host.own_device_key();
    Result<std::vector<identity::DeviceRecord>> list = load_device_list(host.place());
    if (!list.ok()) continue;
    for (const identity::DeviceRecord& r : *list) {
      if (r.revoked || r.device_key == own_key) continue;
      // The flag picks the mark: true gives the age of the last contact, false that of the last
      // sync, in the order timer_should_sync takes them.
      if (!timer_should_sync(host.times, host.elapsed_since_mark(true, r.device_key), host.elapsed_since_mark(false, r.device_key)))
        continue;
      auto_sync(host, "timer", r.device_key);
    }
  }
}

// Syncs with a peer shortly after it connected. The mark is read after the delay, so a sync that
// finished meanwhile counts and prevents a second one; a peer without a mark is synced.
void sync_after_connect(const SyncHost& host, const std::string& peer) {
  std::this_thread::sleep_for(host.times.connect_delay);
  std::optional<steady_clock::duration> since = host.elapsed_since_mark(false, peer);
  if (since && duration_cast<seconds>(*since) < host.times.recent_sync_window) return;
  auto_sync(host, "connect", peer);
}

}  // namespace vmr::p2p
