// Test support for pairing: machines on scratch roots, and an in-process
// peer transport that hands each request straight to another machine's
// offering side, so both sides of the exchange run their real code without
// sockets. The end-to-end tests drive real daemons over QUIC.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vmr-identity/tests/test_util.h"
#include "pairing/pairing.h"
#include "vmr/common/files.h"

namespace vmr::p2p::testing {

// One daemon's pairing state on its own root, recording its events and logs.
struct Machine {
  explicit Machine(const std::string& root)
      : node(IdentityPlace{root, std::nullopt},
             PairingHooks{[this](Json e) {
                            std::lock_guard<std::mutex> hold(mu);
                            events.push_back(std::move(e));
                          },
                          [this](const std::string& line) {
                            std::lock_guard<std::mutex> hold(mu);
                            logs.push_back(line);
                          }}) {}

  std::string device_key() const {
    auto me = open_device_identity(node.place());
    EXPECT_TRUE(me.ok()) << me.message();
    return me.ok() ? me->device_key() : std::string();
  }
  std::string file(const std::string& name) const {
    auto text = read_file(join_path(node.place().identity_dir(), name));
    return text.ok() ? *text : std::string("<missing>");
  }
  std::vector<Json> events_named(const std::string& name) {
    std::lock_guard<std::mutex> hold(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (const Json* n = e.find("event"); n && n->is_string() && n->as_string() == name) out.push_back(e);
    return out;
  }

  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> logs;
  Pairing node;
};

// A connection from `from` to `to`: each stream's request is answered by
// to's handle_pair_message with from's device key as the peer id. A hook
// may run before each exchange (the exchange's number counts from 1).
class LoopbackConnection : public PeerConnection {
 public:
  LoopbackConnection(Machine& to, std::string from_key, std::function<void(int)> before)
      : to_(to), from_key_(std::move(from_key)), before_(std::move(before)) {}
  std::string remote_id() const override { return to_.device_key(); }
  Result<std::unique_ptr<PeerStream>> open_stream() override {
    if (closed_) return make_error("connection lost");
    if (before_) before_(++exchanges_);
    return std::unique_ptr<PeerStream>(std::make_unique<Stream>(*this));
  }
  void close(uint64_t code, std::string_view reason) override {
    closed_ = true;
    close_code = code;
    close_reason = std::string(reason);
  }
  uint64_t close_code = 99;
  std::string close_reason;

 private:
  struct Stream : PeerStream {
    explicit Stream(LoopbackConnection& c) : c(c) {}
    Status write_all(std::string_view bytes) override {
      request += bytes;
      return {};
    }
    Status finish() override {
      auto parsed = parse_json_bytes(request);
      Json reply = handle_pair_message(c.to_.node, c.from_key_, parsed.ok() ? *parsed : Json());
      write_json_value(reply, answer);
      return {};
    }
    // The endpoint's own refusal of an answer over the cap.
    Result<std::string> read_to_end(size_t cap) override {
      if (answer.size() > cap) return make_error("the message is longer than " + std::to_string(cap) + " bytes");
      return answer;
    }
    LoopbackConnection& c;
    std::string request, answer;
  };
  Machine& to_;
  std::string from_key_;
  std::function<void(int)> before_;
  int exchanges_ = 0;
  bool closed_ = false;
};

// The joiner's endpoint: a ticket "ticket:<key>" dials the machine with that
// device key.
class LoopbackEndpoint : public PairingEndpoint {
 public:
  explicit LoopbackEndpoint(Machine& self) : self_(self) {}
  void add_peer(Machine& m) { peers_[m.device_key()] = &m; }
  Result<std::string> current_ticket() override { return "ticket:" + self_.device_key(); }
  std::string endpoint_id() const override { return self_.device_key(); }
  Result<std::unique_ptr<PeerConnection>> dial_ticket(std::string_view ticket) override {
    if (ticket.substr(0, 7) != "ticket:") return make_error("that ticket does not decode");
    auto it = peers_.find(std::string(ticket.substr(7)));
    if (it == peers_.end()) return make_error("could not connect");
    auto c = std::make_unique<LoopbackConnection>(*it->second, self_.device_key(), before_exchange);
    last = c.get();
    return std::unique_ptr<PeerConnection>(std::move(c));
  }
  std::function<void(int)> before_exchange;
  LoopbackConnection* last = nullptr;

 private:
  Machine& self_;
  std::map<std::string, Machine*> peers_;
};

inline mode_t file_mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace vmr::p2p::testing
