// Test-only helpers shared by the S3 and mailbox tests: helper processes
// (Python fixtures, moto) with a pipe on their standard input, whose closing
// ends them, a throwaway CA per test run, and a server that trickles bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vmr/test_support/tcp_server.h"
#include "vmr/test_support/temp_dir.h"

extern char** environ;

namespace vmr::s3::testing {

#ifndef VMR_P2P_TEST_DATA
#error "VMR_P2P_TEST_DATA must name native/vmr-p2p/tests"
#endif

inline std::string fixture_script(const std::string& name) { return std::string(VMR_P2P_TEST_DATA) + "/mailbox/" + name; }

// A child whose standard output is read line by line and whose standard
// input stays open until the object goes away.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) { pid_ = -1; break; }
      usleep(50000);
    }
    if (pid_ > 0) { kill(pid_, SIGKILL); waitpid(pid_, &status, 0); }
    if (out_) fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its newline; "" at the end.
  std::string line() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, out_);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    free(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Reads lines until "port N"; 0 when the child ended first.
  int port() {
    for (std::string l = line(); !l.empty(); l = line())
      if (l.rfind("port ", 0) == 0) return std::atoi(l.c_str() + 5);
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

// What a shell command writes on its standard output.
inline std::string command_output(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A fresh CA and a server certificate for 127.0.0.1 in a temporary folder.
inline std::unique_ptr<test_support::TempDir> make_test_ca() {
  auto dir = std::make_unique<test_support::TempDir>("vmr-s3-ca");
  std::string cmd = "python3 " + fixture_script("tls_fixture.py") + " ca " + dir->path();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make a test CA");
  return dir;
}

// A TCP server on 127.0.0.1 that answers every connection with `opening`,
// then one byte of `trickle` each `interval`, and closes it once `give_up`
// has passed (so a client without a limit of its own is not held forever).
class TricklingServer {
 public:
  TricklingServer(std::string opening, std::chrono::milliseconds interval, std::chrono::seconds give_up)
      : opening_(std::move(opening)), interval_(interval), give_up_(give_up), server_([this](int c) { trickle(c); }) {}

  int port() const { return server_.port(); }
  // Connections accepted so far.
  int accepted() const { return server_.accepted(); }
  // Waits until `n` connections were accepted, for at most `limit`.
  bool wait_accepted(int n, std::chrono::seconds limit) const { return server_.wait_accepted(n, limit); }

 private:
  void trickle(int c) {
    auto end = std::chrono::steady_clock::now() + give_up_;
    bool ok = test_support::send_all(c, opening_);
    while (ok && !server_.stopping() && std::chrono::steady_clock::now() < end) {
      // The wait also reads what the client sends, so its writes never block.
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(interval_.count())) > 0) {
        char buf[4096];
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;
        continue;
      }
      ok = test_support::send_all(c, "x");
    }
  }

  std::string opening_;
  std::chrono::milliseconds interval_;
  std::chrono::seconds give_up_;
  test_support::RawTcpServer server_;  // last: stopped before the rest goes
};

}  // namespace vmr::s3::testing
