// What both HTTP fronts do with a connection apart from reading and
// answering its requests: admission when every socket slot is taken, and the
// end of a connection whose work failed.
//
// A front holds at most a fixed number of connections. When a new one comes
// and all are taken, a connection that waits for its next request (a
// kept-alive client between requests, or one that has sent nothing yet) is
// closed to make room, the one that has waited longest first; only when every
// connection is in the middle of a request is the new one refused, with the
// fixed 503 of refused_socket_reply(), written at once without reading.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vmr {

// The connections of one front that wait for their next request.
class IdleConnections {
 public:
  // The connection on fd waits for a request from now on; the number names
  // this wait for end(). fd stays open at least until end() is called.
  uint64_t begin(int fd);
  // The wait ended (bytes came, or the read failed): false when the
  // connection was shut down meanwhile to make room; the caller then ends it.
  bool end(uint64_t wait);
  // Shuts down (both ways) the connection that has waited longest, so its
  // blocked read returns at once and its thread ends and gives its slot
  // back; false when no connection waits.
  bool close_longest_idle();

 private:
  struct Waiting {
    int fd;
    bool shut;
  };
  std::mutex mu_;
  std::map<uint64_t, Waiting> waiting_;  // in the order the waits began
  uint64_t next_ = 1;
};

// How long the accept thread waits for the slot of a connection it closed.
inline constexpr int kIdleCloseWaitMilliseconds = 1000;

// "HTTP/1.1 503 Service Unavailable" with Retry-After: 1, Connection: close
// and the body {"error":{"message":"this service is busy — retry in a
// moment"}}: the whole answer to a connection over the cap.
const std::string& refused_socket_reply();

// Writes refused_socket_reply() with a write time-out of
// kRefusedWriteTimeoutSeconds, reads nothing, and closes fd.
void refuse_socket(int fd);

// Runs the work of one accepted connection, then closes fd. An exception
// escaping the work is a fault of the server, never of the client: it ends
// only this connection and is logged as one line "http: ..." through log.
void run_connection(int fd, const std::function<void()>& work,
                    const std::function<void(std::string_view)>& log);

}  // namespace vmr
