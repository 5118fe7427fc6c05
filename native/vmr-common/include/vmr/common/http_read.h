// Reading one HTTP/1.1 request off a connection, as both fronts do it.
//
// The head must arrive within kHeadReadTimeoutSeconds of the moment the
// reader starts waiting for it (the idle wait of a kept-alive connection
// counts), the body within kBodyReadTimeoutSeconds of the end of the head; a
// missed deadline is a read error. A body whose framing cannot be read, or
// that is too large, is not read at all: the caller gets the status and the
// message to answer with, and must close the connection afterwards, because
// whatever follows cannot be told apart from a next request.
#pragma once

#include <cstdint>
#include <string>

#include "vmr/common/http_io.h"
#include "vmr/common/http_request.h"
#include "vmr/common/result.h"

namespace vmr {

struct RequestRead {
  enum class Kind {
    Request,  // `request` holds the head and the whole body
    Closed,   // the peer closed, or the head grew past kMaxHeadBytes
    Refused,  // answer `status` with `message`, then close
  };
  Kind kind = Kind::Closed;
  HttpRequest request;
  uint16_t status = 0;  // Refused: 400 (Content-Length), 413 (size), 501 (Transfer-Encoding)
  std::string message;  // Refused: the error message to send
};

class IdleConnections;

// Reads the next request; an error value for a failed read, a missed
// deadline included. Leaves no deadline set on the reader. For a front that
// closes waiting connections to make room: until the first byte of the
// request arrives, the connection on fd is listed in idle, and once it was
// shut down from there the request reads as Closed.
Result<RequestRead> read_request(BufReader& reader, IdleConnections& idle, int fd);

}  // namespace vmr
