// The dialling side of one sync round with one peer: for each namespace in
// turn, on the same connection, hello (positions and tickets), pull rounds
// applied through this machine's data service, then a push of this
// machine's tail since the peer's position. A failure ends only its
// namespace; what was applied on either side stays applied.
//
// The push reads the export as a stream and sends each batch as soon as it
// is cut, so a round holds a batch or two whatever the backlog. Pulled
// batches whose apply lists refused operations do not stop the namespace;
// it finishes its pulls and pushes and is then reported failed with "the
// data service refused {n} operation(s): {first refusal}".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/client.h"
#include "sync/protocol.h"

namespace vmr::p2p {

struct SyncSession {
  PeerConnection* connection = nullptr;  // held by reference, never closed here
  std::vector<DataServiceClient> clients;  // one per namespace, in order (ns inside)
  std::string own_ticket;
  std::string own_device_key;
  size_t batch_cap = SYNC_BATCH_CAP;
};

struct NamespaceSyncResult {
  std::string ns;
  std::optional<std::string> error;  // set when the namespace failed
  SyncCounts counts;                 // meaningful only without error
};

struct SessionOutcome {
  std::vector<NamespaceSyncResult> results;
  std::optional<std::string> peer_ticket;  // from the first completed namespace that carried one
};

SessionOutcome run_sync_session(const SyncSession& session);

// One message on a new stream; a refusal comes back as an ordinary reply.
Result<Json> exchange_sync_message(PeerConnection& connection, Json message);

}  // namespace vmr::p2p
