/*
 * Runs a QUIC endpoint on one UDP socket with ngtcp2 and GnuTLS, where each side proves an Ed25519
 * key. An event thread, EndpointCore::run, reads the socket, handles timers and drives ngtcp2.
 * Callers on other threads lock mu, post commands that wake it through an eventfd, and wait on cv
 * for results. Outgoing bytes go from Stream::write into a queue that flush turns into datagrams.
 * Incoming ones pass from on_readable through on_datagram and the ngtcp2 callbacks into the
 * stream's buffer, where the read methods take them. mu guards the shared state and is released by
 * the event thread while it polls.
 */
#include "endpoint/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vmr/common/files.h"
#include "vmr/common/text.h"

namespace vmr::p2p {

namespace {

// Short QUIC headers do not carry the length of the connection id, so on_readable has to pass this
// same length when it decodes a packet. The ids made by random_cid and the decoding must change
// together.
constexpr size_t kCidLen = 16;
// Used both as ngtcp2's limit and as the size of the packet buffers on the stack, so a packet that
// ngtcp2 writes fits them.
constexpr size_t kMaxUdpPayload = 1452;
// Stream::write compares this with what is already unacknowledged before it adds its bytes. With
// exactly 4 MiB outstanding a 10 MiB write is still taken, and the next one waits. It bounds when
// a writer may start, not the size of one write.
constexpr uint64_t kMaxUnacked = 4 * 1024 * 1024;
constexpr uint64_t kMs = NGTCP2_MILLISECONDS;

// The same monotonic clock feeds ngtcp2, the closing deadlines and the stream silence limit, so
// their times can be compared, and setting the wall clock does not disturb them.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
}

void fill_random(void* p, size_t n) {
  // Connection ids and reset tokens must not be predictable, so there is no fallback when the
  // random source fails.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();
}

// The bytes may contain zeros, so the length is given and the key is not treated as a C string.
std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

struct SockAddr {
  // Zeroed because source_key compares the raw bytes up to len; leftover bytes in the padding
  // would make equal addresses differ.
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Ports are turned into network order here, while the address bytes are copied as they stand and
// so must be in network order already.
SockAddr to_sockaddr(const identity::SocketAddress& a) {
  SockAddr out;
  if (a.family == identity::SocketAddress::Family::v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    std::memcpy(&v4->sin_addr, a.ip.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port);
    std::memcpy(&v6->sin6_addr, a.ip.data(), 16);
    v6->sin6_scope_id = a.scope_id;
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

identity::SocketAddress from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &v4->sin_addr, 4);
    return identity::SocketAddress::v4(ip, ntohs(v4->sin_port));
  }
  // Any family other than AF_INET is read as IPv6, so callers must pass one of these two.
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> ip;
  std::memcpy(ip.data(), &v6->sin6_addr, 16);
  return identity::SocketAddress::v6(ip, ntohs(v6->sin6_port), 0, v6->sin6_scope_id);
}

// "TLS alert 42 (bad_certificate)" for the transport codes 0x100-0x1ff.
std::string transport_error_text(uint64_t code) {
  // For example 0x12a minus 0x100 is 0x2a, which is alert 42. A number GnuTLS has no name for is
  // shown as "unknown".
  if (code >= 0x100 && code <= 0x1ff) {
    auto alert = static_cast<gnutls_alert_description_t>(code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    return "TLS alert " + std::to_string(code - 0x100) + " (" + (name ? name : "unknown") + ")";
  }
  // The text needs at most 18 characters, 16 hex digits and the final zero, 35 bytes in all.
  char buf[48];
  std::snprintf(buf, sizeof buf, "transport error 0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

}  // namespace

// Shared by the Stream handle, the connection's stream map and its incoming queue, so buffered
// bytes can still be read after ngtcp2 has dropped the stream. The sending offsets count from the
// start of the stream and keep tx_base <= tx_acked <= tx_sent <= tx_end. With chunks of 100 and 50
// bytes, 120 sent and 100 acknowledged, the first chunk is gone and tx_base is 100, tx_acked 100,
// tx_sent 120 and tx_end 150.
struct StreamState {
  int64_t id = -1;
  // Sending half. Queued chunks stay unchanged until acknowledged: ngtcp2
  // keeps pointers into them for retransmission.
  std::deque<std::string> tx;
  uint64_t tx_base = 0;  // stream offset of tx.front()
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  uint64_t tx_acked = 0;
  // Set by the writer when no more bytes will follow; fin_sent is set by flush once ngtcp2 has
  // taken the end mark together with the last byte.
  bool tx_fin = false;
  bool fin_sent = false;
  // The peer's window for this stream is used up. flush passes the stream over until
  // extend_max_stream_data_cb clears the flag.
  bool blocked = false;
  bool write_shut = false;  // the peer sent STOP_SENDING
  // Receiving half.
  std::string rx;
  bool rx_fin = false;
  bool rx_reset = false;
  uint64_t credit_to_give = 0;
  // Both halves.
  bool closed = false;  // ngtcp2 is done with it
  std::string error;    // set once the stream failed
  uint64_t last_activity = 0;

  // An end mark alone counts as pending, so finishing a stream with an empty write still sends
  // something.
  bool has_pending() const { return !closed && !write_shut && (tx_sent < tx_end || (tx_fin && !fin_sent)); }
  // No further bytes will come. There may still be unread ones in rx, so readers look at rx as
  // well.
  bool rx_done() const { return rx_fin || rx_reset || closed || !error.empty(); }
};

// One connection. It goes from Handshaking to Open, then to Closing when this side ends it or
// Draining when the peer does, and after the deadline to Dead, where collect frees the ngtcp2 and
// GnuTLS objects. A failure may lead straight to Dead. Handles can outlive those objects, so code
// has to check live() before it touches conn.
struct ConnState {
  enum class Phase { Handshaking, Open, Closing, Draining, Dead };
  EndpointCore* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // The TLS session points at this member and ngtcp2 at the whole object, so a ConnState must not
  // be moved or copied once init_tls has run.
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  SockAddr remote;
  std::string alpn;  // offered (client) / selected
  std::optional<identity::PublicKey> expect;
  identity::PublicKey peer{};
  bool peer_known = false;
  Phase phase = Phase::Handshaking;
  bool completed = false;  // handshake done and checked
  bool confirmed = false;  // client: the server accepted us
  bool reported = false;   // server: handed to accept() (or its failure)
  bool vouched = false;    // server: the layer above knows the peer
  uint64_t born = 0;       // when the connection was made
  std::string end_text;    // how the connection ended, once it has
  // The keys this connection put into by_cid, kept so that collect can take them out again. Some
  // may have been removed from the map already, which makes the later erase do nothing.
  std::vector<std::string> cids;
  // A stream opened by the peer is in both containers until it is accepted. If it closes before
  // that, it leaves streams but stays in incoming, which is why finish goes through both.
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  // The lowest id of the peer's bidirectional streams not seen yet (-1:
  // none seen).
  int64_t next_peer_stream = -1;
  // The packet that announced our close, kept so that on_datagram can repeat it to a peer that
  // goes on sending.
  std::vector<uint8_t> close_pkt;
  unsigned close_rx = 0;
  uint64_t deadline = 0;
  ngtcp2_connection_close_error last_error{};
  std::string close_reason;
  bool keep_alive_on = false;

  ~ConnState() {
    // The connection goes before the TLS session it uses. Both are null when collect has already
    // freed them; a connection whose setup failed is cleaned up here.
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  bool live() const { return phase == Phase::Handshaking || phase == Phase::Open; }
};

// The state shared by the event thread and all handles, guarded by mu. Waiting threads share the
// one condition variable, so a change that someone may wait for is followed by notify_all, and
// each waiter tests its own condition.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  std::mutex mu;
  std::condition_variable cv;

  identity::PublicKey id{};
  EndpointLimits limits;
  gnutls_certificate_credentials_t cred = nullptr;
  int fd = -1;
  int efd = -1;
  SockAddr local;
  bool wildcard = false;
  std::thread thread;
  bool stopping = false;
  bool closed = false;
  bool exited = false;  // the event thread has ended

  std::vector<std::shared_ptr<ConnState>> conns;
  // Plain pointers into conns, so an entry has to be erased before its connection is freed.
  std::map<std::string, ConnState*> by_cid;
  std::vector<std::function<void()>> commands;
  // What accept() hands out: an opened connection, or the text of an incoming handshake that
  // failed.
  std::deque<std::variant<std::shared_ptr<ConnState>, std::string>> accepted;
  // The remembered-address book: per peer id, the addresses it was last
  // reached at or seen from, newest first, at most kRememberedPerPeer.
  std::map<identity::PublicKey, std::vector<identity::SocketAddress>> seen;

  ~EndpointCore() {
    // Connections go first because their TLS sessions refer to the credentials freed on the next
    // line.
    conns.clear();
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
    if (efd >= 0) ::close(efd);
  }

  // --- from any thread (mu held by the caller) ------------------------------
  void post(std::function<void()> fn) {
    // The command later runs on the event thread with mu held, so it must neither lock mu nor wait
    // on cv. The write to the eventfd ends a poll in progress.
    commands.push_back(std::move(fn));
    uint64_t one = 1;
    ssize_t n = ::write(efd, &one, sizeof one);
    (void)n;
  }

  // --- event thread ------------------------------------------------------------
  void run();
  void on_readable();
  void on_datagram(ConnState& c, const uint8_t* d, size_t n, const SockAddr& from);
  void accept_new(const uint8_t* d, size_t n, const SockAddr& from);
  void flush(ConnState& c);
  void on_timer(uint64_t now);
  uint64_t next_deadline() const;
  void start_closing(ConnState& c);
  void enter_draining(ConnState& c);
  void finish(ConnState& c, std::string text);
  void handshake_done(ConnState& c);
  void check_streams(ConnState& c, uint64_t now);
  void collect();
  void send_datagram(const SockAddr& to, const uint8_t* p, size_t n);
  Status init_tls(ConnState& c);
  Status init_client(ConnState& c, const identity::PublicKey& expect, const SockAddr& to);
  Status init_server(ConnState& c, const ngtcp2_pkt_hd& hd, const SockAddr& from);
  // The end both share: ngtcp2's answer `rv` checked, TLS and our id `scid` tied on.
  Status conn_made(ConnState& c, int rv, const ngtcp2_cid& scid);
  void fill_settings(ngtcp2_settings& st, ngtcp2_transport_params& tp) const;
  void add_cid(ConnState& c, const std::string& key) {
    by_cid[key] = &c;
    c.cids.push_back(key);
  }
  void note_address(const identity::PublicKey& peer, const identity::SocketAddress& addr) {
    auto& list = seen[peer];
    // An address already in the list is moved to the front, not doubled: noting C in A, B, C gives
    // C, A, B. When the list is too long, the one noted longest ago falls off.
    std::erase(list, addr);
    list.insert(list.begin(), addr);
    if (list.size() > kRememberedPerPeer) list.resize(kRememberedPerPeer);
  }
  void forget_address(const identity::PublicKey& peer, const identity::SocketAddress& addr) {
    auto it = seen.find(peer);
    if (it == seen.end()) return;
    std::erase(it->second, addr);
    // Peers with no address left are removed, so the map does not collect empty entries.
    if (it->second.empty()) seen.erase(it);
  }
  // Sources (IP and port) that vouched-for connections came from, and the
  // ids vouched for, oldest first, each at most kMostKnown: a known device
  // dials from the port its endpoint is bound to, and proves its id in the
  // first round trip of its handshake.
  std::deque<std::string> known_sources;
  std::deque<identity::PublicKey> known_ids;
  void note_vouched(ConnState& c);
  bool make_room(const SockAddr& from);
  void push_out(ConnState& c);
};

namespace {

ConnState& self(void* user_data) { return *static_cast<ConnState*>(user_data); }

std::shared_ptr<StreamState> find_stream(ConnState& c, int64_t sid) {
  auto it = c.streams.find(sid);
  return it == c.streams.end() ? nullptr : it->second;
}

// ---- ngtcp2 callbacks: they only record; nothing is written from inside ----
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnState& c = self(ud);
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // The new id must be in by_cid before the peer uses it, or its packets would be taken for those
  // of a new connection.
  c.ep->add_cid(c, cid_key(cid->data, cidlen));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  self(ud).ep->by_cid.erase(cid_key(cid->data, cid->datalen));
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnState& c = self(ud);
  c.ep->handshake_done(c);
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  ConnState& c = self(ud);
  // HANDSHAKE_DONE has arrived, which dial waits for before it counts an attempt as won.
  c.confirmed = true;
  c.ep->cv.notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                        size_t len, void* ud, void*) {
  ConnState& c = self(ud);
  // Connection credit comes back at once; each stream's own window bounds
  // what a peer can make us hold.
  ngtcp2_conn_extend_max_offset(conn, len);
  auto s = find_stream(c, sid);
  // Bytes for a stream that was already dropped are ignored. The stream's own credit is not given
  // back in this callback: read_some returns it for the bytes it hands out, so a slow reader holds
  // the sender back.
  if (!s) return 0;
  s->rx.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->last_activity = now_ns();
  c.ep->cv.notify_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnState& c = self(ud);
  auto s = find_stream(c, sid);
  if (!s) return 0;
  // A chunk is freed only when its last byte is acknowledged. With chunks of 100 and 50 bytes and
  // 120 acknowledged, the first goes and tx_base becomes 100; the second ends at 150 and stays
  // whole, since ngtcp2 may still need to resend from it. Freeing space can also let a waiting
  // writer go on.
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  s->last_activity = now_ns();
  c.ep->cv.notify_all();
  return 0;
}

int stream_open_cb(ngtcp2_conn* conn, int64_t sid, void* ud) {
  ConnState& c = self(ud);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;  // none allowed by our limits
  // A stream opens every lower one of the peer's with it, though their first
  // bytes may come later (a packet lost or held back): those are queued
  // first, so streams are accepted in the order the peer opened them.
  int64_t from = c.next_peer_stream >= 0 ? c.next_peer_stream : sid % 4;
  if (sid < from) from = sid;  // opened already, as a lower one of a later stream
  // Ids of one kind are four apart. If the first stream seen is 8, the loop starts at 8 % 4 = 0
  // and makes 0, 4 and 8 in that order, and the mark becomes 12. When ngtcp2 reports 4 afterwards,
  // it is found in the map and not queued twice.
  for (int64_t id = from; id <= sid; id += 4) {
    if (c.streams.count(id)) continue;
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->last_activity = now_ns();
    c.streams[id] = s;
    c.incoming.push_back(s);
  }
  // The maximum keeps the mark at 12 when a lower stream such as 4 is reported late.
  c.next_peer_stream = std::max(c.next_peer_stream, sid + 4);
  c.ep->cv.notify_all();
  (void)conn;
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* ud, void*) {
  ConnState& c = self(ud);
  auto it = c.streams.find(sid);
  if (it != c.streams.end()) {
    it->second->closed = true;
    // A stream that closes without its end mark counts as reset, so a reader does not take the
    // part that arrived for the whole message.
    if (!it->second->rx_fin && it->second->error.empty()) it->second->rx_reset = true;
    c.streams.erase(it);
  }
  // Each finished stream of the peer earns it a new one. Without this the peer could open
  // max_peer_streams over the whole life of the connection and then none.
  if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  c.ep->cv.notify_all();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
  ConnState& c = self(ud);
  if (auto s = find_stream(c, sid)) s->rx_reset = true;
  c.ep->cv.notify_all();
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  ConnState& c = self(ud);
  if (auto s = find_stream(c, sid)) s->write_shut = true;
  c.ep->cv.notify_all();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  // No notify is needed: the flag is used by flush alone, which the event thread reaches again in
  // its next turn.
  if (auto s = find_stream(self(ud), sid)) s->blocked = false;
  return 0;
}

int extend_max_local_streams_cb(ngtcp2_conn*, uint64_t, void* ud) {
  // Wakes open_stream, which may be waiting for the peer to allow another stream.
  self(ud).ep->cv.notify_all();
  return 0;
}

// The cryptographic steps are left to ngtcp2's GnuTLS helpers, and the callbacks about ids,
// streams and the handshake go to the functions above. The two roles differ only in how the first
// packets are handled.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  return cb;
}

// ---- TLS -----------------------------------------------------------------
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Runs inside the handshake: exactly one certificate, an Ed25519 key, and
// (dialling) the key we dialled. GnuTLS has already checked the peer's
// CertificateVerify signature with that key.
int verify_peer_cb(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  ConnState& c = self(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // Requiring a single certificate leaves no doubt about which key is the peer's, and there is no
  // chain to follow.
  if (!certs || n != 1 || gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return -1;
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) != 0) return -1;
  int rv = gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  if (rv == 0 && gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    rv = gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0);
  } else {
    rv = -1;
  }
  gnutls_pubkey_deinit(pk);
  // Curve and size are both checked before 32 bytes are copied into the peer id.
  bool good = rv == 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  if (good) std::memcpy(c.peer.data(), x.data, 32);
  gnutls_free(x.data);
  if (!good) return -1;
  if (c.expect && *c.expect != c.peer) return -1;
  // Set after the last check. c.peer is filled even for a key that is refused, so code that needs
  // an authenticated peer must look at this flag.
  c.peer_known = true;
  // A device vouched for before keeps its place from here on.
  if (c.server && std::find(c.ep->known_ids.begin(), c.ep->known_ids.end(), c.peer) != c.ep->known_ids.end())
    c.vouched = true;
  return 0;
}

// A ClientHello without any ALPN is refused too (the mandatory flag only
// refuses a list without ours).
int client_hello_hook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t p;
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Wraps the identity key in a self-signed certificate, because TLS carries keys that way.
// verify_peer_cb on the other side looks at the key and not at the name or the dates. The
// certificate is made anew with a random serial for each call, while the key inside stays the same
// for the same seed.
Result<gnutls_certificate_credentials_t> make_credentials(const identity::Seed& seed) {
  identity::SigningKey key(seed);
  identity::PublicKey pub = key.public_key();
  auto fail = [](const char* what, int rv) { return make_error(std::string(what) + ": " + gnutls_strerror(rv)); };
  gnutls_datum_t x{pub.data(), 32};
  // The cast is there because the GnuTLS type has no const form; the import reads the seed and
  // does not change it.
  gnutls_datum_t k{const_cast<uint8_t*>(seed.data()), 32};
  gnutls_privkey_t priv;
  int rv = gnutls_privkey_init(&priv);
  if (rv < 0) return fail("private key", rv);
  rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return fail("private key", rv);
  }
  gnutls_pubkey_t pk;
  gnutls_pubkey_init(&pk);
  gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  uint8_t serial[16];
  fill_random(serial, sizeof serial);
  // With the top bit clear the serial number is positive in its DER encoding, as X.509 requires.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Starting an hour in the past makes the certificate already valid on a machine whose clock is
  // up to an hour behind.
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  std::string cn = identity::to_hex(pub);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size()));
  gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                       static_cast<unsigned>(cn.size()));
  gnutls_x509_crt_set_pubkey(crt, pk);
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  // Issuer and subject are the same certificate, which makes it self-signed. It must be signed
  // after all fields are set, since the signature covers them.
  rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
  gnutls_pcert_st pcert;
  if (rv >= 0) rv = gnutls_pcert_import_x509(&pcert, crt, 0);
  gnutls_x509_crt_deinit(crt);
  gnutls_pubkey_deinit(pk);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return fail("certificate", rv);
  }
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);  // takes both
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return fail("certificate", rv);
  }
  gnutls_certificate_set_verify_function(cred, verify_peer_cb);
  return cred;
}

// The socket address to bind; has_port tells whether the text named a port.
Result<SockAddr> parse_bind_addr(std::string_view text, bool& has_port) {
  // Three forms are tried in turn: empty text means any IPv4 address, then an address with a port,
  // then a bare address. Where no port is named, the port stays 0 and the kernel chooses one.
  text = trim_unicode_space(text);
  has_port = false;
  SockAddr out;
  if (text.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (auto full = identity::parse_socket_address(text); full.ok()) {
    has_port = true;
    return to_sockaddr(full.value());
  }
  std::string ip(text);
  // "[::1]" becomes "::1". The length test leaves "[]" as it is, which then fails to parse.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    v4->sin_family = AF_INET;
    v4->sin_addr = a4;
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = a6;
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return make_error("VMR_P2P_BIND_ADDR is not an IP address with an optional port: " + std::string(text));
}

}  // namespace

// ---- event thread -----------------------------------------------------------

void EndpointCore::fill_settings(ngtcp2_settings& st, ngtcp2_transport_params& tp) const {
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ns();
  st.max_tx_udp_payload_size = kMaxUdpPayload;
  st.handshake_timeout = limits.handshake_timeout_ms * kMs;
  // These are ceilings up to which ngtcp2 may enlarge the receive windows; the transport
  // parameters below set where the windows start.
  st.max_window = 32 * 1024 * 1024;
  st.max_stream_window = 16 * 1024 * 1024;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = limits.stream_window;
  tp.initial_max_stream_data_bidi_remote = limits.stream_window;
  // The zero limits here and for initial_max_streams_uni keep the peer from opening one-way
  // streams, which stream_open_cb does not handle.
  tp.initial_max_stream_data_uni = 0;
  tp.initial_max_data = 16 * 1024 * 1024;
  tp.initial_max_streams_bidi = limits.max_peer_streams;
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = limits.idle_timeout_ms * kMs;
  tp.active_connection_id_limit = 4;
}

Status EndpointCore::init_tls(ConnState& c) {
  // Without tickets there is no resumed session, so a connection goes through a full handshake
  // with certificates and reaches verify_peer_cb.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  if (gnutls_init(&c.tls, flags) != 0) return make_error("TLS session could not be made");
  // An error from here on leaves c.tls set, and the destructor of ConnState frees it.
  if (gnutls_priority_set_direct(c.tls, kPriority, nullptr) != 0) return make_error("TLS priorities refused");
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return make_error("TLS session could not be configured for QUIC");
  // The connection is looked up at the time of the call, because c.conn is still null here: the
  // TLS session is made before the ngtcp2 connection.
  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnState*>(r->user_data)->conn; };
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.alpn.data()), static_cast<unsigned>(c.alpn.size())};
  if (c.server) {
    // The client has to show a certificate as well; without it the server would not learn who is
    // calling.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, client_hello_hook);
    // Being mandatory makes the handshake fail when the two sides share no protocol name, instead
    // of going on without one.
    gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  } else {
    gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
  }
  return {};
}

namespace {

// A fresh connection id of ours.
ngtcp2_cid random_cid() {
  ngtcp2_cid id;
  id.datalen = kCidLen;
  fill_random(id.data, kCidLen);
  return id;
}

// The path between our socket and `remote`, as ngtcp2 takes it.
ngtcp2_path path_between(SockAddr& local, SockAddr& remote) {
  // The path only points at the two addresses, so both must outlive its use; a temporary must not
  // be passed.
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local.ss), local.len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote.ss), remote.len},
                     nullptr};
}

}  // namespace

Status EndpointCore::init_client(ConnState& c, const identity::PublicKey& expect, const SockAddr& to) {
  c.expect = expect;
  c.remote = to;
  VMR_TRY(init_tls(c));
  // A client does not know the server's connection id yet, so it addresses its first packets to a
  // random one, and the server's reply names the real one.
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path = path_between(local, c.remote);
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
  fill_settings(st, tp);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, &c);
  return conn_made(c, rv, scid);
}

Status EndpointCore::init_server(ConnState& c, const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  c.remote = from;
  VMR_TRY(init_tls(c));
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path = path_between(local, c.remote);
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
  fill_settings(st, tp);
  st.token = hd.token;
  // QUIC requires the server to repeat the id the client first addressed, and the client checks
  // it, so leaving it out ends the handshake.
  tp.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp, nullptr, &c);
  VMR_TRY(conn_made(c, rv, scid));
  // Until the client has seen our own id it keeps sending to the one it made up. Both ids lead to
  // this connection, otherwise a second first-flight packet would start another one.
  add_cid(c, cid_key(hd.dcid.data, hd.dcid.datalen));
  return {};
}

Status EndpointCore::conn_made(ConnState& c, int rv, const ngtcp2_cid& scid) {
  if (rv != 0) return make_error(std::string("QUIC connection could not be made: ") + ngtcp2_strerror(rv));
  // The TLS session is tied on before any packet is read or written, since the handshake callbacks
  // fetch it from the connection.
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  add_cid(c, cid_key(scid.data, scid.datalen));
  return {};
}

void EndpointCore::handshake_done(ConnState& c) {
  gnutls_datum_t p;
  std::string selected;
  if (gnutls_alpn_get_selected_protocol(c.tls, &p) == 0) selected.assign(reinterpret_cast<char*>(p.data), p.size);
  // The rest runs after ngtcp2 returns: closing from inside would re-enter it.
  commands.push_back([this, &c, selected] {
    if (!c.live()) return;
    if (!c.peer_known) {
      c.close_reason = "peer not authenticated";
    } else if (selected.empty() || selected != c.alpn) {
      c.close_reason = "no ALPN negotiated";
    } else {
      c.completed = true;
      c.phase = ConnState::Phase::Open;
      note_address(c.peer, from_sockaddr(c.remote.ss));
      if (c.server) {
        c.reported = true;
        // accept() needs an owning pointer and the callback has only a reference, so the owner is
        // looked up in conns.
        for (auto& owned : conns) {
          if (owned.get() == &c) accepted.push_back(owned);
        }
      }
      cv.notify_all();
      return;
    }
    // ngtcp2 keeps a pointer to the reason and does not copy it, so the text has to live in
    // c.close_reason until the close packet is written.
    ngtcp2_connection_close_error_set_application_error(
        &c.last_error, 1, reinterpret_cast<const uint8_t*>(c.close_reason.data()), c.close_reason.size());
    start_closing(c);
  });
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;
}

// Records how a connection ended and passes the text to its streams, which wakes blocked readers
// and writers. It may run more than once, as collect calls it again: the first text stays, and an
// incoming connection is reported to accept() once at most.
void EndpointCore::finish(ConnState& c, std::string text) {
  if (c.end_text.empty()) c.end_text = std::move(text);
  for (auto& [sid, s] : c.streams) {
    if (s->error.empty()) s->error = c.end_text;
  }
  for (auto& s : c.incoming) {
    if (s->error.empty()) s->error = c.end_text;
  }
  if (c.server && !c.reported) {
    c.reported = true;
    accepted.push_back(std::string("handshake failed: " + c.end_text));
  }
  cv.notify_all();
}

void EndpointCore::start_closing(ConnState& c) {
  // Closing twice does nothing, so the callers need not know whether someone was faster.
  if (!c.live()) return;
  uint64_t ts = now_ns();
  if (!ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint8_t buf[kMaxUdpPayload];
    // If no packet can be written, the connection still moves on to Closing, just without anything
    // to repeat to the peer.
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &c.last_error, ts);
    if (n > 0) {
      c.close_pkt.assign(buf, buf + n);
      send_datagram(c.remote, buf, static_cast<size_t>(n));
    }
  }
  c.phase = ConnState::Phase::Closing;
  // Three probe timeouts is the time QUIC gives late packets to arrive before the connection is
  // forgotten.
  c.deadline = ts + 3 * ngtcp2_conn_get_pto(c.conn);
  std::string text;
  if (c.last_error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "closed: " + (c.close_reason.empty() ? std::string("no reason") : c.close_reason) + " (code " +
           std::to_string(c.last_error.error_code) + ")";
  } else {
    text = transport_error_text(c.last_error.error_code);
  }
  finish(c, text);
}

// The peer has closed, so nothing more is sent; the connection waits until late packets have run
// out. The text tells an application's close, with its reason and code, from a plain end and from
// a refusal such as a TLS alert.
void EndpointCore::enter_draining(ConnState& c) {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(c.conn, &ce);
  c.phase = ConnState::Phase::Draining;
  c.deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c.conn);
  std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  std::string text;
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "closed by peer: " + (reason.empty() ? std::string("no reason") : reason) + " (code " +
           std::to_string(ce.error_code) + ")";
  } else if (ce.error_code == NGTCP2_NO_ERROR) {
    text = "closed by peer";
  } else {
    text = "refused by peer: " + transport_error_text(ce.error_code);
  }
  finish(c, text);
}

void EndpointCore::send_datagram(const SockAddr& to, const uint8_t* p, size_t n) {
  ssize_t r;
  do {
    r = ::sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  } while (r < 0 && errno == EINTR);
  // A datagram the socket could not take is lost; QUIC's recovery resends.
}

void EndpointCore::on_datagram(ConnState& c, const uint8_t* d, size_t n, const SockAddr& from) {
  if (c.phase == ConnState::Phase::Closing) {
    unsigned k = ++c.close_rx;  // answer again on the 1st, 2nd, 4th, 8th... packet
    // A power of two shares no bit with the number below it: 4 & 3 is 0 and the packet is
    // answered, 6 & 5 is 4 and it is not. The answers get rarer the longer a peer keeps sending.
    if (!c.close_pkt.empty() && (k & (k - 1)) == 0) send_datagram(c.remote, c.close_pkt.data(), c.close_pkt.size());
    return;
  }
  // Packets for a draining or dead connection are dropped without an answer.
  if (!c.live()) return;
  SockAddr src = from;
  const ngtcp2_path path = path_between(local, src);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, d, n, now_ns());
  if (rv == 0) return;
  // A draining result means the peer closed, and a dropped connection ends without a close packet.
  // For a TLS failure the alert is put into the close, so the peer can tell why it was refused;
  // other errors are turned into transport codes by ngtcp2.
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
      c.phase = ConnState::Phase::Dead;
      finish(c, "connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&c.last_error, ngtcp2_conn_get_tls_alert(c.conn),
                                                                  nullptr, 0);
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&c.last_error, rv, nullptr, 0);
  }
  start_closing(c);
}

namespace {

bool same_ip(const SockAddr& a, const SockAddr& b) {
  // An IPv4 address and the same address mapped into IPv6 count as different. Ports are not
  // compared, so connections behind one address share its limit.
  if (a.ss.ss_family != b.ss.ss_family) return false;
  if (a.ss.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.ss)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b.ss)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

// An unidentified connection gives up its place: one still in its handshake
// ends without a word (nor an accept() failure: it is most likely one of a
// flood); an open one is told why. Either is freed at once.
void EndpointCore::push_out(ConnState& c) {
  if (c.phase == ConnState::Phase::Handshaking) {
    // Setting reported before finish is what keeps accept() from hearing of this connection.
    c.reported = true;
    c.phase = ConnState::Phase::Dead;
    finish(c, "too many unidentified connections");
    return;
  }
  c.close_reason = "too many unidentified connections";
  ngtcp2_connection_close_error_set_application_error(
      &c.last_error, 0, reinterpret_cast<const uint8_t*>(c.close_reason.data()), c.close_reason.size());
  start_closing(c);
  // start_closing has just set a closing period; overriding the phase skips it, so the next
  // collect frees the place.
  c.phase = ConnState::Phase::Dead;
}

namespace {

constexpr size_t kMostKnown = 4096;
// A connection this young may still be finishing its handshake or waiting
// to be vouched for: a new handshake from its own source does not push it
// out (the new one is dropped, and its sender tries again).
constexpr uint64_t kSettleNs = 250 * kMs;

std::string source_key(const SockAddr& a) {
  // Family, address and port all go into the key, so two sockets on one machine are two sources.
  return std::string(reinterpret_cast<const char*>(&a.ss), a.len);
}

}  // namespace

void EndpointCore::note_vouched(ConnState& c) {
  c.vouched = true;
  // An item already in the list keeps its position and is not renewed. When a 4097th is added, the
  // oldest goes.
  auto remember = [](auto& list, const auto& item) {
    if (std::find(list.begin(), list.end(), item) != list.end()) return;
    list.push_back(item);
    if (list.size() > kMostKnown) list.pop_front();
  };
  remember(known_sources, source_key(c.remote));
  if (c.peer_known) remember(known_ids, c.peer);
}

// Room for one more incoming connection from `from` (the bounds are in
// endpoint.h); false when there is none. `conns` is in the order the
// connections were made, oldest first.
bool EndpointCore::make_room(const SockAddr& from) {
  using Phase = ConnState::Phase;
  auto unidentified = [](const ConnState& c) { return c.server && c.live() && !c.vouched; };
  // held counts all incoming connections that still take a place, closing ones too. total and here
  // count just the live ones nobody has vouched for, from anywhere and from this address.
  size_t held = 0, total = 0, here = 0;
  for (auto& c : conns) {
    if (!c->server || c->phase == Phase::Dead) continue;
    ++held;
    if (unidentified(*c)) {
      ++total;
      here += same_ip(c->remote, from);
    }
  }
  // Closing connections wait out their closing period only while nothing
  // needs their place.
  for (auto& c : conns) {
    // This stops as soon as one place is free, so closing connections beyond what is needed finish
    // their period.
    if (held < limits.max_incoming) break;
    if (c->server && (c->phase == Phase::Closing || c->phase == Phase::Draining)) {
      c->phase = Phase::Dead;
      --held;
    }
  }
  // A source a vouched-for connection came from is held only to the cap.
  const std::string source = source_key(from);
  const bool known = std::find(known_sources.begin(), known_sources.end(), source) != known_sources.end();
  // The victim comes from the source (IP and port) holding the most
  // unidentified connections (of this address, or of all): the oldest of
  // them, one still in its handshake first. A source that is itself the
  // heaviest only gives up its own connections once they have settled, so
  // a burst of a device's own dials is not torn up by its later ones; any
  // other source may push out the heaviest one's oldest.
  const uint64_t now = now_ns();
  auto victim = [&](bool same_address) -> ConnState* {
    auto candidate = [&](const ConnState& c) { return unidentified(c) && (!same_address || same_ip(c.remote, from)); };
    std::map<std::string, size_t> per_source;
    size_t most = 0;
    for (auto& c : conns) {
      // The running maximum ends at the largest count. With three connections from one source and
      // one from another, most is 3.
      if (candidate(*c)) most = std::max(most, ++per_source[source_key(c->remote)]);
    }
    std::string heaviest;
    for (auto& c : conns) {
      // When several sources hold the same number, the one with the oldest connection is chosen,
      // because conns is in order of age.
      if (candidate(*c) && per_source[source_key(c->remote)] == most) {
        heaviest = source_key(c->remote);
        break;
      }
    }
    if (heaviest.empty()) return nullptr;
    const bool own = heaviest == source;
    // The first pass looks for the oldest connection still in its handshake, and only if there is
    // none does the second take the oldest open one.
    for (Phase phase : {Phase::Handshaking, Phase::Open}) {
      for (auto& c : conns) {
        if (!candidate(*c) || c->phase != phase || source_key(c->remote) != heaviest) continue;
        // If all of the source's own connections are younger than kSettleNs, no victim is found
        // and the new handshake is dropped.
        if (own && now < c->born + kSettleNs) continue;
        return c.get();
      }
    }
    return nullptr;
  };
  bool over = false;
  ConnState* out = nullptr;
  // The limit of one address is tested first and its victim comes from that same address, so a
  // crowded address pays for itself. The wider limits choose among all addresses. A known source
  // skips the two limits for unidentified connections but not the overall cap.
  if (!known && here >= limits.max_unidentified_per_address) {
    over = true;
    out = victim(true);
  } else if ((!known && total >= limits.max_unidentified) || held >= limits.max_incoming) {
    over = true;
    out = victim(false);
  }
  if (!over) return true;
  if (!out) return false;
  push_out(*out);
  --held;
  // With a cap of 100 and 100 held, pushing one out leaves 99 and the new connection fits.
  return held < limits.max_incoming;
}

void EndpointCore::accept_new(const uint8_t* d, size_t n, const SockAddr& from) {
  if (closed) return;
  ngtcp2_pkt_hd hd;
  // Only a packet that can begin a connection gets further. Late packets for one that has already
  // been freed end here.
  if (ngtcp2_accept(&hd, d, n) != 0) return;
  if (!make_room(from)) return;  // every place is held by vouched connections: dropped
  auto c = std::make_shared<ConnState>();
  c->ep = this;
  c->server = true;
  c->alpn = std::string(kAlpn);
  if (!init_server(*c, hd, from).ok()) {
    // by_cid would otherwise keep plain pointers to a connection that is freed when this function
    // returns.
    for (auto& k : c->cids) by_cid.erase(k);
    return;
  }
  c->born = now_ns();
  // Added before the packet is processed, because the handshake's follow-up command searches conns
  // for the owner.
  conns.push_back(c);
  // ngtcp2_accept only inspected the packet, so the same bytes still have to be fed to the new
  // connection.
  on_datagram(*c, d, n, from);
}

void EndpointCore::on_readable() {
  // Large enough for any UDP payload, so no datagram is cut off, and kept off the stack.
  static thread_local uint8_t buf[65536];
  // The limit gives sending and timers their turn when datagrams arrive without a break; the rest
  // is read after the next poll.
  for (int i = 0; i < 256; ++i) {
    SockAddr from;
    from.len = sizeof from.ss;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
    // Usually the socket is empty. An empty datagram or an error also ends the round, and poll
    // reports whatever is left.
    if (n <= 0) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), kCidLen) != 0) continue;
    // Connections are found by the id in the packet and not by the sender's address, so a peer
    // whose port has changed is still recognised.
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      on_datagram(*it->second, buf, static_cast<size_t>(n), from);
    } else {
      accept_new(buf, static_cast<size_t>(n), from);
    }
  }
}

// Writes packets for one connection until there is nothing to send, the congestion window is full
// or the burst allowed by pacing is used up. Streams take turns, and one packet may carry parts of
// several. It also runs for connections without stream data, since handshake messages,
// acknowledgements and retransmissions leave by the same call.
void EndpointCore::flush(ConnState& c) {
  if (!c.live()) return;
  uint64_t ts = now_ns();
  uint8_t buf[kMaxUdpPayload];
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  // A quantum of 14520 bytes with packets of 1452 allows a burst of 10. At least one packet is
  // allowed, so a small quantum cannot stop the sending.
  size_t max_pkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / max_udp);
  size_t sent = 0;
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [sid, s] : c.streams) {
    if (s->has_pending() && !s->blocked) ready.push_back(s);
  }
  size_t next = 0;
  while (true) {
    std::shared_ptr<StreamState> s;
    // When the connection's credit is used up, a stream that only has its end mark left can still
    // go, because the mark takes no credit.
    bool credit = ngtcp2_conn_get_max_data_left(c.conn) > 0;
    for (size_t tries = 0; tries < ready.size() && !s; ++tries) {
      auto& cand = ready[next % ready.size()];
      ++next;
      if (cand->has_pending() && !cand->blocked && (credit || cand->tx_sent == cand->tx_end)) s = cand;
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    // With this flag ngtcp2 may keep a packet open for more data and return NGTCP2_ERR_WRITE_MORE.
    // The loop then calls again with the same buffer and perhaps another stream.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      uint64_t off = s->tx_base;
      for (auto& chunk : s->tx) {
        uint64_t end = off + chunk.size();
        if (end > s->tx_sent && nvec < 16) {
          // Skips what was already sent of a chunk. With tx_base 100, chunks of 50 and 80 bytes
          // and tx_sent 120, the first piece starts at 20 and has 30 bytes, and the second is the
          // whole 80.
          uint64_t from = s->tx_sent > off ? s->tx_sent - off : 0;
          vec[nvec++] = {reinterpret_cast<uint8_t*>(chunk.data()) + from, chunk.size() - from};
        }
        off = end;
        if (nvec == 16) break;
      }
      // With all 16 pieces in use there may be chunks left over, and marking the end would cut
      // them off. The mark then goes with a later call, if need be without any bytes.
      if (s->tx_fin && (nvec < 16)) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nw =
        ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, max_udp, &ndatalen, flags, sid, vec, nvec, ts);
    // Counted before nw is examined, because bytes are taken even when nw says that the packet is
    // not finished. Skipping this on an error code would send them twice.
    if (s && ndatalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(ndatalen);
      // ngtcp2 may take fewer bytes than offered and then leaves out the end mark, so it counts as
      // sent only when no byte remains.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    } else if (s && nw > 0) {
      // Nothing of the stream fitted: leave it for this round rather than
      // writing packet after packet around it.
      ready.erase(std::remove(ready.begin(), ready.end(), s), ready.end());
    }
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;
      // Only this stream's window is full, so the loop goes on with the others.
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        continue;
      }
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->write_shut = true;
        continue;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&c.last_error, static_cast<int>(nw), nullptr, 0);
      start_closing(c);
      return;
    }
    if (nw == 0) {
      // Pacing starts once the handshake is done: before the first RTT
      // sample it would hold the client's Finished back for ~20 ms.
      if (ngtcp2_conn_get_handshake_completed(c.conn)) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
      return;
    }
    send_datagram(c.remote, buf, static_cast<size_t>(nw));
    // The pacing update sets the time of the next burst, which next_deadline sees through ngtcp2's
    // expiry, so the event thread returns for the rest.
    if (++sent >= max_pkts && ngtcp2_conn_get_handshake_completed(c.conn)) {
      ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
      return;
    }
  }
}

void EndpointCore::check_streams(ConnState& c, uint64_t now) {
  if (!c.live()) return;
  uint64_t silence = limits.stream_silence_ms * kMs;
  for (auto& [sid, s] : c.streams) {
    // last_activity also moves when this side writes or gets an acknowledgement, so a long upload
    // is not cut off while it makes progress. The error set here makes rx_done() true, which keeps
    // the next check from ending the stream again.
    if (!s->rx_done() && now >= s->last_activity + silence) {
      s->error = "the stream received nothing for " + std::to_string(limits.stream_silence_ms / 1000) + " s";
      ngtcp2_conn_shutdown_stream(c.conn, sid, 0);
      cv.notify_all();
    }
  }
  // Open = still waiting for bytes; the side that waits keeps the PINGs.
  bool want = false;
  for (auto& [sid, s] : c.streams) want = want || !s->rx_done();
  // The timeout is set only when the answer changes, not at each timer run.
  if (want != c.keep_alive_on) {
    // 0 turns keep-alive off. (UINT64_MAX would not: ngtcp2 adds it to the
    // last activity, and the overflow makes every write send a PING.)
    ngtcp2_conn_set_keep_alive_timeout(c.conn, want ? limits.keep_alive_ms * kMs : 0);
    c.keep_alive_on = want;
  }
}

// Finds the earliest moment at which on_timer has something to do. It has to cover each time limit
// that on_timer and check_streams test, or the thread would sleep past it. With nothing due it
// returns UINT64_MAX.
uint64_t EndpointCore::next_deadline() const {
  uint64_t t = UINT64_MAX;
  uint64_t silence = limits.stream_silence_ms * kMs;
  for (auto& c : conns) {
    if (c->phase == ConnState::Phase::Closing || c->phase == ConnState::Phase::Draining) {
      t = std::min(t, c->deadline);
    } else if (c->live()) {
      t = std::min(t, ngtcp2_conn_get_expiry(c->conn));
      for (auto& [sid, s] : c->streams) {
        if (!s->rx_done()) t = std::min(t, s->last_activity + silence);
      }
    }
  }
  return t;
}

// Ends closing periods, applies the stream silence limit and lets ngtcp2 handle its own timers.
// Packets that a timer asks to resend are not written here but by the flush that collect does
// next.
void EndpointCore::on_timer(uint64_t now) {
  for (size_t i = 0; i < conns.size(); ++i) {
    ConnState& c = *conns[i];
    if (c.phase == ConnState::Phase::Closing || c.phase == ConnState::Phase::Draining) {
      if (now >= c.deadline) c.phase = ConnState::Phase::Dead;
      continue;
    }
    if (!c.live()) continue;
    check_streams(c, now);
    if (ngtcp2_conn_get_expiry(c.conn) > now) continue;
    int rv = ngtcp2_conn_handle_expiry(c.conn, now);
    if (rv != 0) {
      // A connection that timed out goes straight to Dead without a close packet, and finish turns
      // the error into the text callers get.
      c.phase = ConnState::Phase::Dead;
      finish(c, rv == NGTCP2_ERR_IDLE_CLOSE          ? "the connection timed out (idle)"
                : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "the handshake timed out"
                                                     : std::string(ngtcp2_strerror(rv)));
    }
  }
}

void EndpointCore::collect() {
  for (auto it = conns.begin(); it != conns.end();) {
    ConnState& c = **it;
    if (c.phase == ConnState::Phase::Dead) {
      // The map entries go first, as they point to the connection that is about to be freed.
      for (auto& k : c.cids) by_cid.erase(k);
      c.cids.clear();
      // Has an effect on the text only if nothing recorded an end before. A handle may still hold
      // the ConnState afterwards, with conn and tls null and the text readable.
      finish(c, "connection ended");
      // Freed here: ngtcp2 and GnuTLS objects belong to this thread alone.
      ngtcp2_conn_del(c.conn);
      c.conn = nullptr;
      gnutls_deinit(c.tls);
      c.tls = nullptr;
      it = conns.erase(it);
    } else {
      flush(c);
      ++it;
    }
  }
}

// Each turn runs the queued commands, frees dead connections, flushes the others, then polls,
// reads and checks timers. Flushing follows the commands, so bytes queued by Stream::write leave
// in the same turn. mu is held all the time except during the poll, so the callbacks and commands
// need no locking of their own.
void EndpointCore::run() {
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    // Repeated because a command may queue another one. The batch is moved out first, so that
    // additions do not change the vector being walked.
    while (!commands.empty()) {
      auto batch = std::move(commands);
      commands.clear();
      for (auto& fn : batch) fn();
      // open_stream and dial wait for the results of their commands.
      cv.notify_all();
    }
    collect();
    // A closing endpoint has sent its closes; it does not wait out their
    // closing periods.
    if (stopping && std::none_of(conns.begin(), conns.end(), [](auto& c) { return c->live(); })) {
      exited = true;
      cv.notify_all();
      return;
    }
    if (!commands.empty()) continue;
    uint64_t now = now_ns();
    uint64_t deadline = next_deadline();
    // An overdue deadline gives 0, which only looks at the descriptors. The sleep is never longer
    // than an hour, even when nothing is due.
    uint64_t wait = deadline <= now ? 0 : std::min<uint64_t>(deadline - now, 3600ull * NGTCP2_SECONDS);
    lock.unlock();
    pollfd pf[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    // 1.5 seconds, for example, is split into 1 second and 500000000 nanoseconds.
    timespec ts{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
    ::ppoll(pf, 2, &ts, nullptr);
    lock.lock();
    if (pf[1].revents & POLLIN) {
      // Reading sets the eventfd's counter back to 0; otherwise each later poll would return at
      // once. Several posts may be covered by one wake, since all commands are run together.
      uint64_t v;
      ssize_t n = ::read(efd, &v, sizeof v);
      (void)n;
    }
    // Waiting packets are read before the timers are checked, so an acknowledgement that has
    // already arrived can prevent a needless timeout.
    if (pf[0].revents & POLLIN) on_readable();
    on_timer(now_ns());
  }
}

// ---- Stream ------------------------------------------------------------------

Stream::Stream(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> st)
    : core_(std::move(core)), conn_(std::move(conn)), st_(std::move(st)) {}

// Gives up whatever half is unfinished. If the reader did not see the end, the peer is asked to
// stop sending, and if the writer did not finish, the sending half is reset. A finished stream is
// left alone, and its queued bytes still go out because the connection keeps the state.
Stream::~Stream() {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (st_->closed || !conn_->live()) return;
  bool stop_rx = !st_->rx_fin && !st_->rx_reset;
  bool stop_tx = !st_->tx_fin;
  if (!stop_rx && !stop_tx) return;
  // The command owns both states because the Stream is gone by the time it runs, and it checks
  // again because the connection may have ended in between.
  core_->post([conn = conn_, st = st_, stop_rx, stop_tx] {
    if (st->closed || !conn->live()) return;
    if (stop_rx) ngtcp2_conn_shutdown_stream_read(conn->conn, st->id, 0);
    if (stop_tx) ngtcp2_conn_shutdown_stream_write(conn->conn, st->id, 0);
  });
}

// Returns when the bytes are queued, not when they are sent or acknowledged. It blocks while more
// than kMaxUnacked is outstanding, so a fast writer is slowed to the peer's pace. After a write
// with fin set, further writes fail.
Status Stream::write(std::string bytes, bool fin) {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] {
    return !st_->error.empty() || st_->write_shut || st_->closed || st_->tx_end - st_->tx_acked <= kMaxUnacked;
  });
  if (!st_->error.empty()) return make_error(st_->error);
  if (st_->write_shut || st_->closed) return make_error("the peer stopped reading this stream");
  if (st_->tx_fin) return make_error("the stream's sending half is already finished");
  st_->tx_end += bytes.size();
  // An empty write adds no chunk; it is useful for sending the end mark alone.
  if (!bytes.empty()) st_->tx.push_back(std::move(bytes));
  st_->tx_fin = fin;
  st_->last_activity = now_ns();
  core_->post([] {});  // wakes the event thread, which flushes
  return {};
}

// Waits for the whole message. Exactly cap bytes are accepted: with a cap of 10, the eleventh byte
// is what ends the stream. It does not give stream credit back as bytes arrive, unlike read_some.
Result<std::string> Stream::read_to_end(size_t cap) {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] { return st_->rx.size() > cap || st_->rx_done(); });
  if (st_->rx.size() > cap) {
    std::string msg = "the message is longer than " + std::to_string(cap) + " bytes";
    // Stored in the stream as well, so later calls fail with the same message before the event
    // thread has shut it down.
    st_->error = msg;
    core_->post([conn = conn_, st = st_] {
      if (!st->closed && conn->live()) ngtcp2_conn_shutdown_stream(conn->conn, st->id, 1);
    });
    return make_error(msg);
  }
  // Tested before the error, so a message that arrived completely is delivered even if the
  // connection has failed since.
  if (st_->rx_fin) return std::move(st_->rx);
  if (!st_->error.empty()) return make_error(st_->error);
  if (!conn_->end_text.empty()) return make_error(conn_->end_text);
  return make_error("the peer reset the stream");
}

// Returns what has arrived so far. Buffered bytes are handed out before an error or the end is
// reported, and since data is never returned empty, an empty string means the end of the stream.
Result<std::string> Stream::read_some() {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] { return !st_->rx.empty() || st_->rx_done(); });
  if (!st_->rx.empty()) {
    std::string out = std::move(st_->rx);
    st_->rx.clear();
    uint64_t n = out.size();
    // The credit for these bytes goes back only now that the caller has them, so the peer cannot
    // fill the buffer faster than it is read.
    core_->post([conn = conn_, st = st_, n] {
      if (!st->closed && conn->live()) ngtcp2_conn_extend_max_stream_offset(conn->conn, st->id, n);
    });
    return out;
  }
  if (st_->rx_fin) return std::string();
  if (!st_->error.empty()) return make_error(st_->error);
  if (!conn_->end_text.empty()) return make_error(conn_->end_text);
  return make_error("the peer reset the stream");
}

void Stream::reset(uint64_t code) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Set at once, so threads blocked on this stream wake up without waiting for the event thread.
  // An earlier error is kept.
  if (st_->error.empty()) st_->error = "the stream was reset";
  core_->post([conn = conn_, st = st_, code] {
    if (!st->closed && conn->live()) ngtcp2_conn_shutdown_stream(conn->conn, st->id, code);
  });
  core_->cv.notify_all();
}

// ---- Connection ----------------------------------------------------------------

Connection::Connection(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Connection::~Connection() {
  // Dropping the handle of an open connection closes it without a reason.
  std::lock_guard<std::mutex> lock(core_->mu);
  if (st_->live()) {
    // The core is a plain pointer here: a shared one inside the core's own command list would keep
    // the core alive for as long as the command is queued.
    core_->post([core = core_.get(), st = st_] {
      if (!st->live()) return;
      ngtcp2_connection_close_error_set_application_error(&st->last_error, 0, nullptr, 0);
      core->start_closing(*st);
    });
  }
}

// Read without the lock, because a handle is made only after the handshake and the peer's id is
// written during it.
std::string Connection::remote_id_text() const { return identity::to_hex(st_->peer); }

Result<std::unique_ptr<Stream>> Connection::open_stream() {
  std::unique_lock<std::mutex> lock(core_->mu);
  while (true) {
    if (!st_->live()) return make_error(st_->end_text.empty() ? "the connection is closed" : st_->end_text);
    // Streams are made on the event thread: ngtcp2 belongs to it alone.
    std::shared_ptr<StreamState> made;
    bool done = false;
    // The command refers to local variables, so this function must not return before it has run.
    // The exception is when the event thread has ended, as the command will then never run.
    core_->post([&] {
      done = true;
      if (!st_->live()) return;
      int64_t sid;
      // Fails when the peer allows no more streams for now. made stays empty and the outer loop
      // tries again, at the latest after the 200 ms wait.
      if (ngtcp2_conn_open_bidi_stream(st_->conn, &sid, nullptr) != 0) return;
      made = std::make_shared<StreamState>();
      made->id = sid;
      made->last_activity = now_ns();
      st_->streams[sid] = made;
    });
    core_->cv.wait(lock, [&] { return done || core_->exited; });
    if (core_->exited) return make_error("the endpoint is closed");
    if (made) return std::unique_ptr<Stream>(new Stream(core_, st_, made));
    // The peer's stream limit is reached: wait for more credit or the end.
    core_->cv.wait_for(lock, std::chrono::milliseconds(200));
  }
}

Result<std::unique_ptr<Stream>> Connection::accept_stream() {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] { return !st_->incoming.empty() || !st_->live(); });
  // Streams that were queued before the connection ended are still handed out; the error comes
  // when the queue is empty.
  if (!st_->incoming.empty()) {
    auto s = st_->incoming.front();
    st_->incoming.pop_front();
    return std::unique_ptr<Stream>(new Stream(core_, st_, s));
  }
  return make_error(st_->end_text.empty() ? "the connection is closed" : st_->end_text);
}

// Has three outcomes: a stream, an error when the connection has ended, and a null pointer when
// the time ran out with the connection still live. Callers have to test the pointer as well as the
// result.
Result<std::unique_ptr<Stream>> Connection::accept_stream_within(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait_for(lock, wait, [&] { return !st_->incoming.empty() || !st_->live(); });
  if (!st_->incoming.empty()) {
    auto s = st_->incoming.front();
    st_->incoming.pop_front();
    return std::unique_ptr<Stream>(new Stream(core_, st_, s));
  }
  if (st_->live()) return std::unique_ptr<Stream>();
  return make_error(st_->end_text.empty() ? "the connection is closed" : st_->end_text);
}

void Connection::vouch() {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->note_vouched(*st_);
}

void Connection::close(uint64_t code, std::string_view reason) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // The reason is copied because the caller's text may be gone when the command runs. The call
  // does not wait for the close; wait_closed does.
  core_->post([core = core_.get(), st = st_, code, r = std::string(reason)] {
    if (!st->live()) return;
    st->close_reason = r;
    ngtcp2_connection_close_error_set_application_error(
        &st->last_error, code, reinterpret_cast<const uint8_t*>(st->close_reason.data()), st->close_reason.size());
    core->start_closing(*st);
  });
}

std::string Connection::wait_closed() {
  std::unique_lock<std::mutex> lock(core_->mu);
  // Each way of ending goes through finish, which sets the text, so an empty text means that the
  // connection has not ended.
  core_->cv.wait(lock, [&] { return !st_->end_text.empty(); });
  return st_->end_text;
}

// ---- Endpoint -------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() { close(); }

// Opens the socket and starts the event thread. On an early return the core's destructor closes
// what was opened so far. A port named in the address is required, while port_if_free is only
// tried, and another port is taken when it is in use.
Result<std::shared_ptr<Endpoint>> Endpoint::bind(const identity::Seed& seed, std::string_view bind_addr,
                                                 EndpointLimits limits, uint16_t port_if_free) {
  bool has_port = false;
  VMR_ASSIGN_OR_RETURN(SockAddr addr, parse_bind_addr(bind_addr, has_port));
  auto core = std::make_shared<EndpointCore>();
  core->limits = limits;
  core->id = identity::SigningKey(seed).public_key();
  VMR_ASSIGN_OR_RETURN(core->cred, make_credentials(seed));
  // The socket must not block, since on_readable reads until there is nothing left while it holds
  // mu.
  core->fd = ::socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (core->fd < 0) return make_error("cannot open a UDP socket: " + os_error_text(errno));
  int buf = 4 * 1024 * 1024;
  ::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  bool bound = false;
  if (!has_port && port_if_free != 0) {
    SockAddr wanted = addr;
    if (wanted.ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&wanted.ss)->sin_port = htons(port_if_free);
    } else {
      reinterpret_cast<sockaddr_in6*>(&wanted.ss)->sin6_port = htons(port_if_free);
    }
    // A failed bind leaves the socket unbound, free for the fallback below.
    bound = ::bind(core->fd, reinterpret_cast<const sockaddr*>(&wanted.ss), wanted.len) == 0;
  }
  if (!bound && ::bind(core->fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    return make_error("cannot bind UDP " + identity::socket_address_text(from_sockaddr(addr.ss)) + ": " +
                      os_error_text(errno));
  }
  // Asks for the address actually bound, as the port may have been chosen by the kernel.
  core->local.len = sizeof core->local.ss;
  ::getsockname(core->fd, reinterpret_cast<sockaddr*>(&core->local.ss), &core->local.len);
  if (addr.ss.ss_family == AF_INET) {
    core->wildcard = reinterpret_cast<sockaddr_in*>(&addr.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  } else {
    core->wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&addr.ss)->sin6_addr);
  }
  // Must exist before the thread starts, because run polls it from the first turn on.
  core->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->efd < 0) return make_error("cannot make an eventfd: " + os_error_text(errno));
  // The thread takes no share of the core; Endpoint::close joins it before the endpoint lets go of
  // the core.
  EndpointCore* raw = core.get();
  core->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

// Closes the live connections, stops the event thread and waits for it. A second call returns at
// once. Setting closed makes accept_new ignore new peers and lets accept() return.
void Endpoint::close() {
  std::unique_lock<std::mutex> lock(core_->mu);
  if (core_->closed) return;
  core_->closed = true;
  core_->post([core = core_.get()] {
    for (auto& c : core->conns) {
      if (!c->live()) continue;
      ngtcp2_connection_close_error_set_application_error(&c->last_error, 0, nullptr, 0);
      core->start_closing(*c);
    }
    // Set after the loop, so the thread leaves only when a close has been attempted for each live
    // connection.
    core->stopping = true;
  });
  core_->cv.notify_all();
  // The event thread needs mu to finish, so joining it with the lock held would wait forever.
  lock.unlock();
  if (core_->thread.joinable()) core_->thread.join();
}

const identity::PublicKey& Endpoint::id() const { return core_->id; }
std::string Endpoint::id_text() const { return identity::to_hex(core_->id); }

identity::EndpointAddress Endpoint::address() const {
  identity::EndpointAddress out;
  out.id = core_->id;
  identity::SocketAddress bound = from_sockaddr(core_->local.ss);
  if (!core_->wildcard) {
    out.addrs.insert(bound);
    return out;
  }
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the result has the id and no addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface counts when it is up and of the socket's family, loopback included. Some
    // entries have no address at all and are passed over.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != core_->local.ss.ss_family) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    identity::SocketAddress a = from_sockaddr(ss);
    // The interface list knows no ports, so the bound one is filled in.
    a.port = bound.port;
    out.addrs.insert(a);
  }
  ::freeifaddrs(list);
  return out;
}

uint16_t Endpoint::port() const { return from_sockaddr(core_->local.ss).port; }

void Endpoint::remember(const identity::EndpointAddress& addr) {
  std::vector<identity::SocketAddress> ips;
  for (const auto& t : addr.addrs) {
    // Address entries of other kinds are left out, as the book holds socket addresses only.
    if (auto* ip = std::get_if<identity::SocketAddress>(&t)) ips.push_back(*ip);
  }
  std::lock_guard<std::mutex> lock(core_->mu);
  // Noted last to first, so that the first address ends up the newest.
  for (auto it = ips.rbegin(); it != ips.rend(); ++it) core_->note_address(addr.id, *it);
}

std::vector<identity::SocketAddress> Endpoint::remembered(const identity::PublicKey& id) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = core_->seen.find(id);
  return it == core_->seen.end() ? std::vector<identity::SocketAddress>() : it->second;
}

// Tries the known addresses in a staggered race and returns the first connection that the other
// side has accepted. With a stagger of 200 ms, three addresses start at 0, 200 and 400 ms, and
// sooner when all earlier attempts have already failed. It blocks until there is a winner or all
// attempts have ended. Then the losers are closed and the address book is brought up to date.
Result<std::unique_ptr<Connection>> Endpoint::dial(const identity::EndpointAddress& addr, std::string_view alpn) {
  std::vector<identity::SocketAddress> ips;
  for (const auto& t : addr.addrs) {
    if (auto* ip = std::get_if<identity::SocketAddress>(&t)) ips.push_back(*ip);
  }
  std::unique_lock<std::mutex> lock(core_->mu);
  // The addresses remembered for the id race behind the given ones, so a
  // stale ticket costs one stagger, not the handshake limit.
  if (auto it = core_->seen.find(addr.id); it != core_->seen.end()) {
    for (const auto& known : it->second) {
      // An address that is both given and remembered is tried once, at its given place.
      if (std::find(ips.begin(), ips.end(), known) == ips.end()) ips.push_back(known);
    }
  }
  if (ips.empty()) return make_error("no address is known for " + identity::to_hex(addr.id));

  // One handshake per address, started in the addresses' order; an attempt
  // whose start failed holds only its error.
  struct Attempt {
    std::shared_ptr<ConnState> conn;
    std::string start_error;
    bool ended() const { return !conn || !conn->end_text.empty(); }
    // The dial counts only once the acceptor has taken our certificate
    // (HANDSHAKE_DONE); a refusal arrives as the connection's end.
    bool won() const { return conn && conn->completed && conn->confirmed && conn->end_text.empty() && conn->live(); }
  };
  std::vector<Attempt> tries;
  tries.reserve(ips.size());
  auto all_ended = [&] { return std::all_of(tries.begin(), tries.end(), [](const Attempt& a) { return a.ended(); }); };
  auto any_won = [&] { return std::any_of(tries.begin(), tries.end(), [](const Attempt& a) { return a.won(); }); };
  const auto stagger = std::chrono::milliseconds(core_->limits.dial_stagger_ms);
  auto next_start = std::chrono::steady_clock::now();
  while (!any_won()) {
    const bool more = tries.size() < ips.size() && !core_->closed;
    // With no attempts yet, all_ended() is true. A closed endpoint therefore leaves the loop here
    // with an empty list, which is reported below as closed.
    if (!more && all_ended()) break;
    if (more && (all_ended() || std::chrono::steady_clock::now() >= next_start)) {
      auto c = std::make_shared<ConnState>();
      c->ep = core_.get();
      c->alpn = std::string(alpn);
      const identity::SocketAddress ip = ips[tries.size()];
      bool started = false;
      std::string start_error;
      // Captures locals by reference, so the wait below must last until the command has run or the
      // event thread has ended.
      core_->post([&, c] {
        Status s = core_->init_client(*c, addr.id, to_sockaddr(ip));
        if (!s.ok()) {
          start_error = s.error().message;
          // A failed start may have registered ids already; they are removed because the
          // connection is freed soon after.
          for (auto& k : c->cids) core_->by_cid.erase(k);
        } else {
          core_->conns.push_back(c);
        }
        started = true;
        core_->cv.notify_all();
      });
      core_->cv.wait(lock, [&] { return started || core_->exited; });
      if (!started) return make_error("the endpoint is closed");
      tries.push_back(start_error.empty() ? Attempt{c, ""} : Attempt{nullptr, start_error});
      next_start = std::chrono::steady_clock::now() + stagger;
      continue;
    }
    auto settled = [&] { return any_won() || all_ended(); };
    if (more) {
      // Wakes for a result or when the next address is due, whichever comes first.
      core_->cv.wait_until(lock, next_start, settled);
    } else {
      core_->cv.wait(lock, settled);
    }
  }

  std::optional<size_t> winner;
  for (size_t i = 0; i < tries.size() && !winner; ++i) {
    // If several attempts have won by now, the earliest address is taken.
    if (tries[i].won()) winner = i;
  }
  // The others are closed. An address is forgotten when its handshake
  // failed, or when it was tried before the winner and had not answered by
  // the time the winner did.
  std::string errors;
  for (size_t i = 0; i < tries.size(); ++i) {
    if (winner && i == *winner) continue;
    Attempt& t = tries[i];
    if (t.conn && t.conn->live()) {
      core_->post([core = core_.get(), st = t.conn] {
        if (!st->live()) return;
        st->close_reason = "another address answered first";
        ngtcp2_connection_close_error_set_application_error(
            &st->last_error, 0, reinterpret_cast<const uint8_t*>(st->close_reason.data()), st->close_reason.size());
        core->start_closing(*st);
      });
    }
    // With three attempts and the second as winner, the first address is forgotten. The third
    // stays if it was still running, since it simply had less time.
    if (!winner || i < *winner || t.ended()) core_->forget_address(addr.id, ips[i]);
    if (!errors.empty()) errors += "; ";
    errors += identity::socket_address_text(ips[i]) + ": " + (t.conn ? t.conn->end_text : t.start_error);
  }
  if (!winner) {
    if (tries.empty()) return make_error("the endpoint is closed");
    return make_error(errors);
  }
  // Moves the working address to the front, so it is the first of the remembered ones in the next
  // dial.
  core_->note_address(addr.id, ips[*winner]);
  return std::unique_ptr<Connection>(new Connection(core_, tries[*winner].conn));
}

// A failed handshake comes back as an error inside the optional, and the caller may go on
// accepting. An empty optional means that the endpoint is closed and the queue is used up;
// connections already queued are handed out first.
std::optional<Incoming> Endpoint::accept() {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] { return !core_->accepted.empty() || core_->closed; });
  if (core_->accepted.empty()) return std::nullopt;
  auto item = std::move(core_->accepted.front());
  core_->accepted.pop_front();
  if (auto* err = std::get_if<std::string>(&item)) return Incoming(make_error(*err));
  return Incoming(std::unique_ptr<Connection>(new Connection(core_, std::get<0>(item))));
}

}  // namespace vmr::p2p
