// When this machine syncs, with whom and which namespaces: the `sync.now`
// command, automatic rounds (start, timer, a listed peer's connection) and
// one dial-side round per peer. Peers are dialled one after another; rounds
// from different starters are not serialised and may overlap, even with the
// same peer (they meet only in the data services).
//
// A remembered ticket is dialled expecting the peer's own id: the address's
// id is replaced by the peer's, so the endpoint's handshake check refuses
// anything else, and a connection whose remote id still differs is closed.
// Either failure logs "sync: the remembered ticket for {} failed ({})" and
// the round goes on by endpoint id. Tickets are remembered only when they
// decode to the peer's id.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "data_client/client.h"
#include "sync/protocol.h"
#include "sync/session.h"

namespace vmr::p2p {

// The body of `sync.now`: `params` may name `ns` (one namespace) and `peer`
// (one listed device). Blocks for the whole command.
Result<Json> sync_now(const SyncHost& host, const Json& params);

// One round with one peer; fails only when the peer cannot be dialled.
Result<std::vector<NamespaceSyncResult>> sync_with_peer(const SyncHost& host, const std::string& peer,
                                                        const std::vector<DataServiceClient>& clients,
                                                        const std::string& own_device_key,
                                                        const std::string& own_ticket);

// An automatic round ending in one log line; nothing at all when the device
// list has no active device. `reason`: "start", "timer" or "connect".
void auto_sync(const SyncHost& host, std::string_view reason, const std::optional<std::string>& peer);

// The start round after host.times.start_delay, then every period one round
// per device seen within peer_seen_window and not synced within
// recent_sync_window. Never returns.
[[noreturn]] void auto_sync_timer(const SyncHost& host);

// Which devices a timer tick syncs, given the marks' ages (none: no mark).
bool timer_should_sync(const SyncTimes& times, std::optional<std::chrono::steady_clock::duration> since_contact,
                       std::optional<std::chrono::steady_clock::duration> since_sync);

// After a listed device connected: waits host.times.connect_delay, then
// starts a "connect" round unless the peer was synced within
// recent_sync_window.
void sync_after_connect(const SyncHost& host, const std::string& peer);

}  // namespace vmr::p2p
