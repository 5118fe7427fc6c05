/*
 * Binds the sync code to the running daemon by packing an endpoint and its node state into a
 * SyncHost of copied settings and callbacks. Peer messages and connections arrive through handlers
 * that build a fresh host per call, while the timer builds one at start and keeps it. Replies
 * travel back through a small conversion into the form the peer layer expects.
 */
#include "sync/node_glue.h"

#include "runtime/events.h"
#include "runtime/runtime.h"
#include "endpoint/ticket.h"
#include "peers/admission.h"
#include "peers/endpoint_peer.h"
#include "sync/driver.h"
#include "sync/responder.h"

namespace vmr::p2p {

SyncHost make_sync_host(const std::shared_ptr<Endpoint>& endpoint, const NodeState& node) {
  SyncHost host;
  host.root = node.root;
  host.key_file = node.key_file;
  host.times = node.limits.sync;
  host.data_times = node.limits.data;
  host.records_root_fallback = records_root_fallback().value_or("");
  // The timer's host lives in a task that never returns, so a shared pointer captured here would
  // keep the endpoint alive for good. Each callback locks it for one call and answers an error
  // once it is gone.
  std::weak_ptr<Endpoint> weak = endpoint;
  host.own_ticket = [weak]() -> Result<std::string> {
    auto ep = weak.lock();
    if (!ep) return make_error("the endpoint is closed");
    return encode_ticket(ep->address());
  };
  host.decode_ticket = [](std::string_view t) { return decode_ticket(t); };
  host.dial = [weak](const identity::EndpointAddress& addr) -> Result<std::unique_ptr<PeerConnection>> {
    auto ep = weak.lock();
    if (!ep) return make_error("the endpoint is closed");
    return dial_peer(*ep, addr);
  };
  host.emit = [](const Json& e) { emit_event(e); };
  host.log = [](std::string_view m) { log_line(m); };
  host.note_peer_synced = [](const std::string& peer) { note_peer_synced(peer); };
  // True reads the LastContact clock and false LastSync; swapping them would make the timer judge
  // a peer by the wrong age.
  host.elapsed_since_mark = [](bool contact, const std::string& peer) {
    return elapsed_since_mark(contact ? PeerClock::LastContact : PeerClock::LastSync, peer);
  };
  return host;
}

namespace {

SyncAnswer to_answer(SyncReply r) {
  SyncAnswer a;
  a.answer = std::move(r.answer);
  a.sent = r.counts.sent;
  a.received = r.counts.received;
  a.conflicts = r.counts.conflicts;
  return a;
}

}  // namespace

void add_sync_peer_handlers(PeerHandlers& handlers) {
  handlers.answer_sync_message = [](const std::shared_ptr<Endpoint>& ep, NodeState& node, const std::string& peer,
                                    const Json& request) {
    return to_answer(answer_sync_message(make_sync_host(ep, node), peer, request));
  };
  handlers.sync_joins_run = [](const std::vector<Json>& run, const Json& next) {
    return sync_push_joins_run(run, next);
  };
  handlers.answer_sync_run = [](const std::shared_ptr<Endpoint>& ep, NodeState& node, const std::string& peer,
                                const std::vector<Json>& run) {
    std::vector<SyncAnswer> answers;
    // Answers keep the order of the replies; each reply is moved from, so it must not be read
    // afterwards.
    for (SyncReply& r : answer_sync_run(make_sync_host(ep, node), peer, run)) answers.push_back(to_answer(std::move(r)));
    return answers;
  };
  // Both pointers are taken by value, which keeps endpoint and node alive through the connect
  // delay.
  handlers.sync_after_connect = [](std::shared_ptr<Endpoint> ep, std::shared_ptr<NodeState> node, std::string peer) {
    sync_after_connect(make_sync_host(ep, *node), peer);
  };
}

void start_auto_sync(const std::shared_ptr<Endpoint>& endpoint, const NodeState& node) {
  // The task outlives this call, so it owns its host and never touches `node` again.
  spawn([host = make_sync_host(endpoint, node)] { auto_sync_timer(host); });
}

}  // namespace vmr::p2p
