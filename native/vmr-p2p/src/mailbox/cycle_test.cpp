// The mailbox cycle between two real data services over a directory store.
#include "mailbox/cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "data/test_service.h"
#include "vmr/common/files.h"

namespace vmr::mailbox {
namespace {

using p2p::DataServiceClient;
using p2p::testing::DataServiceProcess;

std::string numbered(const char* prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// Forwards requests to a data service, answering the first `failures`
// applies with 503 itself.
class FlakyApplyProxy {
 public:
  FlakyApplyProxy(uint16_t target, int failures) : target_(target), failures_(failures) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FlakyApplyProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[65536];
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      if (req.find("/sync/apply") != std::string::npos && failures_ > 0) {
        --failures_;
        std::string r = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n{\"error\":\"busy\"}";
        (void)!::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      } else {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_);
        if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          (void)!::send(up, req.data(), req.size(), MSG_NOSIGNAL);
          ssize_t n;
          while ((n = ::recv(up, buf, sizeof buf, 0)) > 0) (void)!::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        ::close(up);
      }
      ::close(c);
    }
  }
  uint16_t target_;
  std::atomic<int> failures_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class MailboxCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    a_root_ = p2p::testing::make_temp_dir();
    b_root_ = p2p::testing::make_temp_dir();
    box_ = p2p::testing::make_temp_dir() + "/box";
    a_ = std::make_unique<DataServiceProcess>(a_root_);
    b_ = std::make_unique<DataServiceProcess>(b_root_);
    ASSERT_TRUE(a_->ok() && b_->ok());
    std::array<uint8_t, 32> seed{};
    seed.fill(42);
    keys_ = mailbox_keys_from_seed(seed);
    config_ = *MailboxConfig::from_json(*parse_json_text("{\"kind\":\"fs\",\"path\":\"" + box_ + "\"}"));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    std::filesystem::remove_all(a_root_);
    std::filesystem::remove_all(b_root_);
    std::filesystem::remove_all(std::filesystem::path(box_).parent_path());
  }
  static void write_record(const DataServiceClient& c, const std::string& id, const std::string& name) {
    auto r = c.request("POST", "/ns/velmora/records/contacts_person",
                       "{\"id\":\"" + id + "\",\"columns\":{\"display_name\":\"" + name + "\"}}");
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  Result<MailboxCounts> cycle(const DataServiceClient& client, MailboxState& state, const std::string& ns = "velmora") {
    DirStore store(box_);
    return mailbox_sync_namespace({store, client, keys_, config_, ns, "dd"}, state);
  }
  static std::string counts_text(const MailboxCounts& c) {
    return std::to_string(c.pushed) + " " + std::to_string(c.drained) + " " + std::to_string(c.applied) + " " +
           std::to_string(c.skipped) + " " + std::to_string(c.conflicts) + " " + std::to_string(c.deleted);
  }
  std::string a_root_, b_root_, box_;
  std::unique_ptr<DataServiceProcess> a_, b_;
  MailboxKeys keys_;
  MailboxConfig config_;
};

TEST_F(MailboxCycle, PushThenDrainCarriesOperationsOnce) {
  for (int i = 0; i < 3; ++i) write_record(a_->client(), numbered("p", i), "N");
  MailboxState a, b;
  auto pushed = cycle(a_->client(), a);
  ASSERT_TRUE(pushed.ok()) << pushed.message();
  EXPECT_EQ(counts_text(*pushed), "1 0 0 0 0 0");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(box_)) files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("m1__[0-9a-f]{16}__[0-9]{13}-[0-9a-f]{16}"))) << files[0];
  EXPECT_EQ(read_file(box_ + "/" + files[0])->substr(0, 8), "ZORUVI1\n");

  auto drained = cycle(b_->client(), b);
  ASSERT_TRUE(drained.ok()) << drained.message();
  EXPECT_EQ(counts_text(*drained), "0 1 3 0 0 0");
  EXPECT_EQ(*b_->client().sync_state(), *a_->client().sync_state());
  // Nothing new anywhere: B pushes nothing back, A never reads its own.
  EXPECT_EQ(counts_text(*cycle(b_->client(), b)), "0 0 0 0 0 0");
  EXPECT_EQ(counts_text(*cycle(a_->client(), a)), "0 0 0 0 0 0");
  EXPECT_EQ(a.uploaded.size(), 1u);

  config_.retain_seconds = 0;
  EXPECT_EQ(counts_text(*cycle(a_->client(), a)), "0 0 0 0 0 1");
  EXPECT_TRUE(a.uploaded.empty());
  EXPECT_TRUE(std::filesystem::is_empty(box_));
}

TEST_F(MailboxCycle, AFailedApplyIsReadAgainByTheNextSync) {
  for (int i = 0; i < 3; ++i) write_record(a_->client(), numbered("p", i), "N");
  MailboxState a, b;
  ASSERT_TRUE(cycle(a_->client(), a).ok());
  FlakyApplyProxy proxy(b_->port(), 1);
  DataServiceClient flaky = b_->client();
  flaky.port = proxy.port();
  auto failed = cycle(flaky, b);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("(503): busy"), std::string::npos) << failed.message();
  EXPECT_TRUE(b.applied.empty());
  auto again = cycle(flaky, b);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(counts_text(*again), "0 1 3 0 0 0");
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
      EXPECT_EQ(r->drained, 1u) << ns << " round " << round;
    }
  }
  EXPECT_EQ(b.cursors.size(), 2u);
  EXPECT_EQ(b.cursor, std::max(b.cursors.begin()->second, b.cursors.rbegin()->second));
}

TEST_F(MailboxCycle, RefusedAndForeignObjectsAreReportedAndStopTheDrain) {
  MailboxState b;
  DirStore store(box_);
  const std::string tag = mailbox_tag(keys_, "velmora");
  auto put = [&](uint64_t ms, const std::string& bytes) {
    ASSERT_TRUE(store.put(mailbox_object_key("", tag, ms, mailbox_tag(keys_, bytes)), bytes, true).ok());
  };
  auto batch = [](const std::string& kind, const std::string& ns, const std::string& ndjson) {
    Json j = Json::object();
    j.set("created_ms", 1);
    j.set("device", "");
    j.set("kind", kind);
    j.set("ndjson", ndjson);
    j.set("ns", ns);
    j.set("v", 1);
    return to_json_text(j);
  };
  const uint64_t now = unix_millis_now();
  put(now - 3000, *seal_mailbox_batch(keys_, batch("note", "velmora", "")));
  put(now - 2000, *seal_mailbox_batch(keys_, batch("ops", "velmora", "{\"table_name\":\"contacts_person\"}\n")));
  // Not in the key form: ignored, never read.
  ASSERT_TRUE(store.put("m1/" + tag + "/123-zz", "junk", true).ok());
  auto refused = cycle(b_->client(), b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("the data service refused 1 operation(s): ", 0), 0u) << refused.message();
  EXPECT_EQ(b.applied.size(), 2u);  // both were read; neither is read again
  EXPECT_EQ(counts_text(*cycle(b_->client(), b)), "0 0 0 0 0 0");

  // An object sealed under another person's key stops the drain at itself.
  std::array<uint8_t, 32> other{};
  MailboxKeys stranger = mailbox_keys_from_seed(other);
  put(now - 1000, *seal_mailbox_batch(stranger, batch("ops", "velmora", "")));
  EXPECT_EQ(cycle(b_->client(), b).message(), "that mailbox object was not written by this person's key");
  EXPECT_EQ(b.applied.size(), 2u);
}

TEST_F(MailboxCycle, KeysStampedFarAheadAreReadButMoveNoCursor) {
  MailboxState b;
  DirStore store(box_);
  const std::string tag = mailbox_tag(keys_, "velmora");
  std::string sealed = *seal_mailbox_batch(keys_, R"({"kind":"note","ns":"velmora"})");
  std::string ahead = mailbox_object_key("", tag, unix_millis_now() + 3600000, mailbox_tag(keys_, sealed));
  ASSERT_TRUE(store.put(ahead, sealed, true).ok());
  auto r = cycle(b_->client(), b);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->drained, 1u);
  EXPECT_TRUE(b.cursors.empty());
  EXPECT_EQ(start_after_from_cursor("p/m1/t/0000000000042-ab"), "p/m1/t/0000000000000");
  EXPECT_EQ(start_after_from_cursor("p/m1/t/0000000400000-ab"), "p/m1/t/0000000100000");
  EXPECT_EQ(start_after_from_cursor(""), "");
}

}  // namespace
}  // namespace vmr::mailbox
