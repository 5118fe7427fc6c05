// The peer request exchange. Every request one device makes of another is
// one JSON value, written compact with no length prefix, on a new
// bidirectional stream of a connection made with velmora/vadivo-vudi/0; the
// asker finishes its sending half after the last byte, and the answer is one
// JSON value on the other half of the same stream. Each side reads at most
// 1 MiB of the other's value. A stream carries exactly one exchange.
//
// PeerConnection and PeerStream are the narrow view of the endpoint that the
// asking side needs; the endpoint's connections implement them. Calls block
// the calling thread and hold no lock of this area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr size_t PEER_REPLY_CAP = 1048576;
inline constexpr size_t PEER_REQUEST_CAP = 1048576;
inline constexpr std::string_view PEER_ALPN = "velmora/vadivo-vudi/0";

// One bidirectional stream. The endpoint library's error texts pass through.
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  virtual Status write_all(std::string_view bytes) = 0;
  virtual Status finish() = 0;  // ends the sending half
  // The receiving half to its end; more than `cap` bytes is an error.
  virtual Result<std::string> read_to_end(size_t cap) = 0;
};

// An established connection, owned by whoever dialled or accepted it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The remote endpoint id: 64 lowercase hexadecimal digits.
  virtual std::string remote_id() const = 0;
  virtual Result<std::unique_ptr<PeerStream>> open_stream() = 0;
  // Closes with an application code and reason; not awaited.
  virtual void close(uint64_t code, std::string_view reason) = 0;
};

// Sends `message` on a new stream of `connection` and answers the peer's
// reply. A reply {"pair":"failed","reason":<text>} becomes the error <text>;
// a reply that is not JSON: "the other side did not answer JSON: {}". The
// connection is left open.
Result<Json> ask_peer(PeerConnection& connection, const Json& message);

// The two halves of ask_peer, for an asker that keeps more than one request
// under way on a connection: the request is written and its stream handed
// back, and the answer is read from it later (the other side answers the
// streams of a connection in the order they were opened).
Result<std::unique_ptr<PeerStream>> send_peer_request(PeerConnection& connection, const Json& message);
Result<Json> read_peer_reply(PeerStream& stream);

}  // namespace vmr::p2p
