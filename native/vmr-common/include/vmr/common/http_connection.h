// What both HTTP fronts do with a connection apart from reading and
// answering its requests: the fixed answer to a connection that gets no
// worker, and the end of a connection whose work failed.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vmr {

// "HTTP/1.1 503 Service Unavailable" with Retry-After: 1, Connection: close
// and the body {"error":{"message":"this service is busy — retry in a
// moment"}}: the whole answer to a connection over the cap.
const std::string& refused_socket_reply();

// Writes refused_socket_reply() with a write time-out of write_limit, reads
// nothing, and closes fd.
void refuse_socket(int fd, std::chrono::milliseconds write_limit);

// A socket time-out (SO_RCVTIMEO, SO_SNDTIMEO) of d.
timeval to_timeval(std::chrono::milliseconds d);

// Runs the work of one accepted connection, then closes fd. An exception
// escaping the work is a fault of the server, never of the client: it ends
// only this connection and is logged as one line "http: ..." through log.
void run_connection(int fd, const std::function<void()>& work,
                    const std::function<void(std::string_view)>& log);

}  // namespace vmr
