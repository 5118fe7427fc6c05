// The peer book: for each peer device, the last ticket (full endpoint address
// text) this machine learnt for it, so that sync can dial the peer by address
// rather than by id alone.
//
// File (owned here): <root>/p2p/peers.json, one compact JSON object with its
// keys in byte order and a line feed. Keys are peer ids trimmed and lowered;
// each value this code writes is {"ticket":<text>,"updated_unix":<seconds>}.
// Entries of other shapes (hand edits) are kept as they are. The file is read
// whole by every call (nothing cached) and rewritten whole by `remember`
// through temp file + fsync + rename, mode 0600, with one process-wide lock
// around the load-modify-write so overlapping calls lose no entry. A missing
// or damaged file reads as an empty book; nothing here reports a failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr size_t PEER_BOOK_CAP = 512;

std::string peer_book_path(const std::string& root);
// The whole text must be one JSON object (only blanks, tabs, CR, LF after it).
Result<Json::Object> parse_peer_book_json(std::string_view text);

struct PeerBook {
  Json::Object entries;

  static PeerBook load(const std::string& root);
  static std::optional<std::string> ticket_for(const std::string& root, std::string_view peer);
  // Stores the ticket under the peer and keeps at most PEER_BOOK_CAP entries,
  // dropping the oldest `updated_unix` first (ties: the smaller key). An
  // empty peer or ticket leaves the file untouched.
  static void remember(const std::string& root, std::string_view peer, std::string_view ticket);
};

}  // namespace vmr::p2p
