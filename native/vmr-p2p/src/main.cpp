// vmr_p2p, the sync daemon: `vmr_p2p serve ...` (see node/daemon.h).
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "node/daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vmr::Status s = vmr::p2p::daemon_main(args);
  // _exit flushes no stdio buffers and runs no static destructors, so buffered output has to go
  // out here, before either exit below.
  std::fflush(nullptr);
  if (!s.ok()) {
    std::string line = "Error: " + s.error().message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  ::_exit(0);
}
