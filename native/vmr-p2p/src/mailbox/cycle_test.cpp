// The mailbox cycle between two real data services over a directory store.
#include "mailbox/cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "data_client/test_service.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/tcp.h"
#include "vmr/test_support/numbered.h"

namespace vmr::mailbox {
namespace {

using p2p::DataServiceClient;
using p2p::testing::DataServiceProcess;
using test_support::numbered;

// Forwards requests to a data service, answering the first `failures`
// applies with 503 itself.
class FlakyApplyProxy {
 public:
  // Members are built in declaration order, so `target_` and `failures_` are set before `server_`
  // exists and can hand a connection to forward().
  FlakyApplyProxy(uint16_t target, int failures)
      : target_(target), failures_(failures), server_([this](int fd) { forward(fd); }) {}
  uint16_t port() const { return server_.port(); }

 private:
  // Serves one request per connection: reads it whole, sends it on over a fresh connection and
  // copies the answer back until the data service closes its side. If that connection cannot be
  // made, nothing is sent back.
  void forward(int c) {
    std::string req = test_support::read_http_request(c);
    // The path is tested first, so requests other than applies use up no failure. With `failures`
    // at 1, the first apply sees 1 and gets the 503; the second sees 0 and goes through.
    if (req.find("/sync/apply") != std::string::npos && failures_-- > 0) {
      (void)test_support::send_all(c, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n{\"error\":\"busy\"}");
      return;
    }
    Result<int> up = connect_loopback_within(target_, std::chrono::seconds(5));
    if (!up.ok()) return;
    if (test_support::send_all(*up, req)) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(*up, buf, sizeof buf, 0)) > 0) (void)test_support::send_all(c, std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(*up);
  }
  uint16_t target_;
  std::atomic<int> failures_;
  test_support::RawTcpServer server_;  // last: stopped before the rest goes
};

// A store in memory that counts its listings.
class MemoryStore : public MailboxStore {
 public:
  // True means the key was already there and its bytes were left alone, in which case push_batch()
  // does not raise `pushed`. Without `create_only` an existing object is replaced and the answer
  // is false.
  Result<bool> put(const std::string& key, std::string_view bytes, bool create_only) override {
    if (create_only && objects.count(key)) return true;
    objects[key] = std::string(bytes);
    return false;
  }
  Result<std::vector<ListedObject>> list(const std::string& prefix, const std::string& start_after,
                                         uint64_t max_keys) override {
    ++lists;
    std::vector<ListedObject> out;
    // upper_bound leaves out `start_after` itself, so passing a page's last key continues with the
    // key after it. The map's key order is what the drain's paging relies on, and a page filled to
    // `max_keys` tells it that more may follow.
    for (auto it = objects.upper_bound(start_after); it != objects.end() && out.size() < max_keys; ++it)
      if (it->first.rfind(prefix, 0) == 0) out.push_back({it->first, it->second.size()});
    return out;
  }
  Result<FetchedObject> get(const std::string& key, uint64_t max_bytes) override {
    // Counted before the lookup, so a fetch that fails or is refused counts too.
    ++gets;
    auto it = objects.find(key);
    // A missing object is an error and ends the cycle; one over the limit comes back as a refusal,
    // which the drain counts, remembers and steps past.
    if (it == objects.end()) return make_error("no such object");
    if (it->second.size() > max_bytes) return FetchedObject::refusal(too_large_reason(max_bytes));
    return FetchedObject{it->second, std::nullopt};
  }
  Status del(const std::string& key) override {
    objects.erase(key);
    return {};
  }
  std::map<std::string, std::string> objects;
  int lists = 0;
  int gets = 0;
};

// Two devices, A and B, each with a data service of its own, share one mailbox directory and one
// set of keys. A test moves records between them by running cycles in turn, with a separate
// MailboxState for each device.
class MailboxCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<DataServiceProcess>(a_root_);
    b_ = std::make_unique<DataServiceProcess>(b_root_);
    ASSERT_TRUE(a_->ok() && b_->ok());
    // Both devices use the keys made from this one seed, so each can open what the other sealed.
    std::array<uint8_t, 32> seed{};
    seed.fill(42);
    keys_ = mailbox_keys_from_seed(seed);
    // The config names no prefix, which is why tests that build object keys themselves pass an
    // empty one. The path is pasted into the JSON unescaped, so it must hold no quote or
    // backslash.
    config_ = *MailboxConfig::from_json(*parse_json_text("{\"kind\":\"fs\",\"path\":\"" + box_ + "\"}"));
  }
  // The services go first, while the directories they were started on still exist.
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  // Each call adds one operation to the device's export, which the expected counts build on. It
  // returns void because the ASSERT macros need that; a failed one ends this helper but not the
  // test that called it.
  static void write_record(const DataServiceClient& c, const std::string& id, const std::string& name) {
    auto r = c.request("POST", "/ns/velmora/records/contacts_person",
                       "{\"id\":\"" + id + "\",\"columns\":{\"display_name\":\"" + name + "\"}}");
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  Result<MailboxCounts> cycle(const DataServiceClient& client, MailboxState& state, const std::string& ns = "velmora",
                              uint64_t lag_ms = 0) {
    // A new store object for each cycle means that only the files and the MailboxState carry
    // anything from one cycle to the next.
    DirStore store(box_);
    return cycle_on(store, client, state, ns, lag_ms);
  }
  // One cycle over any store, on a clock that runs lag_ms behind.
  Result<MailboxCounts> cycle_on(MailboxStore& store, const DataServiceClient& client, MailboxState& state,
                                 const std::string& ns = "velmora", uint64_t lag_ms = 0) {
    // The lag shifts all the cycle derives from its clock: the times in object keys, the horizon
    // for future stamps, and the ages used for retention.
    auto clock = [lag_ms] { return unix_millis_now() - lag_ms; };
    auto log = [this](const std::string& line) { log_.push_back(line); };
    // The values follow the order of CycleInput's fields, and `stop` keeps its empty default. "dd"
    // is no real device key, which does no harm here: the drain reads only `kind`, `ns` and
    // `ndjson` from a batch.
    return mailbox_sync_namespace({store, client, keys_, config_, ns, "dd", clock, log}, state);
  }
  // pushed drained applied skipped conflicts deleted rejected
  static std::string counts_text(const MailboxCounts& c) {
    return std::to_string(c.pushed) + " " + std::to_string(c.drained) + " " + std::to_string(c.applied) + " " +
           std::to_string(c.skipped) + " " + std::to_string(c.conflicts) + " " + std::to_string(c.deleted) + " " +
           std::to_string(c.rejected);
  }
  // The plaintext push_batch() would seal, but with a kind and namespace of the test's choosing.
  // The fixed time and empty device are enough, since the drain looks at neither.
  static std::string batch(const std::string& kind, const std::string& ns, const std::string& ndjson) {
    Json j = Json::object();
    j.set("created_ms", 1);
    j.set("device", "");
    j.set("kind", kind);
    j.set("ndjson", ndjson);
    j.set("ns", ns);
    j.set("v", 1);
    return to_json_text(j);
  }
  // Collects the lines of both devices' cycles, so a test clears it before the cycle whose lines
  // it wants to check.
  std::vector<std::string> log_;
  // Declared ahead of the paths taken from them and of the services, so the directories are made
  // first and removed last.
  test_support::TempDir a_dir_, b_dir_, box_dir_;
  const std::string a_root_ = a_dir_.path(), b_root_ = b_dir_.path(), box_ = box_dir_.path("box");
  std::unique_ptr<DataServiceProcess> a_, b_;
  MailboxKeys keys_;
  MailboxConfig config_;
};

TEST_F(MailboxCycle, PushThenDrainCarriesOperationsOnce) {
  for (int i = 0; i < 3; ++i) write_record(a_->client(), numbered("p", i), "N");
  MailboxState a, b;
  auto pushed = cycle(a_->client(), a);
  ASSERT_TRUE(pushed.ok()) << pushed.message();
  // Three operations fit in one batch, hence one object. The drain of the same cycle lists that
  // object but skips it, as it is in `uploaded`.
  EXPECT_EQ(counts_text(*pushed), "1 0 0 0 0 0 0");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(box_)) files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 1u);
  // The directory store writes each "/" of the key as "__" in the file name.
  EXPECT_TRUE(std::regex_match(files[0], std::regex("m1__[0-9a-f]{16}__[0-9]{13}-[0-9a-f]{16}"))) << files[0];
  EXPECT_EQ(read_file(box_ + "/" + files[0])->substr(0, 8), "ZORUVI1\n");

  auto drained = cycle(b_->client(), b);
  ASSERT_TRUE(drained.ok()) << drained.message();
  // One object, three operations. Draining also raises B's vector for the namespace to what the
  // batch reached, so B's next export leaves these operations out.
  EXPECT_EQ(counts_text(*drained), "0 1 3 0 0 0 0");
  EXPECT_EQ(*b_->client().sync_state(), *a_->client().sync_state());
  // Nothing new anywhere: B pushes nothing back, A never reads its own.
  EXPECT_EQ(counts_text(*cycle(b_->client(), b)), "0 0 0 0 0 0 0");
  EXPECT_EQ(counts_text(*cycle(a_->client(), a)), "0 0 0 0 0 0 0");
  EXPECT_EQ(a.uploaded.size(), 1u);

  // With a retention of 0 seconds any age is enough, so even an upload made within the current
  // second expires.
  config_.retain_seconds = 0;
  EXPECT_EQ(counts_text(*cycle(a_->client(), a)), "0 0 0 0 0 1 0");
  EXPECT_TRUE(a.uploaded.empty());
  EXPECT_TRUE(std::filesystem::is_empty(box_));
}

// The failed apply ends the cycle before the object is recorded as handled. The cursor has already
// moved up to its key by then, but the sweep's position has not, so the next sweep lists the
// object again.
TEST_F(MailboxCycle, AFailedApplyIsReadAgainByTheNextSync) {
  for (int i = 0; i < 3; ++i) write_record(a_->client(), numbered("p", i), "N");
  MailboxState a, b;
  ASSERT_TRUE(cycle(a_->client(), a).ok());
  FlakyApplyProxy proxy(b_->port(), 1);
  // A copy of B's client with only the port changed, so its requests pass through the proxy to the
  // same data service.
  DataServiceClient flaky = b_->client();
  flaky.port = proxy.port();
  auto failed = cycle(flaky, b);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("(503): busy"), std::string::npos) << failed.message();
  EXPECT_TRUE(b.applied.empty());
  auto again = cycle(flaky, b);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(counts_text(*again), "0 1 3 0 0 0 0");
}

TEST_F(MailboxCycle, EachNamespaceKeepsItsOwnCursor) {
  // Two namespace names over the same records, so either tag order shows a
  // drain that would skip the other namespace's objects.
  MailboxState a, b;
  for (int round = 0; round < 2; ++round) {
    write_record(a_->client(), numbered("r", round), "N");
    for (const char* ns : {"alpha", "beta"}) {
      auto r = cycle(a_->client(), a, ns);
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->pushed, 1u) << ns << " round " << round;
    }
    for (const char* ns : {"alpha", "beta"}) {
      auto r = cycle(b_->client(), b, ns);
      ASSERT_TRUE(r.ok()) << r.message();
      // `applied` is not checked here: both names cover the same records, so what B drains under
      // "beta" it already holds from "alpha", and those operations are skipped.
      EXPECT_EQ(r->drained, 1u) << ns << " round " << round;
    }
  }
  EXPECT_EQ(b.cursors.size(), 2u);
  // Keys compare as text with the namespace tag ahead of the time, so the higher cursor belongs to
  // the higher tag and need not be the later one.
  EXPECT_EQ(b.cursor, std::max(b.cursors.begin()->second, b.cursors.rbegin()->second));
}

TEST_F(MailboxCycle, RefusedOperationsAndUnreadableObjectsStopNothing) {
  MailboxState a, b;
  DirStore store(box_);
  const std::string tag = mailbox_tag(keys_, "velmora");
  auto put = [&](uint64_t ms, const std::string& bytes) {
    ASSERT_TRUE(store.put(mailbox_object_key("", tag, ms, mailbox_tag(keys_, bytes)), bytes, true).ok());
  };
  write_record(a_->client(), "p0", "N");
  // Taken before p1 is written, so this export holds p0 alone. p0 then reaches B twice, once in
  // the batch made below and once in A's own upload.
  auto exported = a_->client().export_ops("");
  ASSERT_TRUE(exported.ok()) << exported.message();
  write_record(a_->client(), "p1", "N");
  ASSERT_EQ(counts_text(*cycle(a_->client(), a)), "1 0 0 0 0 0 0");  // p0 and p1, keyed now
  const uint64_t now = unix_millis_now();
  // Before A's object: a batch holding an operation the data service
  // refuses next to one it takes, and an object sealed under another
  // person's key.
  put(now - 4000, *seal_mailbox_batch(keys_, batch("note", "velmora", "")));
  // The refused operation's device key would read as two devices in a
  // vector's text.
  const std::string refused = R"({"device_key":"x:99,y","seq":7,"table_name":"contacts_person"})";
  // The refused line stands ahead of the good one, so p0 arriving shows that a refusal does not
  // cost the rest of the batch.
  put(now - 3000, *seal_mailbox_batch(keys_, batch("ops", "velmora", refused + "\n" + *exported)));
  std::array<uint8_t, 32> other{};
  put(now - 2000, *seal_mailbox_batch(mailbox_keys_from_seed(other), batch("ops", "velmora", "")));
  // Not in the key form: ignored, never read.
  ASSERT_TRUE(store.put("m1/" + tag + "/123-zz", "junk", true).ok());

  auto first = cycle(b_->client(), b);
  ASSERT_TRUE(first.ok()) << first.message();
  // The three drained objects are the note, the mixed batch and A's upload. The object under the
  // other key was never opened, so it adds to `rejected` and not to `drained`.
  EXPECT_EQ(counts_text(*first), "0 3 2 1 0 0 2");  // p0 twice (skipped once), p1; two refusals
  EXPECT_EQ(*b_->client().sync_state(), *a_->client().sync_state());
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("the data service refused 1 operation(s): "), std::string::npos) << log_[0];
  EXPECT_NE(log_[1].find(": that mailbox object was not written by this person's key"), std::string::npos) << log_[1];
  // batch_vector() drops a device key that is not 64 lowercase hex digits; "x:99,y" must therefore
  // leave no trace in the vector's text.
  for (const auto& [device, seq] : parse_vector_text(b.vector_for("velmora")))
    EXPECT_TRUE(is_lower_hex(device, 64)) << device << ":" << seq;

  // Nothing is read again, and later objects still arrive.
  EXPECT_EQ(counts_text(*cycle(b_->client(), b)), "0 0 0 0 0 0 0");
  write_record(a_->client(), "p2", "N");
  ASSERT_TRUE(cycle(a_->client(), a).ok());
  // A's cycle just met the refused operation and the foreign object for the first time and logged
  // them here too; those lines must not count against B.
  log_.clear();
  auto later = cycle(b_->client(), b);
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(counts_text(*later), "0 1 1 0 0 0 0");
  EXPECT_TRUE(log_.empty());
}

TEST_F(MailboxCycle, HostileFilesAmongGoodObjectsArePassedOverOnce) {
  MailboxState a, b;
  DirStore store(box_);
  const std::string tag = mailbox_tag(keys_, "velmora");
  // A's first object is keyed a minute back, its second now; the hostile
  // files lie between them.
  write_record(a_->client(), "p0", "N");
  ASSERT_EQ(cycle(a_->client(), a, "velmora", 60000)->pushed, 1u);
  write_record(a_->client(), "p1", "N");
  ASSERT_EQ(cycle(a_->client(), a)->pushed, 1u);
  const std::string first = a.uploaded.begin()->first;
  const std::string good = store.get(first, MAILBOX_OBJECT_CAP)->bytes;
  // Makes sure that the middle of the object lies well past its 8-byte header, so the halved and
  // the flipped copies still look like mailbox objects and fail at opening instead.
  ASSERT_GT(good.size(), 48u);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 1;
  uint64_t t = *object_key_time(first, "m1/" + tag + "/");
  // Each call moves one millisecond on, so the seven files take the times just after A's first
  // object, in the order of `cases`. The fixed 16 hex digits will do, since the drain checks their
  // form and not whether they match the content.
  auto hostile = [&] { return store.object_path(mailbox_object_key("", tag, ++t, "0123456789abcdef")); };
  struct Case { std::string what; std::function<bool(const std::string&)> make; std::string reason; };
  // The large file is 9 << 20 = 9437184 bytes, over the cap of 8388608, and is made by truncate
  // without writing its data. /dev/zero has no end and opening a FIFO to read can block, so both
  // must be refused without a plain read. The link to a good object shows that the link itself is
  // refused, whatever it points to.
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { return write_file_atomic(p, "hello").ok(); },
       "that object is not a Velmora mailbox object"},
      {"half an object", [&](const std::string& p) { return write_file_atomic(p, good.substr(0, good.size() / 2)).ok(); },
       "that mailbox object was not written by this person's key"},
      {"one flipped byte", [&](const std::string& p) { return write_file_atomic(p, flipped).ok(); },
       "that mailbox object was not written by this person's key"},
      {"9 MB", [](const std::string& p) { return write_file_atomic(p, "").ok() && ::truncate(p.c_str(), 9 << 20) == 0; },
       "a mailbox object is larger than 8388608 bytes — refusing to read it"},
      {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       "that mailbox object is not a regular file"},
      {"link to a good object", [&](const std::string& p) { return ::symlink(store.object_path(first).c_str(), p.c_str()) == 0; },
       "that mailbox object is not a regular file"},
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "that mailbox object is not a regular file"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(hostile());
    ASSERT_TRUE(c.make(paths.back())) << c.what;
  }

  auto drained = cycle(b_->client(), b);
  ASSERT_TRUE(drained.ok()) << drained.message();
  EXPECT_EQ(counts_text(*drained), "0 2 2 0 0 0 7");
  EXPECT_EQ(*b_->client().sync_state(), *a_->client().sync_state());
  ASSERT_EQ(log_.size(), cases.size());
  // The drain works in key order, so line i of the log belongs to case i.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(log_[i].find(": " + cases[i].reason), std::string::npos) << cases[i].what << ": " << log_[i];
  EXPECT_EQ(b.unreadable_count(), 7u);
  EXPECT_EQ(MailboxState::from_json(b.to_json()).unreadable, b.unreadable);

  // The next cycles neither read nor log them again, and what comes later
  // drains; one that leaves the store is no longer counted.
  log_.clear();
  EXPECT_EQ(counts_text(*cycle(b_->client(), b)), "0 0 0 0 0 0 0");
  EXPECT_TRUE(log_.empty());
  ASSERT_EQ(::unlink(paths[0].c_str()), 0);
  write_record(a_->client(), "p2", "N");
  ASSERT_EQ(cycle(a_->client(), a)->pushed, 1u);  // A passes over the other six too
  log_.clear();
  auto later = cycle(b_->client(), b);
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(counts_text(*later), "0 1 1 0 0 0 0");
  EXPECT_TRUE(log_.empty()) << log_.front();
  // The listing ran from the start of the namespace to its end without the unlinked file, so
  // forget_missing() dropped it from the remembered ones.
  EXPECT_EQ(b.unreadable_count(), 6u);
}

TEST_F(MailboxCycle, ObjectsOfADeviceWhoseClockLagsAreDrained) {
  MailboxState a, b;
  // B's own object moves B's cursor to now; A's clock runs ten minutes
  // behind, so A's objects are keyed below B's look-back window.
  write_record(b_->client(), "b1", "N");
  // The drain raises the cursor before it checks `uploaded`, so a device's own objects move it as
  // well.
  ASSERT_EQ(counts_text(*cycle(b_->client(), b)), "1 0 0 0 0 0 0");
  write_record(a_->client(), "a1", "N");
  write_record(a_->client(), "a2", "N");
  auto pushed = cycle(a_->client(), a, "velmora", 600000);
  ASSERT_TRUE(pushed.ok()) << pushed.message();
  // A also reads b1. Its key lies ten minutes ahead of A's clock, past the five minutes of slack,
  // so it is applied without moving A's cursor.
  EXPECT_EQ(counts_text(*pushed), "1 1 1 0 0 0 0");
  ASSERT_EQ(a.uploaded.size(), 1u);
  ASSERT_EQ(b.uploaded.size(), 1u);
  // A's key is ten minutes back and B's window reaches back only five, so a listing from the
  // window alone would miss it. The sweep, which starts from the beginning again, finds it.
  EXPECT_LT(a.uploaded.begin()->first, start_after_from_cursor(b.cursors.begin()->second));

  auto drained = cycle(b_->client(), b);
  ASSERT_TRUE(drained.ok()) << drained.message();
  EXPECT_EQ(counts_text(*drained), "0 1 2 0 0 0 0");
  EXPECT_EQ(*b_->client().sync_state(), *a_->client().sync_state());
}

TEST_F(MailboxCycle, TheSweepResumesAcrossCyclesAndForgetsWhatLeftTheStore) {
  MemoryStore store;
  MailboxState b;
  const std::string tag = mailbox_tag(keys_, "velmora");
  auto key = [&](uint64_t ms) { return mailbox_object_key("", tag, ms, "0123456789abcdef"); };
  // 8,500 unreadable objects from long ago, more than one drain sweeps.
  for (uint64_t t = 1000; t < 9500; ++t) store.objects[key(t)] = "junk";
  write_record(a_->client(), "n1", "N");
  MailboxState a;
  ASSERT_EQ(cycle_on(store, a_->client(), a).value().pushed, 1u);  // keyed now

  // The sweep stops after eight pages; the recent keys are listed anyway.
  store.lists = 0;
  // Eight pages of 1000 cover times 1000 to 8999. The look-back would start below that, so it is
  // moved up to the sweep's position and lists the remaining 500 junk objects and A's upload in
  // one more page: nine listings in all.
  auto first = cycle_on(store, b_->client(), b);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->drained, 1u);
  EXPECT_EQ(first->applied, 1u);
  EXPECT_EQ(first->rejected, 8500u);
  EXPECT_EQ(store.lists, 9);
  EXPECT_EQ(b.sweeps.at(tag), key(8999));
  // Unreadable objects are remembered here as well: 8500 of them plus A's upload.
  EXPECT_EQ(b.handled.at(tag).size(), 8501u);

  // An object put below everything after the sweep passed it: the sweep
  // finishes its round, starts again and finds it.
  for (uint64_t t = 1000; t < 1100; ++t) store.objects.erase(key(t));
  const std::string late = *seal_mailbox_batch(keys_, batch("note", "velmora", ""));
  store.objects[mailbox_object_key("", tag, 5, mailbox_tag(keys_, late))] = late;
  // Resumes after time 8999 and reaches the end in one page. It sees neither the late object nor
  // the deletions, which lie below; finishing the round clears the sweep's position, so the next
  // one starts from the beginning.
  auto second = cycle_on(store, b_->client(), b);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(counts_text(*second), "0 0 0 0 0 0 0");
  EXPECT_FALSE(b.sweeps.count(tag));
  store.lists = 0;
  auto third = cycle_on(store, b_->client(), b);
  ASSERT_TRUE(third.ok()) << third.message();
  EXPECT_EQ(counts_text(*third), "0 1 0 0 0 0 0");
  EXPECT_EQ(store.lists, 9);
  // 8501 less the 100 deleted, plus the late object. The first page runs from the start past times
  // 1000 to 1099, which is what proves those keys gone.
  EXPECT_EQ(b.handled.at(tag).size(), 8402u);  // the 100 deleted are forgotten
  // The state keeps it all across a save and a load.
  MailboxState reloaded = MailboxState::from_json(b.to_json());
  EXPECT_EQ(reloaded.handled, b.handled);
  EXPECT_EQ(reloaded.sweeps, b.sweeps);
}

TEST_F(MailboxCycle, AStopEndsTheCycleBetweenObjectsAndKeepsWhatItDid) {
  MemoryStore store;
  MailboxState a, b;
  // The lags are 3, 2 and 1 seconds, so the three objects get rising keys and are drained in the
  // order they were written.
  for (int i = 0; i < 3; ++i) {
    write_record(a_->client(), numbered("s", i), "N");
    ASSERT_EQ(cycle_on(store, a_->client(), a, "velmora", 1000 * static_cast<uint64_t>(3 - i))->pushed, 1u);
  }
  // Turns true during the first fetch. That object is still applied and recorded, because the next
  // check comes just before the second fetch.
  auto stop_after_one = [&] { return store.gets >= 1; };
  auto stopped = mailbox_sync_namespace(
      {store, b_->client(), keys_, config_, "velmora", "dd", unix_millis_now, nullptr, stop_after_one}, b);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), CYCLE_STOPPED);
  EXPECT_EQ(store.gets, 1);
  EXPECT_EQ(b.handled.at(mailbox_tag(keys_, "velmora")).size(), 1u);
  auto rest = cycle_on(store, b_->client(), b);
  ASSERT_TRUE(rest.ok()) << rest.message();
  // The object handled before the stop is not fetched again; the two left over arrive now.
  EXPECT_EQ(counts_text(*rest), "0 2 2 0 0 0 0");
  EXPECT_EQ(*b_->client().sync_state(), *a_->client().sync_state());
}

TEST_F(MailboxCycle, KeysStampedFarAheadAreReadButMoveNoCursor) {
  MailboxState b;
  DirStore store(box_);
  const std::string tag = mailbox_tag(keys_, "velmora");
  std::string sealed = *seal_mailbox_batch(keys_, R"({"kind":"note","ns":"velmora"})");
  // One hour ahead, well past the five minutes of FUTURE_STAMP_SLACK_MS.
  std::string ahead = mailbox_object_key("", tag, unix_millis_now() + 3600000, mailbox_tag(keys_, sealed));
  ASSERT_TRUE(store.put(ahead, sealed, true).ok());
  auto r = cycle(b_->client(), b);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->drained, 1u);
  EXPECT_TRUE(b.cursors.empty());
  // A time of 42 is below the look-back of 300000, so it stops at 0 instead of wrapping around,
  // and is padded to 13 digits to sort like the keys do.
  EXPECT_EQ(start_after_from_cursor("p/m1/t/0000000000042-ab"), "p/m1/t/0000000000000");
  // 400000 - 300000 = 100000. Without a "-" and the part after it, the result sorts just before
  // the keys stamped 100000, so a listing after it still includes them.
  EXPECT_EQ(start_after_from_cursor("p/m1/t/0000000400000-ab"), "p/m1/t/0000000100000");
  EXPECT_EQ(start_after_from_cursor(""), "");
}

}  // namespace
}  // namespace vmr::mailbox
