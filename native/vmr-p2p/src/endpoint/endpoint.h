// The peer-to-peer endpoint: QUIC (ngtcp2) over one UDP socket, TLS 1.3
// (GnuTLS) keyed by this device's Ed25519 key, one application protocol.
//
// Identity: each side shows a self-signed certificate of its device key;
// the acceptor requires one. A dialler checks that the key is the id it
// dialled, the acceptor records it as the connection's remote id. The ALPN
// "velmora/vadivo-vudi/0" is mandatory; no session tickets, no 0-RTT.
//
// Threads: one event thread owns every ngtcp2 and GnuTLS object. The calls
// below may come from any thread; they queue work for the event thread,
// wake it through an eventfd and block their caller until the answer (or
// the connection's end) arrives. Nothing here knows JSON or commands.
//
// Limits: a handshake must finish within 10 s (a dial to a silent port
// fails then); a connection idle for 30 s ends; keep-alive PINGs go every
// 10 s only while a stream is open; a stream that receives nothing for 60 s
// fails like a read error; a peer may open at most 8 bidirectional streams
// at once (credit comes back as each ends) and no unidirectional ones. Stream
// windows are sized to one message plus one byte, so read_to_end(1048576)
// sees the byte that makes a message too long.
//
// Incoming connections: at most 256 live at once. Until the layer above
// vouches for a connection (Connection::vouch: a device it knows), the
// connection is unidentified: still in its handshake, or open with a key
// nobody vouched for. At most 64 unidentified connections live at once, 16
// of them from one IP address. A new handshake that would pass a bound
// takes the place of the oldest unidentified connection of the source (IP
// and port) that holds the most of them, one still in its handshake
// first; a source that is itself the heaviest only gives up its own
// connections once they are 250 ms old (else its new handshake is dropped
// and its sender tries again), so a device's own burst of dials is not torn
// up by its later ones, while a flood of handshakes that never finish, or
// of connections held open, cannot keep another device out. A handshake
// whose certificate names an id vouched for before is vouched for at once,
// and handshakes from a source (IP and port) a vouched-for connection came
// from are bounded only by the 256. Closing connections give up their
// place first; when every place is held by vouched connections, a new
// handshake is dropped.
//
// Dialling: every address of a dial gets its own handshake; they start one
// after another, each 250 ms after the last (at once when every earlier one
// has already failed), and the first to finish its handshake wins while the
// others are closed. So a dead address costs the dial 250 ms,
// not the 10 s handshake limit. The addresses remembered for the dialled id
// join the race after the ones the dial names (a ticket's may be stale).
//
// Remembered addresses: for each peer id, the addresses it was last reached
// at or connected from, newest first, at most four. A dial forgets the
// addresses whose handshake failed, and those tried before the winner that
// had not answered by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/result.h"
#include "vmr/identity/endpoint_addr.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

inline constexpr std::string_view kAlpn = "velmora/vadivo-vudi/0";
inline constexpr size_t kMessageCap = 1048576;
inline constexpr size_t kRememberedPerPeer = 4;

struct EndpointLimits {
  uint64_t handshake_timeout_ms = 10000;
  uint64_t idle_timeout_ms = 30000;
  uint64_t keep_alive_ms = 10000;
  uint64_t stream_silence_ms = 60000;
  uint64_t max_peer_streams = 8;
  size_t max_incoming = 256;
  size_t max_unidentified = 64;
  size_t max_unidentified_per_address = 16;
  uint64_t stream_window = kMessageCap + 1;
  uint64_t dial_stagger_ms = 250;
};

class EndpointCore;
struct ConnState;
struct StreamState;

class Stream {
 public:
  ~Stream();  // a stream dropped before both halves ended is reset
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues the bytes; fin finishes the sending half. Blocks only while more
  // than 4 MiB of this stream wait for acknowledgement.
  Status write(std::string bytes, bool fin);
  // The receiving half to its end, at most cap bytes; one byte more, a reset
  // or the connection's end fails (and resets the stream).
  Result<std::string> read_to_end(size_t cap);
  // Bulk reading: the next bytes received ("" once the peer finished),
  // giving the peer credit for as much as was taken.
  Result<std::string> read_some();
  // Ends both halves at once with the application code.
  void reset(uint64_t code = 0);

 private:
  friend class EndpointCore;
  friend class Connection;
  Stream(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> st);
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<StreamState> st_;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string remote_id_text() const;  // 64 lowercase hex digits

  // A new bidirectional stream; waits while the peer's stream limit is
  // reached. Fails once the connection ended.
  Result<std::unique_ptr<Stream>> open_stream();
  // The next stream the peer opened; the error says how the connection
  // ended once it has.
  Result<std::unique_ptr<Stream>> accept_stream();
  // The same, waiting at most `wait`: null when no stream came by then.
  Result<std::unique_ptr<Stream>> accept_stream_within(std::chrono::milliseconds wait);
  // Marks an incoming connection as one of a known device: it no longer
  // counts as unidentified and is never pushed out to make room.
  void vouch();
  // Closes with an application code and reason (not awaited).
  void close(uint64_t code, std::string_view reason);
  // Blocks until the connection has ended; its end as text.
  std::string wait_closed();

 private:
  friend class EndpointCore;
  friend class Endpoint;
  Connection(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> st);
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnState> st_;
};

// One incoming connection that ended its handshake, or the error of one that
// did not.
using Incoming = Result<std::unique_ptr<Connection>>;

class Endpoint {
 public:
  // Binds the UDP socket: bind_addr is "IP" or "IP:port" (IPv6 in brackets
  // with a port), empty for every interface. When bind_addr names no port,
  // port_if_free is tried first (0: none) and a port the system chooses is
  // taken when that one cannot be bound.
  static Result<std::shared_ptr<Endpoint>> bind(const identity::Seed& seed, std::string_view bind_addr,
                                                EndpointLimits limits = {}, uint16_t port_if_free = 0);
  ~Endpoint();

  const identity::PublicKey& id() const;
  std::string id_text() const;
  // This endpoint's id and the addresses it can be reached at: the bound
  // address, or every local interface's address with the bound port when
  // bound to the wildcard.
  identity::EndpointAddress address() const;
  // The UDP port the socket is bound to.
  uint16_t port() const;

  // Dials the address's IPs and then the addresses remembered for that id,
  // racing them as described above; the connection is returned once the
  // peer has accepted our certificate. A test may offer another ALPN.
  Result<std::unique_ptr<Connection>> dial(const identity::EndpointAddress& addr,
                                           std::string_view alpn = kAlpn);
  // Remembers addresses for an id (learned from a ticket), the first of them
  // as the newest.
  void remember(const identity::EndpointAddress& addr);
  // The addresses remembered for an id, newest first.
  std::vector<identity::SocketAddress> remembered(const identity::PublicKey& id) const;

  // The next incoming connection; none once the endpoint is closed.
  std::optional<Incoming> accept();
  void close();

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace vmr::p2p
