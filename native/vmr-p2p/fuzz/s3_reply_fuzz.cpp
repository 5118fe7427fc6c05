// Fuzz harness for the reply reader the S3 client and the data-service client
// share, and for the S3 error text read from a reply's body. The input is one
// reply as the stream carries it; the reader must come to the same reply or
// error whether the bytes arrive at once or in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "s3/reply.h"
#include "vmr/common/http_reply.h"

namespace {

using vmr::HttpReplyReader;
using vmr::ReplyFraming;

// What a client gets: the first error, else the reply at the end of the
// stream, as one text.
std::string outcome(HttpReplyReader& reader, std::string_view input, size_t piece_seed) {
  size_t at = 0;
  size_t i = 0;
  while (at < input.size()) {
    size_t n = piece_seed == 0 ? input.size() : 1 + static_cast<unsigned char>(input[(i++ * piece_seed) % input.size()]) % 7;
    n = std::min(n, input.size() - at);
    vmr::Status fed = reader.feed(input.substr(at, n));
    at += n;
    if (!fed.ok()) return "error: " + fed.message();
    if (reader.complete()) break;
  }
  auto reply = reader.finish();
  if (!reply.ok()) return "error: " + reply.message();
  return "reply " + std::to_string(reply->status) + ": " + reply->body;
}

template <class Make>
void check_pieces(std::string_view input, Make make) {
  HttpReplyReader whole = make();
  const std::string expected = outcome(whole, input, 0);
  for (size_t seed : {1, 3}) {
    HttpReplyReader pieces = make();
    if (outcome(pieces, input, seed) != expected) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_pieces(input, [] { return vmr::s3::ReplyReader(); });
  check_pieces(input, [] { return HttpReplyReader("the data service", 1 << 20, ReplyFraming::ToClose); });
  // A small cap: only the whole reply is compared, as bytes past a complete
  // reply may or may not have been fed before the cap is seen.
  HttpReplyReader small("the peer", 64, ReplyFraming::Head);
  if (input.size() <= 64) check_pieces(input, [] { return HttpReplyReader("the peer", 64, ReplyFraming::Head); });
  else (void)outcome(small, input, 0);

  auto reply = vmr::s3::parse_s3_reply(input);
  HttpReplyReader again = vmr::s3::ReplyReader();
  const std::string expected = outcome(again, input, 0);
  if (reply.ok() != (expected.rfind("reply ", 0) == 0)) __builtin_trap();
  if (reply.ok()) {
    (void)vmr::s3::xml_field(reply->body, "Code");
    (void)vmr::s3::s3_error_from_reply(reply->status, reply->body, "20240101T000000Z");
  }
  (void)vmr::s3::xml_field(input, "Message");
  return 0;
}
