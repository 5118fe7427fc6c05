/*
 * Exercises the lock-file helpers from both ends: where the files live, what is written to them,
 * how leniently they are read back, and how a recorded port is probed to decide whether its holder
 * still runs. File cases work in a temporary directory and compare permission bits through stat.
 * Probe cases use real loopback sockets, so refusals and closed connections come from the system.
 * A port that accepts counts as held unless it is the prober's own or its answer does not satisfy
 * the confirm callback.
 */
#include "vmr/common/run_lock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vmr/common/files.h"
#include "vmr/test_support/tcp_server.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr {
namespace {

class RunLockDir : public test_support::TempDirTest {
 protected:
  // Masks off the file type bits, so the result compares directly with an octal mode such as 0600.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

using test_support::LoopbackListener;
using test_support::RawTcpServer;

// Serves one connection: reads its request and answers `body` as a complete
// reply.
void answer_with(int fd, const std::string& body) {
  (void)test_support::read_http_request(fd);
  (void)test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(RunLockDir, LockPathMakesAPrivateRunDirectory) {
  // Neither "a" nor "b" exists yet, so the call has to create the missing parents as well as the
  // run directory.
  std::string root = join_path(dir_, "a/b");
  Result<std::string> path = run_lock_path(root, "p2p");
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(*path, join_path(join_path(root, "run"), "p2p.lock"));
  EXPECT_EQ(mode_of(join_path(root, "run")), 0700u);

  // A file where the run directory belongs: the directory's error.
  ASSERT_TRUE(write_file_atomic(join_path(dir_, "file"), "x").ok());
  Result<std::string> blocked = run_lock_path(join_path(dir_, "file"), "data");
  ASSERT_FALSE(blocked.ok());
  // rfind with position 0 is a starts-with test; the system's own error text after the colon is
  // left open.
  EXPECT_EQ(blocked.error().message.rfind("cannot make " + join_path(join_path(dir_, "file"), "run") + ": ", 0), 0u)
      << blocked.error().message;
}

TEST_F(RunLockDir, HolderIsReadLeniently) {
  struct Case {
    const char* name;
    std::string text;  // "" with missing: no file
    bool missing;
    bool readable;
    uint64_t pid, port;
  };
  // Two degrees of leniency: a missing or non-UTF-8 file gives no holder, while readable text
  // without usable numbers gives a holder with pid 0 and port 0. Port 65616 is 65536 + 80 and must
  // come back whole, since a cut to 16 bits would turn it into port 80.
  const Case cases[] = {
      {"missing", "", true, false, 0, 0},
      {"not UTF-8", std::string("{\"pid\":1,\"port\":2}\xff"), false, false, 0, 0},
      {"not JSON", "not json", false, true, 0, 0},
      {"a JSON array", "[1,2]", false, true, 0, 0},
      {"a full lock", R"({"pid":42,"port":8080,"service":"p2p"})" "\n", false, true, 42, 8080},
      {"negative", R"({"pid":-1,"port":-5})", false, true, 0, 0},
      {"fractional", R"({"pid":1.5,"port":80.5})", false, true, 0, 0},
      {"strings", R"({"pid":"7","port":"80"})", false, true, 0, 0},
      {"beyond 16 bits", R"({"pid":3,"port":65616})", false, true, 3, 65616},
  };
  for (const Case& c : cases) {
    // The cases share one path, so the previous case's file has to go before a missing file can be
    // tested.
    std::string path = join_path(dir_, "x.lock");
    ::unlink(path.c_str());
    if (!c.missing) {
      ASSERT_TRUE(write_file_atomic(path, c.text).ok());
    }
    std::optional<LockHolder> got = read_lock_holder(path);
    ASSERT_EQ(got.has_value(), c.readable) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.pid) << c.name;
    EXPECT_EQ(got->port, c.port) << c.name;
  }
}

TEST(LockProbe, OnlyAnAcceptingPortOtherThanOursHoldsTheLock) {
  LoopbackListener live;
  uint16_t silent;
  {
    // Leaving the scope closes the listener, which leaves a port number that was valid a moment
    // ago and now refuses connections.
    LoopbackListener gone;
    silent = gone.port();
  }
  EXPECT_TRUE(lock_holder_live({1, live.port()}, LockProbe{}));
  EXPECT_FALSE(lock_holder_live({1, silent}, LockProbe{}));
  EXPECT_FALSE(lock_holder_live({1, 0}, LockProbe{}));
  // Narrowed to 16 bits this number would equal the live port, so a false answer shows that the
  // range is checked first.
  EXPECT_FALSE(lock_holder_live({1, 65536 + uint64_t{live.port()}}, LockProbe{}));
  LockProbe ours;
  ours.own_port = live.port();
  EXPECT_FALSE(lock_holder_live({1, live.port()}, ours));
}

TEST(LockProbe, ConfirmDecidesOnTheStatusAnswer) {
  struct Case {
    std::string body;
    bool live;
  };
  const Case cases[] = {
      {R"({"service":"p2p"})", true},
      {R"({"service":"data"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    RawTcpServer server([&c](int fd) { answer_with(fd, c.body); }, 1);
    LockProbe probe;
    probe.confirm = [](const Json& status) {
      const Json* s = status.find("service");
      return s && s->is_string() && s->as_string() == "p2p";
    };
    EXPECT_EQ(lock_holder_live({1, server.port()}, probe), c.live) << c.body;
  }
}

TEST(LockProbe, AProgramThatClosesWithoutAnAnswerHoldsTheLock) {
  RawTcpServer server([](int) {}, 1);  // the connection is closed as it comes
  LockProbe probe;
  // This callback rejects whatever it is given, so a true result can only come from treating the
  // missing answer as a sign of life.
  probe.confirm = [](const Json&) { return false; };
  EXPECT_TRUE(lock_holder_live({1, server.port()}, probe));
}

TEST_F(RunLockDir, LockAndTokenFilesAreWholePrivateLines) {
  std::string lock = join_path(dir_, "p.lock");
  std::string token = join_path(dir_, "token");
  // The old texts are longer and the old mode wider, so leftover bytes or an inherited 0644 would
  // show up below.
  ASSERT_TRUE(write_file_atomic(lock, "an older and longer lock text", 0644).ok());
  ASSERT_TRUE(write_file_atomic(token, "an older and longer token", 0644).ok());
  Json rec = Json::object();
  // Set in the order b, a but expected as a, b: the record is written with sorted keys, without
  // spaces and with a closing newline.
  rec.set("b", "x y");
  rec.set("a", uint64_t{1});
  ASSERT_TRUE(write_lock_file(lock, rec).ok());
  ASSERT_TRUE(write_token_file(token, "abc").ok());
  EXPECT_EQ(*read_file(lock), "{\"a\":1,\"b\":\"x y\"}\n");
  EXPECT_EQ(*read_file(token), "abc\n");
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(token), 0600u);

  std::string nowhere = join_path(join_path(dir_, "missing"), "token");
  Status failed = write_token_file(nowhere, "abc");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message().rfind("cannot write " + nowhere + ": ", 0), 0u) << failed.message();
}

}  // namespace
}  // namespace vmr
