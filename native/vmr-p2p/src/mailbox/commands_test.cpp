// The four commands end to end: two roots with real data services, a
// directory mailbox, moto over TLS and a server that answers 412 to puts.
#include "mailbox/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "data_client/test_service.h"
#include "mailbox/config.h"
#include "mailbox/keys.h"
#include "s3/s3_store.h"
#include "s3/test_support.h"
#include "vmr/common/files.h"
#include "vmr/identity/keys.h"

namespace vmr::mailbox {
namespace {

using p2p::testing::DataServiceProcess;

// One simulated device: its own root, a data service on it, and a context whose callbacks record
// what the commands report. The callbacks capture `this`, so a Device has to stay where it was
// built.
struct Device {
  explicit Device(bool person_key = true) : data(root) {
    if (person_key) {
      identity::Seed seed{};
      // The seed is the same for every Device that gets a key, so two of them act as devices of
      // one person and can read each other's mailbox objects.
      seed.fill(5);
      EXPECT_TRUE(identity::write_person_key_files(identity::identity_dir(root),
                                                   identity::PersonKey{identity::SigningKey(seed)}).ok());
    }
    ctx.root = root;
    ctx.records_root = root;
    ctx.device_key_hex = std::string(64, 'a');
    ctx.emit = [this](const Json& e) { events.push_back(to_json_text(e)); };
    ctx.set_counters = [this](bool on, uint64_t, uint64_t) { mailbox_on = on; };
  }
  // The destructor body runs before the members are destroyed, so the service is stopped while its
  // directory, owned by tmp, still exists.
  ~Device() { data.stop(); }
  Result<Json> run(const std::string& method, const std::string& params = "{}", const std::string& ns = "velmora") {
    // Clearing first means `events` holds just what the latest command emitted. `params` must be
    // valid JSON, because the parse result is dereferenced unchecked.
    events.clear();
    return run_mailbox_command(ctx, ns, method, *parse_json_text(params));
  }
  // A failed ASSERT in here returns from this helper alone; the calling test is marked failed but
  // carries on.
  void write_record(const std::string& id, const std::string& name) {
    auto r = data.client().request("POST", "/ns/velmora/records/contacts_person",
                                   "{\"id\":\"" + id + "\",\"columns\":{\"display_name\":\"" + name + "\"}}");
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Declaration order matters: root is read from tmp, and data is constructed from root.
  test_support::TempDir tmp;
  const std::string root = tmp.path();
  DataServiceProcess data;
  MailboxContext ctx;
  std::vector<std::string> events;
  bool mailbox_on = false;
};

// Folds success and failure into one string, so a comparison that fails prints the actual reply or
// error.
std::string text(const Result<Json>& r) { return r.ok() ? to_json_text(*r) : "error: " + r.message(); }

TEST(MailboxCommands, DirectoryMailboxBetweenTwoDevices) {
  Device a, b;
  ASSERT_TRUE(a.data.ok() && b.data.ok());
  // The directory lies under a's root, yet both devices are given its path, which makes it their
  // shared mailbox.
  std::string box = a.root + "/box";
  const std::string set = "{\"kind\":\"fs\",\"path\":\"" + box + "\"}";

  EXPECT_EQ(text(a.run("mailbox.status")), R"({"configured":false})");
  EXPECT_EQ(text(a.run("mailbox.sync")), "error: no mailbox configured — run `mailbox.set` first");
  EXPECT_EQ(a.events, (std::vector<std::string>{R"({"event":"mailbox_failed","reason":"no mailbox configured — run `mailbox.set` first"})"}));
  EXPECT_EQ(text(a.run("mailbox.set", R"({"kind":"fs"})")),
            "error: a `fs` mailbox needs `path` — the directory that holds the objects");
  // The refused set above fails while parsing its parameters, before anything is saved, so no
  // settings file may exist.
  EXPECT_FALSE(mailbox_configured(a.root));

  EXPECT_EQ(text(a.run("mailbox.set", set)),
            R"({"configured":true,"cursor_set":false,"last_drain_unix":0,"last_push_unix":0,"mailbox":{"bucket":"","endpoint":"","kind":"fs","path":")" +
                box + R"(","prefix":"","region":"auto","retain_seconds":604800},"our_objects":0,"pushed_vector":"","unreadable_objects":0})");
  EXPECT_TRUE(a.mailbox_on);
  std::string file = *read_file(mailbox_config_path(a.root));
  // The first newline is also the last byte, so the file is exactly one line.
  EXPECT_EQ(file.find('\n'), file.size() - 1);
  EXPECT_EQ(file.rfind("{\"access_key_id\":\"\",\"bucket\":\"\",", 0), 0u) << file;
  struct stat st {};
  ASSERT_EQ(stat(mailbox_config_path(a.root).c_str(), &st), 0);
  // The settings file has fields for store credentials, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(b.run("mailbox.set", set).ok());

  a.write_record("p1", "Ada");
  auto pushed = a.run("mailbox.sync");
  EXPECT_EQ(text(pushed), R"({"applied":0,"conflicts":0,"deleted":0,"drained":0,"ns":"velmora","ok":true,"pushed":1,"rejected":0,"skipped":0})");
  EXPECT_EQ(a.events, (std::vector<std::string>{R"({"event":"mailbox_pushed","n":1})"}));
  auto drained = b.run("mailbox.sync");
  EXPECT_EQ(text(drained), R"({"applied":1,"conflicts":0,"deleted":0,"drained":1,"ns":"velmora","ok":true,"pushed":0,"rejected":0,"skipped":0})");
  EXPECT_EQ(b.events, (std::vector<std::string>{R"({"event":"mailbox_drained","n":1})"}));
  // After draining, b's sync state equals a's. The sync that follows must therefore move nothing:
  // what b took from the mailbox is not pushed back.
  EXPECT_EQ(*b.data.client().sync_state(), *a.data.client().sync_state());
  EXPECT_EQ(text(b.run("mailbox.sync")), R"({"applied":0,"conflicts":0,"deleted":0,"drained":0,"ns":"velmora","ok":true,"pushed":0,"rejected":0,"skipped":0})");
  EXPECT_TRUE(b.events.empty());
  auto status = a.run("mailbox.status");
  EXPECT_EQ(status->find("our_objects")->as_uint(), 1u);
  EXPECT_FALSE(status->find("pushed_vector")->as_string().empty());

  // A string "true" is not true: the objects stay.
  EXPECT_EQ(text(b.run("mailbox.clear", R"({"objects":"true"})")), R"({"configured":false,"deleted":0,"ok":true})");
  EXPECT_FALSE(b.mailbox_on);
  // b's clear left the object in the box, so a still finds one to delete, and the directory ends
  // up empty.
  EXPECT_EQ(text(a.run("mailbox.clear", R"({"objects":true})")), R"({"configured":false,"deleted":1,"ok":true})");
  EXPECT_TRUE(std::filesystem::is_empty(box));
  EXPECT_FALSE(path_exists(mailbox_state_path(a.root)));
  EXPECT_EQ(text(a.run("mailbox.push")), "error: unknown mailbox op `mailbox.push`");
}

TEST(MailboxCommands, FailuresNameTheirCauseAndChangeNoFile) {
  // Without the person key, set still succeeds, since it derives no keys; the lack shows up at the
  // first sync.
  Device member(false);
  std::string box = member.root + "/box";
  ASSERT_TRUE(member.run("mailbox.set", "{\"kind\":\"fs\",\"path\":\"" + box + "\"}").ok());
  std::string state_before = *read_file(mailbox_state_path(member.root));
  const std::string no_key =
      "this device does not hold the person key, so it cannot read the mailbox — recover the person here with the "
      "recovery phrase";
  EXPECT_EQ(text(member.run("mailbox.sync")), "error: " + no_key);
  EXPECT_EQ(member.events, (std::vector<std::string>{R"({"event":"mailbox_failed","reason":")" + no_key + "\"}"}));
  // Key derivation fails before sync loads the state, so the state file must be byte for byte what
  // set wrote.
  EXPECT_EQ(*read_file(mailbox_state_path(member.root)), state_before);

  // This device does hold the person key, so its sync gets past key derivation and fails at the
  // next step, locating the data service.
  Device stopped;
  stopped.data.stop();
  ::unlink((stopped.root + "/run/data.lock").c_str());
  ASSERT_TRUE(stopped.run("mailbox.set", "{\"kind\":\"fs\",\"path\":\"" + box + "\"}").ok());
  EXPECT_EQ(text(stopped.run("mailbox.sync")).rfind("error: data service not running (no ", 0), 0u);

  // `[]` is valid JSON but not a settings object. The file's presence keeps `configured` true,
  // while the failed load turns `mailbox` into null.
  ASSERT_TRUE(write_file_atomic(mailbox_config_path(member.root), "[]", 0600).ok());
  EXPECT_EQ(text(member.run("mailbox.status")).find(R"("configured":true)"), 1u);
  EXPECT_NE(text(member.run("mailbox.status")).find(R"("mailbox":null)"), std::string::npos);
}

// Pushing has to get through a backlog too large for one reply, and the second device has to end
// up with every record.
TEST(MailboxCommands, ABacklogPastTheDataReplyCapPushes) {
  Device a, b;
  ASSERT_TRUE(a.data.ok() && b.data.ok());
  std::string set = "{\"kind\":\"fs\",\"path\":\"" + a.root + "/box\"}";
  ASSERT_TRUE(a.run("mailbox.set", set).ok());
  ASSERT_TRUE(b.run("mailbox.set", set).ok());
  // About 20 MiB of operation lines: more than one export reply may hold.
  const std::string big(200 * 1024, 'x');
  for (int i = 0; i < 100; ++i) a.write_record("big" + std::to_string(i), big);
  auto r = a.run("mailbox.sync");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->find("pushed")->as_uint(), 100u);  // one operation line per batch at this size
  auto d = b.run("mailbox.sync");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->find("applied")->as_uint(), 100u);
}

// Shares one test certificate authority among its tests. The environment variable is set before
// any test runs, so the stores opened later can verify the local TLS servers.
class MailboxOverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = s3::testing::make_test_ca();
    setenv("VMR_MAILBOX_EXTRA_CA", (ca_->path() + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ca_.reset();
  }
  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes. Neither `kind` nor `region` is given, which leaves both to their defaults.
  static std::string s3_settings(int port, const std::string& bucket, const std::string& prefix) {
    return "{\"endpoint\":\"https://127.0.0.1:" + std::to_string(port) + "/\",\"bucket\":\"" + bucket +
           "\",\"prefix\":\"" + prefix + "\",\"access_key_id\":\"AKIDTEST\",\"secret_access_key\":\"very-secret\"}";
  }
  static inline std::unique_ptr<test_support::TempDir> ca_;
};

TEST_F(MailboxOverTls, MotoCarriesOperationsAndBotocoreSeesTheKeys) {
  s3::testing::Child moto({"python3", s3::testing::fixture_script("tls_fixture.py"), "moto", ca_->path()});
  int port = moto.port();
  ASSERT_GT(port, 0);
  // This store is used just to create the bucket with a PUT; the devices expect it to exist
  // already.
  auto maker = s3::S3Store::open({"https://127.0.0.1:" + std::to_string(port), "us-east-1", "box", "k", "s", {}});
  ASSERT_EQ(maker->send_signed("PUT", "", "", "", "", "")->status, 200);

  Device a, b;
  ASSERT_TRUE(a.data.ok() && b.data.ok());
  // A space, a plus sign and a non-ASCII letter are characters that URL encoding and request
  // signing can easily treat differently.
  const std::string set = s3_settings(port, "box", "my box+é");
  auto status = a.run("mailbox.set", set);
  ASSERT_TRUE(status.ok()) << status.message();
  // The prefix was given without a final slash, and the reply shows it with one.
  EXPECT_EQ(to_json_text(status->find("mailbox")->find("prefix") ? *status->find("mailbox")->find("prefix") : Json()),
            "\"my box+é/\"");
  EXPECT_EQ(to_json_text(*status).find("very-secret"), std::string::npos);
  ASSERT_TRUE(b.run("mailbox.set", set).ok());
  a.write_record("p1", "Ada");
  a.write_record("p2", "Bob");
  // `pushed` counts batches and `applied` counts operations: two small records travel in one
  // object, so a reports 1 and b reports 2.
  EXPECT_EQ(a.run("mailbox.sync")->find("pushed")->as_uint(), 1u);
  auto d = b.run("mailbox.sync");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->find("applied")->as_uint(), 2u);

  // A separate script lists the bucket, so the key names are checked independently of the store
  // code under test. The prefix is quoted for the shell because it contains a space.
  std::string cmd = "python3 " + s3::testing::fixture_script("list_keys.py") + " https://127.0.0.1:" +
                    std::to_string(port) + " box 'my box+é/' " + ca_->path() + "/ca.pem";
  std::string out = s3::testing::command_output(cmd);
  auto keys = parse_json_text(out);
  ASSERT_TRUE(keys.ok()) << out;
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->as_array()[0].as_string().rfind("my box+é/m1/", 0), 0u);

  EXPECT_EQ(text(a.run("mailbox.clear", R"({"objects":true})")), R"({"configured":false,"deleted":1,"ok":true})");
}

TEST_F(MailboxOverTls, ATakenKeyIsRecordedButNotCounted) {
  s3::testing::Child odd({"python3", s3::testing::fixture_script("tls_fixture.py"), "odd", ca_->path()});
  int port = odd.port();
  Device a;
  ASSERT_TRUE(a.run("mailbox.set", s3_settings(port, "taken", "")).ok());
  a.write_record("p1", "Ada");
  auto r = a.run("mailbox.sync");
  ASSERT_TRUE(r.ok()) << r.message();
  // The object's key was already taken, so it does not count as pushed, yet it is entered in the
  // state and status reports it among our objects.
  EXPECT_EQ(r->find("pushed")->as_uint(), 0u);
  EXPECT_EQ(a.run("mailbox.status")->find("our_objects")->as_uint(), 1u);

  // A new set also empties the state, so nothing recorded for the first bucket carries over into
  // this sync.
  ASSERT_TRUE(a.run("mailbox.set", s3_settings(port, "plain503", "")).ok());
  auto failed = a.run("mailbox.sync");
  EXPECT_EQ(text(failed), "error: the object store answered 503");
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].find("very-secret"), std::string::npos);
}

TEST_F(MailboxOverTls, SetAndClearDoNotWaitBehindAStuckSync) {
  // The store trickles its TLS handshake a byte at a time for 20 s; each
  // request may take 2 s in all.
  s3::testing::TricklingServer stuck(std::string("\x16\x03\x03\x40\x00", 5), std::chrono::milliseconds(100),
                                     std::chrono::seconds(20));
  Device a;
  a.ctx.store_times.request = std::chrono::milliseconds(2000);
  ASSERT_TRUE(a.run("mailbox.set", s3_settings(stuck.port(), "box", "")).ok());
  // The sync thread gets its own context and event list, because a.run clears a.events from this
  // thread while the sync is still running.
  MailboxContext sync_ctx = a.ctx;
  std::vector<std::string> sync_events;
  sync_ctx.emit = [&](const Json& e) { sync_events.push_back(to_json_text(e)); };
  Result<Json> synced = make_error("not run");
  std::thread sync([&] { synced = run_mailbox_command(sync_ctx, "velmora", "mailbox.sync", Json::object()); });
  // Once the store has accepted a connection, the sync is known to hold the lock. Without this
  // wait, the set below might take the lock first and test nothing.
  ASSERT_TRUE(stuck.wait_accepted(1, std::chrono::seconds(30)));

  const std::string fs = "{\"kind\":\"fs\",\"path\":\"" + a.root + "/box\"}";
  for (const auto& [method, params] : {std::pair{"mailbox.set", fs}, std::pair{"mailbox.clear", std::string("{}")}}) {
    auto start = std::chrono::steady_clock::now();
    auto r = a.run(method, params);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.ok()) << method << ": " << r.message();
    // The limit leaves room for the 2 s request timeout plus slow machines, yet stays well under
    // the trickle's 20 s.
    EXPECT_LT(seconds, 12) << method;  // the trickle alone would hold it for 20 s
  }
  // The thread writes `synced` and `sync_events`, so it must be joined before either is read.
  sync.join();
  EXPECT_EQ(text(synced), "error: the mailbox request timed out after 2 seconds");
  EXPECT_EQ(sync_events, (std::vector<std::string>{
                             R"({"event":"mailbox_failed","reason":"the mailbox request timed out after 2 seconds"})"}));
  // Both changes have had the lock and finished, so no waiting mark may remain to disturb a later
  // sync.
  EXPECT_FALSE(MailboxLock::change_waiting());
  EXPECT_EQ(text(a.run("mailbox.status")), R"({"configured":false})");  // the clear came last
}

TEST_F(MailboxOverTls, AStoresLongErrorIsCutInTheReplyAndTheEvent) {
  s3::testing::Child odd({"python3", s3::testing::fixture_script("tls_fixture.py"), "odd", ca_->path()});
  Device a;
  ASSERT_TRUE(a.run("mailbox.set", s3_settings(odd.port(), "verbose", "")).ok());
  auto failed = a.run("mailbox.sync");
  ASSERT_FALSE(failed.ok());
  // The repeated text has 11 characters, so the loop stops after 19 copies at 209, enough to take
  // the first 200 from. The limit applies to the store's own message; the status and code before
  // it are not counted.
  std::string message;
  while (message.size() < 200) message += "Very long. ";
  EXPECT_EQ(failed.message(), "the object store answered 400 InvalidArgument: " + message.substr(0, 200) + "…");
  ASSERT_EQ(a.events.size(), 1u);
  // The event's reason is the same text as the reply's error, so the cut holds for both.
  EXPECT_EQ(a.events[0], R"({"event":"mailbox_failed","reason":")" + failed.message() + "\"}");
}

}  // namespace
}  // namespace vmr::mailbox
