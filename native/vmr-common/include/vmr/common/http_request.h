// One HTTP/1.1 request as the front reads it.
//
// The head is collected up to its blank line (HeadCollector) so that no byte
// of the body or of a pipelined next request is consumed early, then parsed by
// parse_request_head. Both are pure functions of their input so they can be
// tested and fuzzed without sockets. The limits below are the whole defence
// against unbounded reads: the head, the body and (HttpDeadlines in
// http_server.h) the time a socket may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmr {

// The request line, the header lines and the blank line together.
inline constexpr size_t kMaxHeadBytes = 16384;
// Exactly this many body bytes are still accepted.
inline constexpr uint64_t kMaxBodyBytes = 1048576;
inline constexpr size_t kIoBufferBytes = 8192;

struct HttpRequest {
  std::string method;   // first piece of the request line, "" when missing
  std::string target;   // path and query, not decoded, "" when missing
  std::string accept;   // last Accept value, ASCII lower-cased
  std::optional<std::string> origin;  // last Origin value, trimmed
  std::optional<std::string> token;   // X-Velmora-Token, else first Bearer
  std::optional<std::string> host;    // last Host value, trimmed
  std::string body;
  bool keep_alive = true;
  bool private_network = false;
  // Not part of the request proper: the Content-Length the head announced.
  uint64_t content_length = 0;
  // The body's framing cannot be read: a Content-Length that is not a
  // decimal number, or two that differ.
  bool bad_content_length = false;
  // A Transfer-Encoding header is present (chunked bodies are not read).
  bool transfer_encoding = false;
  // Set by the server, not read from the head: the local address the
  // connection came in on, as dotted decimal.
  std::string local_address;
};

// Accumulates head bytes until the blank line.
class HeadCollector {
 public:
  enum class Step { NeedMore, Complete, TooLarge };
  // Takes bytes from the front of `bytes` up to and including the first
  // CR LF CR LF of the head; `taken` says how many. Complete once the head
  // ends in that blank line; TooLarge once more than kMaxHeadBytes were
  // collected (the blank line may end exactly at kMaxHeadBytes); else every
  // byte was taken and more are needed.
  Step push(std::string_view bytes, size_t& taken);
  Step push(char c) {
    size_t taken = 0;
    return push(std::string_view(&c, 1), taken);
  }
  const std::string& bytes() const { return head_; }
  void reset() { head_.clear(); }

 private:
  std::string head_;
};

// Parses a complete head (including its final CR LF CR LF). Never fails: a
// malformed head yields empty texts and defaults, which the router answers.
HttpRequest parse_request_head(std::string_view head);

// Whether a Host value names this machine the way a local client does: a
// loopback address (127.x.y.z, [::1]) or localhost (any letter case), or
// one of `also` (an address or a name, compared the same way), each with or
// without a port. A page whose name an attacker rebinds to a loopback
// address reaches the service with that name as its Host, so routes that
// answer without a token serve only hosts named here.
bool host_names_this_machine(std::string_view host, const std::vector<std::string>& also = {});

// An unsigned 64-bit decimal with an optional leading '+'; anything else
// (empty, a lone sign, '-', another character, overflow) is 0.
uint64_t parse_content_length(std::string_view value);

}  // namespace vmr
