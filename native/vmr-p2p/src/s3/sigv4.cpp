/*
 * Computes everything a signed request needs from one SignInput and keeps each intermediate string
 * in the result. sign_request drives the rest: uri_encode builds the path, canonical_headers the
 * header block, and sigv4_hmac the chain of keys and the final signature. The steps depend on each
 * other in order: body hash, headers, canonical request, string to sign, signature. No state is
 * kept between calls.
 */
#include "s3/sigv4.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::s3 {

std::string uri_encode(std::string_view bytes, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  // The bytes must be unsigned for the table lookup: 0xC3 gives index 12 and then 3, so "%C3",
  // while a negative char would shift to a negative index.
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string sigv4_hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  // The digest is raw and may hold zero bytes, so the string is built with its length.
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// Keeps the order it is given, so the caller must have sorted the list and lowered the names
// already.
std::string canonical_headers(const HeaderList& sorted) {
  std::string out;
  for (const auto& [name, value] : sorted) {
    out += name;
    out += ':';
    out += trim_ascii_space(value);
    out += '\n';
  }
  return out;
}

std::string host_value(std::string_view host, uint16_t port) {
  if (port == 443) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

SignedRequest sign_request(const SignInput& in) {
  SignedRequest r;
  // A slash in the bucket is escaped, while slashes in the key stay as separators: bucket "b" and
  // key "a key/x" give "/b/a%20key/x". An empty key leaves "/b" without a trailing slash.
  r.canonical_uri.assign(1, '/').append(uri_encode(in.bucket, false));
  if (!in.key.empty()) r.canonical_uri.append(1, '/').append(uri_encode(in.key, true));
  // Used both as a header value and as the last line of the canonical request, which must agree.
  std::string payload_hash = sha256_hex(in.body);

  time_t t = static_cast<time_t>(in.unix_seconds < 0 ? 0 : in.unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char date_buf[32];
  std::snprintf(date_buf, sizeof date_buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string date = date_buf;
  r.amz_date = date;
  r.amz_date.append("T").append(two(tm.tm_hour)).append(two(tm.tm_min)).append(two(tm.tm_sec)).append("Z");
  // The scope, the time stamp and the first derived key share one date from one clock reading, so
  // they cannot fall on different days.
  r.scope = date;
  r.scope.append("/").append(in.region).append("/s3/aws4_request");

  r.headers = {{"host", in.host_value}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", r.amz_date}};
  if (!in.extra_name.empty()) {
    r.headers.emplace_back(ascii_lower(in.extra_name), in.extra_value);
  }
  // Names are already lower-case here, so byte order is the order required; if-none-match lands
  // between host and x-amz-content-sha256.
  std::stable_sort(r.headers.begin(), r.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& h : r.headers) {
    if (!r.signed_headers.empty()) r.signed_headers += ';';
    r.signed_headers += h.first;
  }
  // The header block ends in a newline of its own, so the one added after it makes the blank line
  // the format demands before the signed names.
  r.canonical_request = in.method + "\n" + r.canonical_uri + "\n" + in.query + "\n" +
                        canonical_headers(r.headers) + "\n" + r.signed_headers + "\n" + payload_hash;
  r.string_to_sign = "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + r.scope + "\n" + sha256_hex(r.canonical_request);

  // Each HMAC's raw output is the key of the next, over date, region, service and the fixed
  // ending, matching the parts of the scope.
  std::string k = "AWS4" + in.secret_access_key;
  std::string k_date = sigv4_hmac(k, date);
  std::string k_region = sigv4_hmac(k_date, in.region);
  std::string k_service = sigv4_hmac(k_region, "s3");
  std::string k_signing = sigv4_hmac(k_service, "aws4_request");
  r.signature = hex_encode(sigv4_hmac(k_signing, r.string_to_sign));
  std::fill(k.begin(), k.end(), '\0');
  std::fill(k_signing.begin(), k_signing.end(), '\0');
  r.authorization = "AWS4-HMAC-SHA256 Credential=" + in.access_key_id + "/" + r.scope +
                    ", SignedHeaders=" + r.signed_headers + ", Signature=" + r.signature;
  return r;
}

}  // namespace vmr::s3
