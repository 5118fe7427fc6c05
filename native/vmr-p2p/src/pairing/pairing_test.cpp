/*
 * Runs device pairing between machines that each live on a scratch root in one process, and checks
 * the returned JSON, the exact refusal texts, the emitted events and the files left on disk.
 * Typically an owner machine makes a payload with offer(), and join() carries it through the
 * joiner's side over an in-process connection answered by the offerer's message handler. Tests
 * that must bend one step call the hello, challenge, response and finish functions directly and
 * edit the JSON in between. Offers, challenges and logs live in each Machine, so the one that made
 * an offer has to stay alive until the joins using it are done.
 */
#include <thread>

#include "pairing/pairing_test_util.h"
#include "peers/peer_book.h"
#include "vmr/identity/challenge.h"
#include "vmr/identity/wire.h"

namespace vmr::p2p {
namespace {

using identity::testing::run_python;
using testing::file_mode;
using testing::LoopbackEndpoint;
using testing::Machine;

// Machine names become directories through path(), so giving two machines the same name within one
// test would put them on the same identity files.
class Pair : public identity::testing::ScratchDir {
 protected:
  std::unique_ptr<Machine> machine(const std::string& name) { return std::make_unique<Machine>(path(name)); }

  // An owner machine with the person and itself listed.
  std::unique_ptr<Machine> owner(const std::string& name) {
    auto m = machine(name);
    auto init = identity_init(m->node, "desk", "reader");
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function that returns a value. After a failure the caller still gets a machine.
    EXPECT_TRUE(init.ok()) << init.message();
    return m;
  }

  Json offer(Machine& m, const std::string& role, uint64_t seconds = 300) {
    // This endpoint is gone when offer() returns. The offer survives because it is kept in m.node,
    // and its ticket holds only the device key, which join() resolves through an endpoint of its
    // own.
    LoopbackEndpoint ep(m);
    Json params = Json::object();
    params.set("role", role);
    params.set("seconds", Json(static_cast<unsigned long long>(seconds)));
    auto r = run_pairing_command(m.node, ep, "pair.offer", params);
    // Two layers can fail: an empty optional means the command name was not recognised, while a
    // filled one may still hold a refusal. Either way the caller gets a null Json.
    EXPECT_TRUE(r && r->ok()) << (r ? r->message() : "no command");
    return r && r->ok() ? **r : Json();
  }

  Result<Json> join(Machine& joiner, Machine& offerer, const Json& payload, const std::string& role,
                    LoopbackEndpoint* ep = nullptr) {
    LoopbackEndpoint own(joiner);
    // A caller passes its own endpoint when it needs to set before_exchange first; otherwise the
    // local one serves for this call alone.
    if (ep == nullptr) ep = &own;
    // dial_ticket looks up the key inside the ticket among the added peers, so without this line
    // the join would end in "could not connect".
    ep->add_peer(offerer);
    Json params = Json::object();
    params.set("payload", payload);
    params.set("role", role);
    // StatusAndRevoke expects this name and kind word for word in the owner's list, so a change
    // here has to be made there too.
    params.set("name", "tablet");
    params.set("kind", "phone");
    return pair_join(joiner.node, *ep, params);
  }
};

TEST_F(Pair, OwnerJoinHandsOverThePersonAndTheList) {
  auto a = owner("a");
  auto b = machine("b");
  Json payload = offer(*a, "owner");
  // The payload may come back as the text pair.offer printed.
  auto joined = join(*b, *a, Json(to_json_text(payload)), "owner");
  ASSERT_TRUE(joined.ok()) << joined.message();

  // Comparing whole JSON texts pins the exact set of fields as well as their values. Both counts
  // are 2: the owner's own row plus the one just added for b.
  Json expected = Json::object();
  expected.set("active", 2);
  expected.set("device_key", b->device_key());
  expected.set("devices", 2);
  expected.set("peer", a->device_key());
  expected.set("peer_on_list", true);
  expected.set("person", payload.find("person")->as_string());
  expected.set("role", "owner");
  EXPECT_EQ(to_json_text(*joined), to_json_text(expected));

  // The joiner's files must match the offerer's byte for byte, the list included, so rows are kept
  // as received and not written out in another form.
  EXPECT_EQ(b->file("person.key"), a->file("person.key"));
  EXPECT_EQ(b->file("person.pub"), a->file("person.pub"));
  EXPECT_EQ(b->file("devices.jsonl"), a->file("devices.jsonl"));
  EXPECT_EQ(file_mode(join_path(b->node.place().identity_dir(), "person.key")), 0600u);

  const std::string book = peer_book_path(path("b"));
  auto book_text = read_file(book);
  ASSERT_TRUE(book_text.ok());
  auto parsed = parse_json_text(*book_text);
  ASSERT_TRUE(parsed.ok());
  // Book entries are keyed by the other machine's device key, and each holds the ticket that
  // machine's endpoint hands out.
  const Json* entry = parsed->find(a->device_key());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->find("ticket")->as_string(), "ticket:" + a->device_key());
  EXPECT_EQ(book_text->back(), '\n');
  EXPECT_EQ(file_mode(book), 0600u);

  auto offered = a->events_named("paired");
  ASSERT_EQ(offered.size(), 1u);
  // Joining the field names into one string makes the test fail on an added field as well as on a
  // dropped one.
  std::string keys;
  for (const auto& [k, v] : offered[0].as_object()) keys += k + ",";
  EXPECT_EQ(keys, "device_key,devices,event,granted,kind,name,pair,peer,person,role,");
  EXPECT_EQ(offered[0].find("role")->as_string(), "offerer");
  EXPECT_EQ(offered[0].find("granted")->as_string(), "owner");
  EXPECT_EQ(offered[0].find("peer")->as_string(), b->device_key());
  auto joiner_events = b->events_named("paired");
  ASSERT_EQ(joiner_events.size(), 1u);
  // The joiner's event is the command's own result plus two fields. Its role is overwritten: the
  // result says what was granted ("owner"), the event says which side is speaking ("joiner"), and
  // granted takes over the first meaning.
  Json event = *joined;
  event.set("event", "paired");
  event.set("granted", "owner");
  event.set("role", "joiner");
  EXPECT_EQ(to_json_text(joiner_events[0]), to_json_text(event));
}

TEST_F(Pair, MemberJoinGetsTheListButNoPersonKey) {
  auto a = owner("a");
  auto b = machine("b");
  // An owner offer may be taken up with the lesser role. The opposite, asking for owner on a
  // member offer, is refused in the response and payload tests below.
  auto joined = join(*b, *a, offer(*a, "owner"), "member");
  ASSERT_TRUE(joined.ok()) << joined.message();
  EXPECT_EQ(joined->find("role")->as_string(), "member");
  EXPECT_EQ(b->file("person.key"), "<missing>");
  EXPECT_EQ(b->file("devices.jsonl"), a->file("devices.jsonl"));
  // The padding shows that the lookup trims whitespace around the key before comparing.
  EXPECT_TRUE(is_peer_on_list(a->node.place(), "  " + b->device_key() + "\t"));
}

// Two joins in flight at once on one machine, an owner and a member, each
// answering its challenge before either finishes: each keeps its own nonce
// and ephemeral key, so the owner opens its key and the member stays member.
TEST_F(Pair, OverlappingOwnerAndMemberJoinsKeepTheirOwnState) {
  auto a = owner("a");
  auto b = machine("b");
  Json owner_offer = offer(*a, "owner");
  Json member_offer = offer(*a, "member");
  // Two roots would be two machines; overlapping joins of one machine are the
  // case, so both run on b (the second join re-lists the same device).
  std::barrier both_answered(2);
  auto run = [&](const Json& payload, const std::string& role, Result<Json>* out) {
    LoopbackEndpoint ep(*b);
    // Exchange 1 carries the hello and exchange 2 the response. Waiting before the second means
    // both joins already hold their challenge and have built their answer. The barrier needs two
    // arrivals, so neither thread goes on until both have come this far.
    ep.before_exchange = [&](int n) {
      if (n == 2) both_answered.arrive_and_wait();
    };
    *out = join(*b, *a, payload, role, &ep);
  };
  // The starting errors make a result that was never stored show up as "not run" in the
  // assertions.
  Result<Json> owner_result = make_error("not run"), member_result = make_error("not run");
  // std::thread copies the payload and role, and each thread writes only its own Result. The main
  // thread reads them after both join() calls, so no lock is needed.
  std::thread t1(run, owner_offer, "owner", &owner_result);
  std::thread t2(run, member_offer, "member", &member_result);
  t1.join();
  t2.join();
  ASSERT_TRUE(owner_result.ok()) << owner_result.message();
  ASSERT_TRUE(member_result.ok()) << member_result.message();
  EXPECT_EQ(b->file("person.key"), a->file("person.key"));
  EXPECT_EQ(b->file("devices.jsonl"), a->file("devices.jsonl"));
}

TEST_F(Pair, OfferParamsAndRefusals) {
  auto a = owner("a");
  LoopbackEndpoint ep(*a);
  // Lifetimes are in milliseconds while the parameter is in seconds. 7200 is cut to the one hour
  // maximum, 3600000; a negative, fractional or text value falls back to the default of 300
  // seconds, 300000; 60 is taken as given and becomes 60000.
  struct Case {
    const char* params;
    uint64_t lifetime_ms;
  } cases[] = {
      {R"({"seconds":7200})", 3600000}, {R"({"seconds":-5})", 300000}, {R"({"seconds":1.5})", 300000},
      {R"({"seconds":"60"})", 300000},  {R"({"seconds":60})", 60000},  {R"({})", 300000},
  };
  for (const auto& c : cases) {
    // The clock is read on both sides of the command, so the expiry can be bounded without a
    // tolerance. If a 60 second offer is made between 1000 and 1003 ms, it must expire between
    // 61000 and 61003.
    const uint64_t before = unix_ms_now();
    auto r = run_pairing_command(a->node, ep, "pair.offer", *parse_json_text(c.params));
    ASSERT_TRUE(r && r->ok()) << c.params;
    std::string keys;
    for (const auto& [k, v] : (*r)->as_object()) keys += k + ",";
    EXPECT_EQ(keys, "code,endpoint_id,expires,person,role,self_listed,ticket,v,");
    const std::string code = (*r)->find("code")->as_string();
    // The code is eight characters from the URL-safe base64 alphabet, with no padding sign.
    EXPECT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const uint64_t expires = (*r)->find("expires")->as_uint();
    EXPECT_GE(expires, before + c.lifetime_ms) << c.params;
    EXPECT_LE(expires, unix_ms_now() + c.lifetime_ms) << c.params;
  }

  // Roles are matched with case, so "Owner" is an unknown role and not another spelling of owner.
  auto bad_role = run_pairing_command(a->node, ep, "pair.offer", *parse_json_text(R"({"role":"Owner"})"));
  EXPECT_EQ(bad_role->message(), "role must be `member` or `owner`, not \"Owner\"");
  auto m = machine("m");
  LoopbackEndpoint mep(*m);
  // The kind is invalid as well, yet the missing person key is what gets reported: that check
  // comes first, and the machine is not put on a list by the failed call.
  auto no_key = run_pairing_command(m->node, mep, "pair.offer", *parse_json_text(R"({"kind":"laptop"})"));
  EXPECT_EQ(no_key->message(),
            "this machine holds no person key — run `vmr-identity init` here, or pair INTO a person from the machine "
            "that has one");
  EXPECT_FALSE(path_exists(m->node.place().identity_dir() + "/devices.jsonl"));

  // A zero lifetime is refused at the hello.
  auto b = machine("b");
  // offer() expects success, so zero is a valid lifetime here and is not replaced by the default
  // the way a negative value is.
  auto expired = join(*b, *a, offer(*a, "member", 0), "member");
  EXPECT_EQ(expired.message(), "that code has expired");
}

// The offering side's refusals, each answered as a failure with one log
// line and one pair_failed event naming the peer.
TEST_F(Pair, HelloRefusals) {
  auto a = owner("a");
  auto b = machine("b");
  Json payload = offer(*a, "member");
  Json wrong = payload;
  // Only the code is changed. The ticket still leads to a, so the connection is made and the
  // refusal comes from the offering side.
  wrong.set("code", "AAAAAAAA");
  EXPECT_EQ(join(*b, *a, wrong, "member").message(), "no such pairing code");
  ASSERT_TRUE(join(*b, *a, payload, "member").ok());
  auto used = join(*b, *a, payload, "member");
  EXPECT_EQ(used.message(), "that code has already been used");

  auto failed = a->events_named("pair_failed");
  // Three joins ran, but the one in the middle succeeded, so only the wrong code and the reused
  // code are counted.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(to_json_text(failed[1]), R"({"event":"pair_failed","peer":")" + b->device_key() +
                                         R"(","reason":"that code has already been used","role":"offerer"})");
  EXPECT_EQ(a->logs.back(), "pair_failed " + b->device_key() + ": that code has already been used");
  ASSERT_EQ(b->events_named("pair_failed").size(), 2u);
  // Unlike the offerer's event, the joiner's carries no peer field.
  EXPECT_EQ(to_json_text(b->events_named("pair_failed")[1]),
            R"({"event":"pair_failed","reason":"that code has already been used","role":"joiner"})");

  // A revoked device is refused; the offer stays usable by another device.
  ASSERT_TRUE(identity_revoke(a->node, b->device_key())->find("revoked")->as_bool());
  Json fresh = offer(*a, "member");
  EXPECT_EQ(join(*b, *a, fresh, "member").message(), "that device was revoked");
  auto c = machine("c");
  EXPECT_TRUE(join(*c, *a, fresh, "member").ok());

  // In the hello cases the code "x" matches no offer, yet the answer is about the device key, so
  // the key is checked before the code. A key that is a number counts as an absent one, hence 0
  // bytes.
  struct Case {
    const char* hello;
    const char* reason;
  } cases[] = {
      {R"({"pair":"hello","code":"x"})", "device_key is 0 bytes, expected 32"},
      {R"({"pair":"hello","code":"x","device_key":7})", "device_key is 0 bytes, expected 32"},
      {R"({"pair":"hello","code":"x","device_key":"zz"})", "device_key is not hex: "},
      {R"({"pair":"respond","nonce":"nope"})", "that challenge was not issued here"},
      {R"({"pair":"ok"})", "that is not a pairing message"},
  };
  for (const auto& k : cases) {
    // handle_pair_message turns a refusal into a message with pair set to "failed", ready to send
    // back, where answer_pair_message returns an error.
    Json answer = handle_pair_message(a->node, "peer", *parse_json_text(k.hello));
    EXPECT_EQ(answer.find("pair")->as_string(), "failed");
    // rfind with position 0 tests for a prefix. The "not hex" reason goes on with details that the
    // table leaves out.
    EXPECT_EQ(answer.find("reason")->as_string().rfind(k.reason, 0), 0u) << answer.find("reason")->as_string();
  }
}

// A challenged offer answered badly stays challenged; the nonce is spent by
// the first response that gets past the checks, and only one of two
// responses carrying it lists a device.
TEST_F(Pair, ResponseRefusalsAndOneListingPerChallenge) {
  auto a = owner("a");
  auto b = machine("b");
  const std::string bk = b->device_key();
  // Plays the first exchange as b and returns the offerer's challenge, leaving the response to the
  // test. Each call needs a fresh offer, since the challenge belongs to the code in the payload.
  auto challenge_for = [&](const Json& payload) {
    auto hello = make_join_hello(b->node, payload, "tablet", "phone", "member");
    EXPECT_TRUE(hello.ok());
    return *answer_pair_message(a->node, *hello, bk);
  };
  Json challenge = challenge_for(offer(*a, "member"));
  // b answers as an owner although the offer grants member. The joiner's step lets this through,
  // so the refusal in the first, unedited case comes from the offerer.
  auto owner_answer = answer_pair_challenge(b->node, challenge, "tablet", "phone", "owner");
  ASSERT_TRUE(owner_answer.ok());
  struct Case {
    std::function<void(Json&)> edit;
    std::string peer;
    const char* reason;
  } cases[] = {
      {[](Json&) {}, bk,
       "that pairing code grants `member` — offer `owner` from this machine to hand over the person key"},
      {[](Json& r) { r.set("role", "Owner"); }, bk, "role must be `member` or `owner`, not \"Owner\""},
      {[](Json& r) { r.set("role", "member"); r.set("response", "signed"); }, bk,
       "invalid type: string \"signed\", expected struct Response"},
      {[](Json& r) { r.set("role", "member"); r.as_object().erase("response"); }, bk, "no response in that message"},
      {[](Json& r) { r.set("role", "member"); r.set("kind", "laptop"); }, bk,
       "kind must be phone|reader|kivo, not \"laptop\""},
      {[](Json& r) { r.set("role", "member"); }, a->device_key(),
       "the key this device proved is not the one it connected with — it would be listed under a key it does not "
       "talk with"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so changes do not pile up. All six carry the same nonce, and a
    // refusal that spent it would turn the next reason into "that challenge was not issued here".
    Json response = owner_answer->response;
    c.edit(response);
    auto r = answer_pair_message(a->node, response, c.peer);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.message(), c.reason);
  }
  // Still challenged: a member answer with the owner's epk bound is accepted.
  Json member = owner_answer->response;
  member.set("role", "member");
  auto ok = answer_pair_message(a->node, member, bk);
  ASSERT_TRUE(ok.ok()) << ok.message();
  // A member's result still has the secret field, but it is null; only an owner's carries the
  // person key.
  EXPECT_TRUE(ok->find("secret")->is_null());
  EXPECT_EQ(answer_pair_message(a->node, member, bk).message(), "that challenge was not issued here");

  // Two devices racing with one nonce: one is listed, the other refused.
  for (int round = 0; round < 10; ++round) {
    auto c = machine(std::to_string(round) + "c");
    auto d = machine(std::to_string(round) + "d");
    // The challenge was given in reply to b's hello, yet c or d can answer it, each with its own
    // key and connecting under that key. What they compete for is the nonce.
    Json ch = challenge_for(offer(*a, "member"));
    auto rc = answer_pair_challenge(c->node, ch, "c", "reader", "member");
    auto rd = answer_pair_challenge(d->node, ch, "d", "reader", "member");
    Result<Json> out_c = make_error(""), out_d = make_error("");
    std::thread t1([&] { out_c = answer_pair_message(a->node, rc->response, c->device_key()); });
    std::thread t2([&] { out_d = answer_pair_message(a->node, rd->response, d->device_key()); });
    t1.join();
    t2.join();
    // Two bools that differ mean exactly one success. The sum below checks the same on the list
    // itself, so a refused device cannot have been listed on the way.
    EXPECT_NE(out_c.ok(), out_d.ok());
    EXPECT_EQ(is_peer_on_list(a->node.place(), c->device_key()) + is_peer_on_list(a->node.place(), d->device_key()), 1);
  }
}

TEST_F(Pair, TenWrongCodesWithdrawEveryOffer) {
  auto a = owner("a");
  auto b = machine("b");
  Json first = offer(*a, "member");
  Json wrong = first;
  wrong.set("code", "AAAAAAAA");
  for (int i = 0; i < 9; ++i) ASSERT_EQ(join(*b, *a, wrong, "member").message(), "no such pairing code");
  Json second = offer(*a, "member");  // counting starts again
  // Eighteen wrong codes have now been sent in all, but only nine since the second offer, so the
  // offers are still live.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(join(*b, *a, wrong, "member").message(), "no such pairing code");
  EXPECT_TRUE(has_live_offers(a->node));
  // The tenth wrong code gets the same reply as the others; the withdrawal shows only in the
  // offerer's log and in its live offers.
  EXPECT_EQ(join(*b, *a, wrong, "member").message(), "no such pairing code");
  EXPECT_NE(std::find(a->logs.begin(), a->logs.end(), "pair: 10 wrong codes — every live offer withdrawn"),
            a->logs.end());
  EXPECT_FALSE(has_live_offers(a->node));
  // This payload carries a correct code, but its offer was withdrawn along with the rest, so it
  // now fails like an unknown one.
  EXPECT_EQ(join(*b, *a, second, "member").message(), "no such pairing code");
  EXPECT_EQ(b->file("person.pub"), "<missing>");
}

// A list the offerer cannot send back lists nobody: the join fails and the
// offerer's devices.jsonl stays byte for byte as it was, retry after retry.
TEST_F(Pair, AListTooLongToSendBackListsNobody) {
  // In the first case each row holds a 900 byte name, 64 hex digits of key and 128 of signature,
  // 1092 bytes before any field names. A thousand rows come to at least 1,092,000 bytes, above the
  // limit of 1,048,576.
  struct Case {
    size_t rows;
    size_t name_bytes;
    const char* reason_start;
  } cases[] = {
      // Long names: the answer passes the 1 MiB a peer reads at ~900 rows.
      {1000, 900, "device list is too long to send: the answer would be "},
      // Short names at the row cap: one more row would be one too many.
      {DEVICE_LIST_ROW_CAP, 4, "device list is too long to send"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string number = std::to_string(n++);
    auto a = owner("a" + number);
    auto b = machine("b" + number);
    {
      // The list is read and replaced under one lock. The inner scope releases it before the joins
      // below work on the same file.
      auto lock = identity::DeviceListLock::acquire(a->node.place().devices_path());
      ASSERT_TRUE(lock.ok());
      // The filler rows are signed with the owner's real person key, so the joins fail on length
      // and not on a bad signature.
      auto person = identity::load_person_key(a->node.place().identity_dir());
      ASSERT_TRUE(person.ok());
      std::vector<identity::Entry> entries = identity::read_entries(lock->path()).value();
      // The list already holds the owner's row, so the loop adds c.rows - 1 more and the joiner
      // would be row c.rows + 1.
      while (entries.size() < c.rows) {
        identity::Entry e;
        // Sequence numbers start at 1 and have no gaps: with one row present, the next gets 2.
        e.seq = entries.size() + 1;
        identity::Seed seed{};
        // The low 16 bits of seq go into two seed bytes, so each row gets a different key. For seq
        // 300, which is 0x012c, the bytes are 0x2c and 0x01.
        seed[0] = static_cast<uint8_t>(e.seq);
        seed[1] = static_cast<uint8_t>(e.seq >> 8);
        seed[31] = 0x5a;
        e.device_key = identity::to_hex(identity::SigningKey(seed).public_key());
        e.name = std::string(c.name_bytes, 'n');
        e.hlc = "1700000000000-" + std::to_string(e.seq);
        // Signing comes last because the signed text is built from the fields set above; a later
        // change to one of them would make the row invalid.
        e.sig = identity::to_hex(person->key.sign(identity::entry_signing_text(e)));
        entries.push_back(std::move(e));
      }
      ASSERT_TRUE(identity::replace_device_list(*lock, entries).ok());
    }
    const std::string before = a->file("devices.jsonl");
    // The second attempt, with a new offer, shows that the first left nothing behind that would
    // change the outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto joined = join(*b, *a, offer(*a, "member"), "member");
      ASSERT_FALSE(joined.ok()) << c.rows;
      EXPECT_EQ(joined.message().rfind(c.reason_start, 0), 0u) << joined.message();
      const std::string after = a->file("devices.jsonl");
      EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), static_cast<long>(c.rows));
      // EXPECT_EQ would print both texts on a mismatch, and they can be about a megabyte each. The
      // newline count above gives a readable hint first.
      EXPECT_TRUE(after == before) << c.rows;
      EXPECT_FALSE(is_peer_on_list(a->node.place(), b->device_key()));
    }
    EXPECT_TRUE(a->events_named("paired").empty());
    EXPECT_EQ(a->events_named("pair_failed").size(), 2u);
    EXPECT_EQ(b->file("devices.jsonl"), "<missing>");
  }
}

// What the joining side checks in the result before it writes anything.
TEST_F(Pair, JoinerRefusesBadResultsAndWritesNothing) {
  auto a = owner("a");
  auto b = machine("b");
  Json payload = offer(*a, "owner");
  // Capture a genuine owner result for b, then replay edited copies of it.
  auto hello = make_join_hello(b->node, payload, "tablet", "phone", "owner");
  Json challenge = *answer_pair_message(a->node, *hello, b->device_key());
  auto answer = answer_pair_challenge(b->node, challenge, "tablet", "phone", "owner");
  Json result = *answer_pair_message(a->node, answer->response, b->device_key());

  Json long_list = result;
  // The genuine result has two rows, so 4095 more make 4097. The repeated rows would also break
  // the sequence, so the reason given shows that length is checked before the rows.
  for (int i = 0; i < 4095; ++i) long_list.find("devices")->push_back(result.find("devices")->as_array()[0]);
  Json bad_sig = result;
  std::string& sig = bad_sig.find("devices")->as_array()[1].find("sig")->as_string();
  // One hex digit is swapped for another, so the signature still decodes and only its verification
  // fails.
  sig[0] = sig[0] == '0' ? '1' : '0';
  Json cut = result;
  // With the first row gone, the row with seq 2 stands in position 1, which is what the expected
  // message reports.
  cut.find("devices")->as_array().erase(cut.find("devices")->as_array().begin());
  Json other_person = result;
  other_person.set("person", std::string(64, 'a'));
  Json no_secret = result;
  no_secret.set("secret", nullptr);
  Json without_me = result;
  // b's row is the last one. What is left is a properly signed and numbered list, so only the
  // check for the joiner's own key can refuse it.
  without_me.find("devices")->as_array().pop_back();
  Json upper = result;
  std::string up = upper.find("person")->as_string();
  // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char.
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.set("person", up);

  struct Case {
    const Json* result;
    const char* reason;
  } cases[] = {
      {&long_list, "that device list is implausibly long (4097 entries)"},
      {&bad_sig, "entry 2 is not signed by this person key"},
      {&cut, "entry 1 has seq 2, expected 1: the list was cut or reordered"},
      {&other_person, "the other side answered for a different person than the code named"},
      {&no_secret, "this join asked to be an owner, but the other machine handed over no person key"},
      {&without_me, "the list that came back does not carry this device: that device is not on this person's list"},
  };
  for (const auto& c : cases) {
    auto r = finish_join(b->node, payload, *c.result, answer->pending);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.message(), c.reason);
    // Checked after each case, since a refusal that wrote files would also leave b with a person
    // and change what the later cases test.
    EXPECT_FALSE(path_exists(b->node.place().identity_dir() + "/person.pub"));
  }
  // A person differing only in letter case is the same person.
  ASSERT_TRUE(finish_join(b->node, payload, upper, answer->pending).ok());
  EXPECT_EQ(b->file("person.key"), a->file("person.key"));

  // b now holds a's first two rows; a local list longer than the received
  // one is older, while a received list that extends it replaces it.
  const std::string before = b->file("devices.jsonl");
  auto c = machine("c");
  ASSERT_TRUE(join(*c, *a, offer(*a, "member"), "member").ok());
  // Everything but the devices comes from the captured result, so the person and secret still fit
  // b's pending state while the list is a's current one.
  Json three = result;
  auto a_rows = read_raw_device_list(a->node.place().devices_path());
  three.set("devices", Json(*a_rows));  // a, b, c: b's two rows are its prefix
  // The local file now has five rows, a's three followed by b's two, against three received, so
  // the incoming list counts as the older one.
  ASSERT_TRUE(write_file_atomic(b->node.place().devices_path(), a->file("devices.jsonl") + before, 0600).ok());
  EXPECT_EQ(finish_join(b->node, payload, three, answer->pending).message(),
            "that list is older than the one this computer has");
  ASSERT_TRUE(write_file_atomic(b->node.place().devices_path(), before, 0600).ok());
  EXPECT_TRUE(finish_join(b->node, payload, three, answer->pending).ok());
  EXPECT_EQ(b->file("devices.jsonl"), a->file("devices.jsonl"));
  // Another person's code on a machine that already has a person.
  auto other = owner("other");
  auto foreign = join(*b, *other, offer(*other, "member"), "member");
  EXPECT_EQ(foreign.message(), "this computer already belongs to another person");
  EXPECT_EQ(b->file("devices.jsonl"), a->file("devices.jsonl"));
}

TEST_F(Pair, JoinPayloadErrorsEmitNoEvent) {
  auto b = machine("b");
  LoopbackEndpoint ep(*b);
  // The event flag is false only where no payload object could be read: absent, of the wrong type,
  // or text that is not JSON. Later refusals emit one pair_failed even though no connection was
  // made. The ticket is checked last, so payloads without one can still test role, kind, code,
  // person and expiry.
  struct Case {
    const char* params;
    const char* message;
    bool event;
  } cases[] = {
      {R"({})", "pair.join needs a payload from the other machine's pair.offer", false},
      {R"({"payload":5})", "pair.join needs a payload from the other machine's pair.offer", false},
      {R"({"payload":"{not json"})", "that pairing payload is not the JSON `pair.offer` printed", false},
      {R"({"payload":{"code":"x","person":"p","role":"member"},"role":"owner"})",
       "that pairing code grants `member` — ask the other machine for an `owner` offer", true},
      {R"({"payload":{"code":"x","person":"p"},"role":"Owner"})", "role must be `member` or `owner`, not \"Owner\"",
       true},
      {R"({"payload":{"code":"x","person":"p"},"kind":"laptop"})", "kind must be phone|reader|kivo, not \"laptop\"",
       true},
      {R"({"payload":{"person":"p"}})", "that pairing payload carries no code", true},
      {R"({"payload":{"code":"x"}})", "that pairing payload names no person", true},
      {R"({"payload":{"code":"x","person":"p","expires":1}})", "that code has expired", true},
      {R"({"payload":{"code":"x","person":"p"}})", "that pairing payload carries no ticket", true},
      {R"({"payload":{"code":"x","person":"p","ticket":"zz"}})", "that ticket does not decode", true},
  };
  for (const auto& c : cases) {
    // All cases share one machine and its events pile up, so each case compares with the count
    // taken just before it.
    const size_t before = b->events_named("pair_failed").size();
    auto r = run_pairing_command(b->node, ep, "pair.join", *parse_json_text(c.params));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok() ? std::string("ok") : r->message(), c.message) << c.params;
    EXPECT_EQ(b->events_named("pair_failed").size(), before + (c.event ? 1 : 0)) << c.params;
  }
  EXPECT_FALSE(path_exists(b->node.place().identity_dir() + "/person.pub"));
}

TEST_F(Pair, IdentityInitAgreesWithIndependentCrypto) {
  auto a = machine("a");
  // The temporary endpoint lives until the end of this full expression, which covers the call that
  // uses it.
  auto init = run_pairing_command(a->node, *std::make_unique<LoopbackEndpoint>(*a), "identity.init",
                                  *parse_json_text("{}"));
  ASSERT_TRUE(init && init->ok()) << init->message();
  const Json& r = **init;
  EXPECT_TRUE(r.find("listed")->as_bool());
  const std::string person = r.find("person")->as_string();
  const std::string words = r.find("words")->as_string();
  const std::string dir = a->node.place().identity_dir();
  EXPECT_EQ(file_mode(dir + "/person.key"), 0600u);

  // The phrase is BIP39; its seed gives the person key in person.key and the
  // person id; every row of devices.jsonl verifies against person.pub.
  std::string out = run_python(
      "import hmac, hashlib, json\n"
      "from mnemonic import Mnemonic\n"
      "from nacl.signing import SigningKey, VerifyKey\n"
      "m = Mnemonic('english'); words = '" + words + "'\n"
      "seed = hmac.new(b'velmora person key v1', m.to_seed(words, ''), hashlib.sha512).digest()[:32]\n"
      "print(m.check(words), len(words.split()))\n"
      "print(SigningKey(seed).verify_key.encode().hex())\n"
      "print(open('" + dir + "/person.key', 'rb').read() == seed)\n"
      "vk = VerifyKey(bytes.fromhex(open('" + dir + "/person.pub').read().strip()))\n"
      "for line in open('" + dir + "/devices.jsonl'):\n"
      "  e = json.loads(line)\n"
      "  name = e['name'].encode()\n"
      "  text = b'\\n'.join([b'velmora device entry v1', e['op'].encode(), e['device_key'].encode(),\n"
      "                      e['kind'].encode(), str(len(name)).encode() + b':' + name, e['hlc'].encode(),\n"
      "                      str(e['seq']).encode()])\n"
      "  vk.verify(text, bytes.fromhex(e['sig']))\n"
      "  print(e['op'], e['device_key'], e['name'], e['kind'])\n");
  // In order: the phrase is valid and has 24 words, the key derived from it is the person id,
  // person.key holds the derived seed, and the list has one row. "this machine" and "reader" are
  // the defaults, as the command was given no name or kind.
  EXPECT_EQ(out, "True 24\n" + person + "\nTrue\nadd " + a->device_key() + " this machine reader");

  auto again = identity_init(a->node, "desk", "reader");
  EXPECT_EQ(again.message(), "this machine already belongs to a person");
  auto b = machine("b");
  EXPECT_EQ(identity_init(b->node, "desk", "laptop").message(), "kind must be phone|reader|kivo, not \"laptop\"");
  // The bad kind is refused before even the identity directory is created.
  EXPECT_FALSE(path_exists(b->node.place().identity_dir()));
}

// A devices.jsonl left behind that the new person key cannot verify: init
// fails with the replay's message before any person file is written, so no
// phrase is lost and a later init can still run.
TEST_F(Pair, IdentityInitWritesNothingWhenTheListCannotBeKept) {
  // This list is signed by a's person key, so no key that b creates can verify its first row.
  auto a = owner("a");
  auto b = machine("b");
  const std::string dir = b->node.place().identity_dir();
  ASSERT_TRUE(create_dirs(dir, 0700).ok());
  ASSERT_TRUE(write_file_atomic(dir + "/devices.jsonl", a->file("devices.jsonl"), 0600).ok());
  EXPECT_EQ(identity_init(b->node, "desk", "reader").message(), "entry 1 is not signed by this person key");
  EXPECT_FALSE(path_exists(dir + "/person.key"));
  EXPECT_FALSE(path_exists(dir + "/person.pub"));
  ASSERT_EQ(::unlink((dir + "/devices.jsonl").c_str()), 0);
  EXPECT_TRUE(identity_init(b->node, "desk", "reader").ok());
}

TEST_F(Pair, StatusAndRevoke) {
  auto fresh = machine("fresh");
  auto st = identity_status(fresh->node);
  ASSERT_TRUE(st.ok());
  // Status works on a machine without a person: a missing list counts as zero devices, person is
  // null and role reads "member" although the device is on no list.
  EXPECT_EQ(to_json_text(*st), R"({"active":0,"can_offer":false,"can_read_mailbox":false,"device_key":")" +
                                   fresh->device_key() +
                                   R"(","devices":0,"has_person_key":false,"mine":[],"on_list":false,"person":null,)"
                                   R"("revoked":0,"role":"member","root":")" + path("fresh") + R"("})");

  auto a = owner("a");
  auto b = machine("b");
  auto c = machine("c");
  ASSERT_TRUE(join(*b, *a, offer(*a, "member"), "member").ok());
  ASSERT_TRUE(join(*c, *a, offer(*a, "member"), "member").ok());

  EXPECT_EQ(identity_revoke(b->node, a->device_key()).message(), "only your main computer can remove one of your devices");
  std::string self = a->device_key();
  for (auto& ch : self) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The key is trimmed and compared without regard to case before the self check, so another
  // spelling of its own key does not let a machine remove itself.
  EXPECT_EQ(identity_revoke(a->node, "  " + self + " ").message(), "this computer cannot remove itself");
  std::string upper_c = c->device_key();
  for (auto& ch : upper_c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto revoked = identity_revoke(a->node, " " + upper_c + "\n");
  ASSERT_TRUE(revoked.ok()) << revoked.message();
  EXPECT_EQ(to_json_text(*revoked), R"({"device_key":")" + c->device_key() + R"(","revoked":true})");
  // Revoking a device that is already revoked, an empty key or text that is no key is not an
  // error: the call succeeds with revoked set to false.
  EXPECT_FALSE(identity_revoke(a->node, c->device_key())->find("revoked")->as_bool());
  EXPECT_EQ(to_json_text(*identity_revoke(a->node, "")), R"({"device_key":"","revoked":false})");
  EXPECT_FALSE(identity_revoke(a->node, "not a key")->find("revoked")->as_bool());
  EXPECT_FALSE(is_peer_on_list(a->node.place(), c->device_key()));

  st = identity_status(a->node);
  ASSERT_TRUE(st.ok());
  // Revocation does not take a device out of the total: 3 devices are 2 active and 1 revoked. The
  // mine array leaves the revoked one out.
  EXPECT_EQ(st->find("devices")->as_uint(), 3u);
  EXPECT_EQ(st->find("active")->as_uint(), 2u);
  EXPECT_EQ(st->find("revoked")->as_uint(), 1u);
  EXPECT_EQ(to_json_text(*st->find("mine")), R"([{"device_key":")" + a->device_key() +
                                                 R"(","kind":"reader","name":"desk"},{"device_key":")" +
                                                 b->device_key() + R"(","kind":"phone","name":"tablet"}])");
  EXPECT_TRUE(st->find("on_list")->as_bool());
  EXPECT_EQ(st->find("role")->as_string(), "owner");
}

TEST_F(Pair, SelfListingOnOffer) {
  // An owner not on its own list lists itself first, even when the offer
  // then fails; one that was revoked cannot offer.
  auto a = owner("a");
  // Deleting only the list leaves the person key in place, which gives an owner that is missing
  // from its own list.
  ASSERT_EQ(::unlink(a->node.place().devices_path().c_str()), 0);
  LoopbackEndpoint aep(*a);
  auto refused = run_pairing_command(a->node, aep, "pair.offer", *parse_json_text(R"({"role":"admin"})"));
  EXPECT_EQ(refused->message(), "role must be `member` or `owner`, not \"admin\"");
  EXPECT_TRUE(is_peer_on_list(a->node.place(), a->device_key()));
  auto again = run_pairing_command(a->node, aep, "pair.offer", Json::object());
  ASSERT_TRUE(again->ok());
  // The refused call above already added the row, so this offer had nothing to list and reports
  // false.
  EXPECT_FALSE((*again)->find("self_listed")->as_bool());

  auto b = machine("b");
  ASSERT_TRUE(join(*b, *a, offer(*a, "owner"), "owner").ok());
  auto listed = ensure_self_listed(b->node, "x", "laptop");  // already listed: the kind is not read
  ASSERT_TRUE(listed.ok()) << listed.message();
  // The returned value tells whether a row was added, not whether the device is on the list.
  EXPECT_FALSE(*listed);
  ASSERT_TRUE(identity_revoke(a->node, b->device_key())->find("revoked")->as_bool());
  // b learns the new list by copying a's; it is then revoked there.
  ASSERT_TRUE(write_file_atomic(b->node.place().devices_path(), a->file("devices.jsonl"), 0600).ok());
  LoopbackEndpoint ep(*b);
  auto r = run_pairing_command(b->node, ep, "pair.offer", Json::object());
  // b still holds the person key from its owner join, but a revoked row outweighs that, and the
  // offer does not list the machine again.
  EXPECT_EQ(r->message(), "this machine was revoked from the person's list — it cannot offer");
}

TEST(PairMessages, RawDeviceListRows) {
  test_support::TempDir tmp("vmr-rows");
  const std::string p = tmp.path("devices.jsonl");
  // Mixes CRLF and LF endings, an empty line, a line of spaces and a last row with no newline. An
  // array and a number are accepted too: this reader parses each row as JSON without looking at
  // its fields.
  ASSERT_TRUE(write_file_atomic(p, "{\"a\":1}\r\n\n  \n[2]\r\n3", 0600).ok());
  auto rows = read_raw_device_list(p);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(to_json_text(Json(*rows)), R"([{"a":1},[2],3])");
  std::string many;
  // Each row is followed by an empty line, so the file has twice as many lines as the cap and
  // still passes: only rows with content are counted.
  for (size_t i = 0; i < DEVICE_LIST_ROW_CAP; ++i) many += "{}\n\n";
  ASSERT_TRUE(write_file_atomic(p, many, 0600).ok());
  EXPECT_EQ(read_raw_device_list(p)->size(), DEVICE_LIST_ROW_CAP);
  // One more row, even without a newline at the end, goes over the cap, and the whole read fails
  // instead of returning a shortened list.
  ASSERT_TRUE(write_file_atomic(p, many + "{}", 0600).ok());
  EXPECT_EQ(read_raw_device_list(p).message(), "device list is too long to send");
}

}  // namespace
}  // namespace vmr::p2p
