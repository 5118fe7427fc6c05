// Test support for peer sync: devices on scratch roots, each beside its own
// real `vmr_data`, paired through the real pairing code, and an in-process
// network that hands each sync message straight to the other device's
// responder. A dial checks the id the way the endpoint's handshake does:
// the device reached must hold the address's id. The end-to-end tests drive
// real daemons over QUIC.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data_client/test_service.h"
#include "pairing/pairing_test_util.h"
#include "sync/driver.h"
#include "sync/responder.h"
#include "vmr/common/encoding.h"
#include "vmr/test_support/loopback_peer.h"

namespace vmr::p2p::testing {

class Network;

// One device: a root, its data service, its pairing state and its sync host.
struct Device {
  Device(Network& net, std::string root, uint16_t number);

  std::string key() const { return machine->device_key(); }
  DataServiceClient data(const std::string& ns = "velmora") const { return service->client(ns); }
  // Upserts contacts_person rows through the data service.
  void write(const std::string& id, const std::string& name) const;
  std::string have() const;  // sync/state `have` as JSON text
  std::string rows() const;  // the contacts_person rows as JSON text
  std::vector<std::string> event_names();
  std::vector<Json> events_named(const std::string& name);
  std::vector<std::string> log_lines();

  std::string root;
  uint16_t number;  // the port of its address on the in-process network
  std::unique_ptr<DataServiceProcess> service;
  std::unique_ptr<Machine> machine;
  SyncHost host;
  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> logs;
  std::set<std::string> synced;
  // Answers as a build before device lists were passed on: no head in the
  // hello answer, `devices` refused as an unknown kind (and counted).
  bool older = false;
  int devices_asked = 0;
};

// Tickets are the real form: unpadded base64url of the address JSON.
inline std::string ticket_of(const identity::EndpointAddress& addr) {
  std::string text;
  identity::serialize_endpoint_addr(addr, text);
  return base64url_encode_unpadded(text);
}
inline Result<identity::EndpointAddress> ticket_address(std::string_view ticket) {
  auto bytes = base64url_decode_unpadded(ticket);
  if (!bytes) return make_error("that ticket does not decode");
  return identity::deserialize_endpoint_addr(*bytes);
}
inline identity::EndpointAddress address_of(const Device& d) {
  identity::EndpointAddress a;
  a.id = *identity::parse_endpoint_id(d.key());
  a.addrs.insert(identity::SocketAddress::v4({127, 0, 0, 1}, d.number));
  return a;
}

// Devices by number; unreachable ones refuse every dial.
class Network {
 public:
  std::map<uint16_t, Device*> devices;
  std::set<uint16_t> unreachable;

  Result<std::unique_ptr<PeerConnection>> dial(const Device& from, const identity::EndpointAddress& addr) {
    Device* to = nullptr;
    const std::string id = identity::to_hex(addr.id);
    if (addr.addrs.empty()) {
      for (auto& [n, d] : devices)
        if (d->key() == id) to = d;
    } else if (auto* ip = std::get_if<identity::SocketAddress>(&*addr.addrs.begin())) {
      auto it = devices.find(ip->port);
      if (it != devices.end()) to = it->second;
    }
    if (!to || unreachable.count(to->number)) return make_error("timed out");
    if (to->key() != id) return make_error("the peer presented another key");
    // Each sync message is answered by to's responder, with from's key as
    // the peer id.
    return std::unique_ptr<PeerConnection>(std::make_unique<test_support::LoopbackConnection>(
        to->key(), [to, from = from.key()](const std::string& request) -> Result<std::string> {
          auto parsed = parse_json_bytes(request);
          if (!parsed.ok()) return make_error("not JSON");
          std::string answer;
          // An older build knows no `devices` message and names no list.
          if (to->older && text_member(*parsed, "sync") == "devices") {
            ++to->devices_asked;
            write_json_value(sync_refusal("unknown sync message `devices`"), answer);
            return answer;
          }
          Json reply = answer_sync_message(to->host, from, *parsed).answer;
          if (to->older && reply.is_object()) reply.as_object().erase("device_list");
          write_json_value(reply, answer);
          return answer;
        }));
  }
};

inline Device::Device(Network& net, std::string r, uint16_t n) : root(std::move(r)), number(n) {
  service = std::make_unique<DataServiceProcess>(root);
  EXPECT_TRUE(service->ok());
  machine = std::make_unique<Machine>(root);
  net.devices[number] = this;
  host.root = root;
  host.own_ticket = [this]() -> Result<std::string> { return ticket_of(address_of(*this)); };
  host.decode_ticket = ticket_address;
  host.dial = [this, &net](const identity::EndpointAddress& a) { return net.dial(*this, a); };
  host.emit = [this](const Json& e) {
    std::lock_guard<std::mutex> hold(mu);
    events.push_back(e);
  };
  host.log = [this](std::string_view line) {
    std::lock_guard<std::mutex> hold(mu);
    logs.emplace_back(line);
  };
  host.note_peer_synced = [this](const std::string& peer) {
    std::lock_guard<std::mutex> hold(mu);
    synced.insert(peer);
  };
  host.elapsed_since_mark = [](bool, const std::string&) { return std::optional<std::chrono::steady_clock::duration>(); };
}

inline void Device::write(const std::string& id, const std::string& name) const {
  auto r = data().request("POST", "/ns/velmora/records/contacts_person",
                          "{\"id\":\"" + id + "\",\"columns\":{\"display_name\":\"" + name + "\"}}");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->status, 200) << r->body;
}

inline std::string Device::have() const {
  auto r = data().request_json("GET", "/ns/velmora/sync/state");
  return r.ok() && r->find("have") ? to_json_text(*r->find("have")) : r.ok() ? "?" : r.message();
}

inline std::string Device::rows() const {
  auto r = data().request_json(
      "POST", "/ns/velmora/query",
      "{\"sql\":\"select id, display_name from records.contacts_person order by id\",\"format\":\"json\"}");
  return r.ok() && r->find("rows") ? to_json_text(*r->find("rows")) : r.ok() ? to_json_text(*r) : r.message();
}

inline std::vector<std::string> Device::event_names() {
  std::lock_guard<std::mutex> hold(mu);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.find("event")->as_string());
  return out;
}

inline std::vector<Json> Device::events_named(const std::string& name) {
  std::lock_guard<std::mutex> hold(mu);
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.find("event")->as_string() == name) out.push_back(e);
  return out;
}

inline std::vector<std::string> Device::log_lines() {
  std::lock_guard<std::mutex> hold(mu);
  return logs;
}

}  // namespace vmr::p2p::testing
