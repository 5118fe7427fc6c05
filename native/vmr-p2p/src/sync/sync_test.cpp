#include <random>
#include <thread>

#include "peers/peer_book.h"
#include "sync/positions.h"
#include "sync/sync_test_util.h"
#include "vmr/identity/wire.h"

namespace vmr::p2p {
namespace {

using testing::Device;
using testing::Network;

class Sync : public test_support::TempDirTest {
 protected:
  void TearDown() override { devices_.clear(); }

  Device& device(const std::string& name) {
    devices_.push_back(std::make_unique<Device>(net_, scratch_ + "/" + name, static_cast<uint16_t>(devices_.size() + 1)));
    return *devices_.back();
  }
  // The first device owns the person; the others join it as members.
  void pair(Device& owner, std::vector<Device*> members) {
    ASSERT_TRUE(identity_init(owner.machine->node, "desk", "reader").ok());
    for (Device* m : members) {
      testing::LoopbackEndpoint offerer(*owner.machine);
      Json params = Json::object();
      params.set("role", "member");
      auto offer = run_pairing_command(owner.machine->node, offerer, "pair.offer", params);
      ASSERT_TRUE(offer && offer->ok());
      testing::LoopbackEndpoint joiner(*m->machine);
      joiner.add_peer(*owner.machine);
      Json join = Json::object();
      join.set("payload", **offer);
      join.set("name", "tablet");
      auto joined = pair_join(m->machine->node, joiner, join);
      ASSERT_TRUE(joined.ok()) << joined.message();
    }
  }
  Json ask(Device& to, Device& from, const Json& request) {
    return answer_sync_message(to.host, from.key(), request).answer;
  }
  static Json msg(const std::string& text) { return *parse_json_text(text); }

  const std::string scratch_ = dir_;
  Network net_;
  std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(Sync, TwoDevicesConvergeAndASecondRoundCountsNothing) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  for (const char* id : {"a0", "a1", "a2"}) a.write(id, "from a");
  for (const char* id : {"b0", "b1"}) b.write(id, "from b");

  Result<Json> r = sync_now(b.host, Json::object());
  ASSERT_TRUE(r.ok()) << r.message();
  std::string expected = "{\"conflicts\":0,\"namespaces\":[{\"conflicts\":0,\"ns\":\"velmora\",\"peers\":[";
  expected += "{\"conflicts\":0,\"peer\":\"" + a.key() + "\",\"received\":3,\"sent\":2}],";
  expected += "\"pending_conflicts\":0,\"received\":3,\"sent\":2}],\"ok\":true,";
  expected += "\"pending_conflicts\":0,\"received\":3,\"sent\":2}";
  EXPECT_EQ(to_json_text(*r), expected);
  EXPECT_EQ(b.event_names(), (std::vector<std::string>{"sync_started", "sync_done"}));
  EXPECT_EQ(b.events_named("sync_started")[0].find("role")->as_string(), "dialer");
  EXPECT_EQ(a.event_names(), (std::vector<std::string>{"sync_started"}));
  EXPECT_EQ(a.events_named("sync_started")[0].find("role")->as_string(), "responder");
  EXPECT_EQ(a.have(), b.have());
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_NE(a.rows().find("b1"), std::string::npos) << a.rows();
  EXPECT_TRUE(a.synced.count(b.key()) && b.synced.count(a.key()));
  // Each side remembered the other's ticket, and only under its own id.
  EXPECT_EQ(PeerBook::ticket_for(a.root, b.key()), testing::ticket_of(testing::address_of(b)));
  EXPECT_EQ(PeerBook::ticket_for(b.root, a.key()), testing::ticket_of(testing::address_of(a)));

  Result<Json> again = sync_now(a.host, msg("{\"ns\":\"velmora\"}"));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(to_json_text(*again), "{\"conflicts\":0,\"ns\":\"velmora\",\"ok\":true,\"peers\":[{\"conflicts\":0,\"peer\":\"" +
                                      b.key() + "\",\"received\":0,\"sent\":0}],\"pending_conflicts\":0,"
                                      "\"received\":0,\"sent\":0}");
}

TEST_F(Sync, ResponderRefusalsAndBadMessages) {
  Device& a = device("a");
  Device& b = device("b");
  Device& stranger = device("s");
  pair(a, {&b});
  const std::string long_ns(65, 'n');
  struct Case {
    std::string request;
    std::string reason;  // "" = accepted
    bool failed_event;
  };
  const Case cases[] = {
      {"{\"sync\":\"hello\"}", "", false},  // no ns: the records namespace
      {"{\"sync\":\"pull\",\"ns\":7}", "", false},
      {"{\"sync\":\"pull\",\"ns\":\"\"}", "`` is not a namespace name", false},
      {"{\"sync\":\"pull\",\"ns\":\"" + long_ns + "\"}", "`" + long_ns + "` is not a namespace name", false},
      {"{\"sync\":\"pull\",\"ns\":\"notes_work\"}", "`notes_work` is not this profile's records", false},
      {"{\"sync\":\"x\"}", "unknown sync message `x`", true},
      {"{\"sync\":5}", "unknown sync message ``", true},
      {"[1]", "unknown sync message ``", true},
      {"{\"sync\":\"push\",\"ndjson\":\"" + std::string(524289, ' ') + "\"}",
       "that batch is larger than the 262144-byte cap", true},
      {"{\"sync\":\"push\",\"ndjson\":\"" + std::string(524288, ' ') + "\"}", "", false},
      {"{\"sync\":\"push\"}", "", false},
  };
  for (const Case& c : cases) {
    size_t before = a.events_named("sync_failed").size();
    Json answer = ask(a, b, msg(c.request));
    std::optional<Error> refused = sync_refusal_error(answer);
    EXPECT_EQ(refused ? refused->message : "", c.reason) << c.request.substr(0, 80);
    EXPECT_EQ(a.events_named("sync_failed").size(), before + (c.failed_event ? 1 : 0)) << c.request.substr(0, 80);
  }
  // An unlisted device: the long reason in the answer, the short one in the event.
  Json answer = ask(a, stranger, msg("{\"sync\":\"hello\",\"ticket\":\"x\"}"));
  EXPECT_EQ(sync_refusal_error(answer)->message,
            "this device is not on the person's list \xE2\x80\x94 records never sync with an unlisted peer");
  EXPECT_EQ(a.events_named("sync_failed").back().find("reason")->as_string(),
            "this device is not on the person's list");
  EXPECT_FALSE(PeerBook::ticket_for(a.root, stranger.key()));
  // Refusal answers are told apart only by the exact kind.
  EXPECT_EQ(sync_refusal_error(msg("{\"sync\":\"failed\",\"reason\":3}"))->message, "the peer refused to sync");
  EXPECT_FALSE(sync_refusal_error(msg("{\"sync\":\"FAILED\",\"reason\":\"x\"}")));
}

// The responder in front of data services that answer what the real one
// never does: a tail over 16 MiB, a 503, a broken head, a gone service.
TEST_F(Sync, ResponderOverOddDataServiceReplies) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  a.service->stop();
  ASSERT_TRUE(write_file_atomic(a.root + "/stub-token", "t0k\n").ok());
  auto point_at = [&](uint16_t port) {
    ASSERT_TRUE(create_dirs(a.root + "/run").ok());
    ASSERT_TRUE(write_file_atomic(a.root + "/run/data.lock", "{\"port\":" + std::to_string(port) +
                                                                  ",\"token_file\":\"" + a.root + "/stub-token\"}")
                    .ok());
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n";
  std::string huge = head;
  const std::string line = "{\"op\":\"" + std::string(200, 'x') + "\"}\n";
  while (huge.size() < DATA_REPLY_CAP + 1024) huge += line;
  {
    testing::RawReplyServer stub(huge);
    point_at(stub.port());
    Json ops = ask(a, b, msg("{\"sync\":\"pull\",\"since\":\"\"}"));
    EXPECT_EQ(text_member(ops, "sync"), "ops");
    ASSERT_NE(ops.find("more"), nullptr);
    EXPECT_TRUE(ops.find("more")->as_bool());
    const std::string& batch = ops.find("ndjson")->as_string();
    EXPECT_LE(batch.size(), SYNC_BATCH_CAP);
    EXPECT_GT(batch.size(), SYNC_BATCH_CAP - line.size());
    EXPECT_EQ(ops.find("count")->as_uint(), batch.size() / line.size());
  }
  struct Case {
    std::string reply;
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 503 Busy\r\n\r\n{\"error\":\"busy\"}", "the data service refused the op export (503): {\"error\":\"busy\"}"},
      {"HTTP/1.1 200 OK\r\nbroken", "the data service sent no complete header"},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    testing::RawReplyServer stub(c.reply);
    point_at(stub.port());
    Json answer = ask(a, b, msg("{\"sync\":\"pull\"}"));
    std::optional<Error> refused = sync_refusal_error(answer);
    EXPECT_EQ(refused ? refused->message : "", c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(to_json_text(answer), "{\"count\":0,\"more\":false,\"ndjson\":\"\",\"sync\":\"ops\"}");
    }
  }
  uint16_t gone;
  {
    testing::RawReplyServer stub("");
    gone = stub.port();
    (void)stub.request();
  }
  point_at(gone);
  Json answer = ask(a, b, msg("{\"sync\":\"hello\"}"));
  EXPECT_EQ(sync_refusal_error(answer)->message.rfind("data service not reachable on 127.0.0.1:", 0), 0u);
  ASSERT_TRUE(write_file_atomic(a.root + "/run/data.lock", "{\"port\":1}").ok());
  answer = ask(a, b, msg("{\"sync\":\"hello\"}"));
  EXPECT_EQ(sync_refusal_error(answer)->message, a.root + "/run/data.lock names no token_file");
}

TEST_F(Sync, HelloRemembersOnlyATicketOfTheDialler) {
  Device& a = device("a");
  Device& b = device("b");
  Device& c = device("c");
  pair(a, {&b, &c});
  Json planted = Json::object();
  planted.set("sync", "hello");
  planted.set("ticket", testing::ticket_of(testing::address_of(c)));  // c's address, sent by b
  ask(a, b, planted);
  EXPECT_FALSE(PeerBook::ticket_for(a.root, b.key()));
  planted.set("ticket", testing::ticket_of(testing::address_of(b)));
  ask(a, b, planted);
  EXPECT_EQ(PeerBook::ticket_for(a.root, b.key()), testing::ticket_of(testing::address_of(b)));
}

TEST_F(Sync, ARememberedTicketOfAnotherEndpointIsNotUsed) {
  Device& a = device("a");
  Device& b = device("b");
  Device& c = device("c");
  pair(a, {&b, &c});
  c.write("c1", "only on c");
  // a's book says b lives where c is (c's own id and address).
  PeerBook::remember(a.root, b.key(), testing::ticket_of(testing::address_of(c)));
  Result<Json> r = sync_now(a.host, msg("{\"peer\":\"" + b.key() + "\"}"));
  ASSERT_TRUE(r.ok()) << r.message();
  auto logs = a.log_lines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("sync: the remembered ticket for " + b.key() + " failed (", 0), 0u) << logs[0];
  EXPECT_EQ(c.event_names(), std::vector<std::string>{});  // c never heard from a
  EXPECT_EQ(a.rows().find("c1"), std::string::npos);
  EXPECT_EQ(b.event_names().front(), "sync_started");
  EXPECT_EQ(PeerBook::ticket_for(a.root, b.key()), testing::ticket_of(testing::address_of(b)));
}

TEST_F(Sync, CommandErrorsAndAnUnreachableFirstPeer) {
  Device& a = device("a");
  Device& b = device("b");
  Device& c = device("c");
  Result<Json> lonely = sync_now(a.host, Json::object());
  EXPECT_EQ(lonely.message(), "no other device is on this person's list \xE2\x80\x94 pair one first");
  pair(a, {&b, &c});
  const std::string unlisted(64, 'e');
  struct Case {
    std::string params;
    std::string message;
  };
  const Case cases[] = {
      {"{\"ns\":\"a b\"}", "`a b` is not a namespace name"},
      {"{\"ns\":\"notes_work\"}", "`notes_work` is another profile's records"},
      {"{\"peer\":\"  " + std::string(64, 'E') + " \"}",
       "`" + unlisted +
           "` is not an active device on this person's list \xE2\x80\x94 pair it first; records never sync with an "
           "unlisted peer"},
  };
  for (const Case& cs : cases) EXPECT_EQ(sync_now(a.host, msg(cs.params)).message(), cs.message) << cs.params;

  // Two peers in list order (b, c), b unreachable: the round with c still runs.
  net_.unreachable.insert(b.number);
  c.write("c1", "x");
  Result<Json> r = sync_now(a.host, Json::object());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(a.event_names(), (std::vector<std::string>{"sync_started", "sync_failed", "sync_started", "sync_done"}));
  EXPECT_EQ(a.events_named("sync_failed")[0].find("reason")->as_string(),
            "cannot reach " + b.key() + ": timed out \xE2\x80\x94 no remembered ticket and no address lookup");
  const Json& peers = *r->find("namespaces")->as_array()[0].find("peers");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers.as_array()[0].find("error"));
  EXPECT_EQ(peers.as_array()[1].find("received")->as_uint(), 1u);

  // No data service: the command fails before any event.
  size_t events = a.event_names().size();
  a.service->stop();
  EXPECT_EQ(sync_now(a.host, Json::object()).message(), "data service not running (no " + a.root + "/run/data.lock)");
  EXPECT_EQ(a.event_names().size(), events);
}

TEST_F(Sync, ARevokedDeviceGetsNothingThrough) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  ASSERT_TRUE(identity_revoke(a.machine->node, b.key()).ok());
  b.write("b1", "x");
  const std::string a_have = a.have();
  Result<Json> r = sync_now(b.host, Json::object());
  ASSERT_TRUE(r.ok()) << r.message();
  auto failed = b.events_named("sync_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(to_json_text(*failed[0].find("namespaces")),
            "[{\"error\":\"this device is not on the person's list \xE2\x80\x94 records never sync with an unlisted "
            "peer\",\"ns\":\"velmora\"}]");
  EXPECT_FALSE(b.synced.count(a.key()));
  EXPECT_EQ(a.have(), a_have);
}

// A revocation made on one device reaches another through one sync round
// with it, whichever side dials: the device that took the newer list then
// refuses the revoked device's hello and pull. A responder of a build that
// does not pass lists on names no head, is never asked for one, and syncs
// as before.
TEST_F(Sync, ARevocationReachesTheOtherDevicesThroughASyncRound) {
  const std::string refusal =
      "this device is not on the person's list \xE2\x80\x94 records never sync with an unlisted peer";
  for (bool d_dials : {true, false}) {
    SCOPED_TRACE(d_dials ? "D dials A" : "A dials D");
    const std::string tag = d_dials ? "1" : "2";
    Device& a = device("a" + tag);
    Device& c = device("c" + tag);
    Device& d = device("d" + tag);
    pair(a, {&c, &d});
    ASSERT_TRUE(identity_revoke(a.machine->node, c.key()).ok());
    a.write("a1", "from a");
    Device& dialler = d_dials ? d : a;
    Device& responder = d_dials ? a : d;
    Json params = Json::object();
    params.set("peer", responder.key());
    auto round = [&] {
      Result<Json> r = sync_now(dialler.host, params);
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(to_json_text(*r).find("\"error\""), std::string::npos) << to_json_text(*r);
    };
    auto taken_lines = [&] {
      size_t n = 0;
      for (const std::string& line : d.log_lines()) n += line == "sync: took the device list from " + a.key() + " (4 entries)";
      return n;
    };

    responder.older = true;
    round();
    responder.older = false;
    EXPECT_EQ(responder.devices_asked, 0);
    EXPECT_EQ(d.rows(), a.rows());
    EXPECT_NE(d.machine->file("devices.jsonl"), a.machine->file("devices.jsonl"));
    EXPECT_FALSE(sync_refusal_error(ask(d, c, msg("{\"sync\":\"hello\"}"))));

    round();
    EXPECT_EQ(d.machine->file("devices.jsonl"), a.machine->file("devices.jsonl"));
    EXPECT_EQ(taken_lines(), 1u);
    for (const char* m : {"{\"sync\":\"hello\"}", "{\"sync\":\"pull\",\"since\":\"\"}"}) {
      std::optional<Error> refused = sync_refusal_error(ask(d, c, msg(m)));
      EXPECT_EQ(refused ? refused->message : "answered", refusal) << m;
    }
    // The lists now agree: the next round swaps nothing.
    round();
    EXPECT_EQ(taken_lines(), 1u);
  }
}

// A listed peer that sends a longer list not signed by the person key: the
// list is not taken, and the answer still carries this device's own list.
TEST_F(Sync, AForgedListFromAListedPeerIsNotTaken) {
  Device& a = device("a");
  Device& d = device("d");
  pair(a, {&d});
  const std::string before = d.machine->file("devices.jsonl");
  auto entries = identity::read_entries(d.machine->node.place().devices_path());
  ASSERT_TRUE(entries.ok());
  identity::Entry forged{identity::Op::revoke, a.key(), "desk", identity::Kind::reader, "1-3", 3, ""};
  forged.sig = identity::to_hex(identity::SigningKey(identity::Seed{}).sign(identity::entry_signing_text(forged)));
  entries->push_back(forged);
  Json rows = Json::array();
  for (const identity::Entry& e : *entries) rows.push_back(identity::entry_to_json(e));
  Json request = Json::object();
  request.set("sync", "devices");
  request.set("devices", rows);

  Json answer = ask(d, a, request);
  EXPECT_EQ(d.machine->file("devices.jsonl"), before);
  const Json* sent = answer.find("devices");
  ASSERT_TRUE(sent && sent->is_array()) << to_json_text(answer);
  EXPECT_EQ(sent->as_array().size(), 2u);
  EXPECT_EQ(text_member(answer, "sync"), "devices");
  const std::vector<std::string> lines = d.log_lines();
  EXPECT_EQ(lines, std::vector<std::string>{"sync: the device list from " + a.key() +
                                            " was not taken (entry 3 is not signed by this person key)"});
  EXPECT_FALSE(sync_refusal_error(ask(d, a, msg("{\"sync\":\"hello\"}"))));
}

// A dialler whose pulled batch holds an operation its data service refuses:
// the namespace still pushes, then reports the refusal; a responder that is
// pushed such a batch answers as usual and emits sync_failed.
TEST_F(Sync, RefusedOperationsAreReportedNotLost) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  b.write("b1", "x");
  Json push = Json::object();
  push.set("sync", "push");
  push.set("ndjson", "{\"table_name\":\"contacts_person\"}\n");
  Json answer = ask(a, b, push);
  EXPECT_EQ(text_member(answer, "sync"), "applied");
  auto failed = a.events_named("sync_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].find("reason")->as_string().rfind("the data service refused 1 operation(s): ", 0), 0u);

  // The dialler's side, against a peer that serves one bad line.
  int pushes = 0;
  test_support::LoopbackConnection bad("", [&pushes](const std::string& request) -> Result<std::string> {
    std::string kind = text_member(*parse_json_text(request), "sync");
    if (kind == "push") ++pushes;
    if (kind == "hello") return std::string("{\"sync\":\"hello.ok\",\"vector\":\"\"}");
    if (kind == "pull") return std::string("{\"sync\":\"ops\",\"ndjson\":\"{\\\"table_name\\\":\\\"t\\\"}\\n\"}");
    return std::string("{\"sync\":\"applied\",\"applied\":1}");
  });
  SyncSession session;
  session.connection = &bad;
  session.clients = {b.data()};
  SessionOutcome out = run_sync_session(session);
  ASSERT_EQ(out.results.size(), 1u);
  ASSERT_TRUE(out.results[0].error);
  EXPECT_EQ(out.results[0].error->rfind("the data service refused 1 operation(s): ", 0), 0u) << *out.results[0].error;
  EXPECT_EQ(pushes, 1);  // b's own operation still went out
}

// Pushes that arrived one right after another are applied as one run: the
// first answer carries the counts, the others zeros; a refused operation
// fails the run once; anything but pushes of one namespace within one apply
// body does not join.
TEST_F(Sync, PushesAnsweredAsOneRun) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  auto op = [](int seq) {
    return "{\"columns\":{\"display_name\":\"n" + std::to_string(seq) + "\"},\"device_key\":\"" +
           std::string(64, 'e') + "\",\"hlc\":\"" + std::to_string(1000000000000LL + seq) +
           "-00000\",\"op\":\"upsert\",\"pk\":\"p" + std::to_string(seq) + "\",\"seq\":" + std::to_string(seq) +
           ",\"table_name\":\"contacts_person\"}";
  };
  auto push = [](std::string ndjson, std::string ns = "velmora") {
    Json m = Json::object();
    m.set("sync", "push");
    m.set("ns", ns);
    m.set("ndjson", std::move(ndjson));
    return m;
  };
  // The second batch has no closing line feed; the third repeats the first
  // operation and carries one the data service refuses.
  std::vector<Json> run = {push(op(1) + "\n" + op(2) + "\n"), push(op(3)),
                           push(op(1) + "\n{\"table_name\":\"contacts_person\"}\n")};
  std::vector<SyncReply> replies = answer_sync_run(a.host, b.key(), run);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(to_json_text(replies[0].answer), R"({"applied":3,"conflicts":0,"skipped":1,"sync":"applied","total":4})");
  for (size_t i : {1, 2})
    EXPECT_EQ(to_json_text(replies[i].answer), R"({"applied":0,"conflicts":0,"skipped":0,"sync":"applied","total":0})");
  EXPECT_EQ(replies[0].counts.received, 3u);
  EXPECT_NE(a.have().find("\"" + std::string(64, 'e') + "\":3"), std::string::npos) << a.have();
  auto failed = a.events_named("sync_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].find("reason")->as_string().rfind("the data service refused 1 operation(s): ", 0), 0u);

  // What joins a run.
  const std::string half(SYNC_BATCH_CAP - 1, ' ');
  Json pull = Json::object();
  pull.set("sync", "pull");
  struct Case {
    std::vector<Json> run;
    Json next;
    bool joins;
  } cases[] = {
      {{}, push(op(4)), true},
      {{}, pull, false},
      {{}, push(std::string(SYNC_PUSH_LIMIT + 1, ' ')), false},
      {{push(op(4))}, push(op(5), "velmora_other"), false},
      {{push(half + "\n"), push(half + "\n"), push(half + "\n")}, push(half + "\n"), true},
      {{push(half + "\n"), push(half + "\n"), push(half + "\n")}, push(half + "\n" + op(9)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_push_joins_run(c.run, c.next), c.joins) << c.run.size() << " " << to_json_text(c.next).substr(0, 80);
  }

  // A peer off the list is answered message by message, each refused.
  Device& stranger = device("c");
  replies = answer_sync_run(a.host, stranger.key(), {push(op(6)), push(op(7))});
  ASSERT_EQ(replies.size(), 2u);
  for (const SyncReply& r : replies) EXPECT_EQ(text_member(r.answer, "sync"), "failed");
  EXPECT_NE(a.have().find(":3"), std::string::npos) << a.have();
}

// Once a push of a round is not applied, the later pushes of that round are
// refused, one by one or as a run, so the responder never holds batches past
// a gap; other rounds, and pushes that name none, are applied as before.
TEST_F(Sync, PushesOfARoundStopAtTheFirstNotApplied) {
  Device& a = device("a");
  Device& b = device("b");
  Device& c = device("c");
  pair(a, {&b, &c});
  auto op = [](int seq) {
    return "{\"columns\":{\"display_name\":\"n" + std::to_string(seq) + "\"},\"device_key\":\"" +
           std::string(64, 'e') + "\",\"hlc\":\"" + std::to_string(1000000000000LL + seq) +
           "-00000\",\"op\":\"upsert\",\"pk\":\"p" + std::to_string(seq) + "\",\"seq\":" + std::to_string(seq) +
           ",\"table_name\":\"contacts_person\"}\n";
  };
  // A line that is not UTF-8: the data service fails the whole body (a bad
  // operation alone would only be refused in `rejected`).
  const std::string unappliable = "\xff\n";
  auto push = [](std::string ndjson, std::string round) {
    Json m = Json::object();
    m.set("sync", "push");
    m.set("ndjson", std::move(ndjson));
    if (!round.empty()) m.set("round", std::move(round));
    return m;
  };
  auto answer = [&](const Json& m) { return text_member(answer_sync_message(a.host, b.key(), m).answer, "reason"); };
  const std::string after = "an earlier batch of this push was not applied, so this one is not applied either";
  const std::string before = a.have();

  // One by one: a batch over the cap, then the round's next batch.
  EXPECT_EQ(answer(push(std::string(SYNC_PUSH_LIMIT + 1, ' '), "r1")), "that batch is larger than the 262144-byte cap");
  EXPECT_EQ(answer(push(op(1), "r1")), after);
  // As a run: a body the data service fails, then runs of the same round.
  std::vector<SyncReply> replies = answer_sync_run(a.host, b.key(), {push(op(2), "r2"), push(unappliable, "r2")});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(text_member(replies[1].answer, "sync"), "failed");
  replies = answer_sync_run(a.host, b.key(), {push(op(3), "r2"), push(op(4), "r2")});
  ASSERT_EQ(replies.size(), 2u);
  for (const SyncReply& r : replies) EXPECT_EQ(text_member(r.answer, "reason"), after);
  EXPECT_EQ(answer(push(op(5), "r1")), after);
  EXPECT_EQ(a.have(), before);

  // Another round, and a push without one, are applied; so is the same
  // round from another peer.
  EXPECT_EQ(answer(push(op(6), "r3")), "");
  EXPECT_EQ(answer(push(op(7), "")), "");
  EXPECT_EQ(text_member(answer_sync_message(a.host, c.key(), push(op(8), "r1")).answer, "sync"), "applied");
  EXPECT_NE(a.have().find("\"" + std::string(64, 'e') + "\":8"), std::string::npos) << a.have();
}

// Writes on both sides and rounds from both starters at once, from a fixed
// seed: once the writes stop, one more round each way leaves identical
// tables and positions.
TEST_F(Sync, OverlappingRoundsFromBothSidesConverge) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  std::mt19937 rng(20261217);
  for (int step = 0; step < 6; ++step) {
    for (int w = 0; w < 4; ++w) {
      Device& d = rng() % 2 ? a : b;
      std::string id = "p";
      id += std::to_string(rng() % 8);
      std::string name = "n";
      name += std::to_string(rng() % 1000);
      d.write(id, name);
    }
    std::thread from_a([&] { EXPECT_TRUE(sync_now(a.host, Json::object()).ok()); });
    std::thread from_b([&] { EXPECT_TRUE(sync_now(b.host, Json::object()).ok()); });
    from_a.join();
    from_b.join();
  }
  ASSERT_TRUE(sync_now(a.host, Json::object()).ok());
  ASSERT_TRUE(sync_now(b.host, Json::object()).ok());
  EXPECT_EQ(a.have(), b.have());
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_NE(a.rows().find("\"p"), std::string::npos);
  EXPECT_TRUE(a.events_named("sync_failed").empty());
  EXPECT_TRUE(b.events_named("sync_failed").empty());
}

// A tail of many batches, written by several devices with their clocks
// interleaved: pulls follow one another from worked-out positions and kept
// read-ahead batches, the applies gather several batches, and everything
// arrives.
// A tail of about eight batches from two writing devices, interleaved in
// time, arrives whole both ways: pulled by the dialler (responder's kept
// batches) and pushed by it (the push reads its tail as several exports).
TEST_F(Sync, ATailOfManyBatchesFromSeveralDevicesArrivesWhole) {
  for (const bool pushed : {false, true}) {
    SCOPED_TRACE(pushed ? "pushed" : "pulled");
    Device& a = device(pushed ? "a2" : "a");
    Device& b = device(pushed ? "b2" : "b");
    pair(a, {&b});
    Device& holder = pushed ? b : a;
    const std::string filler(700, 'x');
    const int total = 2400;
    std::string body;
    int64_t seqs[2] = {0, 0};
    for (int i = 0; i < total; ++i) {
      const int writer = i % 3 == 0 ? 0 : 1;
      const std::string key(64, writer ? 'f' : 'e');
      body += "{\"columns\":{\"display_name\":\"" + std::to_string(i) + filler + "\"},\"device_key\":\"" + key +
              "\",\"hlc\":\"" + std::to_string(1000000000000LL + i) + "-00000\",\"op\":\"upsert\",\"pk\":\"p" +
              std::to_string(i % 1700) + "\",\"seq\":" + std::to_string(++seqs[writer]) +
              ",\"table_name\":\"contacts_person\"}\n";
      if (body.size() > 900000 || i == total - 1) {
        Result<ApplyCounts> applied = holder.data().apply_ops(body);
        ASSERT_TRUE(applied.ok()) << applied.message();
        body.clear();
      }
    }
    a.write("a0", "from a");
    b.write("b0", "from b");
    Result<Json> r = sync_now(b.host, Json::object());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->find("received")->as_uint(), pushed ? 1u : uint64_t{total} + 1) << to_json_text(*r);
    EXPECT_EQ(r->find("sent")->as_uint(), pushed ? uint64_t{total} + 1 : 1u) << to_json_text(*r);
    EXPECT_EQ(a.have(), b.have());
    EXPECT_TRUE(a.rows() == b.rows());  // long rows: no dump
    // Written since: the next round takes only that.
    a.write("a1", "later");
    b.write("b1", "later");
    r = sync_now(b.host, Json::object());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->find("received")->as_uint(), 1u);
    EXPECT_EQ(r->find("sent")->as_uint(), 1u);
    EXPECT_TRUE(a.rows() == b.rows());  // long rows: no dump
  }
}

// A device more than 16 MiB of operations behind (each operation too large
// to share a batch) catches up round by round, 64 pulls at most each, with
// no namespace error.
TEST_F(Sync, ATailPastTheReplyCapArrivesRoundByRound) {
  Device& a = device("a");
  Device& b = device("b");
  pair(a, {&b});
  const std::string filler(150000, 'x');
  const int total = 115;
  std::string body;
  for (int i = 0; i < total; ++i) {
    body += "{\"columns\":{\"display_name\":\"" + std::to_string(i) + filler + "\"},\"device_key\":\"" +
            std::string(64, 'e') + "\",\"hlc\":\"" + std::to_string(1000000000000LL + i) +
            "-00000\",\"op\":\"upsert\",\"pk\":\"p" + std::to_string(i) + "\",\"seq\":" + std::to_string(i + 1) +
            ",\"table_name\":\"contacts_person\"}\n";
    if (i % 5 == 4) {
      Result<ApplyCounts> applied = a.data().apply_ops(body);
      ASSERT_TRUE(applied.ok()) << applied.message();
      body.clear();
    }
  }
  ASSERT_GT(total * filler.size(), DATA_REPLY_CAP);
  for (uint64_t expected : {uint64_t{MAX_PULL_ROUNDS}, uint64_t{total} - MAX_PULL_ROUNDS, uint64_t{0}}) {
    Result<Json> r = sync_now(b.host, Json::object());
    ASSERT_TRUE(r.ok()) << r.message();
    const Json& peer = r->find("namespaces")->as_array()[0].find("peers")->as_array()[0];
    EXPECT_EQ(peer.find("error"), nullptr) << to_json_text(peer);
    EXPECT_EQ(r->find("received")->as_uint(), expected);
  }
  EXPECT_EQ(a.have(), b.have());
  EXPECT_TRUE(a.rows() == b.rows());  // long rows: no dump
}

TEST(SyncPositions, ReadRaisedAndWritten) {
  struct Case {
    const char* text;
    const char* read;  // written back
  };
  const Case cases[] = {
      {"", ""},
      {"aa:3,bb:7", "aa:3,bb:7"},
      {" bb:7 , aa: +3 ,cc,dd:x,aa:4", "aa:4,bb:7"},
      {"aa:-2,bb:+-1", "aa:-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_position(parse_position(c.text)), c.read) << c.text;

  Position p = parse_position("aa:3,bb:7");
  EXPECT_TRUE(advance_position(p, "{\"device_key\":\"bb\",\"seq\":8}\r\n\n  \n{\"seq\":9,\"device_key\":\"cc\"}\n"
                                  "{\"device_key\":\"aa\",\"seq\":4,\"columns\":{\"seq\":99}}"));
  EXPECT_EQ(format_position(p), "aa:4,bb:8,cc:9");
  // Lines that do not tell their device and seq, and lines out of export
  // order (a device's seq not above what came before): the position after
  // them is unknown.
  for (const char* unreadable : {"{\"device_key\":\"aa\"}", "{\"device_key\":1,\"seq\":1}", "not json", "[1]",
                                 "{\"device_key\":\"aa\",\"seq\":1.5}", "{\"device_key\":\"bb\",\"seq\":7}",
                                 "{\"device_key\":\"bb\",\"seq\":2}",
                                 "{\"device_key\":\"cc\",\"seq\":5}\n{\"device_key\":\"cc\",\"seq\":4}"}) {
    Position q = parse_position("aa:3,bb:7");
    EXPECT_FALSE(advance_position(q, unreadable)) << unreadable;
  }
}

// Each line's device and seq as the JSON reader tells them, whatever the
// line's form: the quick reading of plain lines and the full reading of the
// rest agree with a reading of the whole value.
TEST(SyncPositions, EveryLineFormReadAsTheJsonReaderReadsIt) {
  const std::string key = "\"device_key\":\"aa\"";
  const char* lines[] = {
      "{\"device_key\":\"aa\",\"seq\":5}",
      " { \"seq\" : 5 ,\r\t\"device_key\" : \"aa\" } ",
      "{\"device_key\":\"a\\u0061\",\"seq\":5}",            // an escaped device
      "{\"device_k\\u0065y\":\"aa\",\"seq\":5}",            // an escaped key
      "{\"device_key\":\"a\\/a\",\"seq\":5}",
      "{\"device_key\":\"aa\",\"seq\":5,\"seq\":6}",         // the last of a repeated key
      "{\"device_key\":\"aa\",\"seq\":5,\"seq\":\"6\"}",
      "{\"device_key\":\"bb\",\"device_key\":\"aa\",\"seq\":5}",
      "{\"device_key\":\"aa\",\"seq\":-0}",
      "{\"device_key\":\"aa\",\"seq\":-4}",
      "{\"device_key\":\"aa\",\"seq\":05}",
      "{\"device_key\":\"aa\",\"seq\":5e0}",
      "{\"device_key\":\"aa\",\"seq\":5.0}",
      "{\"device_key\":\"aa\",\"seq\":123456789012345678}",
      "{\"device_key\":\"aa\",\"seq\":9223372036854775807}",
      "{\"device_key\":\"aa\",\"seq\":9223372036854775808}",
      "{\"device_key\":\"aa\",\"seq\":5,\"x\":1e999}",      // out of range: no JSON
      "{\"device_key\":\"aa\",\"seq\":5,\"x\":[1,{\"y\":[true,false,null,\"\\n\\\"\"]},-2.5e-3]}",
      "{\"device_key\":\"aa\",\"seq\":5,\"x\":tru}",
      "{\"device_key\":\"aa\",\"seq\":5,\"x\":\"\x01\"}",  // a control character
      "{\"device_key\":\"aa\",\"seq\":5,\"x\":\"\xC3\"}",  // not UTF-8
      "{\"device_key\":\"aa\",\"seq\":5,\"x\":\"\xC3\xA9\\q\"}",
      "{\"device_key\":\"aa\",\"seq\":5,}",
      "{\"device_key\":\"aa\",\"seq\":5} x",
      "{\"device_key\":\"aa\",\"seq\":5",
      "{\"device_key\":\"aa\",\"seq\":{\"n\":5}}",
      "{\"device_key\":[\"aa\"],\"seq\":5}",
      "[{\"device_key\":\"aa\",\"seq\":5}]",
  };
  // Nesting around the limits of both readings.
  std::vector<std::string> all(std::begin(lines), std::end(lines));
  for (int depth : {63, 64, 126, 127}) {
    all.push_back("{" + key + ",\"seq\":5,\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  }
  for (const std::string& line : all) {
    Position expected = parse_position("aa:3");
    Result<Json> whole = parse_json_text(line);
    const Json* k = whole.ok() ? whole->find("device_key") : nullptr;
    const Json* n = whole.ok() ? whole->find("seq") : nullptr;
    const bool tells = k && k->is_string() && n && n->get_i64();
    if (tells) expected[k->as_string()] = *n->get_i64();
    Position got = parse_position("aa:3");
    // A seq at or below 3 for aa is out of export order.
    const bool raised = tells && (k->as_string() != "aa" || *n->get_i64() > 3);
    EXPECT_EQ(advance_position(got, line), raised) << line;
    if (raised) {
      EXPECT_EQ(format_position(got), format_position(expected)) << line;
    }
  }
}

TEST(SyncTimer, EligibilityAtTheWindowEdges) {
  using namespace std::chrono;
  using D = std::optional<steady_clock::duration>;
  struct Case {
    D contact, synced;
    bool go;
  };
  const Case cases[] = {
      {D(), D(), false},
      {D(milliseconds(899900)), D(), true},
      {D(seconds(900)), D(), false},
      {D(seconds(1)), D(milliseconds(19900)), false},
      {D(seconds(1)), D(seconds(20)), true},
  };
  for (const Case& c : cases) EXPECT_EQ(timer_should_sync(SyncTimes{}, c.contact, c.synced), c.go);
}

}  // namespace
}  // namespace vmr::p2p
