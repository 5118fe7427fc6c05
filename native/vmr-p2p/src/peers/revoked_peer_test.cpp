// A listed device whose connection stays open while it is revoked: its next
// request is refused and its connection closed, over real QUIC endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vmr-identity/tests/test_util.h"
#include "peers/admission.h"
#include "peers/endpoint_peer.h"
#include "peers/trust.h"

namespace vmr::p2p {
namespace {

using identity::testing::seed_of;

class RevokedPeer : public identity::testing::ScratchDir {};

// Seed 1 is A's endpoint, seed 2 is B's and seed 3 the person's key. The key listed for B comes
// from the same seed that B's endpoint binds with, so the id A sees on the connection matches the
// list entry.
TEST_F(RevokedPeer, NextRequestIsRefusedOnTheOpenConnection) {
  // A's person lists B.
  const IdentityPlace place{dir_, std::nullopt};
  identity::PersonKey person{identity::SigningKey(seed_of(3))};
  ASSERT_TRUE(identity::write_person_key_files(place.identity_dir(), person).ok());
  const std::string b_key = identity::to_hex(identity::SigningKey(seed_of(2)).public_key());
  ASSERT_TRUE(identity::append_signed_entry(place.devices_path(), person, identity::Op::add, b_key, "b",
                                            identity::Kind::reader)
                  .ok());
  auto handlers = std::make_shared<PeerHandlers>();
  // Reads the device list from disk on each call, so the revocation appended later is seen without
  // telling the running node.
  handlers->is_peer_on_list = [](NodeState& node, const std::string& peer) {
    return is_peer_on_list(IdentityPlace{node.root, node.key_file}, peer);
  };

  auto a = Endpoint::bind(seed_of(1), "127.0.0.1").value();
  auto node = std::make_shared<NodeState>();
  node->root = dir_;
  PeerContext ctx{a, std::make_shared<AllowList>(), std::make_shared<PendingRequests>(), node, handlers};
  // Accepting blocks, so it runs on its own thread with its own copy of the context; the copied
  // shared pointers still reach the same pending requests.
  std::thread accepting([ctx] { accept_peer_connections(ctx); });

  auto b = Endpoint::bind(seed_of(2), "127.0.0.1").value();
  auto conn = dial_peer(*b, a->address()).value();
  // Starts as an error, so a request that never completes cannot pass for an answer. The asking
  // thread writes it and this thread reads it only after the join.
  Result<Json> first = make_error("not asked");
  std::thread asking([&] { first = ask_peer(*conn, Json("one")); });
  Json answer = Json::object();
  answer.set("ok", 1);
  // ask_peer blocks until someone answers, so this thread plays the engine and retries until
  // request 1 is pending, for about 5 seconds at most (500 tries of 10 ms).
  for (int i = 0; i < 500 && !ctx.pending->answer(1, answer); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asking.join();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(to_json_text(*first), R"({"ok":1})");

  ASSERT_TRUE(identity::append_signed_entry(place.devices_path(), person, identity::Op::revoke, b_key, "b",
                                            identity::Kind::reader)
                  .ok());
  // Uses the connection dialled before the revocation; dialling again would test admission of a
  // new connection instead.
  auto second = ask_peer(*conn, Json("two"));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("not allowed"), std::string::npos) << second.message();
  EXPECT_FALSE(ctx.pending->answer(2, answer));  // never reached the engine

  // Both endpoints are closed before the join, since the accepting thread is still serving a.
  b->close();
  a->close();
  accepting.join();
}

}  // namespace
}  // namespace vmr::p2p
