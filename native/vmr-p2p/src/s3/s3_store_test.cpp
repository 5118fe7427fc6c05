// The S3 client over real TLS: moto for the store's side of the operations,
// and a small server for replies moto never sends.
#include "s3/s3_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "s3/test_support.h"

namespace vmr::s3 {
namespace {

class S3StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir_ = testing::make_test_ca();
    setenv("VMR_MAILBOX_EXTRA_CA", (ca_dir_->path() + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ca_dir_.reset();
    unsetenv("VMR_MAILBOX_EXTRA_CA");
  }
  static S3Store store(int port, const std::string& bucket, const std::string& host = "127.0.0.1") {
    S3Settings s{"https://" + host + ":" + std::to_string(port) + "/ignored", "auto", bucket, "test", "secret-key-x", {}};
    auto r = S3Store::open(s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return std::move(r).value();
  }
  static inline std::unique_ptr<test_support::TempDir> ca_dir_;
};

TEST_F(S3StoreTest, OddRepliesFromAPlainTlsServer) {
  testing::Child server({"python3", testing::fixture_script("tls_fixture.py"), "odd", ca_dir_->path()});
  int port = server.port();
  ASSERT_GT(port, 0);
  struct Case { std::string bucket; std::string body_or_error; bool ok; };
  const std::vector<Case> cases = {
      {"keepalive", "<ok/>", true},
      {"chunked", "hello world", true},
      {"noalert", "to the end", true},
      {"plain503", "the object store answered 503", false},
      {"huge", "the mailbox answered more than 9437184 bytes — refusing to read on", false},
      {"garbage", "the mailbox sent no status line", false},
      {"cut", "the mailbox reply was cut short", false},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = store(port, c.bucket).get("k");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 25) << c.bucket;  // well under the 30 s read limit
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.bucket << ": " << r.message();
      EXPECT_EQ(*r, c.body_or_error) << c.bucket;
    } else {
      ASSERT_FALSE(r.ok()) << c.bucket;
      EXPECT_EQ(r.message(), c.body_or_error) << c.bucket;
    }
  }
  auto skewed = store(port, "skewed").get("k");
  ASSERT_FALSE(skewed.ok());
  EXPECT_NE(skewed.message().find("RequestTimeTooSkewed"), std::string::npos);
  EXPECT_NE(skewed.message().find("; this machine's clock reads 20"), std::string::npos) << skewed.message();
  EXPECT_EQ(skewed.message().find("secret-key-x"), std::string::npos);

  // The host name is verified: the certificate names 127.0.0.1 alone.
  auto wrong = store(port, "keepalive", "localhost").get("k");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message().rfind("tls: ", 0), 0u) << wrong.message();
}

TEST_F(S3StoreTest, AServerThatStopsAnsweringTimesOut) {
  // One server completes the handshake, reads the request and never
  // answers; a bare listening socket never even answers the handshake.
  testing::Child server({"python3", testing::fixture_script("tls_fixture.py"), "odd", ca_dir_->path()});
  int tls_port = server.port();
  ASSERT_GT(tls_port, 0);
  test_support::LoopbackListener silent;  // the kernel accepts; nobody speaks
  for (int port : {tls_port, static_cast<int>(silent.port())}) {
    S3Settings s{"https://127.0.0.1:" + std::to_string(port), "auto", "slow", "test", "secret-key-x", {}};
    s.times.io = std::chrono::milliseconds(300);
    auto r = S3Store::open(s)->get("k");
    ASSERT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.message(), "Connection timed out (os error 110)") << port;
  }
}

TEST_F(S3StoreTest, ATricklingServerFailsAtTheRequestLimit) {
  // A byte every 100 ms keeps each wait far below the 30 s idle limit; only
  // the limit of the whole request ends it. One server trickles the TLS
  // handshake (a record header announcing 16 KiB, then its body a byte at a
  // time), the other the body of a reply after a complete head.
  testing::TricklingServer handshake(std::string("\x16\x03\x03\x40\x00", 5), std::chrono::milliseconds(100),
                                     std::chrono::seconds(20));
  testing::Child odd({"python3", testing::fixture_script("tls_fixture.py"), "odd", ca_dir_->path()});
  const int odd_port = odd.port();
  ASSERT_GT(odd_port, 0);
  struct Case { const char* what; int port; const char* bucket; };
  for (const Case& c : {Case{"handshake", handshake.port(), "b"}, Case{"reply", odd_port, "drip"}}) {
    S3Settings s{"https://127.0.0.1:" + std::to_string(c.port), "auto", c.bucket, "test", "secret-key-x", {}};
    s.times.request = std::chrono::milliseconds(1500);
    auto start = std::chrono::steady_clock::now();
    auto r = S3Store::open(s)->get("k");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), "the mailbox request timed out after 1500 ms") << c.what;
    EXPECT_LT(seconds, 10) << c.what;  // the trickle itself goes on for 20 s
  }
}

// A store's requests wait as the daemon's time limits say: 10 s to connect,
// 30 s for each answer, 60 s in all, shortened only by the test setting.
TEST(S3RequestLimit, TheDaemonsLimitsWithTheirDefaults) {
  const p2p::MailboxStoreTimes times = S3Settings{}.times;
  EXPECT_EQ(times.connect, std::chrono::seconds(10));
  EXPECT_EQ(times.io, std::chrono::seconds(30));
  EXPECT_EQ(times.request, std::chrono::seconds(60));
  struct Case { const char* value; std::chrono::milliseconds request; };
  for (const Case& c : {Case{"s3_request_ms=2500", std::chrono::milliseconds(2500)},
                        Case{"s3_request_ms=600000", std::chrono::seconds(60)},
                        Case{"s3_io_ms=100", std::chrono::seconds(60)}}) {
    setenv(p2p::kTestTimeLimitsVariable, c.value, 1);
    auto limits = p2p::load_time_limits();
    unsetenv(p2p::kTestTimeLimitsVariable);
    ASSERT_TRUE(limits.ok()) << c.value << ": " << limits.message();
    EXPECT_EQ(limits->store.request, c.request) << c.value;
  }
}

TEST_F(S3StoreTest, RootsAreTheBuiltInBundleAndTheExtraFile) {
  std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
  std::string line;
  size_t n = 0;
  while (std::getline(bundle, line)) n += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0;
  EXPECT_EQ(builtin_root_count(), n);
  EXPECT_GT(n, 100u);

  testing::Child server({"python3", testing::fixture_script("tls_fixture.py"), "odd", ca_dir_->path()});
  int port = server.port();
  unsetenv("VMR_MAILBOX_EXTRA_CA");
  auto untrusted = store(port, "keepalive").get("k");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.message().find("tls: certificate refused"), std::string::npos) << untrusted.message();
  setenv("VMR_MAILBOX_EXTRA_CA", "/nonexistent/ca.pem", 1);
  auto r = S3Store::open({"https://127.0.0.1:1", "auto", "b", "k", "s", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("tls: ", 0), 0u);
  setenv("VMR_MAILBOX_EXTRA_CA", (ca_dir_->path() + "/ca.pem").c_str(), 1);
}

TEST_F(S3StoreTest, OperationsAgainstMoto) {
  testing::Child moto({"python3", testing::fixture_script("tls_fixture.py"), "moto", ca_dir_->path()});
  int port = moto.port();
  ASSERT_GT(port, 0);
  S3Store s = store(port, "mailbox");
  // A bucket made by a plain PUT lives in us-east-1.
  S3Settings make{"https://127.0.0.1:" + std::to_string(port), "us-east-1", "mailbox", "test", "secret-key-x", {}};
  auto made = S3Store::open(make)->send_signed("PUT", "", "", "", "", "");
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_EQ(made->status, 200) << made->body;

  const std::string prefix = "my box+é/m1/";
  for (const char* k : {"a 1", "b+2", "cé"}) {
    auto put = s.put(prefix + k, std::string("body of ") + k, true);
    ASSERT_TRUE(put.ok()) << put.message();
    EXPECT_FALSE(*put);
  }
  auto again = s.put(prefix + "a 1", "other", true);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(*s.get(prefix + "a 1"), "body of a 1");

  auto listed = s.list(prefix, "", 1000);
  ASSERT_TRUE(listed.ok()) << listed.message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[2].key, prefix + "cé");
  EXPECT_EQ((*listed)[0].size, 11u);
  auto after = s.list(prefix, prefix + "a 1", 1);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].key, prefix + "b+2");

  ASSERT_TRUE(s.del(prefix + "a 1").ok());
  ASSERT_TRUE(s.del(prefix + "a 1").ok());  // missing: still fine
  auto gone = s.get(prefix + "a 1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.message().rfind("the object store answered 404 NoSuchKey: ", 0), 0u) << gone.message();
}

}  // namespace
}  // namespace vmr::s3
