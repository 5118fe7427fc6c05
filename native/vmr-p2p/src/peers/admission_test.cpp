#include "peers/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peers/ask_peer.h"
#include "peers/endpoint_peer.h"

namespace vmr::p2p {
namespace {

TEST(Admission, DecisionTable) {
  struct Case { bool allowed, open, listed, active, offer; Admission want; };
  const Case cases[] = {
      {false, false, true, true, false, Admission::Full},         // a listed device
      {true, false, false, true, false, Admission::Full},         // allow list, even with a list
      {false, true, false, false, false, Admission::Full},        // open while nobody is listed
      {false, true, false, true, false, Admission::PairingOnly},  // open with a list: pairing only
      {false, false, false, true, true, Admission::PairingOnly},  // a live offer
      {false, false, false, false, false, Admission::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_admission(c.allowed, c.open, c.listed, c.active, c.offer), c.want);
  }
}

TEST(AllowList, ReplacesBothFieldsAndComparesExactly) {
  AllowList list;
  Json peers = Json::array();
  peers.push_back("abc");
  peers.push_back(5);
  peers.push_back("abc");
  EXPECT_EQ(list.replace(allowed_peer_set(&peers), true), std::vector<std::string>{"abc"});
  EXPECT_TRUE(list.check("abc").listed);
  EXPECT_FALSE(list.check("ABC").listed);
  EXPECT_TRUE(list.check("x").open);
  Json not_array = Json::object();
  list.replace(allowed_peer_set(&not_array), false);
  EXPECT_FALSE(list.check("abc").listed);
  EXPECT_FALSE(list.check("abc").open);
}

TEST(PendingRequests, NumbersAnswersAndRemoval) {
  PendingRequests p;
  auto [n1, s1] = p.register_request();
  auto [n2, s2] = p.register_request();
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ(n2, 2u);
  std::thread waiter([s = s1] {
    Json v;
    EXPECT_EQ(s->wait_for(std::chrono::seconds(5), v), OneShot<Json>::Wait::Value);
    EXPECT_EQ(to_json_text(v), "{\"a\":1}");
  });
  Json v = Json::object();
  v.set("a", 1);
  EXPECT_TRUE(p.answer(1, v));
  EXPECT_FALSE(p.answer(1, v));  // taken
  waiter.join();
  p.remove(2);
  Json got;
  EXPECT_EQ(s2->wait_for(std::chrono::milliseconds(5), got), OneShot<Json>::Wait::Closed);
  EXPECT_FALSE(p.answer(2, v));
  EXPECT_FALSE(p.answer(99, v));
}

identity::Seed seed_of(uint8_t b) {
  identity::Seed s;
  s.fill(b);
  return s;
}

// With an offer live, unlisted devices are held for pairing, each one taking
// the place of the oldest; however many come, a listed device keeps its
// connection, and so does a joiner that knew the code.
TEST(Admission, ListedDevicesAndJoinersKeepTheirPlace) {
  EndpointLimits limits;
  limits.max_incoming = 8;
  limits.max_unidentified = 2;
  limits.max_unidentified_per_address = 2;
  auto server = Endpoint::bind(seed_of(1), "127.0.0.1", limits).value();
  const std::string listed = identity::to_hex(identity::SigningKey(seed_of(2)).public_key());
  const std::string joiner = identity::to_hex(identity::SigningKey(seed_of(3)).public_key());
  auto handlers = std::make_shared<PeerHandlers>();
  handlers->is_peer_on_list = [listed](NodeState&, const std::string& peer) { return peer == listed; };
  handlers->has_active_devices = [](NodeState&) { return true; };
  handlers->has_live_offers = [](NodeState&) { return true; };
  handlers->handle_pair_message = [joiner](NodeState&, const std::string& peer, const Json&) {
    Json out = Json::object();
    out.set("pair", peer == joiner ? "challenge" : "failed");
    if (peer != joiner) out.set("reason", "that code is not live");
    return out;
  };
  handlers->answer_sync_message = [](const std::shared_ptr<Endpoint>&, NodeState&, const std::string&, const Json&) {
    SyncAnswer a;
    a.answer = Json::object();
    a.answer.set("sync", "hello.ok");
    return a;
  };
  PeerContext ctx{server, std::make_shared<AllowList>(), std::make_shared<PendingRequests>(),
                  std::make_shared<NodeState>(), handlers};
  std::thread accepting([ctx] { accept_peer_connections(ctx); });

  Json sync_hello = Json::object();
  sync_hello.set("sync", "hello");
  Json pair_hello = Json::object();
  pair_hello.set("pair", "hello");
  auto device = Endpoint::bind(seed_of(2), "127.0.0.1").value();
  auto to_device = dial_peer(*device, server->address()).value();
  auto j = Endpoint::bind(seed_of(3), "127.0.0.1").value();
  auto to_joiner = dial_peer(*j, server->address()).value();
  // Once answered, each was admitted (and the joiner challenged).
  ASSERT_TRUE(ask_peer(*to_device, sync_hello).ok());
  ASSERT_TRUE(ask_peer(*to_joiner, pair_hello).ok());

  auto strangers = Endpoint::bind(seed_of(4), "127.0.0.1").value();
  std::vector<std::unique_ptr<PeerConnection>> held;
  for (int i = 0; i < 6; ++i) {
    auto c = dial_peer(*strangers, server->address());
    ASSERT_TRUE(c.ok()) << c.message();
    held.push_back(std::move(*c));
  }
  auto again = ask_peer(*to_device, sync_hello);
  EXPECT_TRUE(again.ok()) << again.message();
  auto pairing = ask_peer(*to_joiner, pair_hello);
  EXPECT_TRUE(pairing.ok()) << pairing.message();
  // The first stranger gave its place up to the later ones.
  auto first = ask_peer(*held.front(), pair_hello);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.message().find("too many unidentified connections"), std::string::npos) << first.message();

  for (auto* ep : {device.get(), j.get(), strangers.get(), server.get()}) ep->close();
  accepting.join();
}

int n_of(const Json& message) {
  const Json* n = message.find("n");
  return n ? static_cast<int>(n->get_u64().value_or(0)) : 0;
}

// Handlers of a node whose list holds `listed` only, with no offers open.
std::shared_ptr<PeerHandlers> listed_peer_handlers(const std::string& listed) {
  auto handlers = std::make_shared<PeerHandlers>();
  handlers->is_peer_on_list = [listed](NodeState&, const std::string& peer) { return peer == listed; };
  handlers->has_active_devices = [](NodeState&) { return true; };
  handlers->has_live_offers = [](NodeState&) { return false; };
  return handlers;
}

// A push numbered `n`, and the answer applying it.
Json numbered_push(int n) {
  Json push = Json::object();
  push.set("n", Json(n));
  push.set("sync", "push");
  return push;
}
SyncAnswer applied(const Json& push) {
  SyncAnswer a;
  a.answer = Json::object();
  a.answer.set("n", Json(n_of(push)));
  a.answer.set("sync", "applied");
  return a;
}

// A run of sync requests is answered on a thread of its own while the run
// after it is read; runs are still answered one at a time and in order, and
// every request gets its own answer.
TEST(Admission, TheNextRunIsReadWhileOneIsAnswered) {
  auto server = Endpoint::bind(seed_of(1), "127.0.0.1").value();
  const std::string listed = identity::to_hex(identity::SigningKey(seed_of(2)).public_key());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int highest_read = 0;     // the highest `n` offered to a run so far
    int answering = 0;        // runs being answered right now
    bool overlapped = false;  // two runs were answered at once
    std::vector<int> answered;
  };
  auto seen = std::make_shared<Seen>();
  auto handlers = listed_peer_handlers(listed);
  handlers->answer_sync_message = [](const std::shared_ptr<Endpoint>&, NodeState&, const std::string&, const Json&) {
    SyncAnswer a;
    a.answer = Json::object();
    a.answer.set("sync", "hello.ok");
    return a;
  };
  // Runs of at most two pushes.
  handlers->sync_joins_run = [seen](const std::vector<Json>& run, const Json& next) {
    if (text_member(next, "sync") != "push") return false;
    std::lock_guard lock(seen->mu);
    seen->highest_read = std::max<int>(seen->highest_read, n_of(next));
    seen->cv.notify_all();
    return run.size() < 2;
  };
  // The run of the first push waits, within a bound, until the last push
  // (4) was read, which happens only when the runs after it are read while
  // it is answered.
  handlers->answer_sync_run = [seen](const std::shared_ptr<Endpoint>&, NodeState&, const std::string&,
                                     const std::vector<Json>& run) {
    std::unique_lock lock(seen->mu);
    if (++seen->answering > 1) seen->overlapped = true;
    const int first = n_of(run.front());
    bool read_on = seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return first != 1 || seen->highest_read >= 4; });
    std::vector<SyncAnswer> answers;
    for (const Json& push : run) {
      seen->answered.push_back(n_of(push));
      SyncAnswer a = applied(push);
      a.answer.set("read_on", Json(read_on));
      answers.push_back(std::move(a));
    }
    --seen->answering;
    return answers;
  };
  PeerContext ctx{server, std::make_shared<AllowList>(), std::make_shared<PendingRequests>(),
                  std::make_shared<NodeState>(), handlers};
  std::thread accepting([ctx] { accept_peer_connections(ctx); });

  auto device = Endpoint::bind(seed_of(2), "127.0.0.1").value();
  auto conn = dial_peer(*device, server->address()).value();
  std::vector<std::unique_ptr<PeerStream>> under_way;
  for (int n = 1; n <= 4; ++n) {
    auto sent = send_peer_request(*conn, numbered_push(n));
    ASSERT_TRUE(sent.ok()) << sent.message();
    under_way.push_back(std::move(*sent));
  }
  for (int n = 1; n <= 4; ++n) {
    auto reply = read_peer_reply(*under_way[n - 1]);
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(n_of(*reply), n);
    if (n == 1) {
      EXPECT_TRUE(reply->find("read_on")->as_bool()) << "the second run was read only after the first";
    }
  }
  // A request of another kind waits for the runs before it.
  Json hello = Json::object();
  hello.set("sync", "hello");
  auto answered = ask_peer(*conn, hello);
  ASSERT_TRUE(answered.ok()) << answered.message();
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->answered, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(seen->overlapped);
  }
  for (auto* ep : {device.get(), server.get()}) ep->close();
  accepting.join();
}

// A run starts the moment the run before it is answered, even while the
// request after it is still arriving: that one is read on its own and
// answered in its turn.
TEST(Admission, ARunDoesNotWaitForARequestStillArriving) {
  auto server = Endpoint::bind(seed_of(1), "127.0.0.1").value();
  const std::string listed = identity::to_hex(identity::SigningKey(seed_of(2)).public_key());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool first_may_end = false;  // set once the third push is part sent
    std::vector<int> started;    // the first `n` of each run, as each starts
  };
  auto seen = std::make_shared<Seen>();
  auto handlers = listed_peer_handlers(listed);
  handlers->sync_joins_run = [](const std::vector<Json>& run, const Json& next) {
    return text_member(next, "sync") == "push" && run.empty();
  };
  handlers->answer_sync_run = [seen](const std::shared_ptr<Endpoint>&, NodeState&, const std::string&,
                                     const std::vector<Json>& run) {
    std::unique_lock lock(seen->mu);
    seen->started.push_back(n_of(run.front()));
    seen->cv.notify_all();
    if (n_of(run.front()) == 1) seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->first_may_end; });
    std::vector<SyncAnswer> answers;
    for (const Json& push : run) answers.push_back(applied(push));
    return answers;
  };
  PeerContext ctx{server, std::make_shared<AllowList>(), std::make_shared<PendingRequests>(),
                  std::make_shared<NodeState>(), handlers};
  std::thread accepting([ctx] { accept_peer_connections(ctx); });

  auto device = Endpoint::bind(seed_of(2), "127.0.0.1").value();
  auto conn = dial_peer(*device, server->address()).value();
  auto push = [](int n) { return to_json_text(numbered_push(n)); };
  std::vector<std::unique_ptr<PeerStream>> under_way;
  for (int n : {1, 2}) {
    auto stream = conn->open_stream();
    ASSERT_TRUE(stream.ok()) << stream.message();
    ASSERT_TRUE((*stream)->write_all(push(n)).ok());
    ASSERT_TRUE((*stream)->finish().ok());
    under_way.push_back(std::move(*stream));
  }
  // The third push: its first half only.
  const std::string third = push(3);
  auto stream = conn->open_stream();
  ASSERT_TRUE(stream.ok()) << stream.message();
  ASSERT_TRUE((*stream)->write_all(third.substr(0, third.size() / 2)).ok());
  {
    std::unique_lock lock(seen->mu);
    seen->first_may_end = true;
    seen->cv.notify_all();
    // The second push's run starts while the third is still half sent.
    EXPECT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->started.size() >= 2; }))
        << "the run of the second push waited for the third to arrive";
  }
  ASSERT_TRUE((*stream)->write_all(third.substr(third.size() / 2)).ok());
  ASSERT_TRUE((*stream)->finish().ok());
  under_way.push_back(std::move(*stream));
  for (int n = 1; n <= 3; ++n) {
    auto reply = read_peer_reply(*under_way[n - 1]);
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(n_of(*reply), n);
  }
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->started, (std::vector<int>{1, 2, 3}));
  }
  for (auto* ep : {device.get(), server.get()}) ep->close();
  accepting.join();
}

}  // namespace
}  // namespace vmr::p2p
