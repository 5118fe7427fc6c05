// One mailbox cycle for one namespace: push this device's new operations as
// sealed objects, drain the objects other devices put, then delete this
// device's own objects older than the retention time. The cycle reaches the
// records only through the data service's sync routes and changes the
// MailboxState in memory; the command saves it afterwards, also on failure.
//
// Guarantees the state keeps across failures:
//  - an upload is recorded before its put, so an object the store may hold
//    is always known to retention;
//  - an object is remembered as dealt with only once its operations were
//    applied (or it was of another kind or namespace, or can never be read),
//    so a failed fetch or apply is read again by a later cycle (the data
//    service skips operations it already holds);
//  - every object of the namespace is listed again and again by the sweep
//    until it was dealt with, whatever its key's time, so one written by a
//    device whose clock lags is read all the same;
//  - operations the data service refuses, and objects that can never be
//    read, are counted in `rejected` and logged; they stop nothing;
//  - each namespace keeps its own listing cursor and sweep;
//  - a cycle asked to stop ends between two steps, with what it did kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "data_client/client.h"
#include "mailbox/config.h"
#include "mailbox/keys.h"
#include "mailbox/store.h"

namespace vmr::mailbox {

inline constexpr uint64_t MAILBOX_PAGE_KEYS = 1000;
// Pages of one listing run. A drain's sweep reads at most this many; when it
// stops short of the namespace's end, the look-back window before the cursor
// is read too, at most as many again.
inline constexpr int MAILBOX_MAX_PAGES = 8;
inline constexpr uint64_t DRAIN_LOOKBACK_MS = 300000;
inline constexpr uint64_t MAILBOX_OBJECT_CAP = 8388608;
// Keys stamped further than this past this machine's clock are read but
// move no cursor, so one device with a clock far ahead cannot make the
// others skip objects.
inline constexpr uint64_t FUTURE_STAMP_SLACK_MS = 300000;

struct MailboxCounts {
  uint64_t pushed = 0;
  uint64_t drained = 0;
  uint64_t applied = 0;
  uint64_t skipped = 0;
  uint64_t conflicts = 0;
  uint64_t deleted = 0;
  // Operations the data service refused, plus objects passed over unread.
  uint64_t rejected = 0;
};

struct CycleInput {
  MailboxStore& store;
  const p2p::DataServiceClient& client;
  const MailboxKeys& keys;
  const MailboxConfig& config;
  std::string ns;
  std::string device_key_hex;
  // This machine's clock in Unix milliseconds (object keys, the times in the
  // state, retention).
  std::function<uint64_t()> clock_ms = unix_millis_now;
  // Receives one line per refusal; may be empty.
  std::function<void(const std::string&)> log = nullptr;
  // Asked before each step (a batch put, a listing, an object, a deletion);
  // true ends the cycle with CYCLE_STOPPED. May be empty.
  std::function<bool()> stop = nullptr;
};

inline constexpr const char* CYCLE_STOPPED =
    "the mailbox sync stopped early: the mailbox settings are being changed";

Result<MailboxCounts> mailbox_sync_namespace(const CycleInput& in, MailboxState& state);
Result<uint64_t> delete_all_objects(MailboxStore& store, const MailboxConfig& config);

// The listing position of a cursor: its own time less DRAIN_LOOKBACK_MS,
// within its own namespace prefix; "" when the cursor names no time.
std::string start_after_from_cursor(std::string_view cursor);
// The creation time of a key of the namespace prefix's form (13 or more
// digits, "-", 16 lowercase hex), or none.
std::optional<uint64_t> object_key_time(std::string_view key, std::string_view ns_prefix);

}  // namespace vmr::mailbox
