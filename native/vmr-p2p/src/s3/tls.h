// One blocking TLS client connection over OpenSSL 3, for the S3 client.
//
// Server certificates are checked against the roots built into the program
// (Debian's ca-certificates bundle, read at build time) plus, when the
// environment names one, the PEM file in VMR_MAILBOX_EXTRA_CA (for private
// endpoints and tests). The operating system's store is not consulted. The
// host name, or the IP address when the host is one, must match the
// certificate. Connecting is bounded by 10 seconds; each wait for the server
// to read or send something by 30 (a wait that lasts longer fails with the
// operating system's text for a time-out); and the whole exchange, from the
// connect to the last byte of the reply, by the request's limit (60 seconds),
// so a server that trickles its handshake or reply a byte at a time cannot
// hold a request for longer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/time_limits.h"
#include "vmr/common/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vmr::s3 {

// The client configuration: built once per store, shared read-only by its
// requests. Errors read "tls: {OpenSSL's text}".
class TlsConfig {
 public:
  static Result<std::shared_ptr<TlsConfig>> create();
  ~TlsConfig();
  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// How many roots the program carries built in.
size_t builtin_root_count();

class TlsStream {
 public:
  // Resolves and connects to host:port within times.connect, then runs the
  // handshake. Each wait for the server is bounded by times.io, and
  // everything from here to the stream's last read or write by
  // times.request. Errors: "`{host}` is not a
  // valid host name", "cannot reach the mailbox at {host}: {os text}", "tls:
  // {text}" for certificate and handshake failures, the OS text of ETIMEDOUT
  // when the server stops answering, and "the mailbox request timed out
  // after {limit}" once times.request has passed.
  static Result<std::unique_ptr<TlsStream>> connect(const TlsConfig& config, const std::string& host,
                                                    uint16_t port, const p2p::MailboxStoreTimes& times);
  ~TlsStream();
  Status write_all(std::string_view bytes);
  // Bytes read into buf, 0 at the end of the stream (a close without
  // close_notify counts as the end too).
  Result<size_t> read(char* buf, size_t cap);

 private:
  // How one SSL call ended: its SSL_get_error code (SSL_ERROR_NONE when it
  // succeeded), its return value and the errno it left.
  struct Outcome {
    int code = 0;
    int rc = 0;
    int err = 0;
  };
  TlsStream() = default;
  // Makes an SSL call on the non-blocking socket until it succeeds or fails
  // for a reason other than waiting, waiting for the socket in between.
  template <class Call>
  Result<Outcome> drive(Call call);
  // Waits until the socket is ready for `events` (poll(2) flags).
  Status wait_for(short events);
  Error limit_error() const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds io_timeout_{};
  std::chrono::milliseconds request_limit_{};
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace vmr::s3
