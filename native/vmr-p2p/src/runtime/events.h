// What the daemon tells its caller unasked, and the process-wide marks the
// sync scheduler and the status line read.
//
// emit_event writes one compact JSON object (keys in byte order): in stdio
// mode as one line on standard output, flushed; in service mode, once the
// event sink is set, into the event broadcast of the local HTTP API, keeping
// the last `ready` line for later subscribers. Lines never interleave.
// log_line writes "vmr-p2p: <message>" to standard error the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "vmr/common/json.h"

namespace vmr::p2p {

void emit_event(const Json& event);
void log_line(std::string_view message);

// Service mode: lines go to the broadcast from now on.
struct EventSink {
  std::shared_ptr<Broadcast> channel;
  std::mutex ready_mu;
  std::optional<std::string> ready_line;
};
void set_event_sink(std::shared_ptr<EventSink> sink);
std::shared_ptr<EventSink> event_sink();  // null in stdio mode

// Peer clocks, keyed by the peer's endpoint id text.
enum class PeerClock { LastContact, LastSync };
void note_peer_contact(const std::string& peer);
void note_peer_synced(const std::string& peer);
bool synced_recently(const std::string& peer);
std::optional<std::chrono::steady_clock::duration> elapsed_since_mark(PeerClock clock, const std::string& peer);

// Status counters.
struct StatusCounters {
  std::atomic<int64_t> connected_peers{0};
  std::atomic<int64_t> last_sync_unix{0};
  std::atomic<bool> mailbox_on{false};
  std::atomic<int64_t> last_push_unix{0};
  std::atomic<int64_t> last_drain_unix{0};
};
StatusCounters& status_counters();

int64_t unix_now();
// "<short> · N peers connected · <sync> · <mailbox>".
std::string service_status_line(std::string_view short_id, int64_t now_unix);

std::string take_chars(std::string_view text, size_t n);
std::vector<std::string> format_namespace_summaries(const std::vector<Json>& items);

}  // namespace vmr::p2p
