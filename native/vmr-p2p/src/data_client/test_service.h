// Test support (included by *_test.cpp only): a real `vmr_data` serving a
// fresh user root, and a one-shot stand-in that answers raw bytes.
//
// DataServiceProcess runs `vmr_data serve <root>/data --port 0` with
// VELMORA_ROOT=<root> after making <root>/data/namespaces/velmora, so the
// service writes <root>/run/data.lock; it is closed and reaped on
// destruction. RawReplyServer accepts one connection on 127.0.0.1, keeps the
// request head and body it read, sends the canned bytes and closes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "data_client/client.h"
#include "vmr/common/files.h"
#include "vmr/common/json.h"
#include "vmr/test_support/tcp_server.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::p2p::testing {

class DataServiceProcess {
 public:
  // Starts the service; ok() tells whether its ready line came.
  explicit DataServiceProcess(std::string root) : root_(std::move(root)) {
    (void)create_dirs(root_ + "/data/namespaces/velmora");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("VELMORA_ROOT", root_.c_str(), 1);
      setenv("VMR_DATA_THREADS", "2", 1);
      setenv("VMR_DATA_READERS", "1", 1);
      std::string bin = std::string(VMR_TEST_BIN_DIR) + "/vmr_data";
      std::string data = root_ + "/data";
      execl(bin.c_str(), bin.c_str(), "serve", data.c_str(), "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    char line[65536];
    if (stdout_ && fgets(line, sizeof line, stdout_)) {
      auto ready = parse_json_text(line);
      if (ready.ok() && ready->find("http_port")) {
        port_ = static_cast<uint16_t>(ready->find("http_port")->as_uint());
        token_ = ready->find("http_token")->as_string();
      }
    }
  }
  DataServiceProcess(const DataServiceProcess&) = delete;
  DataServiceProcess& operator=(const DataServiceProcess&) = delete;
  ~DataServiceProcess() { stop(); }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& root() const { return root_; }

  DataServiceClient client(const std::string& ns = "velmora") const {
    DataServiceClient c;
    c.token = token_;
    c.ns = ns;
    c.port = port_;
    return c;
  }

  // Sends `close` and reaps the process (killed after 20 s).
  void stop() {
    if (pid_ <= 0) return;
    const std::string close_line = "{\"id\":0,\"method\":\"close\"}\n";
    (void)!::write(stdin_, close_line.data(), close_line.size());
    ::close(stdin_);
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (stdout_) fclose(stdout_);
    stdout_ = nullptr;
  }

 private:
  std::string root_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  uint16_t port_ = 0;
  std::string token_;
};

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply)
      : reply_(std::move(reply)),
        server_(
            [this](int fd) {
              request_ = test_support::read_http_request(fd);
              (void)test_support::send_all(fd, reply_);
            },
            1) {}

  uint16_t port() const { return server_.port(); }
  DataServiceClient client(const std::string& ns = "velmora") const {
    DataServiceClient c;
    c.token = "t0k";
    c.ns = ns;
    c.port = port();
    return c;
  }
  // The request as read (head and body); valid once the client call returned.
  std::string request() {
    server_.stop();
    return request_;
  }

 private:
  std::string reply_;
  std::string request_;
  test_support::RawTcpServer server_;  // last: stopped before the texts go
};

}  // namespace vmr::p2p::testing
