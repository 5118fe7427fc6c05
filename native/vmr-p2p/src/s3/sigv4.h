// AWS Signature Version 4 in its header form, as the mailbox's S3 client
// signs every request: path-style URIs, the whole body hashed, the signed
// headers host, x-amz-content-sha256, x-amz-date and at most one extra header
// (a create-only put's if-none-match). Pure computation: the caller passes the
// clock reading, so a signature is a function of its inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmr::s3 {

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) stay; "/" stays when keep_slash;
// every other byte becomes %XX with upper-case hex digits.
std::string uri_encode(std::string_view bytes, bool keep_slash);
// HMAC-SHA256 (32 raw bytes) of msg under key (any length).
std::string sigv4_hmac(std::string_view key, std::string_view msg);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// "name:value\n" per header, the value trimmed of white space at both ends.
std::string canonical_headers(const HeaderList& sorted);

struct SignInput {
  std::string method;          // GET, PUT, DELETE
  std::string bucket;
  std::string key;             // empty for a bucket-level request
  std::string query;           // the canonical query string, ready
  std::string host_value;      // "host" or "host:port" (port 443 omitted)
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string extra_name;      // empty for none
  std::string extra_value;
  std::string_view body;
  int64_t unix_seconds = 0;    // negative counts as 0
};

struct SignedRequest {
  std::string canonical_uri;      // also the path of the request line
  std::string amz_date;           // 20260314T090502Z
  std::string scope;              // 20260314/auto/s3/aws4_request
  HeaderList headers;             // sorted, lower-case names
  std::string signed_headers;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;          // 64 lowercase hex
  std::string authorization;      // the Authorization header's value
};

SignedRequest sign_request(const SignInput& in);

// "host" on port 443, else "host:port".
std::string host_value(std::string_view host, uint16_t port);

}  // namespace vmr::s3
