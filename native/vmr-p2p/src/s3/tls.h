// One blocking TLS client connection over OpenSSL 3, for the S3 client.
//
// Server certificates are checked against the roots built into the program
// (Debian's ca-certificates bundle, read at build time) plus, when the
// environment names one, the PEM file in VMR_MAILBOX_EXTRA_CA (for private
// endpoints and tests). The operating system's store is not consulted. The
// host name, or the IP address when the host is one, must match the
// certificate. Connecting is bounded by 10 seconds; each read and write by 30
// (a read or write that waits longer fails with the operating system's text
// for a time-out).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vmr::s3 {

inline constexpr int S3_CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr int S3_IO_TIMEOUT_SECONDS = 30;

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
  // Resolves and connects to host:port, then runs the handshake; each read
  // and write is bounded by io_timeout. Errors: "`{host}` is not a valid host
  // name", "cannot reach the mailbox at {host}: {os text}", "tls: {text}" for
  // certificate and handshake failures, the OS text of ETIMEDOUT when the
  // server stops answering.
  static Result<std::unique_ptr<TlsStream>> connect(
      const TlsConfig& config, const std::string& host, uint16_t port,
      std::chrono::milliseconds io_timeout = std::chrono::seconds(S3_IO_TIMEOUT_SECONDS));
  ~TlsStream();
  Status write_all(std::string_view bytes);
  // Bytes read into buf, 0 at the end of the stream (a close without
  // close_notify counts as the end too).
  Result<size_t> read(char* buf, size_t cap);

 private:
  TlsStream() = default;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace vmr::s3
