// The answering side of peer sync: one sync message of a connected device
// in, one answer out, through this machine's own data service.
//
// Every message stands alone: the peer must be an
// active device of the person's list, the namespace a valid name inside the
// records area, and the data service locatable; a hello remembers the
// dialler's ticket (when it names the dialler) and emits sync_started; every
// message that gets that far marks the peer as synced. Failures are answers
// ({"sync":"failed","reason":...}), never a dropped stream; failures of the
// data service, the push limit and unknown kinds also emit sync_failed.
//
// A pull reads the export as a stream, a limited number of lines at a time,
// so answering costs a few batches of memory whatever the tail. Batches read
// past the answered one are kept, per peer and namespace, for the pull that
// asks from where the answered one leads, and the next ones are read while
// they are answered; a pull is answered the same whether or not such
// batches were kept, as long as the data service's log does not change in
// between (a push applied here drops them; so do a few idle seconds).
// A push whose apply lists refused operations is answered as usual and
// emits sync_failed with "the data service refused {n} operation(s): ...".
#pragma once

#include <string>
#include <vector>

#include "sync/protocol.h"
#include "vmr/common/json.h"

namespace vmr::p2p {

struct SyncReply {
  Json answer;
  SyncCounts counts;  // sent = `count` of ops, received/conflicts of applied
};

// `peer` is the connected device's endpoint id text. Never fails; blocks on
// file reads and data-service calls.
SyncReply answer_sync_message(const SyncHost& host, const std::string& peer, const Json& request);

// Whether `next` may join `run` (empty: start one): pushes within the push
// limit, of one namespace, whose batches together fit one body of the data
// service's apply.
bool sync_push_joins_run(const std::vector<Json>& run, const Json& next);

// Answers a run of pushes that arrived one right after another with one
// apply of their batches together (each ended by a line feed), where each
// alone would cost one apply: the first answer carries the apply's counts
// and the others zeros, so the totals add up as if each were applied alone;
// a failed apply is every push's refusal (and sync_failed). A run of one,
// or one that does not pass the checks every message gets, is answered
// message by message.
std::vector<SyncReply> answer_sync_run(const SyncHost& host, const std::string& peer, const std::vector<Json>& run);

}  // namespace vmr::p2p
