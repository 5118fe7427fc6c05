// S3Store: the mailbox's objects in a bucket of an S3-compatible store,
// reached over HTTPS in path style (the bucket is the first path segment).
//
// Each operation is one connection carrying one signed request and its reply
// ("Connection: close"), done within the request limit (tls.h) or failed;
// nothing is retried, nothing is logged, and the
// credentials never appear in an error. A store is used by one thread at a
// time; its TLS configuration is built once in open() and shared by its
// requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/reply.h"
#include "s3/tls.h"
#include "vmr/common/result.h"

namespace vmr::s3 {

struct ListedObject {
  std::string key;
  uint64_t size = 0;
};

struct S3Settings {
  std::string endpoint;  // https://host[:port][/ignored path]
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  // How long a request may wait to connect, for each answer of the server,
  // and in all (see tls.h).
  p2p::MailboxStoreTimes times;
};

// Host and port of an https endpoint: the authority's last ":" followed only
// by digits splits off the port (an invalid number gives 443); anything else
// is all host. Fails with "the mailbox endpoint names no host".
struct Authority {
  std::string host;
  uint16_t port = 443;
};
Result<Authority> parse_endpoint(std::string_view endpoint);

// The query of a ListObjectsV2 page, also its canonical query string.
std::string list_query(std::string_view prefix, std::string_view start_after, uint64_t max_keys);
// The (key, size) entries of a ListObjectsV2 document, in document order.
std::vector<ListedObject> parse_listing(std::string_view body);

class S3Store {
 public:
  static Result<S3Store> open(const S3Settings& settings);

  // Signs and sends one request, and reads its reply. `amz_date` receives
  // the request time that was signed.
  Result<S3Reply> send_signed(std::string_view method, std::string_view key, std::string_view query,
                              std::string_view extra_name, std::string_view extra_value, std::string_view body,
                              std::string* amz_date = nullptr) const;

  // true = already present (create_only and the key was taken: 409 or 412).
  Result<bool> put(std::string_view key, std::string_view bytes, bool create_only) const;
  Result<std::vector<ListedObject>> list(std::string_view prefix, std::string_view start_after,
                                         uint64_t max_keys) const;
  Result<std::string> get(std::string_view key) const;
  Status del(std::string_view key) const;

  const Authority& authority() const { return authority_; }

 private:
  Authority authority_;
  S3Settings settings_;
  std::shared_ptr<TlsConfig> tls_;
};

}  // namespace vmr::s3
