// The sync protocol between two devices of one person, and what the sync
// code needs of the daemon around it.
//
// The dialler runs one session per namespace over one peer connection; each
// message is one JSON object on a new stream, answered by one JSON object
// (the peer request exchange). Kinds, by the text of `sync`:
//   hello    -> hello.ok   positions (`vector`) and tickets
//   pull     -> ops        the first batch of the responder's tail since
//                          `since`, `count` lines, `more` when more remain
//   push     -> applied    one batch of the dialler's tail, applied by the
//                          responder's data service; the pushes of one tail
//                          name one `round`, and once a push of a round is
//                          not applied, the later pushes of that round are
//                          refused too (the responder's position would else
//                          claim the operations of the batch it lacks)
//   devices  -> devices    the person's device list, swapped when the two
//                          sides' lists differ: the request carries the
//                          dialler's entries (`devices`, left out when they
//                          would not fit one message), the answer the
//                          responder's, after it took the dialler's when
//                          that was the newer; each side takes the other's
//                          list only when it verifies and is newer
//                          (peers/trust.h). The hello answer names the
//                          responder's list by its head (`device_list`); a
//                          dialler sends `devices` only to a responder that
//                          named a head other than its own, so a responder
//                          that names none is never asked.
//   any refusal: {"sync":"failed","reason":...}
// Operation lines pass through unchanged; their `device_key` and `seq` are
// read to work out positions (sync/positions.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data_client/batches.h"
#include "peers/ask_peer.h"
#include "peers/trust.h"
#include "runtime/time_limits.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"
#include "vmr/identity/endpoint_addr.h"

namespace vmr::p2p {

// The largest push the responder applies: twice the batch cap (its refusal
// still names the cap).
inline constexpr size_t SYNC_PUSH_LIMIT = 2 * SYNC_BATCH_CAP;
inline constexpr uint64_t MAX_PULL_ROUNDS = 64;

struct SyncCounts {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t conflicts = 0;
};

Json sync_refusal(std::string_view reason);
// An error when the reply is {"sync":"failed",...}: its `reason` text, else
// "the peer refused to sync".
std::optional<Error> sync_refusal_error(const Json& reply);

// `key` when it is a non-negative whole number, else 0.
uint64_t count_member(const Json& message, std::string_view key);

// What the sync code uses of the daemon: its root and identity files, where
// the data service is found, the endpoint (own ticket, dialling, ticket
// decoding), events, log lines and the peer clocks. The daemon fills one at
// start-up; tests fill it with in-process stand-ins. Every function member
// may be called from any thread at any time.
struct SyncHost {
  std::string root;                     // the directory the daemon serves
  std::optional<std::string> key_file;  // standard-input mode only
  std::string records_root_fallback;    // empty when none was found at start
  SyncTimes times;                      // when automatic rounds run
  DataServiceTimes data_times;          // how long calls to the data service wait

  // This endpoint's current address as a ticket.
  std::function<Result<std::string>()> own_ticket;
  std::function<Result<identity::EndpointAddress>(std::string_view ticket)> decode_ticket;
  // Dials with velmora/vadivo-vudi/0; the connection reaches the address's id
  // or the dial fails.
  std::function<Result<std::unique_ptr<PeerConnection>>(const identity::EndpointAddress& addr)> dial;

  std::function<void(const Json& event)> emit;
  std::function<void(std::string_view message)> log;
  std::function<void(const std::string& peer)> note_peer_synced;
  // Elapsed time since the peer's contact mark (contact = true) or sync mark.
  std::function<std::optional<std::chrono::steady_clock::duration>(bool contact, const std::string& peer)>
      elapsed_since_mark;

  IdentityPlace place() const { return IdentityPlace{root, key_file}; }
  // The user root whose run/data.lock names the data service.
  std::string records_root() const;
  // This machine's device key in lowercase hex, "" when it cannot be opened.
  std::string own_device_key() const;
};

// Whether a `devices` message carrying these rows stays well inside the
// peer request and reply caps.
bool fits_one_message(const Json& rows);
// The log line for a list a peer sent: taken, or refused with the reason;
// none when it was not newer.
std::optional<std::string> device_list_taken_line(const std::string& peer, const Json& rows,
                                                  const Result<bool>& taken);

// Stores a peer's ticket in the peer book only when it decodes to an address
// of that peer's own id; anything else is dropped without a word.
void remember_peer_ticket(const SyncHost& host, const std::string& peer, const std::string& ticket);

}  // namespace vmr::p2p
