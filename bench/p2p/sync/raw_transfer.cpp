// The floor for moving operation lines between two devices: the same NDJSON
// bytes sent over the same QUIC endpoint, in requests of 256 KiB on one
// connection, each answered with a short reply (as a push is), nothing
// applied. Usage: raw_transfer <ndjson file>; prints seconds and bytes.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "endpoint/endpoint.h"

using namespace vmr;
using namespace vmr::p2p;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw_transfer <ndjson file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();

  identity::Seed sa{}, sb{};
  sa[0] = 1;
  sb[0] = 2;
  auto a = Endpoint::bind(sa, "127.0.0.1");
  auto b = Endpoint::bind(sb, "127.0.0.1");
  if (!a.ok() || !b.ok()) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  std::shared_ptr<Endpoint> responder = *b;
  std::thread serve([responder] {
    auto incoming = responder->accept();
    if (!incoming || !incoming->ok()) return;
    std::unique_ptr<Connection> conn = std::move(**incoming);
    for (;;) {
      auto stream = conn->accept_stream();
      if (!stream.ok()) return;
      auto request = (*stream)->read_to_end(kMessageCap);
      if (!request.ok()) return;
      (void)(*stream)->write("{\"sync\":\"applied\",\"applied\":" + std::to_string(request->size()) + "}", true);
    }
  });

  auto start = std::chrono::steady_clock::now();
  auto conn = (*a)->dial(responder->address());
  if (!conn.ok()) {
    std::fprintf(stderr, "dial failed: %s\n", conn.message().c_str());
    return 1;
  }
  const size_t chunk = 262144;
  size_t sent = 0;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    auto stream = (*conn)->open_stream();
    if (!stream.ok()) return 1;
    std::string part = "{\"ndjson\":" ;
    std::string body = bytes.substr(at, chunk);
    // The request carries the lines as one JSON text, as a push does.
    std::string escaped;
    escaped.reserve(body.size() + body.size() / 8);
    for (char c : body) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      if (c == '\n') { escaped += "\\n"; continue; }
      escaped.push_back(c);
    }
    part += "\"" + escaped + "\",\"sync\":\"push\"}";
    if (!(*stream)->write(std::move(part), true).ok()) return 1;
    auto reply = (*stream)->read_to_end(kMessageCap);
    if (!reply.ok()) return 1;
    sent += body.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*conn)->close(0, "done");
  std::printf("{\"bytes\":%zu,\"seconds\":%.3f}\n", sent, secs);
  std::fflush(stdout);
  (*a)->close();
  responder->close();
  serve.join();
  return 0;
}
