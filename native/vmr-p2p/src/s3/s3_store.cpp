/*
 * Carries out S3 operations over TLS, each as a hand-built HTTP/1.1 request that is signed,
 * written and answered on its own connection. A store comes from open, which checks the endpoint
 * and prepares the TLS configuration; put, list, get and del then go through send_signed and
 * differ in method, query and the statuses they accept. A status they don't accept becomes an
 * error text, which is given the signed request time so that a clock difference can be shown.
 */
#include "s3/s3_store.h"

#include <algorithm>
#include <chrono>

#include "s3/sigv4.h"
#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::s3 {
namespace {

constexpr size_t kReadPiece = 32768;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<Authority> parse_endpoint(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (rest.rfind("https://", 0) == 0) rest.remove_prefix(8);
  std::string_view authority = rest.substr(0, rest.find('/'));
  Authority a;
  size_t colon = authority.rfind(':');
  // all_of is true for an empty range, so "store:" also splits, into host "store" and port 443.
  // "store:abc" fails the test and stays whole as the host.
  if (colon != std::string_view::npos &&
      std::all_of(authority.begin() + static_cast<long>(colon) + 1, authority.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    a.host = std::string(authority.substr(0, colon));
    auto port = parse_whole_number(authority.substr(colon + 1));
    a.port = port && *port <= 65535 ? static_cast<uint16_t>(*port) : 443;
  } else {
    a.host = std::string(authority);
  }
  // Reached by ":9000", where the split leaves nothing in front of the colon.
  if (a.host.empty()) return make_error("the mailbox endpoint names no host");
  return a;
}

std::string list_query(std::string_view prefix, std::string_view start_after, uint64_t max_keys) {
  max_keys = std::clamp<uint64_t>(max_keys, 1, 1000);
  // Already in byte order: list-type, max-keys, prefix, start-after.
  std::string q = "list-type=2&max-keys=" + std::to_string(max_keys) + "&prefix=" + uri_encode(prefix, false);
  // This string is both signed and sent, so a new parameter has to keep the byte order.
  if (!start_after.empty()) q += "&start-after=" + uri_encode(start_after, false);
  return q;
}

std::vector<ListedObject> parse_listing(std::string_view body_bytes) {
  std::string text = utf8_lossy(body_bytes);
  std::vector<ListedObject> out;
  const std::string_view open = "<Contents>";
  size_t pos = text.find(open);
  while (pos != std::string::npos) {
    size_t start = pos + open.size();
    size_t next = text.find(open, start);
    // A piece ends where the next entry opens, so an entry without a Size can't pick up the Size
    // of the one after it. For the last entry, next is npos and substr runs to the end of the
    // text.
    std::string_view piece = std::string_view(text).substr(start, next == std::string::npos ? next : next - start);
    // Cuts off what follows the entry; without a closing tag, find gives npos and the piece stays
    // whole.
    piece = piece.substr(0, piece.find("</Contents>"));
    if (auto key = xml_field(piece, "Key")) {
      uint64_t size = 0;
      // A missing or unreadable Size counts as 0 and doesn't drop the entry.
      if (auto s = xml_field(piece, "Size")) size = parse_whole_number(*s).value_or(0);
      out.push_back({std::move(*key), size});
    }
    pos = next;
  }
  return out;
}

Result<S3Store> S3Store::open(const S3Settings& settings) {
  S3Store s;
  VMR_ASSIGN_OR_RETURN(s.authority_, parse_endpoint(settings.endpoint));
  VMR_ASSIGN_OR_RETURN(s.tls_, TlsConfig::create());
  s.settings_ = settings;
  return s;
}

Result<S3Reply> S3Store::send_signed(std::string_view method, std::string_view key, std::string_view query,
                                     std::string_view extra_name, std::string_view extra_value,
                                     std::string_view body, std::string* amz_date) const {
  SignInput in;
  in.method = std::string(method);
  in.bucket = settings_.bucket;
  in.key = std::string(key);
  in.query = std::string(query);
  in.host_value = host_value(authority_.host, authority_.port);
  in.region = settings_.region;
  in.access_key_id = settings_.access_key_id;
  in.secret_access_key = settings_.secret_access_key;
  in.extra_name = std::string(extra_name);
  in.extra_value = std::string(extra_value);
  in.body = body;
  in.unix_seconds = now_seconds();
  SignedRequest sr = sign_request(in);
  // Filled before connecting, so the caller has the time as soon as the request is signed.
  if (amz_date) *amz_date = sr.amz_date;

  std::string head = in.method + " " + sr.canonical_uri + (query.empty() ? "" : "?" + in.query) + " HTTP/1.1\r\n";
  // Header values go out just as sign_request returned them, because the store computes the
  // signature again from what it receives. Writing "host" as "Host" is fine, as header names
  // ignore case.
  for (const auto& [name, value] : sr.headers) head += (name == "host" ? "Host" : name) + ": " + value + "\r\n";
  head += "Authorization: " + sr.authorization + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";

  VMR_ASSIGN_OR_RETURN(auto stream, TlsStream::connect(*tls_, authority_.host, authority_.port,
                                                          settings_.times));
  // Up to 65536 bytes the body is copied behind the head; a larger one is written by itself, which
  // spares that copy.
  if (body.size() <= 65536) {
    // One write for head and body: one TLS record flight for small objects.
    head.append(body);
    VMR_TRY(stream->write_all(head));
  } else {
    VMR_TRY(stream->write_all(head));
    VMR_TRY(stream->write_all(body));
  }
  ReplyReader reader;
  std::string piece(kReadPiece, '\0');
  // Ends as soon as the framing says the reply is whole, even if the server keeps the connection
  // open. A read of 0 bytes is the end of the stream, and finish then decides whether the reply is
  // whole or was cut short.
  while (!reader.complete()) {
    VMR_ASSIGN_OR_RETURN(size_t n, stream->read(piece.data(), piece.size()));
    if (n == 0) break;
    VMR_TRY(reader.feed(std::string_view(piece.data(), n)));
  }
  return reader.finish();
}

Result<bool> S3Store::put(std::string_view key, std::string_view bytes, bool create_only) const {
  std::string date;
  // "if-none-match: *" asks the store to refuse the write when the key already exists.
  VMR_ASSIGN_OR_RETURN(S3Reply r, send_signed("PUT", key, "", create_only ? "if-none-match" : "",
                                               create_only ? "*" : "", bytes, &date));
  if (r.status == 200 || r.status == 201 || r.status == 204) return false;
  if (r.status == 409 || r.status == 412) return true;
  return make_error(s3_error_from_reply(r.status, r.body, date));
}

Result<std::vector<ListedObject>> S3Store::list(std::string_view prefix, std::string_view start_after,
                                                uint64_t max_keys) const {
  std::string date;
  // The empty key addresses the bucket itself. One call fetches one page of at most 1000 entries;
  // passing the last key as start_after gets the next.
  VMR_ASSIGN_OR_RETURN(S3Reply r, send_signed("GET", "", list_query(prefix, start_after, max_keys), "", "", "", &date));
  if (r.status != 200) return make_error(s3_error_from_reply(r.status, r.body, date));
  return parse_listing(r.body);
}

Result<std::string> S3Store::get(std::string_view key) const {
  std::string date;
  VMR_ASSIGN_OR_RETURN(S3Reply r, send_signed("GET", key, "", "", "", "", &date));
  if (r.status != 200) return make_error(s3_error_from_reply(r.status, r.body, date));
  // The body can be several MiB, so it is moved out of the local reply.
  return std::move(r.body);
}

Status S3Store::del(std::string_view key) const {
  std::string date;
  VMR_ASSIGN_OR_RETURN(S3Reply r, send_signed("DELETE", key, "", "", "", "", &date));
  // 404 counts as success, so deleting a key twice gives the same result.
  if (r.status == 200 || r.status == 202 || r.status == 204 || r.status == 404) return {};
  return make_error(s3_error_from_reply(r.status, r.body, date));
}

}  // namespace vmr::s3
