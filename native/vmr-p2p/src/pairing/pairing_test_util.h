// Test support for pairing: machines on scratch roots, and an endpoint whose
// in-process connections hand each request straight to another machine's
// offering side.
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
#include "vmr/test_support/loopback_peer.h"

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
    // Each request is answered by the dialled machine's handle_pair_message
    // with this machine's device key as the peer id.
    Machine& to = *it->second;
    auto c = std::make_unique<test_support::LoopbackConnection>(
        to.device_key(), [&to, from = self_.device_key()](const std::string& request) -> Result<std::string> {
          auto parsed = parse_json_bytes(request);
          std::string answer;
          write_json_value(handle_pair_message(to.node, from, parsed.ok() ? *parsed : Json()), answer);
          return answer;
        });
    c->before_stream = before_exchange;
    last = c.get();
    return std::unique_ptr<PeerConnection>(std::move(c));
  }
  // Runs before each exchange of a dialled connection (counted from 1).
  std::function<void(int)> before_exchange;
  test_support::LoopbackConnection* last = nullptr;

 private:
  Machine& self_;
  std::map<std::string, Machine*> peers_;
};

inline mode_t file_mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace vmr::p2p::testing
