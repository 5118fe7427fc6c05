// The endpoint layer under load, for bench/p2p/run.sh (not a test):
//   endpoint_bench server                 prints "READY <id> <addr>"; answers each
//                                         stream with the byte count it read
//   endpoint_bench connect ID ADDR N      N connections, one 1 KiB exchange each
//   endpoint_bench bulk ID ADDR MIB       MIB MiB on one stream
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "endpoint/endpoint.h"
#include "vmr/identity/keys.h"

using namespace vmr;
using namespace vmr::p2p;

namespace {

// Draws a fresh seed on each call, so every run binds under a new identity; the process aborts if
// no random bytes can be had.
identity::Seed random_seed() {
  identity::Seed s;
  if (!identity::random_bytes(s.data(), s.size()).ok()) std::abort();
  return s;
}

identity::EndpointAddress address_of(const char* id, const char* addr) {
  identity::EndpointAddress a;
  a.id = identity::parse_endpoint_id(id).value();
  a.addrs.insert(identity::parse_socket_address(addr).value());
  return a;
}

// Returns the exit code so that a caller can report and leave main in one statement. The line goes
// to standard output, where RESULT is printed too.
int fail(const std::string& what) {
  std::printf("ERROR %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  auto ep = Endpoint::bind(random_seed(), "127.0.0.1").value();
  if (mode == "server") {
    identity::EndpointAddress a = ep->address();
    std::printf("READY %s %s\n", ep->id_text().c_str(),
                identity::socket_address_text(std::get<identity::SocketAddress>(*a.addrs.begin())).c_str());
    // The loop below blocks in accept, so without this flush a reader on a pipe could wait for
    // READY while it sits in the stdio buffer.
    std::fflush(stdout);
    while (auto in = ep->accept()) {
      if (!in->ok()) continue;
      // Shared ownership lets the detached thread hold the connection after this loop iteration
      // ends.
      std::shared_ptr<Connection> conn = std::move(in->value());
      std::thread([conn] {
        while (auto s = conn->accept_stream()) {
          if (!s.ok()) return;
          std::shared_ptr<Stream> st = std::move(s.value());
          std::thread([st] {
            uint64_t n = 0;
            while (true) {
              auto got = st->read_some();
              if (!got.ok()) return;
              // An empty read marks the end of the peer's data and leads to the reply; a failed
              // read returns without one.
              if (got.value().empty()) break;
              n += got.value().size();
            }
            (void)st->write(std::to_string(n), true);
          }).detach();
        }
      }).detach();
    }
    return 0;
  }
  if (argc < 5) return 2;
  identity::EndpointAddress peer = address_of(argv[2], argv[3]);
  long count = std::stol(argv[4]);
  auto start = std::chrono::steady_clock::now();
  if (mode == "connect") {
    std::string request(1024, 'r');
    // Connections run one after another, so the rate reflects the full cycle of dial, exchange and
    // close: 200 in 4 s prints 50.0.
    for (long i = 0; i < count; ++i) {
      auto conn = ep->dial(peer);
      if (!conn.ok()) return fail(conn.error().message);
      auto s = conn.value()->open_stream();
      if (!s.ok()) return fail(s.error().message);
      // The true ends the sending side, which the server waits for before it answers.
      if (!s.value()->write(request, true).ok()) return fail("write");
      auto answer = s.value()->read_to_end(kMessageCap);
      if (!answer.ok()) return fail(answer.error().message);
      conn.value()->close(0, "done");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("RESULT %.1f connections/s\n", static_cast<double>(count) / secs);
  } else if (mode == "bulk") {
    auto conn = ep->dial(peer);
    if (!conn.ok()) return fail(conn.error().message);
    auto s = conn.value()->open_stream();
    std::string chunk(1 << 20, 'b');
    // Restarts the clock so that dialing and opening the stream are not counted.
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      if (!s.value()->write(chunk, false).ok()) return fail("write");
    }
    (void)s.value()->write(std::string(), true);
    // The reply arrives after the server has read to the end, so the time covers delivery and not
    // just local writes. A 64-bit count has at most 20 digits, well within 64 bytes.
    auto answer = s.value()->read_to_end(64);
    if (!answer.ok()) return fail(answer.error().message);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One MiB is 1.048576 MB, so 100 MiB in 2 s prints 52.4 MB/s.
    std::printf("RESULT %.1f MB/s (%s bytes)\n", static_cast<double>(count) * 1.048576 / secs, answer.value().c_str());
    conn.value()->close(0, "done");
  }
  return 0;
}
