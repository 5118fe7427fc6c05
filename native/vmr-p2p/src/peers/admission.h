// Who may talk to this daemon, and the engine's answers to peers' requests.
//
// AllowList: the caller's own admission list (the `allow` command), one per
// process. PendingRequests: requests a peer sent that wait for the engine's
// `reply`, numbered from 1 per process. Neither is ever saved.
//
// How the areas above plug in: PeerHandlers, built by the program's start-up
// (src/node/areas.cpp) and carried by the PeerContext, never changed after:
//   pairing  is_peer_on_list, has_active_devices, has_live_offers,
//            handle_pair_message  (requests whose `pair` is "hello"/"respond")
//   sync     answer_sync_message  (requests whose `sync` is any text),
//            sync_joins_run, answer_sync_run (a run of such requests
//            answered at once, see below),
//            sync_after_connect   (a listed device just connected)
// A handler left empty behaves as "no device list, no offers, no sync": the
// peer is admitted by the allow list alone, pairing and sync requests get
// the fallback answers below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/node_state.h"
#include "runtime/runtime.h"
#include "endpoint/endpoint.h"
#include "vmr/common/json.h"

namespace vmr::p2p {

// The text elements of an array (others skipped, duplicates collapsed);
// empty for anything else or nothing.
std::set<std::string> allowed_peer_set(const Json* value);

class AllowList {
 public:
  // Replaces both fields at once; returns the new peers as a list.
  std::vector<std::string> replace(std::set<std::string> peers, bool open);
  struct Snapshot {
    bool listed = false;
    bool open = false;
  };
  Snapshot check(const std::string& peer) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> peers_;
  bool open_ = false;
};

class PendingRequests {
 public:
  using Slot = std::shared_ptr<OneShot<Json>>;
  std::pair<uint64_t, Slot> register_request();
  // True when a request waited under the number and took the value.
  bool answer(uint64_t req, Json value);
  void remove(uint64_t req);

 private:
  std::atomic<uint64_t> last_{0};
  std::mutex mu_;
  std::map<uint64_t, Slot> slots_;
};

struct SyncAnswer {
  Json answer;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t conflicts = 0;
};

struct PeerHandlers {
  std::function<bool(NodeState&, const std::string& peer)> is_peer_on_list;
  std::function<bool(NodeState&)> has_active_devices;
  std::function<bool(NodeState&)> has_live_offers;
  std::function<Json(NodeState&, const std::string& peer, const Json& request)> handle_pair_message;
  std::function<SyncAnswer(const std::shared_ptr<Endpoint>&, NodeState&, const std::string& peer, const Json& request)>
      answer_sync_message;
  // Sync requests that arrive one right after another may be answered as a
  // run (pushes of one namespace applied together): a request starts a run
  // when sync_joins_run({}, request) is true and the next joins it while
  // sync_joins_run(run, next) is; answer_sync_run gives one answer per
  // request of the run, in order. Both set or both empty.
  std::function<bool(const std::vector<Json>& run, const Json& next)> sync_joins_run;
  std::function<std::vector<SyncAnswer>(const std::shared_ptr<Endpoint>&, NodeState&, const std::string& peer,
                                        const std::vector<Json>& run)>
      answer_sync_run;
  std::function<void(std::shared_ptr<Endpoint>, std::shared_ptr<NodeState>, std::string peer)> sync_after_connect;
};

enum class Admission { Full, PairingOnly, Refused };
Admission decide_admission(bool allow_listed, bool open, bool listed, bool active, bool offer);

inline constexpr std::string_view kPairFirst = "this device is not on the person's list \xE2\x80\x94 pair first";

// The parts of a running node that its commands (CommandContext) and its
// peer connections (PeerContext) both reach, one set per process.
struct NodeParts {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<AllowList> allow;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<NodeState> node;
};

// Everything a connection task needs, shared by reference.
struct PeerContext : NodeParts {
  // The areas' answers; all empty unless start-up (or a test) fills them.
  std::shared_ptr<const PeerHandlers> handlers = std::make_shared<const PeerHandlers>();
  std::chrono::milliseconds engine_reply_timeout = TimeLimits{}.engine_reply;
};

// Takes every incoming connection until the endpoint closes, each on a task
// of its own; a failed handshake becomes the `error` event.
void accept_peer_connections(PeerContext ctx);
// One admitted connection, from admission to its end. A connection let in
// fully is vouched for at the endpoint, and so is a pairing-only one once
// the offering side challenged it (its joiner knew a live code):
// unidentified connections (endpoint.h) never push them out.
void handle_peer_connection(const PeerContext& ctx, std::shared_ptr<Connection> conn);

}  // namespace vmr::p2p
