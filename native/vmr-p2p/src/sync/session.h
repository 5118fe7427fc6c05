// The dialling side of one sync round with one peer: for each namespace in
// turn, on the same connection, hello (positions and tickets), pull rounds
// applied through this machine's data service, then a push of this
// machine's tail since the peer's position. A failure ends only its
// namespace; what was applied on either side stays applied.
//
// Pulls follow one another without waiting for their applies: the position
// after each pulled batch is worked out from its lines (sync/positions.h),
// and a worker applies the batches, those waiting gathered into bodies of
// up to the data service's 1 MiB; the data service's own position is read
// when a run of pulls ends. At most a few MiB of pulled batches wait for
// their apply.
// The push reads this machine's tail as a run of limited exports on a
// thread of its own, from the hello answer on (the peer's position is known
// then, and what the pulls bring is covered by it), so the first batches
// are cut while the pulls run; once they end it sends each batch as soon as
// it is cut (and, when the push has none waiting, what is cut at the end of
// each export), writing the next ones while the peer applies the last (eight
// under way at most; the peer applies those waiting for it together), so
// the data service writes out the tail while the peer applies it and a
// round holds a few MiB of batches whatever the backlog. After a refused
// push, a batch already under way may still reach the peer. Pulled
// batches whose apply lists refused operations do not stop the namespace;
// it finishes its pulls and pushes and is then reported failed with "the
// data service refused {n} operation(s): {first refusal}".
//
// The first hello answer that names the peer's device list by a head other
// than this machine's starts one swap of the lists (`devices`, once per
// round): each side takes the other's when it verifies and is newer. What
// came of it is no failure of any namespace; it is reported as log lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data_client/client.h"
#include "sync/protocol.h"

namespace vmr::p2p {

struct SyncSession {
  PeerConnection* connection = nullptr;  // held by reference, never closed here
  std::vector<DataServiceClient> clients;  // one per namespace, in order (ns inside)
  std::string own_ticket;
  std::string own_device_key;
  size_t batch_cap = SYNC_BATCH_CAP;
  // This machine's identity files; without them no device list is swapped.
  std::optional<IdentityPlace> identity;
};

struct NamespaceSyncResult {
  std::string ns;
  std::optional<std::string> error;  // set when the namespace failed
  SyncCounts counts;                 // meaningful only without error
};

struct SessionOutcome {
  std::vector<NamespaceSyncResult> results;
  std::optional<std::string> peer_ticket;  // from the first completed namespace that carried one
  std::vector<std::string> log_lines;       // what came of swapping device lists
};

SessionOutcome run_sync_session(const SyncSession& session);

// One message on a new stream; a refusal comes back as an ordinary reply.
Result<Json> exchange_sync_message(PeerConnection& connection, Json message);

}  // namespace vmr::p2p
