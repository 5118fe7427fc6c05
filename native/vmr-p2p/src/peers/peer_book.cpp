/*
 * Keeps a small JSON file of dialling tickets keyed by normalized peer id. Lookups and updates
 * both start from load, which turns a read or parse failure into an empty book, so callers need no
 * error path. An update then changes the map in memory, trims it to the cap and replaces the file.
 */
#include "peers/peer_book.h"

#include <mutex>

#include "peers/trust.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/run_lock.h"

namespace vmr::p2p {

namespace {

std::mutex& book_mutex() {
  static std::mutex m;
  return m;
}

// An entry without a usable number counts as time 0, so such hand-edited entries are the first to
// be evicted.
uint64_t updated_of(const Json& entry) {
  const Json* u = entry.find("updated_unix");
  if (u == nullptr) return 0;
  return u->get_u64().value_or(0);
}

}  // namespace

std::string peer_book_path(const std::string& root) { return join_path(join_path(root, "p2p"), "peers.json"); }

Result<Json::Object> parse_peer_book_json(std::string_view text) {
  VMR_ASSIGN_OR_RETURN(Json value, parse_json_text(text));
  if (!value.is_object()) return make_error("invalid type: " + value.describe() + ", expected a map");
  return std::move(value.as_object());
}

PeerBook PeerBook::load(const std::string& root) {
  PeerBook book;
  auto text = read_file(peer_book_path(root));
  if (!text.ok() || !is_valid_utf8(*text)) return book;
  auto parsed = parse_peer_book_json(*text);
  if (parsed.ok()) book.entries = std::move(*parsed);
  return book;
}

std::optional<std::string> PeerBook::ticket_for(const std::string& root, std::string_view peer) {
  PeerBook book = load(root);
  auto it = book.entries.find(normalize_key_text(peer));
  if (it == book.entries.end()) return std::nullopt;
  const Json* ticket = it->second.find("ticket");
  if (ticket == nullptr || !ticket->is_string()) return std::nullopt;
  return ticket->as_string();
}

void PeerBook::remember(const std::string& root, std::string_view peer, std::string_view ticket) {
  if (peer.empty() || ticket.empty()) return;
  // Held to the end of the function, past the write. ticket_for takes no lock and relies on the
  // rename to see either the old file or the new one whole.
  std::lock_guard<std::mutex> hold(book_mutex());
  PeerBook book = load(root);
  // The entry keeps "ticket" before "updated_unix": byte order gives that.
  Json entry = Json::object();
  entry.set("ticket", Json(ticket));
  entry.set("updated_unix", Json(static_cast<unsigned long long>(unix_seconds_now())));
  book.entries[normalize_key_text(peer)] = std::move(entry);
  // A loop, because a file edited by hand may be far over the cap: 600 entries plus a new one lose
  // 89. The strict < keeps the first of equal times.
  while (book.entries.size() > PEER_BOOK_CAP) {
    auto oldest = book.entries.begin();
    for (auto it = book.entries.begin(); it != book.entries.end(); ++it)
      if (updated_of(it->second) < updated_of(oldest->second)) oldest = it;
    book.entries.erase(oldest);
  }
  if (!create_dirs(join_path(root, "p2p"), 0700).ok()) return;
  std::string text;
  write_json_object(book.entries, text);
  text.push_back('\n');
  (void)write_file_atomic(peer_book_path(root), text, 0600);
}

}  // namespace vmr::p2p
