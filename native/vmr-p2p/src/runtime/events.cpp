/*
 * Sends events and log lines out of the process and keeps the per-peer clocks and counters that
 * the status line and recency checks read. An event goes to the broadcast if a sink is set and to
 * standard output otherwise, so the sink must be set before the first event meant for subscribers.
 * A finished sync marks both clocks of its peer and stores the wall time that service_status_line
 * later turns into an age. The sink and each clock map have their own mutex, while the counters
 * are atomics read without a lock.
 */
#include "runtime/events.h"

#include <cstdio>
#include <map>
#include <unistd.h>

namespace vmr::p2p {

namespace {

// Held for a whole line, since one line may take several writes. The sink has a separate lock, so
// looking it up never waits for a blocked output.
std::mutex g_stdout_mu;
std::mutex g_stderr_mu;
std::mutex g_sink_mu;
// Task threads (runtime.cpp's pool, never torn down) may still be running
// while the process exits: what they reach here is never destroyed, so a
// connection ending late cannot touch freed memory.
std::shared_ptr<EventSink>& g_sink = *new std::shared_ptr<EventSink>;

void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may accept only part of the bytes, as a pipe can, so the loop goes on with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // the caller has gone away: nothing to tell anyone
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

struct Clocks {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> marks;
};
// Both maps are allocated once and never freed, for the same reason as the sink: a task may still
// mark a peer during exit.
Clocks& clock_map(PeerClock c) {
  static Clocks& contact = *new Clocks;
  static Clocks& sync = *new Clocks;
  return c == PeerClock::LastContact ? contact : sync;
}

std::string age_text(int64_t then, int64_t now) {
  // A time ahead of `now` reads as zero: 988 at 1000 gives "12s ago", and 1005 at 1000 gives "0s
  // ago".
  return std::to_string(now > then ? now - then : 0) + "s ago";
}

}  // namespace

void set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = std::move(sink);
}

// Hands out a shared pointer copied under the lock, so the sink stays alive for the caller even if
// another one is set meanwhile.
std::shared_ptr<EventSink> event_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}

void emit_event(const Json& event) {
  std::string line = to_json_text(event);
  if (auto sink = event_sink()) {
    const Json* name = event.find("event");
    if (name && name->is_string() && name->as_string() == "ready") {
      std::lock_guard<std::mutex> lock(sink->ready_mu);
      // Copied before the send below, which moves the text away.
      sink->ready_line = line;
    }
    sink->channel->send(std::move(line));
    return;
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  write_fully(STDOUT_FILENO, line);
}

void log_line(std::string_view message) {
  std::string line = "vmr-p2p: ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_stderr_mu);
  write_fully(STDERR_FILENO, line);
}

void note_peer_contact(const std::string& peer) {
  Clocks& c = clock_map(PeerClock::LastContact);
  std::lock_guard<std::mutex> lock(c.mu);
  c.marks[peer] = std::chrono::steady_clock::now();
}

void note_peer_synced(const std::string& peer) {
  {
    // The block releases this lock before note_peer_contact takes the other clock's, so the two
    // are never held together.
    Clocks& c = clock_map(PeerClock::LastSync);
    std::lock_guard<std::mutex> lock(c.mu);
    c.marks[peer] = std::chrono::steady_clock::now();
  }
  note_peer_contact(peer);
  status_counters().last_sync_unix = unix_now();
}

// Measured on the steady clock, so changes to the system time do not distort it. A peer that was
// never marked gives nullopt, not a zero duration.
std::optional<std::chrono::steady_clock::duration> elapsed_since_mark(PeerClock clock, const std::string& peer) {
  Clocks& c = clock_map(clock);
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.marks.find(peer);
  if (it == c.marks.end()) return std::nullopt;
  return std::chrono::steady_clock::now() - it->second;
}

bool synced_recently(const std::string& peer) {
  auto e = elapsed_since_mark(PeerClock::LastSync, peer);
  // Fractions are dropped before the comparison: 19.9 s counts as 19 and is recent, 20.0 s is not.
  return e && std::chrono::duration_cast<std::chrono::seconds>(*e).count() < 20;
}

StatusCounters& status_counters() {
  static StatusCounters c;
  return c;
}

int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0, which the status line reads as "never happened".
  return s > 0 ? static_cast<int64_t>(s) : 0;
}

std::string service_status_line(std::string_view short_id, int64_t now) {
  const StatusCounters& c = status_counters();
  static constexpr std::string_view kSep = " \xC2\xB7 ";
  // Loaded once, so the number and the singular or plural wording cannot disagree.
  int64_t n = c.connected_peers.load();
  std::string out(short_id);
  out += kSep;
  out += std::to_string(n < 0 ? 0 : n);
  out += n == 1 ? " peer connected" : " peers connected";
  out += kSep;
  int64_t last = c.last_sync_unix.load();
  out += last <= 0 ? std::string("no sync yet") : "last sync " + age_text(last, now);
  out += kSep;
  if (!c.mailbox_on.load()) {
    out += "mailbox off";
  } else {
    int64_t p = c.last_push_unix.load(), d = c.last_drain_unix.load();
    out += "mailbox on (push " + (p <= 0 ? std::string("never") : age_text(p, now)) + ", drain " +
           (d <= 0 ? std::string("never") : age_text(d, now)) + ")";
  }
  return out;
}

std::string take_chars(std::string_view text, size_t n) {
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first byte tells the length of a UTF-8 character: 0xC3 starts one of two bytes, 0xE2 one
    // of three.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
    ++chars;
  }
  // A character cut off at the end of the text can carry `i` past it, hence the limit.
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::vector<std::string> format_namespace_summaries(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const Json& item : items) {
    const Json* ns = item.find("ns");
    const Json* sent = item.find("sent");
    const Json* received = item.find("received");
    // An item lacking a field still gives a line, with "?" for the name or "null" for a count.
    out.push_back((ns && ns->is_string() ? ns->as_string() : std::string("?")) + " sent " +
                  (sent ? to_json_text(*sent) : std::string("null")) + " received " +
                  (received ? to_json_text(*received) : std::string("null")));
  }
  return out;
}

}  // namespace vmr::p2p
