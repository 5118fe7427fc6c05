// The program: the `serve` command line, its two modes and their start-up.
//   stdio    vmr_p2p serve <key-file>: commands as JSON lines on standard
//            input, replies and events as lines on standard output
//   service  vmr_p2p serve [root] [--port N] [--managed who]: the local HTTP
//            API on 127.0.0.1, announced by run/p2p.lock and p2p/token
// VMR_P2P_BIND_ADDR (an IP address, optional port) places the peer
// endpoint's UDP socket; default every interface. Without a port there, the
// port this root's endpoint used last time (<root>/p2p/udp.port) is taken
// when it is free, else one the system picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vmr/common/result.h"

namespace vmr::p2p {

struct ServeOptions {
  std::string path;
  std::optional<uint16_t> port;
  std::optional<std::string> managed;
};

// The three usage lines, 245 bytes, no final newline.
const std::string& usage_text();
// args: the arguments after the program name.
Result<ServeOptions> parse_serve_args(const std::vector<std::string>& args);
std::string root_of_key_file(const std::string& key_file);

// Runs the chosen mode; returns only in stdio mode at the end of input, or
// with a start-up error.
Status daemon_main(const std::vector<std::string>& args);

}  // namespace vmr::p2p
