/*
 * Opens a verified TLS connection and moves bytes over it under two time limits. TlsConfig::create
 * builds the context with its root certificates; TlsStream::connect then checks the host, connects
 * a socket and shakes hands. Handshake, reads and writes all go through drive, which repeats an
 * OpenSSL call on the non-blocking socket and lets wait_for sleep in between. The deadline is set
 * once in connect and shared by all later calls, so a stream serves one exchange and is not meant
 * for reuse.
 */
#include "s3/tls.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vmr/common/files.h"
#include "vmr/common/tcp.h"

namespace vmr::s3 {

extern const char* const kBuiltinRootsPem;  // generated at build time

namespace {

// Empties the thread's error queue and answers its newest entry. The queue is read oldest first,
// so the last text kept is the most recent, and a second call finds nothing left.
std::string openssl_text() {
  unsigned long e = ERR_get_error();
  std::string last;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    last = buf;
    e = ERR_get_error();
  }
  return last.empty() ? std::string("unknown TLS failure") : last;
}

Error tls_error(std::string_view what) {
  std::string text = openssl_text();
  return make_error("tls: " + std::string(what) + (what.empty() ? "" : ": ") + text);
}

// Adds every certificate of a PEM text to the store; answers how many.
Result<size_t> add_pem(X509_STORE* store, std::string_view pem) {
  // The BIO reads straight from the caller's text without copying it, so pem must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return tls_error("");
  size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is dropped right after.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  BIO_free(bio);
  return n;
}

// Decides in connect whether the certificate is matched by address or by name. The buffer has room
// for the 16 bytes of an IPv6 address.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// `label` counts the characters since the last dot. "a..b" fails because the second dot finds it
// at 0, and a 64th character in one label fails too. A single trailing dot passes, as does an
// underscore.
bool valid_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// A non-blocking socket to the first of host's addresses that accepts within
// `limit`.
Result<int> connect_tcp(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return make_error("cannot reach the mailbox at " + host + ": " + gai_strerror(rc));
  // Stands when the address list is empty; otherwise the failure of the last address tried
  // replaces it.
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Result<int> connected = connect_within(ai->ai_addr, ai->ai_addrlen, limit);
    if (connected.ok()) {
      fd = *connected;
      break;
    }
    last = connected.error().message;
  }
  freeaddrinfo(res);
  if (fd < 0) return make_error("cannot reach the mailbox at " + host + ": " + last);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // drive depends on this: on a blocking socket the SSL calls would sleep inside the kernel, and
  // neither the idle limit nor the deadline could cut them short.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return fd;
}

// The text of a failed SSL_* call: the OS error for a time-out or reset,
// the verification result for a refused certificate, else OpenSSL's text.
std::string ssl_failure(SSL* ssl, int ret, int saved_errno) {
  int e = SSL_get_error(ssl, ret);
  // With an empty error queue the cause lies in the socket, so errno decides. The caller passes
  // the value it saved right after the call, since later calls may have changed errno.
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return os_error_text(ETIMEDOUT);
    if (saved_errno != 0) return os_error_text(saved_errno);
    return "the connection closed during the exchange";
  }
  // Asked before the error queue, so that a bad certificate is reported with its exact reason and
  // not as a general handshake failure.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("tls: certificate refused: ") + X509_verify_cert_error_string(verify);
  return "tls: " + openssl_text();
}

}  // namespace

size_t builtin_root_count() {
  // A static local, so the bundle is parsed once, on the first call, into a store that is thrown
  // away.
  static const size_t n = [] {
    X509_STORE* store = X509_STORE_new();
    auto r = add_pem(store, kBuiltinRootsPem);
    X509_STORE_free(store);
    return r.ok() ? *r : 0;
  }();
  return n;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::create() {
  // Owned from the start, so any early return below frees the context through the destructor.
  auto config = std::shared_ptr<TlsConfig>(new TlsConfig());
  config->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!config->ctx_) return tls_error("");
  SSL_CTX_set_verify(config->ctx_, SSL_VERIFY_PEER, nullptr);
  // OpenSSL 3 would otherwise report a peer that closes without close_notify as a protocol error;
  // with this option read sees the end of the stream.
  SSL_CTX_set_options(config->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A new store replaces the context's own, so only the certificates added here count as roots.
  X509_STORE* store = X509_STORE_new();
  if (!store) return tls_error("");
  SSL_CTX_set_cert_store(config->ctx_, store);  // the context owns it now
  VMR_TRY(add_pem(store, kBuiltinRootsPem));
  const char* extra = std::getenv("VMR_MAILBOX_EXTRA_CA");
  // An empty variable counts as unset. Once it names a file, an unreadable file or one without
  // certificates fails the whole configuration instead of going on with the built-in roots alone.
  if (extra && *extra) {
    auto pem = read_file(extra);
    if (!pem.ok()) return make_error("tls: cannot read VMR_MAILBOX_EXTRA_CA " + std::string(extra) + ": " + pem.message());
    VMR_ASSIGN_OR_RETURN(size_t n, add_pem(store, *pem));
    if (n == 0) return make_error("tls: VMR_MAILBOX_EXTRA_CA " + std::string(extra) + " holds no PEM certificate");
  }
  return config;
}

TlsConfig::~TlsConfig() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<TlsStream>> TlsStream::connect(const TlsConfig& config, const std::string& host,
                                                      uint16_t port, const p2p::MailboxStoreTimes& times) {
  bool ip = is_ip_literal(host);
  if (!ip && !valid_dns_name(host)) return make_error("`" + host + "` is not a valid host name");
  std::unique_ptr<TlsStream> s(new TlsStream());
  s->io_timeout_ = times.io;
  s->request_limit_ = times.request;
  // The clock starts before name lookup and connecting, so the time they take is missing from what
  // the handshake and the exchange have left.
  s->deadline_ = std::chrono::steady_clock::now() + times.request;
  s->ssl_ = SSL_new(config.ctx());
  if (!s->ssl_) return tls_error("");
  if (ip) {
    // Must be set before the handshake, which checks the certificate against it. An address is
    // compared with the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl_), host.c_str()) != 1) return tls_error("");
  } else {
    if (SSL_set1_host(s->ssl_, host.c_str()) != 1) return tls_error("");
    // Server name indication carries DNS names only, so it is sent in this branch and not for
    // addresses.
    SSL_set_tlsext_host_name(s->ssl_, host.c_str());
  }
  // The shorter limit wins: with 10 seconds to connect but 5 for the request, connecting gets 5.
  auto connect_limit = std::min<std::chrono::milliseconds>(times.connect, times.request);
  VMR_ASSIGN_OR_RETURN(s->fd_, connect_tcp(host, port, connect_limit));
  SSL_set_fd(s->ssl_, s->fd_);
  VMR_ASSIGN_OR_RETURN(Outcome done, s->drive([&] { return SSL_connect(s->ssl_); }));
  if (done.code != SSL_ERROR_NONE) return make_error(ssl_failure(s->ssl_, done.rc, done.err));
  return s;
}

// SSL_set_fd does not hand over the descriptor, so it is closed here separately. Either member may
// still be unset when connect failed early.
TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Error TlsStream::limit_error() const {
  // 60000 reads "60 seconds", 1000 reads "1 second" and 1500 reads "1500 ms".
  auto ms = request_limit_.count();
  std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                                     : std::to_string(ms) + " ms";
  return make_error("the mailbox request timed out after " + limit);
}

Status TlsStream::wait_for(short events) {
  using std::chrono::steady_clock;
  while (true) {
    auto left = deadline_ - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return limit_error();
    // Tells which limit this wait will hit. With 30 seconds of idle time and 12 left, poll gets
    // 12, and its expiry leads back to the deadline check above; with 40 left it gets 30, and
    // expiry is an idle time-out.
    bool idle_first = io_timeout_ < left;
    // Rounded up, because a remainder below one millisecond would become 0 and make the loop spin
    // until the deadline.
    auto slice =
        std::chrono::ceil<std::chrono::milliseconds>(idle_first ? steady_clock::duration(io_timeout_) : left);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(slice.count(), INT32_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    // Also reached when poll reports an error or a hang-up; the next SSL call then finds the
    // cause.
    if (n > 0) return {};
    if (idle_first) return make_error(os_error_text(ETIMEDOUT));
  }
}

template <class Call>
Result<TlsStream::Outcome> TlsStream::drive(Call call) {
  while (true) {
    // Checked before each call too: a server that keeps data coming never
    // makes it wait.
    if (std::chrono::steady_clock::now() >= deadline_) return limit_error();
    // SSL_get_error looks at the thread's error queue, and ssl_failure reads the saved errno, so
    // leftovers from earlier calls would be taken for this call's failure.
    ERR_clear_error();
    errno = 0;
    Outcome o;
    o.rc = call();
    o.err = errno;
    // SSL_connect, SSL_read_ex and SSL_write_ex all answer 1 on success; code is still 0 then,
    // which is SSL_ERROR_NONE.
    if (o.rc == 1) return o;
    o.code = SSL_get_error(ssl_, o.rc);
    // The direction comes from OpenSSL and not from the caller's aim, since a write may first have
    // to read a protocol message and the reverse.
    if (o.code == SSL_ERROR_WANT_READ) {
      VMR_TRY(wait_for(POLLIN));
    } else if (o.code == SSL_ERROR_WANT_WRITE) {
      VMR_TRY(wait_for(POLLOUT));
    } else if (!(o.code == SSL_ERROR_SYSCALL && o.err == EINTR)) {
      return o;
    }
  }
}

Status TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = 0;
    // drive may repeat the call, and OpenSSL wants a repeated write to have the same buffer and
    // length; `bytes` moves on only after success.
    VMR_ASSIGN_OR_RETURN(Outcome o, drive([&] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n); }));
    if (o.code != SSL_ERROR_NONE) return make_error(ssl_failure(ssl_, o.rc, o.err));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<size_t> TlsStream::read(char* buf, size_t cap) {
  size_t n = 0;
  VMR_ASSIGN_OR_RETURN(Outcome o, drive([&] { return SSL_read_ex(ssl_, buf, cap, &n); }));
  if (o.code == SSL_ERROR_NONE) return n;
  if (o.code == SSL_ERROR_ZERO_RETURN) return size_t{0};
  // Neither an OpenSSL error nor an errno: the peer just closed, which counts as the end.
  if (o.code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && o.err == 0) return size_t{0};
  return make_error(ssl_failure(ssl_, o.rc, o.err));
}

}  // namespace vmr::s3
