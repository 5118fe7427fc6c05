// Test support (included by *_test.cpp only): a real `vmr_data` serving a
// fresh user root, and a one-shot stand-in that answers raw bytes.
//
// DataServiceProcess runs `vmr_data serve <root>/data --port 0` with
// VELMORA_ROOT=<root> after making <root>/data/namespaces/velmora, so the
// service writes <root>/run/data.lock; it is closed and reaped on
// destruction. RawReplyServer accepts one connection on 127.0.0.1, keeps the
// request head and body it read, sends the canned bytes and closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

namespace vmr::p2p::testing {

inline std::string make_temp_dir(const char* prefix = "/tmp/vmr-p2p-XXXXXX") {
  std::string tmpl = prefix;
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

inline void remove_tree(const std::string& dir) {
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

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
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  DataServiceClient client(const std::string& ns = "velmora") const {
    DataServiceClient c;
    c.token = "t0k";
    c.ns = ns;
    c.port = port_;
    return c;
  }
  // The request as read (head and body); valid once the client call returned.
  std::string request() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    return request_;
  }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[65536];
    size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request_.substr(cl + 16)) : 0);
      }
    }
    std::string_view rest = reply_;
    while (!rest.empty()) {
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace vmr::p2p::testing
