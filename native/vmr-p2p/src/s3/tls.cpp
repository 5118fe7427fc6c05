#include "s3/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "vmr/common/files.h"
#include "vmr/common/tcp.h"

namespace vmr::s3 {

extern const char* const kBuiltinRootsPem;  // generated at build time

namespace {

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
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return tls_error("");
  size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  BIO_free(bio);
  return n;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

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

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking socket to the first of host's addresses that accepts within the
// connect time-out, with the read and write limits set.
Result<int> connect_tcp(const std::string& host, uint16_t port, std::chrono::milliseconds io_timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return make_error("cannot reach the mailbox at " + host + ": " + gai_strerror(rc));
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Result<int> connected =
        connect_within(ai->ai_addr, ai->ai_addrlen, std::chrono::seconds(S3_CONNECT_TIMEOUT_SECONDS));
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
  set_timeouts(fd, io_timeout);
  return fd;
}

// The text of a failed SSL_* call: the OS error for a time-out or reset,
// the verification result for a refused certificate, else OpenSSL's text.
std::string ssl_failure(SSL* ssl, int ret, int saved_errno) {
  int e = SSL_get_error(ssl, ret);
  // On a blocking socket, OpenSSL reports a read or write that hit the
  // socket's time-out as a call to retry.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return os_error_text(ETIMEDOUT);
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return os_error_text(ETIMEDOUT);
    if (saved_errno != 0) return os_error_text(saved_errno);
    return "the connection closed during the exchange";
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("tls: certificate refused: ") + X509_verify_cert_error_string(verify);
  return "tls: " + openssl_text();
}

// A blocking call that a signal cut short (the socket's time-outs keep the
// system from restarting it): it is simply made again.
bool interrupted(SSL* ssl, int ret, int saved_errno) {
  int e = SSL_get_error(ssl, ret);
  return saved_errno == EINTR && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
}

}  // namespace

size_t builtin_root_count() {
  static const size_t n = [] {
    X509_STORE* store = X509_STORE_new();
    auto r = add_pem(store, kBuiltinRootsPem);
    X509_STORE_free(store);
    return r.ok() ? *r : 0;
  }();
  return n;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::create() {
  auto config = std::shared_ptr<TlsConfig>(new TlsConfig());
  config->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!config->ctx_) return tls_error("");
  SSL_CTX_set_verify(config->ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(config->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  X509_STORE* store = X509_STORE_new();
  if (!store) return tls_error("");
  SSL_CTX_set_cert_store(config->ctx_, store);  // the context owns it now
  VMR_TRY(add_pem(store, kBuiltinRootsPem));
  const char* extra = std::getenv("VMR_MAILBOX_EXTRA_CA");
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
                                                      uint16_t port, std::chrono::milliseconds io_timeout) {
  bool ip = is_ip_literal(host);
  if (!ip && !valid_dns_name(host)) return make_error("`" + host + "` is not a valid host name");
  std::unique_ptr<TlsStream> s(new TlsStream());
  s->ssl_ = SSL_new(config.ctx());
  if (!s->ssl_) return tls_error("");
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl_), host.c_str()) != 1) return tls_error("");
  } else {
    if (SSL_set1_host(s->ssl_, host.c_str()) != 1) return tls_error("");
    SSL_set_tlsext_host_name(s->ssl_, host.c_str());
  }
  VMR_ASSIGN_OR_RETURN(s->fd_, connect_tcp(host, port, io_timeout));
  SSL_set_fd(s->ssl_, s->fd_);
  int rc, err;
  do {
    ERR_clear_error();
    errno = 0;
    rc = SSL_connect(s->ssl_);
    err = errno;
  } while (rc != 1 && interrupted(s->ssl_, rc, err));
  if (rc != 1) return make_error(ssl_failure(s->ssl_, rc, err));
  return s;
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Status TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    int err = errno;
    if (rc != 1 && interrupted(ssl_, rc, err)) continue;
    if (rc != 1) return make_error(ssl_failure(ssl_, rc, err));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<size_t> TlsStream::read(char* buf, size_t cap) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, cap, &n);
    int err = errno;
    if (rc == 1) return n;
    if (interrupted(ssl_, rc, err)) continue;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && err == 0) return size_t{0};
    return make_error(ssl_failure(ssl_, rc, err));
  }
}

}  // namespace vmr::s3
