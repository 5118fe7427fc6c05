// TCP plumbing both programs share: opening a connection within a time
// limit, and reading a port number from text.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr {

// A connected TCP socket to addr, opened within `limit`: the connect runs
// non-blocking and the socket is blocking again when it is returned (close
// it with ::close). The error is the system's text for the failed step, a
// missed limit reading as ETIMEDOUT's; callers add what they tried to reach.
Result<int> connect_within(const sockaddr* addr, socklen_t addr_len, std::chrono::milliseconds limit);

// connect_within for 127.0.0.1:port.
Result<int> connect_loopback_within(uint16_t port, std::chrono::milliseconds limit);

// A port number: ASCII digits with an optional leading '+', at most 65535.
// Errors: "cannot parse integer from empty string", "invalid digit found in
// string" (any other character, a lone '+' included; it wins over a value
// that is too large), "number too large to fit in target type".
Result<uint16_t> parse_port(std::string_view text);

}  // namespace vmr
